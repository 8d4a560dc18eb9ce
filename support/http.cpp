#include "support/http.h"

#include "support/json.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "support/errors.h"

namespace qbl::http {
namespace {

using Kind = errors::HttpClientError::Kind;

// libcurl, with the thirty-odd libraries it pulls in (TLS, Kerberos, LDAP ...), is loaded at
// the first transfer rather than with the program: a start makes none before its page is up.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_mime_init) mime_init = nullptr;
  decltype(&curl_mime_free) mime_free = nullptr;
  decltype(&curl_mime_addpart) mime_addpart = nullptr;
  decltype(&curl_mime_name) mime_name = nullptr;
  decltype(&curl_mime_data) mime_data = nullptr;
  decltype(&curl_mime_filename) mime_filename = nullptr;
  decltype(&curl_mime_type) mime_type = nullptr;
};

const Curl &lib() {
  static std::string failure;
  static const Curl *const loaded = []() -> const Curl * {
    void *h = dlopen(QBL_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char *why = dlerror();
      failure = why ? why : QBL_CURL_SONAME;
      return nullptr;
    }
    static Curl c;
    bool found = true;
    auto take = [&](auto &fn, const char *name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      found = found && fn;
    };
    take(c.global_init, "curl_global_init");
    take(c.easy_init, "curl_easy_init");
    take(c.easy_cleanup, "curl_easy_cleanup");
    take(c.easy_setopt, "curl_easy_setopt");
    take(c.easy_getinfo, "curl_easy_getinfo");
    take(c.easy_perform, "curl_easy_perform");
    take(c.easy_strerror, "curl_easy_strerror");
    take(c.slist_append, "curl_slist_append");
    take(c.slist_free_all, "curl_slist_free_all");
    take(c.mime_init, "curl_mime_init");
    take(c.mime_free, "curl_mime_free");
    take(c.mime_addpart, "curl_mime_addpart");
    take(c.mime_name, "curl_mime_name");
    take(c.mime_data, "curl_mime_data");
    take(c.mime_filename, "curl_mime_filename");
    take(c.mime_type, "curl_mime_type");
    if (!found) {
      failure = std::string(QBL_CURL_SONAME) + " lacks a function this program calls";
      return nullptr;
    }
    c.global_init(CURL_GLOBAL_DEFAULT);
    return &c;
  }();
  if (!loaded)
    throw errors::HttpClientError(Kind::Other, "libcurl cannot be loaded: " + failure);
  return *loaded;
}

struct CurlDeleter {
  void operator()(CURL *c) const { lib().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist *l) const { lib().slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime *m) const { lib().mime_free(m); }
};
struct FileDeleter {
  void operator()(FILE *f) const { std::fclose(f); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;
using FilePtr = std::unique_ptr<FILE, FileDeleter>;

// libcurl codes that mean the TLS layer failed, not the network.
constexpr CURLcode TLS_CODES[] = {
    CURLE_SSL_CONNECT_ERROR,        CURLE_PEER_FAILED_VERIFICATION,
    CURLE_SSL_CERTPROBLEM,          CURLE_SSL_CIPHER,
    CURLE_SSL_CACERT_BADFILE,       CURLE_SSL_ISSUER_ERROR,
    CURLE_SSL_PINNEDPUBKEYNOTMATCH, CURLE_SSL_INVALIDCERTSTATUS,
    CURLE_SSL_CRL_BADFILE,          CURLE_SSL_ENGINE_NOTFOUND,
    CURLE_SSL_ENGINE_SETFAILED,     CURLE_SSL_ENGINE_INITFAILED,
    CURLE_SSL_SHUTDOWN_FAILED,      CURLE_USE_SSL_FAILED,
};
constexpr CURLcode PROXY_CODES[] = {CURLE_COULDNT_RESOLVE_PROXY, CURLE_PROXY};
// These mean the proxy failed when one was in use.
constexpr CURLcode PROXY_CONNECT_CODES[] = {CURLE_COULDNT_CONNECT, CURLE_RECV_ERROR,
                                            CURLE_SEND_ERROR, CURLE_GOT_NOTHING};

template <size_t N> bool among(CURLcode code, const CURLcode (&table)[N]) {
  for (CURLcode c : table)
    if (c == code)
      return true;
  return false;
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

CurlPtr make_handle() {
  CurlPtr h(lib().easy_init());
  if (!h)
    throw errors::HttpClientError(Kind::Other, "curl_easy_init failed");
  return h;
}

// What a transfer's callbacks share.
struct Transfer {
  Headers headers;
  std::string body;
  double read_timeout = 0;
  double last_data = 0;
  bool stalled = false;
  bool cancelled = false;
  // Download only.
  const std::string *path = nullptr;
  const DownloadOptions *options = nullptr;
  CURL *handle = nullptr;
  FilePtr file;
  bool decided = false;
  long status = 0;
  std::uint64_t have = 0;
  std::uint64_t total = 0;
  std::optional<errors::OsError> write_error;
};

size_t on_header(char *data, size_t size, size_t n, void *user) {
  auto *t = static_cast<Transfer *>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear(); // a new response (after a redirect or 100-continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return size * n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
      s.remove_suffix(1);
    return std::string(s);
  };
  t->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * n;
}

size_t on_body(char *data, size_t size, size_t n, void *user) {
  auto *t = static_cast<Transfer *>(user);
  t->last_data = now();
  t->body.append(data, size * n);
  return size * n;
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *t = static_cast<Transfer *>(user);
  if (t->options && t->options->progress && !t->options->progress(t->have, t->total)) {
    t->cancelled = true;
    return 1;
  }
  if (t->read_timeout > 0 && now() - t->last_data > t->read_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

std::string header_of(const Headers &headers, std::string_view name) {
  for (const auto &[k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0)
      return v;
  return {};
}

// Start and full size from "bytes 100-199/1000".
bool parse_content_range(const std::string &text, std::uint64_t &start, std::uint64_t &full) {
  unsigned long long a = 0, b = 0, c = 0;
  if (std::sscanf(text.c_str(), "bytes %llu-%llu/%llu", &a, &b, &c) == 3) {
    start = a, full = c;
    return true;
  }
  if (std::sscanf(text.c_str(), "bytes %llu-%llu/*", &a, &b) == 2) {
    start = a, full = 0;
    return true;
  }
  return false;
}

// Chooses what to do with the body once the status is known.
bool decide(Transfer &t) {
  t.decided = true;
  lib().easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.status);
  curl_off_t length = -1;
  lib().easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const char *mode = nullptr;
  if (t.status == 200) {
    mode = "wb";
    t.have = 0;
    t.total = length > 0 ? std::uint64_t(length) : 0;
  } else if (t.status == 206) {
    std::uint64_t start = 0, full = 0;
    if (!parse_content_range(header_of(t.headers, "Content-Range"), start, full) ||
        start != t.options->resume_from) {
      t.write_error.emplace(0, "range reply does not continue the file", *t.path);
      return false;
    }
    mode = "ab";
    t.have = t.options->resume_from;
    t.total = full ? full : (length > 0 ? t.have + std::uint64_t(length) : 0);
  } else {
    return true; // kept as error_body
  }
  t.file.reset(std::fopen(t.path->c_str(), mode));
  if (!t.file) {
    int e = errno;
    t.write_error.emplace(e, std::strerror(e), *t.path);
    return false;
  }
  if (t.options->on_start)
    t.options->on_start(t.have);
  return true;
}

size_t on_download(char *data, size_t size, size_t n, void *user) {
  auto *t = static_cast<Transfer *>(user);
  t->last_data = now();
  size_t len = size * n;
  if (!t->decided && !decide(*t))
    return 0;
  if (!t->file) {
    if (t->body.size() < 65536)
      t->body.append(data, std::min(len, 65536 - t->body.size()));
    return len;
  }
  if (std::fwrite(data, 1, len, t->file.get()) != len) {
    int e = errno;
    t->write_error.emplace(e, std::strerror(e), *t->path);
    return 0;
  }
  t->have += len;
  if (t->options->progress && !t->options->progress(t->have, t->total)) {
    t->cancelled = true;
    return 0;
  }
  return len;
}

void apply_common(CURL *h, const std::string &url, const Timeouts &to, Transfer &t,
                  curl_slist *headers) {
  lib().easy_setopt(h, CURLOPT_URL, url.c_str());
  lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  lib().easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Loopback never goes through a proxy the environment names.
  lib().easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  lib().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (to.connect > 0)
    lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(to.connect * 1000));
  if (to.total > 0)
    lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, long(to.total * 1000));
  t.read_timeout = to.read;
  t.handle = h;
  lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  lib().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (headers)
    lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
}

SlistPtr make_headers(const Headers &headers) {
  curl_slist *list = nullptr;
  for (const auto &[k, v] : headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist *next = lib().slist_append(list, line.c_str());
    if (!next) {
      lib().slist_free_all(list);
      throw errors::HttpClientError(Kind::Other, "out of memory");
    }
    list = next;
  }
  return SlistPtr(list);
}

// Whether the environment routes this transfer through a proxy (libcurl's own rules).
bool proxied(CURL *h) {
  char *url = nullptr;
  lib().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
  std::string_view u = url ? url : "";
  if (u.find("://127.0.0.1") != u.npos || u.find("://localhost") != u.npos ||
      u.find("://[::1]") != u.npos)
    return false;
  const bool https = u.starts_with("https:");
  for (const char *name : {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "",
                           "all_proxy", "ALL_PROXY"}) {
    const char *v = *name ? std::getenv(name) : nullptr;
    if (v && *v)
      return true;
  }
  return false;
}

// Runs the transfer, throwing the kind of a transport failure.
void perform(CURL *h, Transfer &t, const std::string &url, bool allow_partial = false) {
  t.last_data = now();
  char detail[CURL_ERROR_SIZE] = {0};
  lib().easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = lib().easy_perform(h);
  if (rc == CURLE_OK)
    return;
  if (t.write_error)
    throw *t.write_error;
  if (t.cancelled || (allow_partial && rc == CURLE_PARTIAL_FILE))
    return;
  std::string what =
      std::string(lib().easy_strerror(rc)) + (detail[0] ? ": " : "") + detail + " (" + url + ")";
  if (t.stalled)
    throw errors::HttpClientError(Kind::ReadTimeout, "read timed out (" + url + ")");
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    lib().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    throw errors::HttpClientError(connected > 0 ? Kind::ReadTimeout : Kind::ConnectTimeout, what);
  }
  if (among(rc, PROXY_CODES) || (among(rc, PROXY_CONNECT_CODES) && proxied(h)))
    throw errors::HttpClientError(Kind::Proxy, what);
  if (among(rc, TLS_CODES))
    throw errors::HttpClientError(Kind::Tls, what);
  throw errors::HttpClientError(Kind::Other, what);
}

} // namespace

std::string Response::header(std::string_view name) const { return header_of(headers, name); }

nlohmann::json Response::json() const {
  if (json::deeper_than(body))
    throw json::TooDeep();
  return nlohmann::json::parse(body);
}

Response send(const Request &request) {
  CurlPtr h = make_handle();
  Transfer t;
  SlistPtr headers = make_headers(request.headers);
  apply_common(h.get(), request.url, request.timeouts, t, headers.get());
  lib().easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_body);
  lib().easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  MimePtr mime;
  if (!request.parts.empty()) {
    mime.reset(lib().mime_init(h.get()));
    for (const Part &p : request.parts) {
      curl_mimepart *part = lib().mime_addpart(mime.get());
      lib().mime_name(part, p.name.c_str());
      lib().mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty())
        lib().mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty())
        lib().mime_type(part, p.content_type.c_str());
    }
    lib().easy_setopt(h.get(), CURLOPT_MIMEPOST, mime.get());
  } else if (request.method == "POST" || request.method == "PUT" || !request.body.empty()) {
    lib().easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    lib().easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != "GET" && request.method != "POST")
    lib().easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  perform(h.get(), t, request.url);
  Response r;
  lib().easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  return r;
}

