// Wraps PCRE2 in an interface like that of Python's re module. The constructor compiles the
// pattern and reads its group names; match, fullmatch and search make one attempt through run,
// while find_all and replace walk the subject with each_match, and split builds on find_all.
// to_match turns PCRE2's offsets into a Match that shares ownership of a copy of the subject and
// of the names. Offsets count bytes, not characters. The width must be defined before pcre2.h is
// included, as it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.h"

#include <pcre2.h>

#include "support/errors.h"

namespace qbl::regex {

// The names are shared with each Match, which can therefore outlive its Regex. Freeing a null
// code, as after a failed compile, does nothing.
struct Regex::Impl {
  pcre2_code *code = nullptr;
  uint32_t capture_count = 0;
  std::shared_ptr<const Match::Names> names;
  ~Impl() { pcre2_code_free(code); }
};

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data *m) const { pcre2_match_data_free(m); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataFree>;

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char *>(buf);
}

// One attempt; false when there is no match. Errors other than "no match" throw.
bool run(const pcre2_code *code, std::string_view subject, size_t pos, uint32_t options,
         pcre2_match_data *md) {
  // A start past the end counts as no match, where PCRE2 would report an error.
  if (pos > subject.size())
    return false;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             pos, options, md, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH)
    return false;
  if (rc < 0)
    throw errors::BadValueError("regular expression match failed: " + error_text(rc));
  return true;
}

// Length of the UTF-8 sequence starting at pos (1 for a stray byte), to step past empty matches.
size_t char_len(std::string_view s, size_t pos) {
  // The first byte gives the expected length, cut short where a continuation byte is missing: E4
  // B8 AD gives 3, but E4 followed by a letter gives 1. pos must lie inside s.
  const auto c = static_cast<unsigned char>(s[pos]);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  for (size_t i = 1; i < n; ++i)
    if (pos + i >= s.size() || (static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80)
      return i;
  return n;
}

Match to_match(std::shared_ptr<const std::string> subject, pcre2_match_data *md, uint32_t groups,
               std::shared_ptr<const Match::Names> names) {
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  const uint32_t n = pcre2_get_ovector_count(md);
  std::vector<std::pair<size_t, size_t>> spans;
  // Group 0 is the whole match, hence groups + 1 spans; a group that took no part gets npos twice.
  for (uint32_t i = 0; i <= groups; ++i) {
    if (i < n && ov[2 * i] != PCRE2_UNSET)
      spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
    else
      spans.emplace_back(std::string::npos, std::string::npos);
  }
  return Match(std::move(subject), std::move(spans), std::move(names));
}

// The replacement text of one match from a Python-style template.
std::string expand(std::string_view templ, const Match &m) {
  std::string out;
  for (size_t i = 0; i < templ.size(); ++i) {
    const char c = templ[i];
    if (c != '\\' || i + 1 == templ.size()) {
      out += c;
      continue;
    }
    const char d = templ[++i];
    if (d >= '0' && d <= '9') {
      size_t n = d - '0';
      // At most two digits are taken: \123 means group 12 followed by a 3.
      if (i + 1 < templ.size() && templ[i + 1] >= '0' && templ[i + 1] <= '9')
        n = n * 10 + (templ[++i] - '0');
      if (n >= m.size())
        throw errors::BadValueError("invalid group reference " + std::to_string(n));
      out += m.group(n);
    } else if (d == 'g' && i + 1 < templ.size() && templ[i + 1] == '<') {
      const size_t close = templ.find('>', i + 2);
      if (close == std::string_view::npos)
        throw errors::BadValueError("missing > in group reference");
      const std::string_view ref = templ.substr(i + 2, close - i - 2);
      i = close;
      const bool numeric =
          !ref.empty() && ref.find_first_not_of("0123456789") == std::string_view::npos;
      // Whatever is not all digits, an empty reference too, is looked up as a name.
      if (!numeric) {
        out += m.group(ref);
        continue;
      }
      const size_t n = std::stoul(std::string(ref));
      if (n >= m.size())
        throw errors::BadValueError("invalid group reference " + std::string(ref));
      out += m.group(n);
    } else if (d == 'n') {
      out += '\n';
    } else if (d == 't') {
      out += '\t';
    } else if (d == 'r') {
      out += '\r';
    } else if (d == '\\') {
      out += '\\';
    } else {
      // An unknown escape keeps its backslash.
      out += '\\';
      out += d;
    }
  }
  return out;
}

} // namespace

// A group that took no part or does not exist gives an empty string, just like one that matched
// nothing; matched tells these cases from an empty match.
std::string Match::group(size_t n) const {
  if (!matched(n))
    return {};
  return subject_->substr(spans_[n].first, spans_[n].second - spans_[n].first);
}

std::string Match::group(std::string_view name) const {
  for (const auto &[nm, num] : *names_)
    if (nm == name)
      return group(num);
  throw errors::KeyMissingError("no group named " + std::string(name));
}

bool Match::matched(size_t n) const {
  return n < spans_.size() && spans_[n].first != std::string::npos;
}

size_t Match::start(size_t n) const {
  return n < spans_.size() ? spans_[n].first : std::string::npos;
}

