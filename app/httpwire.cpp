/*
 * Finds where a request head ends, splits it into request line and fields, and decodes chunked
 * bodies piece by piece. Head parsing keeps no state between calls and fails until the whole head
 * is in the data. Chunk decoding carries its position in the reader from call to call, so input
 * may be cut at any byte.
 */
#include "app/httpwire.h"

#include <algorithm>
#include <cctype>

#include "support/text.h"

namespace qbl::httpapp::serve {

std::size_t head_end(std::string_view data, std::size_t &at) {
  for (;;) {
    const auto nl = data.find('\n', at);
    if (nl == std::string_view::npos)
      return std::string_view::npos;
    const auto line = data.substr(at, nl - at);
    // An empty line ends the head only past offset 0. In "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the
    // empty line starts at 25 and the result is 27.
    if (at > 0 && (line.empty() || line == "\r"))
      return nl + 1;
    at = nl + 1;
  }
}

std::size_t head_end(std::string_view data) {
  std::size_t at = 0;
  return head_end(data, at);
}

namespace {

bool is_tchar(char c) {
  // isalnum is undefined for negative values other than EOF, hence the cast.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace

// Repeated fields each give a value, in order of arrival; an absent field gives an empty vector.
std::vector<std::string> Head::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto &[k, v] : fields)
    if (text::ascii_lower(k) == text::ascii_lower(name))
      out.push_back(v);
  return out;
}

// Expects a fresh h: fields are appended, and a false return may leave it partly filled.
bool parse_head(std::string_view data, Head &h) {
  h.size = head_end(data);
  if (h.size == std::string_view::npos || h.size > MAX_HEAD)
    return false;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < h.size;) {
    const auto nl = data.find('\n', at);
    auto line = data.substr(at, nl - at);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  lines.pop_back(); // the empty line
  const auto first = lines.front();
  const auto sp1 = first.find(' ');
  // Further spaces stay in the version, so "GET /a b HTTP/1.1" gives "b HTTP/1.1" and is refused
  // below.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos)
    return false;
  h.method = first.substr(0, sp1);
  h.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = first.substr(sp2 + 1);
  if (h.method.empty() || h.method.size() > 20 ||
      !std::all_of(h.method.begin(), h.method.end(), is_tchar))
    return false;
  if ((h.target.empty() || h.target[0] != '/') && h.target != "*")
    return false;
  for (unsigned char c : h.target)
    if (c <= 0x20 || c == 0x7F)
      return false;
  if (h.version != "HTTP/1.1" && h.version != "HTTP/1.0")
    return false;
  if (lines.size() - 1 > MAX_FIELDS)
    return false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto colon = line.find(':');
    // No folded lines, no blank before the colon, no control characters but tabs.
    if (colon == 0 || colon == std::string_view::npos)
      return false;
    const auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_tchar))
      return false;
    for (unsigned char c : line.substr(colon + 1))
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        return false;
    h.fields.emplace_back(std::string(name), text::strip(std::string(line.substr(colon + 1))));
  }
  return true;
}

bool expects_content(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Case matters: "get" passes parse_head but is not known here.
bool known_method(std::string_view method) {
  for (auto m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    if (method == m)
      return true;
  return false;
}

// For "5\r\nhello\r\n0\r\n\r\n" the states run size, data, data_end, size, trailer, then done. On
// done, used stops just past the last LF, leaving later bytes to the caller.
ChunkReader::Result ChunkReader::feed(std::string_view in, std::size_t &used, std::string &out,
                                      std::size_t limit) {
  used = 0;
  while (used < in.size()) {
    if (state_ == State::data) {
      const std::size_t n = std::min<std::uint64_t>(left_, in.size() - used);
      if (out.size() + n > limit)
        return Result::too_large;
      // With capacity 100, 120 bytes needed and a limit of 150, doubling gives 200 and 150 is
      // reserved.
      if (out.capacity() < out.size() + n) // grown by doubling, but never past the bound
        out.reserve(std::min(limit, std::max(2 * out.capacity(), out.size() + n)));
      out.append(in.substr(used, n));
      used += n;
      left_ -= n;
      if (left_ == 0)
        state_ = State::data_end;
      continue;
    }
    const char c = in[used++];
    if (c != '\n') {
      // An unfinished line stays in line_ between calls, so its length is bounded here, CR
      // included.
      if (line_.size() >= (state_ == State::trailer ? 8192u : 1024u))
        return Result::bad;
      line_ += c;
      continue;
    }
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (state_ == State::size) {
      // A chunk extension, from the semicolon on, is dropped. Eight hex digits at most keep stoull
      // from overflowing.
      const std::string digits = text::strip(line.substr(0, line.find(';')));
      if (digits.empty() || digits.size() > 8 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return Result::bad;
      left_ = std::stoull(digits, nullptr, 16);
      // An oversized chunk is refused on its announced size, before its data is taken.
      if (out.size() + left_ > limit)
        return Result::too_large;
      state_ = left_ == 0 ? State::trailer : State::data;
    } else if (state_ == State::data_end) {
      if (!line.empty())
        return Result::bad;
      state_ = State::size;
    } else if (line.empty()) { // the end of the trailer
      // The trailer's lines are counted together, then discarded.
      return Result::done;
    } else if ((trailer_ += line.size()) > 8192) {
      return Result::bad;
    }
  }
  return Result::more;
}

} // namespace qbl::httpapp::serve