Response get(const std::string &url, const Headers &headers, Timeouts timeouts) {
  return send({"GET", url, headers, {}, {}, timeouts});
}

Response post_json(const std::string &url, const nlohmann::ordered_json &body,
                   const Headers &headers, Timeouts timeouts) {
  Headers all = headers;
  all.emplace_back("Content-Type", "application/json");
  return send({"POST", url, all, body.dump(), {}, timeouts});
}

Response post_multipart(const std::string &url, const std::vector<Part> &parts,
                        const Headers &headers, Timeouts timeouts) {
  return send({"POST", url, headers, {}, parts, timeouts});
}

DownloadResult download(const std::string &url, const std::string &path,
                        const DownloadOptions &options) {
  CurlPtr h = make_handle();
  Transfer t;
  t.path = &path;
  t.options = &options;
  Headers all = options.headers;
  if (options.resume_from > 0)
    all.emplace_back("Range", "bytes=" + std::to_string(options.resume_from) + "-");
  SlistPtr headers = make_headers(all);
  apply_common(h.get(), url, options.timeouts, t, headers.get());
  lib().easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_download);
  lib().easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  perform(h.get(), t, url, true); // a body cut short keeps its bytes; size tells the caller
  DownloadResult r;
  if (!t.decided) // empty body: the status is known only now
    decide(t);
  if (t.write_error)
    throw *t.write_error;
  if (t.file && std::fclose(t.file.release()) != 0) {
    int e = errno;
    throw errors::OsError(e, std::strerror(e), path);
  }
  r.status = t.status;
  r.resumed = t.status == 206;
  r.cancelled = t.cancelled;
  r.size = t.have;
  r.total = t.total;
  if (t.status < 200 || t.status >= 300)
    r.error_body = std::move(t.body);
  return r;
}

} // namespace qbl::http
