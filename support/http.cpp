/*
 * Sends HTTP requests and downloads files through libcurl, and decides which redirects may be
 * followed. Both send and download hand a lambda to follow, which runs it once per hop with a
 * fresh handle and a fresh Transfer. In each hop apply_common connects the callbacks to that
 * Transfer, and perform blocks until the transfer ends. A callback can only abort by its return
 * value, so it first records the reason in the Transfer, and perform turns that record into an
 * exception or a normal return. A redirect target is checked by name before its hop starts and,
 * unless a proxy is in use, by address when the socket opens.
 */
#include "support/http.h"

#include "support/http_internal.h"
#include "support/json.h"
#include "support/memaccount.h"
#include "support/safewrite.h"
#include "support/url.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <type_traits>

#include "support/errors.h"
#include "support/memaccount.h"

namespace qbl::http {
namespace {

using Kind = errors::HttpClientError::Kind;

// libcurl, with the thirty-odd libraries it pulls in (TLS, Kerberos, LDAP ...), is loaded at
// the first transfer rather than with the program: a start makes none before its page is up.
struct Curl {
  // decltype takes each signature from the curl header without referring to the symbol, so the
  // types stay checked while nothing links against the library.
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

// The static initialiser runs once even when threads race to the first call. A failed load is
// remembered: later calls throw the same message without trying again. The library is never
// unloaded, so the pointers stay valid for the life of the process.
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
    // Looks up one symbol and casts it to the type of the field it fills; found stays false once
    // any lookup has missed.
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
    // Runs inside the one-time initialiser, so global setup is complete before any thread can get
    // hold of easy_init.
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
// The result of fclose is lost here, so this serves the error paths; download closes a finished
// file itself to learn of a failed flush.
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
// These codes name the proxy by themselves, whereas those in the next table count only when
// proxied says one was in use.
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

// A steady clock, so setting the system time can neither trigger nor delay the read timeout.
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

// A reply head longer than this fails the transfer, whatever its body's bound.
constexpr std::size_t MAX_HEAD_BYTES = 256 * 1024;

// What a transfer's callbacks share.
struct Transfer {
  Headers headers;
  // Adds up over all heads of one transfer: a new status line clears headers but not this count,
  // so interim replies share the one bound.
  std::size_t head_bytes = 0;
  // A reply body as it arrives: in one piece when its length is known, else in the pieces it
  // came in, joined once it is whole, so a reply cut at its bound never held more than that.
  std::string body;
  std::vector<std::string> pieces;
  // Bytes accepted so far, in body and pieces together; never more than max_body.
  std::size_t body_size = 0;
  bool body_started = false;
  std::size_t max_body = DEFAULT_MAX_BODY;
  bool too_large = false;
  bool body_past = false; // the body, not the head, ran past its bound
  // With this set, a body past its bound ends perform normally and the caller gets the status with
  // a cut body; without it, perform throws TooLarge.
  bool keep_status = false;
  // A redirect hop: the connection goes only to a public address.
  bool guard_destination = false;
  bool refused_destination = false;
  double read_timeout = 0;
  // Set when perform starts and again at each chunk of body; on_progress measures the silence from
  // here.
  double last_data = 0;
  bool stalled = false;
  bool cancelled = false;
  // Download only.
  bool overrun = false;
  // Set only on overrun: the bytes kept plus those dropped from the last chunk.
  std::uint64_t received = 0;
  const std::string *path = nullptr;
  const DownloadOptions *options = nullptr;
  CURL *handle = nullptr;
  FilePtr file;
  bool decided = false;
  long status = 0;
  // Size of the file so far, including the part a resumed download already had.
  std::uint64_t have = 0;
  // Expected size of the whole file, 0 while unknown.
  std::uint64_t total = 0;
  std::optional<errors::OsError> write_error;
  // The job of the thread that reads the reply: its body is reserved there before it grows.
  memaccount::Job *job = nullptr;
  // What has been reserved from job already, so take_room asks only for the difference.
  std::size_t job_bytes = 0;
  // An exception must not pass through libcurl's C frames, so it is parked here and rethrown by
  // perform.
  std::exception_ptr account_error;
};

// libcurl calls this once per header line; returning anything but the length it passed aborts the
// transfer.
size_t on_header(char *data, size_t size, size_t n, void *user) {
  auto *t = static_cast<Transfer *>(user);
  std::string_view line(data, size * n);
  if ((t->head_bytes += line.size()) > MAX_HEAD_BYTES) {
    t->too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    t->headers.clear(); // a new response (after 100-continue)
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends a head has no colon and is skipped here.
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

// Whether the reply's body comes content-encoded, so its announced length is not its size.
bool encoded(const Headers &headers) {
  for (const auto &[k, v] : headers)
    if (strcasecmp(k.c_str(), "Content-Encoding") == 0 && strcasecmp(v.c_str(), "identity") != 0)
      return true;
  return false;
}

// Reserves room for a body of total bytes from the reader's job; false (the error kept for the
// transfer's end) when the account refuses it.
bool take_room(Transfer *t, std::size_t total) {
  // With an announced length of 1000 the first call reserves 1000, and the later chunks, whose
  // totals stay within it, return here. Without a usable length, each chunk reserves its own
  // bytes.
  if (!t->job || total <= t->job_bytes)
    return true;
  try {
    t->job->reserve(total - t->job_bytes);
    t->job_bytes = total;
    return true;
  } catch (...) {
    t->account_error = std::current_exception();
    return false;
  }
}

size_t on_body(char *data, size_t size, size_t n, void *user) {
  auto *t = static_cast<Transfer *>(user);
  t->last_data = now();
  // The length is known only once the head is complete, so it is looked up at the first chunk. It
  // stays -1 when the server announced none.
  if (!t->body_started) {
    t->body_started = true;
    curl_off_t length = -1;
    lib().easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && !encoded(t->headers)) {
      if (std::uint64_t(length) > t->max_body) { // refused before any of it is read
        t->too_large = t->body_past = true;
        return 0;
      }
      if (!take_room(t, std::size_t(length)))
        return 0;
      t->body.reserve(std::size_t(length));
    }
  }
  // body_size never exceeds max_body, so the subtraction cannot wrap, while adding the chunk to
  // body_size first might. With a bound of 100 and 90 held, a chunk of 20 is more than the 10 left
  // and is refused whole.
  if (size * n > t->max_body - t->body_size) {
    t->too_large = t->body_past = true;
    return 0;
  }
  if (!take_room(t, t->body_size + size * n))
    return 0;
  t->body_size += size * n;
  // Appending within the capacity never reallocates. Since body_size only grows, once one chunk
  // has gone to pieces all later ones do too, so body followed by pieces is the order of arrival.
  if (t->body.capacity() >= t->body_size)
    t->body.append(data, size * n);
  else
    t->pieces.emplace_back(data, size * n);
  return size * n;
}

// The body of a whole reply in one piece.
std::string take_body(Transfer &t) {
  // A reply that fitted into body is moved out without a copy.
  if (t.pieces.empty())
    return std::move(t.body);
  std::string all;
  all.reserve(t.body_size);
  all += t.body;
  for (std::string &p : t.pieces) {
    all += p;
    // Swapping with an empty string frees the piece at once, where clear would keep its memory
    // until the loop is over.
    std::string().swap(p);
  }
  t.pieces.clear();
  return all;
}

// libcurl calls this regularly even when no data flows, which is what lets a stalled connection be
// noticed and a silent download be cancelled. A nonzero return aborts. The caller is given have
// and total, which include resumed bytes, rather than libcurl's own counts.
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

curl_socket_t on_open_socket(void *user, curlsocktype, curl_sockaddr *address) {
  auto *t = static_cast<Transfer *>(user);
  // This is the very address about to be connected to, so a name that resolves differently after
  // check_hop looked it up is still caught. libcurl may go on to another address of the host;
  // perform reads the flag only if the transfer fails.
  if (t->guard_destination && !public_destination(&address->addr)) {
    t->refused_destination = true;
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the connection out of any program started meanwhile.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Names compare without regard to case and the first match wins; a missing header and an empty one
// both give an empty string.
std::string header_of(const Headers &headers, std::string_view name) {
  for (const auto &[k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0)
      return v;
  return {};
}

// Start and full size from "bytes 100-199/1000".
bool parse_content_range(const std::string &text, std::uint64_t &start, std::uint64_t &full) {
  // "bytes 100-199/1000" gives start 100 and full 1000. With "*" for the size the first pattern
  // stops after two numbers, and the second gives full 0, meaning unknown.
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
  // Set before anything can fail, so the choice is made once per transfer.
  t.decided = true;
  lib().easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.status);
  curl_off_t length = -1;
  lib().easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  bool append = false;
  if (t.status == 200) {
    // A 200 carries the whole file even if a range was asked for, so the count restarts at 0 and
    // the file is truncated below.
    t.have = 0;
    t.total = length > 0 ? std::uint64_t(length) : 0;
  } else if (t.status == 206) {
    std::uint64_t start = 0, full = 0;
    // Appending bytes that begin elsewhere would leave a gap or a repeat in the file, so the reply
    // must start exactly at resume_from.
    if (!parse_content_range(header_of(t.headers, "Content-Range"), start, full) ||
        start != t.options->resume_from) {
      t.write_error.emplace(0, "range reply does not continue the file", *t.path);
      return false;
    }
    append = true;
    t.have = t.options->resume_from;
    // Resuming at 100, a stated full size of 1000 gives 1000; with the size unknown and 100 bytes
    // announced, the total is 200.
    t.total = full ? full : (length > 0 ? t.have + std::uint64_t(length) : 0);
  } else {
    return true; // kept as error_body
  }
  // The file is the caller's own: what stands there and is no file (a FIFO, a device, a link to
  // someone's file) is neither waited on nor written into.
  try {
    safewrite::OpenFile own =
        safewrite::open_own(*t.path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (own.found() != safewrite::Found::File) {
      t.write_error.emplace(EEXIST, "not a file of the download's own", *t.path);
      return false;
    }
    // fdopen takes over the descriptor, so own gives it up only once that has succeeded; otherwise
    // both would close it.
    t.file.reset(::fdopen(own.fd(), append ? "ab" : "wb"));
    if (t.file)
      own.release();
  } catch (const errors::OsError &e) {
    t.write_error.emplace(e.errnum, std::strerror(e.errnum), *t.path);
    return false;
  }
  if (!t.file) {
    int e = errno;
    t.write_error.emplace(e, std::strerror(e), *t.path);
    return false;
  }
  // Runs after the file is open and before any new byte is written, with the size already there: 0
  // for a fresh file.
  if (t.options->on_start)
    t.options->on_start(t.have);
  return true;
}

size_t on_download(char *data, size_t size, size_t n, void *user) {
  auto *t = static_cast<Transfer *>(user);
  t->last_data = now();
  size_t len = size * n;
  // The first chunk of body is the earliest point where status and headers are complete.
  if (!t->decided && !decide(*t))
    return 0;
  // No file was opened because the status is neither 200 nor 206. The first 64 KiB are kept for
  // the caller; the rest is read and dropped, so the transfer still ends normally.
  if (!t->file) {
    if (t->body.size() < 65536)
      t->body.append(data, std::min(len, 65536 - t->body.size()));
    return len;
  }
  // A resumed file may already be at or past max_size, where a plain subtraction would wrap. With
  // a bound of 1000, 990 held and a chunk of 20, 10 bytes are written, have becomes 1000 and
  // received 1010.
  const std::uint64_t room = t->have < t->options->max_size ? t->options->max_size - t->have : 0;
  const size_t keep = len > room ? size_t(room) : len;
  if (std::fwrite(data, 1, keep, t->file.get()) != keep) {
    int e = errno;
    t->write_error.emplace(e, std::strerror(e), *t->path);
    return 0;
  }
  t->have += keep;
  if (keep < len) {
    t->overrun = true;
    t->received = t->have + (len - keep);
    return 0;
  }
  if (t->options->progress && !t->options->progress(t->have, t->total)) {
    t->cancelled = true;
    return 0;
  }
  return len;
}

// libcurl keeps plain pointers to t and to the header list, so both must outlive the transfer; the
// URL text it copies.
void apply_common(CURL *h, const std::string &url, const Timeouts &to, Transfer &t,
                  curl_slist *headers) {
  lib().easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without this libcurl may use SIGALRM to time out name lookups, which does not work in a
  // program with several threads.
  lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed here, hop by hop, only as the caller's policy allows.
  lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Loopback never goes through a proxy the environment names.
  lib().easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  lib().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // The trust store may be widened the way curl and its peers read it from the environment.
  if (const char *bundle = std::getenv("CURL_CA_BUNDLE"); bundle && *bundle)
    lib().easy_setopt(h, CURLOPT_CAINFO, bundle);
  lib().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  lib().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  // Seconds become milliseconds, so 2.5 gives 2500; zero or less leaves libcurl's own default in
  // force.
  if (to.connect > 0)
    lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(to.connect * 1000));
  if (to.total > 0)
    lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, long(to.total * 1000));
  // libcurl is given no option for this bound; on_progress enforces it.
  t.read_timeout = to.read;
  t.handle = h;
  // libcurl calls the progress function only while this option is off.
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
    // To libcurl "Name:" with nothing after it means to remove that header; "Name;" is its form
    // for sending one with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist *next = lib().slist_append(list, line.c_str());
    // A failed append returns null and leaves the old list as it was, so that list is freed here
    // before the throw.
    if (!next) {
      lib().slist_free_all(list);
      throw errors::HttpClientError(Kind::Other, "out of memory");
    }
    list = next;
  }
  return SlistPtr(list);
}

// Whether the environment routes this transfer through a proxy (libcurl's own rules).
bool proxied(std::string_view u) {
  // Loopback matches the NOPROXY list in apply_common and must be changed together with it.
  if (u.find("://127.0.0.1") != u.npos || u.find("://localhost") != u.npos ||
      u.find("://[::1]") != u.npos)
    return false;
  const bool https = u.starts_with("https:");
  // The upper-case HTTP_PROXY is not consulted, because libcurl does not read it either.
  for (const char *name : {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "",
                           "all_proxy", "ALL_PROXY"}) {
    const char *v = *name ? std::getenv(name) : nullptr;
    if (v && *v)
      return true;
  }
  return false;
}

bool proxied(CURL *h) {
  // The pointer belongs to the handle, so it is not freed here.
  char *url = nullptr;
  lib().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
  return proxied(std::string_view(url ? url : ""));
}

errors::HttpClientError refused_redirect(const std::string &to) {
  // The message names only scheme and host, which keeps the target's path and query out of it.
  const url::Parts p = url::split(to);
  return errors::HttpClientError(Kind::Other, "不跟随转向：" + p.scheme + "://" + p.netloc +
                                                  " 不是公网上的 https 地址");
}

// The next address of a redirect reply, "" when the reply is none.
std::string redirect_target(CURL *h, long status) {
  // Other 3xx replies, such as 304, are results in themselves and end the chain.
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
    return {};
  char *to = nullptr;
  // libcurl gives the Location already resolved to an absolute address, or null when there was
  // none. The text belongs to the handle, so it is copied into the result.
  lib().easy_getinfo(h, CURLINFO_REDIRECT_URL, &to);
  return to ? to : "";
}

// A redirect hop the policy takes: https, a plain host (no user info), and every address the
// name has a public one. Throws the refusal otherwise.
void check_hop(const std::string &to) {
  const url::Parts p = url::split(to);
  const std::optional<std::string> host = url::strict_host(p.netloc);
  if (p.scheme != "https" || !host || host->empty())
    throw refused_redirect(to);
  std::string name = url::hostname(p);
  addrinfo hints{};
  // One socket type keeps getaddrinfo from listing each address several times.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
    throw errors::HttpClientError(Kind::Other, "cannot resolve " + name + " (" + to + ")");
  // A single address that is not public refuses the hop, since the connection could pick that one.
  // The list is freed before the throw.
  bool all_public = true;
  for (const addrinfo *a = found; a; a = a->ai_next)
    all_public = all_public && public_destination(a->ai_addr);
  ::freeaddrinfo(found);
  if (!all_public)
    throw refused_redirect(to);
}

// Runs one transfer per hop: once(url, guarded) performs it and gives the address its reply
// redirects to ("" for any other reply); a redirect the policy follows starts the next hop,
// whose connection is guarded.
template <class Once> void follow(const std::string &first, Redirects policy, Once &&once) {
  // The first address is the caller's own choice and runs unguarded, so it may be a local one;
  // only addresses a server names are checked.
  std::string at = first;
  for (int hop = 0;; ++hop) {
    const std::string to = once(at, hop > 0);
    // With redirects off, the redirect reply itself becomes the caller's result.
    if (policy == Redirects::None || to.empty())
      return;
    // If the limit were 5, hops 0 to 5 would run, and a redirect from hop 5, the sixth reply,
    // would throw.
    if (hop >= MAX_REDIRECTS)
      throw errors::HttpClientError(Kind::Other, "too many redirects (" + first + ")");
    check_hop(to);
    at = to;
  }
}

// Runs the transfer, throwing the kind of a transport failure.
void perform(CURL *h, Transfer &t, const std::string &url, bool allow_partial = false) {
  // Counting from here makes the wait for the first byte fall under the read timeout as well.
  t.last_data = now();
  char detail[CURL_ERROR_SIZE] = {0};
  lib().easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = lib().easy_perform(h);
  if (rc == CURLE_OK)
    return;
  // A callback that aborts leaves only a general libcurl code, so the recorded reasons are looked
  // at before rc.
  if (t.account_error)
    std::rethrow_exception(t.account_error);
  if (t.write_error)
    throw *t.write_error;
  // These ends are results, not failures: the caller reads the flags or the size. An oversized
  // head does not set body_past, so it throws below even with keep_status.
  if (t.cancelled || t.overrun || (allow_partial && rc == CURLE_PARTIAL_FILE) ||
      (t.body_past && t.keep_status))
    return;
  if (t.too_large) {
    long status = 0;
    lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    throw errors::HttpClientError(
        Kind::TooLarge, "reply larger than " + std::to_string(t.max_body) + " bytes (" + url + ")",
        status);
  }
  if (t.refused_destination)
    throw refused_redirect(url);
  std::string what =
      std::string(lib().easy_strerror(rc)) + (detail[0] ? ": " : "") + detail + " (" + url + ")";
  if (t.stalled)
    throw errors::HttpClientError(Kind::ReadTimeout, "read timed out (" + url + ")");
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The connect time stays 0 until a connection stands, which tells a timeout while connecting
    // from one while waiting for the reply.
    curl_off_t connected = 0;
    lib().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    throw errors::HttpClientError(connected > 0 ? Kind::ReadTimeout : Kind::ConnectTimeout, what);
  }
  // A refused or dropped connection is the proxy's failure only if one was in use; otherwise it
  // falls through to Other.
  if (among(rc, PROXY_CODES) || (among(rc, PROXY_CONNECT_CODES) && proxied(h)))
    throw errors::HttpClientError(Kind::Proxy, what);
  if (among(rc, TLS_CODES))
    throw errors::HttpClientError(Kind::Tls, what);
  throw errors::HttpClientError(Kind::Other, what);
}

} // namespace

namespace {

// Host order.
bool v4_public(std::uint32_t a) {
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static constexpr Net BLOCKED[] = {
      {0x00000000, 8},  // "this" network
      {0x0A000000, 8},  // private
      {0x64400000, 10}, // shared address space (carrier-grade NAT)
      {0x7F000000, 8},  // loopback
      {0xA9FE0000, 16}, // link-local
      {0xAC100000, 12}, // private
      {0xC0000000, 24}, // protocol assignments
      {0xC0000200, 24}, // documentation
      {0xC0A80000, 16}, // private
      {0xC6120000, 15}, // benchmarking
      {0xC6336400, 24}, // documentation
      {0xCB007100, 24}, // documentation
      {0xE0000000, 4},  // multicast
      {0xF0000000, 4},  // reserved and broadcast
  };
  // Comparing only the leading bits tests membership: 0xAC140101 shifted right by 20 is 0xAC1,
  // like its 12-bit base 0xAC100000, so it is blocked, while 0xAC200000 gives 0xAC2 and is not.
  // bits is never 0, so the shift stays below 32.
  for (const Net &n : BLOCKED)
    if ((a >> (32 - n.bits)) == (n.base >> (32 - n.bits)))
      return false;
  return true;
}

// Builds the number from single bytes, so it is in host order on any machine: 0A 00 00 01 gives
// 0x0A000001.
std::uint32_t v4_tail(const in6_addr &a) {
  const std::uint8_t *b = a.s6_addr;
  return std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 | std::uint32_t(b[14]) << 8 |
         b[15];
}

bool v6_public(const in6_addr &a) {
  const std::uint8_t *b = a.s6_addr;
  static constexpr std::uint8_t NAT64[12] = {0x00, 0x64, 0xff, 0x9b};
  // Must come before the test for a leading zero byte, which these forms would also match, so that
  // the embedded IPv4 address decides.
  if (IN6_IS_ADDR_V4MAPPED(&a) || std::memcmp(b, NAT64, 12) == 0)
    return v4_public(v4_tail(a)); // an IPv4 address in IPv6 form
  if (b[0] == 0x00)               // unspecified, loopback, the old IPv4-compatible form
    return false;
  // The mask ignores the lowest bit, so both 0xfc and 0xfd match.
  if ((b[0] & 0xfe) == 0xfc) // unique local
    return false;
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) // link-local and the old site-local
    return false;
  if (b[0] == 0xff) // multicast
    return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) // documentation
    return false;
  return true;
}

// Ports play no part. Any family but AF_INET is read as IPv6, so callers must pass one of those
// two.
bool same_address(const sockaddr *a, const sockaddr *b) {
  if (a->sa_family != b->sa_family)
    return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
}

// One of this machine's own interfaces, where the program itself listens.
bool own_address(const sockaddr *address) {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
    return false;
  bool own = false;
  // An interface without an address has a null ifa_addr, and other families are filtered out
  // before same_address reads them as IP. The loop ends at the first match.
  for (const ifaddrs *i = list; i && !own; i = i->ifa_next)
    own = i->ifa_addr &&
          (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) &&
          same_address(i->ifa_addr, address);
  ::freeifaddrs(list);
  return own;
}

} // namespace

