/*
 * Turns the code of a Word EQ field into one line of LaTeX, or into readable field text when the
 * conversion throws. The text is decoded to UTF-32, so every index counts code points, and prepare
 * trims it down to the part after EQ. A recursive scanner then copies plain characters through a
 * symbol table, and for each backslash operator reads its switches, finds the closing parenthesis,
 * converts the arguments and wraps them in LaTeX. Helpers signal an impossible conversion by
 * throwing, and the entry point catches this, so no half-built LaTeX is returned.
 */
#include "mathconv/fieldcode.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/logsetup.h"
#include "support/regex.h"
#include "support/text.h"

namespace qbl::fieldcode {

namespace {

using U32 = std::u32string;
using U32View = std::u32string_view;

// Symbol-font characters (font code + U+F000). The first five become field syntax before the
// scan; the control words stay as their private-use character until the scanner writes them,
// so they are never read as operators or switches.
constexpr std::pair<char32_t, std::string_view> PRIVATE[] = {
    {0xF028, "("},       {0xF029, ")"},        {0xF02D, "-"},        {0xF02B, "+"},
    {0xF03D, "="},       {0xF0B4, "\\times "}, {0xF0B1, "\\pm "},    {0xF061, "\\alpha "},
    {0xF062, "\\beta "}, {0xF067, "\\gamma "}, {0xF071, "\\theta "}, {0xF06D, "\\mu "},
    {0xF070, "\\pi "},   {0xF077, "\\omega "}, {0xF044, "\\Delta "}, {0xF057, "\\Omega "},
};
// Both clean and sym split the table at this index, so a new syntax row belongs in the leading
// group and must raise this number too.
constexpr size_t PLAIN_PRIVATE = 5;

// The space ending each control word keeps a following letter from joining it: alpha then x gives
// "\alpha x", not "\alphax". Surplus spaces are folded at the end.
constexpr std::pair<char32_t, std::string_view> GREEK[] = {
    {U'\u03B8', "\\theta "}, {U'\u03B1', "\\alpha "}, {U'\u03B2', "\\beta "},
    {U'\u03B3', "\\gamma "}, {U'\u0394', "\\Delta "}, {U'\u03BC', "\\mu "},
    {U'\u03C0', "\\pi "},    {U'\u03C9', "\\omega "}, {U'\u03BB', "\\lambda "},
    {U'\u03C1', "\\rho "},   {U'\u03C3', "\\sigma "}, {U'\u03C6', "\\varphi "},
    {U'\u03A9', "\\Omega "}, {U'\uFF0D', "-"},        {U'\u00D7', "\\times "},
    {U'\u00B1', "\\pm "},    {U'\u00B7', "\\cdot "},  {U'\u2264', "\\leq "},
    {U'\u2265', "\\geq "},   {U'\u2260', "\\neq "},
};

// After a backslash these characters stand for themselves. The scanner uses the set for literals,
// and scan_switches uses it for a bracket given as a switch value.
constexpr U32View ESCAPABLE = U"()[]{}\\|<>";

constexpr std::pair<char32_t, std::string_view> DELIM[] = {
    {U'(', "("},   {U')', ")"}, {U'[', "["},         {U']', "]"},         {U'{', "\\{"},
    {U'}', "\\}"}, {U'|', "|"}, {U'<', "\\langle "}, {U'>', "\\rangle "},
};

constexpr std::pair<char32_t, char32_t> MIRROR[] = {
    {U'(', U')'}, {U'[', U']'}, {U'{', U'}'}, {U'<', U'>'}, {U'|', U'|'},
};

// A conversion that cannot go on; the field is then shown as its text.
class FieldError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

template <typename T, size_t N>
const T *find_row(const std::pair<char32_t, T> (&table)[N], char32_t c, size_t from = 0) {
  for (size_t i = from; i < N; ++i)
    if (table[i].first == c)
      return &table[i].second;
  return nullptr;
}

// Folds ASCII letters only, which is enough for operator and switch names and leaves other scripts
// unchanged.
char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

U32 lower(U32View s) {
  U32 out(s);
  for (auto &c : out)
    c = lower(c);
  return out;
}

U32 strip(U32View s) {
  size_t b = 0, e = s.size();
  while (b < e && text::is_space(s[b]))
    ++b;
  while (e > b && text::is_space(s[e - 1]))
    --e;
  return U32(s.substr(b, e - b));
}

bool is_blank(U32View s) { return strip(s).empty(); }

U32 decode(std::string_view s) { return text::decode(s); }

void put(U32 &out, std::string_view utf8) { out += decode(utf8); }

// Every private-use Symbol character, or only the five that are field syntax.
U32 clean(U32View s, bool full) {
  U32 out;
  for (char32_t c : s) {
    const size_t end = full ? std::size(PRIVATE) : PLAIN_PRIVATE;
    const std::string_view *rep = nullptr;
    for (size_t i = 0; i < end; ++i)
      if (PRIVATE[i].first == c)
        rep = &PRIVATE[i].second;
    if (rep)
      put(out, *rep);
    else
      out += c;
  }
  return out;
}

// The search in PRIVATE starts after the syntax rows, since clean has already replaced those. A
// character in neither table passes through unchanged.
U32 sym(char32_t c) {
  if (auto *g = find_row(GREEK, c))
    return decode(*g);
  if (auto *p = find_row(PRIVATE, c, PLAIN_PRIVATE))
    return decode(*p);
  return U32(1, c);
}

const regex::Regex &format_switch() {
  static const regex::Regex re(R"(\\\*\s*\w+)");
  return re;
}
const regex::Regex &space_run() {
  static const regex::Regex re(R"(\s+)");
  return re;
}
const regex::Regex &columns_switch() {
  static const regex::Regex re(R"(co(\d+))");
  return re;
}
const regex::Regex &one_digit() {
  static const regex::Regex re(R"(\d)");
  return re;
}

bool is_unicode_digit(char32_t c) { return one_digit().fullmatch(text::encode(c)).has_value(); }

// Decimal digits come in runs of ten, so a digit's value is its place in its run modulo 10.
int digit_value(char32_t c) {
  char32_t start = c;
  while (start > 0 && is_unicode_digit(start - 1))
    --start;
  return static_cast<int>((c - start) % 10);
}

// j is the index of the parenthesis that opens the arguments, or -1 when the operator has none.
// Switches are stored without their leading backslash, with any escaped bracket reduced to the
// bare character.
struct Switches {
  U32 letter;
  std::vector<U32> switches;
  long j = -1;
};

// i points at the operator's backslash. For \b\lc\{(x) the letter is b, the one switch is "lc{"
// and j is 7. A character other than a backslash or parenthesis right after the letter ends the
// scan with j still -1.
Switches scan_switches(U32View t, size_t i) {
  Switches out;
  if (i + 1 < t.size())
    out.letter.assign(1, lower(t[i + 1]));
  size_t j = i + 2;
  while (j < t.size()) {
    if (t[j] == U'(') {
      out.j = static_cast<long>(j);
      return out;
    }
    if (t[j] != U'\\')
      return out;
    size_t k = j + 1;
    while (k < t.size() && t[k] != U'\\' && t[k] != U'(')
      ++k;
    U32 sw(t.substr(j + 1, k - j - 1));
    // An escaped bracket belongs to the switch before it. Without this step \lc\( would be taken
    // for a switch with no value, followed by another one.
    if (k + 1 < t.size() && t[k] == U'\\' && ESCAPABLE.find(t[k + 1]) != U32View::npos) {
      sw += t[k + 1];
      k += 2;
    }
    out.switches.push_back(std::move(sw));
    j = k;
  }
  return out;
}

// start must be the index of an opening parenthesis. Escaped characters are skipped in pairs, so
// \) closes nothing; -1 means the list is never closed.
long match_paren(U32View t, size_t start) {
  int depth = 0;
  for (size_t p = start; p < t.size(); ++p) {
    if (t[p] == U'\\' && p + 1 < t.size()) {
      ++p;
      continue;
    }
    if (t[p] == U'(')
      ++depth;
    else if (t[p] == U')' && --depth == 0)
      return static_cast<long>(p);
  }
  return -1;
}

// Splits at top-level commas only: 1,\f(2,3) gives "1" and "\f(2,3)". Escapes are kept because
// each piece is scanned again by convert. The result has at least one entry, even for an empty
// body, and op_with_args relies on that for a[0] and a.back().
std::vector<U32> split_args(U32View body) {
  std::vector<U32> out;
  U32 cur;
  int depth = 0;
  for (size_t p = 0; p < body.size(); ++p) {
    const char32_t c = body[p];
    if (c == U'\\' && p + 1 < body.size()) {
      cur += c;
      cur += body[++p];
      continue;
    }
    if (c == U'(')
      ++depth;
    else if (c == U')')
      --depth;
    if (c == U',' && depth == 0) {
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(std::move(cur));
  return out;
}

// LaTeX needs a delimiter after both \left and \right; "." is the invisible one, used for an
// absent, blank or unlisted side.
U32 delim(std::optional<char32_t> side) {
  if (side)
    if (auto *d = find_row(DELIM, *side))
      return decode(*d);
  return U".";
}

// The first two letters name the switch and the next character is its value, so "lc{" alone gives
// "\{" on the left and "." on the right. Later switches override earlier ones.
std::pair<U32, U32> brackets(const std::vector<U32> &switches) {
  std::optional<char32_t> left, right;
  for (const auto &sw : switches) {
    const U32 name = lower(U32View(sw).substr(0, 2));
    const U32View value = U32View(sw).substr(std::min<size_t>(2, sw.size()));
    // Guards the value[0] reads. A blank lc or rc stores a space, which counts as given and so
    // suppresses the default round pair below.
    const bool filled = !is_blank(value);
    if (name == U"lc")
      left = filled ? value[0] : U' ';
    else if (name == U"rc")
      right = filled ? value[0] : U' ';
    else if (name == U"bc" && filled) {
      left = value[0];
      const char32_t *m = find_row(MIRROR, value[0]);
      right = m ? *m : value[0];
    }
  }
  if (!left && !right) {
    left = U'(';
    right = U')';
  }
  return {delim(left), delim(right)};
}

U32 join(const std::vector<U32> &parts, U32View sep) {
  U32 out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i)
      out += sep;
    out += parts[i];
  }
  return out;
}

int column_count(const std::vector<U32> &switches) {
  int cols = 1;
  for (const auto &sw : switches) {
    auto m = columns_switch().match(text::encode(lower(sw)));
    if (!m)
      continue;
    long n = 0;
    for (char32_t d : decode(m->group(1))) {
      n = n * 10 + digit_value(d);
      // Tested after each digit, so a long run of digits throws early instead of overflowing n.
      if (n > MAX_COLUMNS)
        throw FieldError("too many columns");
    }
    // co0 becomes one column; array steps by this number and would never advance with zero.
    cols = std::max<int>(1, static_cast<int>(n));
  }
  return cols;
}

U32 array(const std::vector<U32> &args, const std::vector<U32> &switches) {
  const int cols = column_count(switches);
  std::vector<U32> cells;
  for (const auto &a : args)
    if (!is_blank(a))
      cells.push_back(a);
  if (cells.empty())
    return {};
  if (cells.size() == 1)
    return cells[0];
  std::vector<U32> rows;
  for (size_t i = 0; i < cells.size(); i += cols) {
    std::vector<U32> row(cells.begin() + i,
                         cells.begin() + std::min(cells.size(), i + static_cast<size_t>(cols)));
    rows.push_back(join(row, U" & "));
  }
  return U"\\begin{array}{" + U32(cols, U'l') + U"}" + join(rows, U" \\\\ ") + U"\\end{array}";
}

// The arguments are already LaTeX. An operator whose argument count does not fit its form falls
// through to the plain join, so its content still appears.
U32 op_with_args(char32_t op, const std::vector<U32> &a, const std::vector<U32> &switches) {
  const size_t n = a.size();
  switch (op) {
  case U'f':
    if (n == 2)
      return U"\\frac{" + a[0] + U"}{" + a[1] + U"}";
    break;
  case U'r':
    // A blank first argument means no root index, so \r(,x) gives the same \sqrt{x} as \r(x).
    if (n == 2 && !is_blank(a[0]))
      return U"\\sqrt[" + a[0] + U"]{" + a[1] + U"}";
    return U"\\sqrt{" + a.back() + U"}";
  case U'b': {
    auto [l, r] = brackets(switches);
    std::vector<U32> inner;
    for (const auto &x : a)
      if (!x.empty())
        inner.push_back(x);
    return U"\\left" + l + U" " + join(inner, U" ") + U" \\right" + r;
  }
  case U'o':
    if (n >= 2)
      return U"\\overset{" + a.back() + U"}{" + a[0] + U"}";
    return a[0];
  case U'i':
    if (n >= 3)
      return U"\\int_{" + a[0] + U"}^{" + a[1] + U"}{" + a[2] + U"}";
    break;
  case U'a':
    return array(a, switches);
  }
  return join(a, U" ");
}

// The s operator is left out because its body is converted whole, commas included, rather than
// split into arguments.
constexpr U32View ARG_OPERATORS = U"frboia";

// Calls itself for each argument, so \f(1,\r(2)) becomes \frac{1}{\sqrt{2}}. The depth check
// bounds the recursion by throwing, which gives up the whole field.
U32 convert(U32View t, int depth) {
  if (depth > MAX_DEPTH)
    throw FieldError("field nested too deep");
  U32 out;
  size_t i = 0;
  while (i < t.size()) {
    const char32_t c = t[i];
    if (c != U'\\' || i + 1 >= t.size()) {
      out += sym(c);
      ++i;
      continue;
    }
    if (ESCAPABLE.find(t[i + 1]) != U32View::npos) {
      out += t[i + 1];
      i += 2;
      continue;
    }
    const Switches s = scan_switches(t, i);
    const char32_t letter = s.letter.empty() ? 0 : s.letter[0];
    // An opening parenthesis can be found at index 2 at the earliest, so testing for above zero
    // rejects just the -1.
    if (s.j > 0 && (letter == U's' || ARG_OPERATORS.find(letter) != U32View::npos)) {
      const long k = match_paren(t, static_cast<size_t>(s.j));
      if (k > 0) {
        const U32View body = t.substr(s.j + 1, k - s.j - 1);
        if (letter == U's') {
          const U32 piece = convert(body, depth + 1);
          const bool down = lower(join(s.switches, U"")).find(U"do") != U32::npos;
          out += (down ? U"_{" : U"^{") + piece + U"}";
        } else {
          std::vector<U32> args;
          for (const auto &a : split_args(body))
            args.push_back(convert(a, depth + 1));
          out += op_with_args(letter, args, s.switches);
        }
        i = static_cast<size_t>(k) + 1;
        continue;
      }
    }
    // Reached for an unknown operator, one without arguments or an unclosed list. Only the letter
    // is written and scanning resumes right after it, so \f(1 comes out as "f(1".
    out += sym(t[i + 1]);
    i += 2;
  }
  return out;
}

// Steps shared by the scanned text and the text shown on failure; nullopt for no EQ field.
std::optional<U32> prepare(U32View code, bool full) {
  U32 s = strip(clean(code, full));
  if (s.size() < 2 || lower(s[0]) != U'e' || lower(s[1]) != U'q')
    return std::nullopt;
  s = strip(U32View(s).substr(2));
  // The format switch must go before the scan, or its star and name would be printed as content.
  // "EQ \f(1,2) \* MERGEFORMAT" leaves "\f(1,2)", the outer strip removing the space left behind.
  return strip(decode(format_switch().replace(text::encode(s), "")));
}

// Must be called from within a catch block, since it logs the current exception. The field is
// reported by length, not content.
void warn(size_t length) {
  static logsetup::Logger &log = logsetup::get("qbl.fieldcode");
  log.exception(logsetup::Level::WARNING, std::current_exception(),
                "EQ 域转换失败，按原文显示（域代码 %zu 字）", length);
}

} // namespace

EqFieldResult convert_field(std::string_view code) {
  static const EqFieldResult NOT_EQ{};
  if (code.empty())
    return NOT_EQ;
  const U32 input = decode(code);
  const auto scanned = prepare(input, false);
  if (!scanned)
    return NOT_EQ;
  try {
    const U32 latex = strip(convert(*scanned, 0));
    // Line breaks and the spaces after control words collapse here, which makes the result a
    // single line.
    std::string folded = text::strip(space_run().replace(text::encode(latex), " "));
    return {"math", std::move(folded)};
  } catch (const std::exception &) {
    // Prepared again from the input with the full table, because the scanned text still holds
    // private-use characters that would not be readable.
    const U32 cleaned = prepare(input, true).value_or(U32());
    warn(cleaned.size());
    return {"text", text::encode(cleaned)};
  }
}

// Drops the kind of result, so a caller cannot tell LaTeX from fallback text here; convert_field
// keeps the two apart.
std::string eq_to_latex(std::string_view code) { return convert_field(code).text; }

} // namespace qbl::fieldcode
