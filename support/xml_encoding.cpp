// The encodings an XML text may be in: told by its leading bytes and its declaration, as a
// parser tells them, and converted to the UTF-8 every reader of ours takes.
#include "support/xml.h"

#include "support/text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace qbl::xml {

namespace {

// The form the leading bytes tell (a byte-order mark, or the first characters "<?" in a form
// only one encoding family writes them), and the bytes of the mark. No name: a form that keeps
// ASCII as it is, whose declaration names the encoding.
struct Form {
  const char *name = nullptr;
  std::size_t mark = 0;
};

constexpr const char *UTF8 = "UTF-8";
constexpr const char *EBCDIC = "IBM037"; // enough of it to read the declaration's name

Form form_of(std::string_view t) {
  static constexpr struct {
    std::string_view head;
    Form form;
  } FORMS[] = {
      {{"\xEF\xBB\xBF", 3}, {UTF8, 3}},           {{"\x00\x00\xFE\xFF", 4}, {"UTF-32BE", 4}},
      {{"\xFF\xFE\x00\x00", 4}, {"UTF-32LE", 4}}, {{"\xFE\xFF", 2}, {"UTF-16BE", 2}},
      {{"\xFF\xFE", 2}, {"UTF-16LE", 2}},         {{"\x00\x00\x00\x3C", 4}, {"UTF-32BE", 0}},
      {{"\x3C\x00\x00\x00", 4}, {"UTF-32LE", 0}}, {{"\x00\x3C\x00\x3F", 4}, {"UTF-16BE", 0}},
      {{"\x3C\x00\x3F\x00", 4}, {"UTF-16LE", 0}}, {{"\x4C\x6F\xA7\x94", 4}, {EBCDIC, 0}},
  };
  for (const auto &f : FORMS)
    if (t.substr(0, f.head.size()) == f.head)
      return f.form;
  return {};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the value of the declaration's encoding stands in t, [first, second); none when t opens
// with no declaration or its declaration names no encoding.
std::optional<std::pair<std::size_t, std::size_t>> encoding_value(std::string_view t) {
  if (t.size() < 6 || t.substr(0, 5) != "<?xml" || !is_space(t[5]))
    return std::nullopt;
  const std::string_view decl = t.substr(0, t.find("?>"));
  std::size_t at = decl.find("encoding");
  while (at != std::string_view::npos && !is_space(decl[at - 1]))
    at = decl.find("encoding", at + 1);
  if (at == std::string_view::npos)
    return std::nullopt;
  std::size_t i = at + 8;
  while (i < decl.size() && is_space(decl[i]))
    ++i;
  if (i >= decl.size() || decl[i] != '=')
    return std::nullopt;
  ++i;
  while (i < decl.size() && is_space(decl[i]))
    ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\''))
    return std::nullopt;
  const std::size_t close = decl.find(decl[i], i + 1);
  if (close == std::string_view::npos)
    return std::nullopt;
  return std::pair{i + 1, close};
}

// An encoding's name as a declaration may write one: a letter, then letters, digits, ".", "_"
// and "-" (so nothing the converter would read as an option of its own).
bool is_name(std::string_view n) {
  if (n.empty() || !std::isalpha(static_cast<unsigned char>(n[0])))
    return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

struct Converter {
  iconv_t cd;
  explicit Converter(const std::string &from) : cd(iconv_open(UTF8, from.c_str())) {
    if (cd == reinterpret_cast<iconv_t>(-1))
      throw XmlError("encoding " + from + " cannot be read");
  }
  ~Converter() { iconv_close(cd); }
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;
};

// The bytes, read in `from`, as UTF-8. whole: every byte must be in the encoding (else only
// what reads from the start is given).
std::string recode(std::string_view in, const std::string &from, std::size_t max_bytes,
                   bool whole = true) {
  Converter c(from);
  std::string out(std::min(max_bytes, in.size() + 16), '\0');
  char *src = const_cast<char *>(in.data());
  std::size_t left = in.size(), used = 0;
  bool read_all = false;
  for (;;) {
    char *dst = out.data() + used;
    std::size_t room = out.size() - used;
    // Once all is read, the converter is asked for what it still holds (shift states).
    const std::size_t rc = read_all ? iconv(c.cd, nullptr, nullptr, &dst, &room)
                                    : iconv(c.cd, &src, &left, &dst, &room);
    used = static_cast<std::size_t>(dst - out.data());
    if (rc != static_cast<std::size_t>(-1)) {
      if (read_all)
        break;
      read_all = true;
      continue;
    }
    if (errno != E2BIG) {
      if (whole)
        throw XmlError("the text is not in its encoding " + from);
      break;
    }
    if (out.size() >= max_bytes)
      throw TooLong("the text is longer than " + std::to_string(max_bytes) + " bytes as UTF-8");
    out.resize(std::min(max_bytes, out.size() + out.size() / 2 + 64));
  }
  out.resize(used);
  return out;
}

} // namespace

std::optional<std::string> as_utf8(std::string_view text, std::size_t max_bytes) {
  const Form form = form_of(text);
  if (form.name == UTF8)
    return std::nullopt;
  std::string from;
  if (!form.name || form.name == EBCDIC) {
    const std::string head =
        form.name ? recode(text.substr(0, 256), EBCDIC, 1024, false) : std::string();
    const std::string_view t = form.name ? std::string_view(head) : text.substr(0, 1024);
    const auto value = encoding_value(t);
    if (value)
      from = t.substr(value->first, value->second - value->first);
    else if (form.name)
      from = EBCDIC;
    if (!form.name &&
        (from.empty() || text::ascii_lower(from) == "utf-8" || text::ascii_lower(from) == "utf8"))
      return std::nullopt;
    if (!is_name(from))
      throw XmlError("the declaration names no encoding that can be read");
  } else {
    from = form.name;
  }
  std::string out = recode(text.substr(form.mark), from, max_bytes);
  if (const auto value = encoding_value(out))
    out.replace(value->first, value->second - value->first, UTF8);
  if (out.size() > max_bytes)
    throw TooLong("the text is longer than " + std::to_string(max_bytes) + " bytes as UTF-8");
  return out;
}

bool carries(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t at = i;
    const char32_t cp = text::next_code_point(utf8, i);
    if (cp == 0xFFFD && utf8.substr(at, 3) != "\xEF\xBF\xBD")
      return false; // malformed bytes, a surrogate among them
    if (cp < 0x20 ? cp != 0x9 && cp != 0xA && cp != 0xD : cp == 0xFFFE || cp == 0xFFFF)
      return false;
  }
  return true;
}

} // namespace qbl::xml
