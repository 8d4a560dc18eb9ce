#pragma once
// A small blocking HTTP client over libcurl. Transport failures are thrown as
// qbl::errors::HttpClientError with the kind the error translation tells apart; any status a
// server answers with is returned, never thrown.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qbl::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Seconds; zero or less means no limit. `read` is the longest pause between received bytes,
// `total` the deadline of the whole exchange, so a reply trickled a byte at a time still ends.
struct Timeouts {
  double connect = 10;
  double read = 30;
  double total = 0;
};

// Which redirects a transfer follows. None: a 3xx reply is returned as it came. PublicHttps: up
// to MAX_REDIRECTS hops of GET, each only to https on a host whose every address is a public
// one (never loopback, link-local, private or this machine's own), which the hop is then held to.
enum class Redirects { None, PublicHttps };
inline constexpr int MAX_REDIRECTS = 5;

// The bound on a reply body kept in memory, after any content decoding, where a caller names
// none of its own.
inline constexpr std::size_t DEFAULT_MAX_BODY = std::size_t(16) << 20;

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string data;
  std::string filename;     // empty: a plain field
  std::string content_type; // empty: libcurl's default
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;        // sent as is when `parts` is empty
  std::vector<Part> parts; // non-empty: a multipart body
  Timeouts timeouts;
  // A longer reply body fails the transfer with HttpClientError::Kind::TooLarge, unless
  // past_bound says otherwise.
  std::size_t max_body = DEFAULT_MAX_BODY;
  Redirects redirects = Redirects::None;
  // KeepStatus, for a caller that reads only the status: a body past max_body ends the reading
  // there and the reply is returned with its status, the body as far as it was read and `cut`.
  enum class PastBound { Fail, KeepStatus };
  PastBound past_bound = PastBound::Fail;
};

struct Response {
  long status = 0;
  Headers headers; // of the final response, names as the server sent them
  std::string body;
  bool cut = false; // the body ran past the request's bound and was not read to its end
  // First header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  // The body parsed as JSON; throws nlohmann::json::parse_error when it is not JSON.
  nlohmann::json json() const;
};

// Sends the request and reads the whole reply, bounded as the request says.
Response send(const Request &request);
Response get(const std::string &url, const Headers &headers = {}, Timeouts timeouts = {},
             std::size_t max_body = DEFAULT_MAX_BODY);
// POST with a JSON body (Content-Type application/json) written from `body` as is.
Response post_json(const std::string &url, const nlohmann::ordered_json &body,
                   const Headers &headers = {}, Timeouts timeouts = {},
                   std::size_t max_body = DEFAULT_MAX_BODY);
Response post_multipart(const std::string &url, const std::vector<Part> &parts,
                        const Headers &headers = {}, Timeouts timeouts = {});

// The bound on a downloaded file where a caller names none of its own.
inline constexpr std::uint64_t DEFAULT_MAX_DOWNLOAD = std::uint64_t(2) << 30;

// Called with the bytes in the file so far and the expected total (0 when unknown); returning
// false cancels the download.
using Progress = std::function<bool(std::uint64_t have, std::uint64_t total)>;

struct DownloadOptions {
  std::uint64_t resume_from = 0; // > 0: ask for "Range: bytes=N-" and append on a 206
  Headers headers;
  Timeouts timeouts{10, 30, 0};
  Progress progress;
  Redirects redirects = Redirects::None;
  // The file never grows past this: a body that would take it further is stopped there, the
  // bytes up to the bound written, and the result says so (overrun).
  std::uint64_t max_size = DEFAULT_MAX_DOWNLOAD;
  // Called once when the body begins, with the bytes held from then on: resume_from on a 206,
  // 0 on a 200 that starts the file over.
  std::function<void(std::uint64_t have)> on_start;
};

struct DownloadResult {
  long status = 0;
  bool resumed = false;   // the server answered 206 and the bytes were appended
  bool cancelled = false; // the progress callback asked to stop
  bool overrun = false;   // the body ran past max_size and was not read further
  std::uint64_t size = 0; // bytes in the file at the end
  // Bytes held as the body ended: size, and for an overrun also the piece that ran past.
  std::uint64_t received = 0;
  std::uint64_t total = 0; // expected full size from the headers, 0 when unknown
  std::string error_body;  // the body of a non-2xx reply (the file is left as it was)
};

// Downloads `url` into `path`. A 200 replaces the file, a 206 that starts at resume_from
// appends to it; any other status leaves the file untouched. A body that ends before its
// announced length is not an error: `size` shows what arrived; one that runs past max_size is
// cut there (overrun), whatever length it announced.
DownloadResult download(const std::string &url, const std::string &path,
                        const DownloadOptions &options = {});

} // namespace qbl::http