size_t Match::end(size_t n) const {
  return n < spans_.size() ? spans_[n].second : std::string::npos;
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // Bytes in the subject that are not valid UTF-8 never match, instead of making the whole match
  // fail; \w and \d follow Unicode properties.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IGNORECASE)
    options |= PCRE2_CASELESS;
  if (flags & MULTILINE)
    options |= PCRE2_MULTILINE;
  if (flags & DOTALL)
    options |= PCRE2_DOTALL;
  if (flags & VERBOSE)
    options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &err, &offset, nullptr);
  if (!impl_->code)
    throw errors::BadValueError("bad regular expression at offset " + std::to_string(offset) +
                                ": " + error_text(err));
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE); // falls back to the interpreter on failure
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->capture_count);

  auto names = std::make_shared<Match::Names>();
  uint32_t count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    // A row holds the group number in two bytes, high byte first, then the name ended by a zero:
    // 0, 2, i, d, 0 becomes id and 2.
    const PCRE2_SPTR row = table + i * entry;
    names->emplace_back(reinterpret_cast<const char *>(row + 2), (row[0] << 8) | row[1]);
  }
  impl_->names = std::move(names);
}

// Defined here, where Impl is complete and can be deleted. A moved-from Regex has no Impl and may
// only be assigned to or destroyed.
Regex::~Regex() = default;
Regex::Regex(Regex &&) noexcept = default;
Regex &Regex::operator=(Regex &&) noexcept = default;

size_t Regex::groups() const { return impl_->capture_count; }

namespace {

// Walks the matches of code in subject; fn returns false to stop.
template <class Fn> void each_match(const pcre2_code *code, std::string_view subject, Fn &&fn) {
  // One block serves all rounds, so fn must take what it needs before it returns.
  MatchDataPtr md(pcre2_match_data_create_from_pattern(code, nullptr));
  size_t pos = 0;
  bool last_empty = false;
  while (pos <= subject.size()) {
    bool found = false;
    // With a* on "baac" the matches are empty at 0, "aa" at 1, empty at 3 and empty at 4. At 0 the
    // second try fails on the b, so pos moves to 1 and the plain search resumes; without this the
    // same empty match would come back for ever.
    if (last_empty) {
      // After an empty match, first try a non-empty match at the same place, then move on.
      found = run(code, subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, md.get());
      if (!found) {
        if (pos >= subject.size())
          return;
        pos += char_len(subject, pos);
        last_empty = false;
        continue;
      }
    } else {
      found = run(code, subject, pos, 0, md.get());
    }
    if (!found)
      return;
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.get());
    if (!fn(md.get()))
      return;
    last_empty = ov[0] == ov[1];
    pos = ov[1];
  }
}

} // namespace

// The match must begin at pos but may end anywhere. The whole subject is handed over, so a
// lookbehind sees the text before pos.
std::optional<Match> Regex::match(std::string_view subject, size_t pos) const {
  MatchDataPtr md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  if (!run(impl_->code, subject, pos, PCRE2_ANCHORED, md.get()))
    return std::nullopt;
  return to_match(std::make_shared<const std::string>(subject), md.get(), impl_->capture_count,
                  impl_->names);
}

// The end is a condition of the match itself, not checked afterwards: a|ab on "ab" backtracks to
// the second choice and succeeds.
std::optional<Match> Regex::fullmatch(std::string_view subject) const {
  MatchDataPtr md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  if (!run(impl_->code, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.get()))
    return std::nullopt;
  return to_match(std::make_shared<const std::string>(subject), md.get(), impl_->capture_count,
                  impl_->names);
}

std::optional<Match> Regex::search(std::string_view subject, size_t pos) const {
  MatchDataPtr md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  if (!run(impl_->code, subject, pos, 0, md.get()))
    return std::nullopt;
  return to_match(std::make_shared<const std::string>(subject), md.get(), impl_->capture_count,
                  impl_->names);
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  // The matches share this one copy of the subject and stay valid after the caller's text is gone.
  auto shared = std::make_shared<const std::string>(subject);
  std::vector<Match> out;
  each_match(impl_->code, subject, [&](pcre2_match_data *md) {
    out.push_back(to_match(shared, md, impl_->capture_count, impl_->names));
    return true;
  });
  return out;
}

// Copies the text between matches unchanged and puts fn's result in place of each match. Matches
// are sought in the original subject, so replacements are not searched again.
std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match &)> &fn,
                           size_t count) const {
  auto shared = std::make_shared<const std::string>(subject);
  std::string out;
  size_t last = 0, done = 0;
  each_match(impl_->code, subject, [&](pcre2_match_data *md) {
    const Match m = to_match(shared, md, impl_->capture_count, impl_->names);
    out.append(subject.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
    // With count 2 the second match makes this 2 < 2, which stops the walk; 0 sets no limit.
    return count == 0 || ++done < count;
  });
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view templ, size_t count) const {
  return replace(
      subject, [templ](const Match &m) { return expand(templ, m); }, count);
}

// Captured groups go between the pieces: (,) on "a,b" gives a, the comma and b. The tail is added
// even when empty, so the result has at least one element.
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const Match &m : find_all(subject)) {
    out.emplace_back(subject.substr(last, m.start() - last));
    for (size_t g = 1; g < m.size(); ++g)
      out.push_back(m.group(g));
    last = m.end();
  }
  out.emplace_back(subject.substr(last));
  return out;
}

// Blanks and # are escaped too, so the text stays literal under VERBOSE. Letters and digits are
// left alone, as a backslash could give them a special meaning.
std::string escape(std::string_view text) {
  static constexpr std::string_view SPECIAL = "\\^$.|?*+()[]{}-#&~ \t\n\r\v\f/";
  std::string out;
  for (char c : text) {
    if (SPECIAL.find(c) != std::string_view::npos)
      out += '\\';
    out += c;
  }
  return out;
}

} // namespace qbl::regex