bool public_destination(const sockaddr *address) {
  if (!address)
    return false;
  // Stays false for any other address family, so only IPv4 and IPv6 can pass.
  bool open = false;
  if (address->sa_family == AF_INET)
    open = v4_public(ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr));
  else if (address->sa_family == AF_INET6)
    open = v6_public(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
  // A publicly routable address still counts as not public when it belongs to this machine.
  return open && !own_address(address);
}

bool public_address(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return public_destination(reinterpret_cast<const sockaddr *>(&v4));
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return public_destination(reinterpret_cast<const sockaddr *>(&v6));
  }
  // Names are not resolved: text that is no literal address is not public.
  return false;
}

std::string Response::header(std::string_view name) const { return header_of(headers, name); }

nlohmann::json Response::json() const {
  // Nesting is measured on the raw text, so a reply too deep is refused before any tree is built
  // from it.
  if (json::deeper_than(body))
    throw json::TooDeep();
  return nlohmann::json::parse(body);
}

Response send(const Request &request) {
  Response r;
  // Other methods are never sent on to a second address; their redirect reply goes back to the
  // caller.
  const Redirects policy = request.method == "GET" ? request.redirects : Redirects::None;
  follow(request.url, policy, [&](const std::string &url, bool guarded) {
    // New for each hop, so no header, flag or byte of a redirect reply reaches the next one.
    CurlPtr h = make_handle();
    Transfer t;
    t.max_body = request.max_body;
    t.job = memaccount::Scope::current();
    t.keep_status = request.past_bound == Request::PastBound::KeepStatus;
    // Through a proxy the socket goes to the proxy, which may well be local, so testing its
    // address would say nothing about the target; check_hop alone judges the hop then.
    t.guard_destination = guarded && !proxied(std::string_view(url));
    SlistPtr headers = make_headers(request.headers);
    apply_common(h.get(), url, request.timeouts, t, headers.get());
    lib().easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_body);
    lib().easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
    MimePtr mime;
    // Parts take precedence: when there are any, request.body is not sent.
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
      // The explicit size lets a body contain zero bytes and makes an empty POST announce length
      // 0. libcurl does not copy POSTFIELDS, so request.body must stay unchanged until perform
      // returns.
      lib().easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      lib().easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body.data());
    }
    // This replaces only the method's name on the wire; how the body is sent was settled above.
    if (request.method != "GET" && request.method != "POST")
      lib().easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
    perform(h.get(), t, url);
    // Each hop overwrites the result, so the caller sees the last reply only.
    r = Response{};
    lib().easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
    r.headers = std::move(t.headers);
    r.body = take_body(t);
    // Can be true only with KeepStatus, since perform throws for a body past its bound otherwise.
    r.cut = t.body_past;
    return redirect_target(h.get(), r.status);
  });
  return r;
}

