#pragma once
// The wire form of a request as the reception reads it, before the framework sees it: the end
// and the fields of its head, and a chunked body decoded as it arrives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbl::httpapp::serve {

// A request head longer than this is refused.
constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr std::size_t MAX_FIELDS = 100;
// The framework reads no line of a head longer than this, its CR LF included: it would answer
// a refusal there and read the lines after it as another request.
constexpr std::size_t MAX_LINE = 8192;

// Where the end of a request head lies in data (just past its empty line), or npos while it
// has not all arrived. Lines end in CR LF or a bare LF.
// From `at`, the start of a line (past the request line when not 0); when the end is not there
// yet, `at` is left at the start of the line still coming, where the next search begins.
std::size_t head_end(std::string_view data, std::size_t &at);
std::size_t head_end(std::string_view data);

// A request head as our reception reads it, before the framework sees the request.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t size = 0;
  // The values of one field, by name without regard to case.
  std::vector<std::string> values(std::string_view name) const;
};

// The head at the start of data; false when it is malformed or has not all arrived.
bool parse_head(std::string_view data, Head &h);

bool expects_content(std::string_view method);
bool known_method(std::string_view method);

// Reads a chunked body as it arrives, with the size of what it decodes bounded.
class ChunkReader {
public:
  enum class Result { more, done, bad, too_large };
  // Takes what it can of in (the count in used) and appends the data to out.
  Result feed(std::string_view in, std::size_t &used, std::string &out, std::size_t limit);

private:
  enum class State { size, data, data_end, trailer } state_ = State::size;
  std::uint64_t left_ = 0;
  std::string line_;
  std::size_t trailer_ = 0;
};

} // namespace qbl::httpapp::serve
