#pragma once
// Regular expressions on UTF-8 text (PCRE2 in UTF + UCP mode). A Regex is compiled once and may
// be used from many threads at once; each call has its own match data.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::regex {

// Compile options, combined with |.
enum Flags : unsigned { NONE = 0, IGNORECASE = 1, MULTILINE = 2, DOTALL = 4, VERBOSE = 8 };

// One match: group 0 is the whole match; positions are byte offsets into the subject.
class Match {
public:
  using Names = std::vector<std::pair<std::string, size_t>>;
  // Built by Regex.
  Match(std::shared_ptr<const std::string> subject, std::vector<std::pair<size_t, size_t>> spans,
        std::shared_ptr<const Names> names)
      : subject_(std::move(subject)), spans_(std::move(spans)), names_(std::move(names)) {}

  // Text of a group; empty when the group took no part in the match.
  std::string group(size_t n = 0) const;
  std::string group(std::string_view name) const;
  // True when the group took part in the match.
  bool matched(size_t n) const;
  // Byte offsets of a group; std::string::npos when it took no part.
  size_t start(size_t n = 0) const;
  size_t end(size_t n = 0) const;
  // Number of groups including group 0.
  size_t size() const { return spans_.size(); }

private:
  std::shared_ptr<const std::string> subject_;
  std::vector<std::pair<size_t, size_t>> spans_;
  std::shared_ptr<const Names> names_;
};

class Regex {
public:
  // Compiles the pattern; throws errors::BadValueError naming the problem and its offset.
  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  ~Regex();
  Regex(Regex &&) noexcept;
  Regex &operator=(Regex &&) noexcept;

  // A match that begins exactly at pos.
  std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
  // A match covering the whole subject.
  std::optional<Match> fullmatch(std::string_view subject) const;
  // The first match at or after pos.
  std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
  // Every non-overlapping match, left to right (empty matches included, as in Python 3.7+).
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces up to count matches (0: all). The template understands \1, \g<1>, \g<name>, \\ and
  // \n \t \r; a group that took no part inserts nothing.
  std::string replace(std::string_view subject, std::string_view templ, size_t count = 0) const;
  std::string replace(std::string_view subject, const std::function<std::string(const Match &)> &fn,
                      size_t count = 0) const;
  // Pieces between matches, with the groups' texts in between (Python's re.split).
  std::vector<std::string> split(std::string_view subject) const;
  // Number of capturing groups.
  size_t groups() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text with every regex metacharacter backslash-escaped.
std::string escape(std::string_view text);

} // namespace qbl::regex