Response get(const std::string &url, const Headers &headers, Timeouts timeouts,
             std::size_t max_body) {
  Request r{"GET", url, headers, {}, {}, timeouts};
  r.max_body = max_body;
  return send(r);
}

Response post_json(const std::string &url, const nlohmann::ordered_json &body,
                   const Headers &headers, Timeouts timeouts, std::size_t max_body) {
  Headers all = headers;
  all.emplace_back("Content-Type", "application/json");
  // dump throws on text that is not valid UTF-8, so such a body fails before anything is sent.
  Request r{"POST", url, all, body.dump(), {}, timeouts};
  r.max_body = max_body;
  return send(r);
}

Response post_multipart(const std::string &url, const std::vector<Part> &parts,
                        const Headers &headers, Timeouts timeouts) {
  return send({"POST", url, headers, {}, parts, timeouts});
}

DownloadResult download(const std::string &url, const std::string &path,
                        const DownloadOptions &options) {
  DownloadResult r;
  // Redirect replies never touch path, because decide opens the file only for 200 and 206.
  follow(url, options.redirects, [&](const std::string &at, bool guarded) {
    CurlPtr h = make_handle();
    Transfer t;
    t.path = &path;
    t.options = &options;
    t.guard_destination = guarded && !proxied(std::string_view(at));
    Headers all = options.headers;
    // The range is open-ended: resuming at 100 asks for "bytes=100-".
    if (options.resume_from > 0)
      all.emplace_back("Range", "bytes=" + std::to_string(options.resume_from) + "-");
    SlistPtr headers = make_headers(all);
    apply_common(h.get(), at, options.timeouts, t, headers.get());
    lib().easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_download);
    lib().easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
    perform(h.get(), t, at, true); // a body cut short keeps its bytes; size tells the caller
    // libcurl does not call the write function for an empty body; deciding here still creates or
    // truncates the file for an empty 200.
    if (!t.decided)                // empty body: the status is known only now
      decide(t);
    if (t.write_error)
      throw *t.write_error;
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
    // release comes before fclose so that the deleter does not close the file again.
    if (t.file && std::fclose(t.file.release()) != 0) {
      int e = errno;
      throw errors::OsError(e, std::strerror(e), path);
    }
    r = DownloadResult{};
    r.status = t.status;
    r.resumed = t.status == 206;
    r.cancelled = t.cancelled;
    r.overrun = t.overrun;
    r.size = t.have;
    r.received = t.overrun ? t.received : t.have;
    r.total = t.total;
    if (t.status < 200 || t.status >= 300)
      r.error_body = std::move(t.body);
    // A download stopped on purpose ends the chain, whatever its status.
    return t.cancelled || t.overrun ? std::string() : redirect_target(h.get(), t.status);
  });
  return r;
}

} // namespace qbl::http
