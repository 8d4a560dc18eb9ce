#include "recognition/weightpull.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "foundation/logsetup.h"
#include "recognition/glyphserver.h"
#include "support/clock.h"
#include "support/http.h"
#include "support/safewrite.h"
#include "support/thread.h"

namespace qbl::weightpull {
namespace fs = std::filesystem;
namespace {

logsetup::Logger &log() { return logsetup::get("qbl.weightpull"); }

// No digest is published for these files: their size is the check, and a deployment that
// knows the digests pins them in QBL_MODEL_FILES.
const ModelFile BUILTIN_FILES[] = {
    {"mmproj-GLM-OCR-Q8_0.gguf", 484403648, ""},
    {"GLM-OCR-Q8_0.gguf", 950433408, ""},
};
const Source BUILTIN_SOURCES[] = {
    {"魔搭 ModelScope", "https://modelscope.cn/models/ggml-org/GLM-OCR-GGUF/resolve/master/{name}"},
    {"HF 镜像", "https://hf-mirror.com/ggml-org/GLM-OCR-GGUF/resolve/main/{name}"},
    {"Hugging Face", "https://huggingface.co/ggml-org/GLM-OCR-GGUF/resolve/main/{name}"},
};

std::mutex _lock;
// Read by requests that may come while the process exits.
thread::NoDestructor<ModelDownloadState> state_slot;
ModelDownloadState &_state = state_slot.get();
std::atomic<bool> _cancel{false};
std::atomic<bool> _closing{false};           // the program is closing: a run stops and none starts
std::shared_ptr<std::atomic<bool>> _running; // the last run's "still going" flag
std::shared_ptr<thread::Daemon> _thread;
std::function<std::string()> dir_provider;
std::function<std::uint64_t(const std::string &)> free_probe;

struct Update {
  std::optional<std::string> state{}, source{}, error{};
  std::optional<std::uint64_t> done{};
  std::optional<double> speed{};
};

void apply(const Update &u) {
  if (u.state)
    _state.state = *u.state;
  if (u.source)
    _state.source = *u.source;
  if (u.error)
    _state.error = *u.error;
  if (u.done)
    _state.done = *u.done;
  if (u.speed)
    _state.speed = *u.speed;
}

void _set(const Update &u) {
  std::lock_guard g(_lock);
  apply(u);
}

std::uint64_t total_of(const std::vector<ModelFile> &fl) {
  std::uint64_t t = 0;
  for (const auto &f : fl)
    t += f.size;
  return t;
}

bool _present(const fs::path &path, const ModelFile &f) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) == f.size && !ec;
}

// Whether the part file is a file of the download's own: not a link, and no other name of the
// same file (a hard link to a file of the user's) that a write would change as well.
bool own_file(const fs::path &part) {
  std::error_code ec;
  const auto st = fs::symlink_status(part, ec);
  return !ec && st.type() == fs::file_type::regular && fs::hard_link_count(part, ec) == 1 && !ec;
}

// The bytes of a part file of the download's own; anything else holds no bytes of the model.
std::uint64_t held_in(const fs::path &part) {
  std::error_code ec;
  const auto size = own_file(part) ? fs::file_size(part, ec) : 0;
  return ec ? 0 : size;
}

std::uint64_t _partial(const fs::path &final, const ModelFile &f) {
  if (_present(final, f))
    return f.size;
  return std::min<std::uint64_t>(held_in(final.string() + ".part"), f.size);
}

// Anything but a file of the download's own at the part's path (a FIFO, a device, a folder, a
// link) is moved out of the way, as a damaged settings file is, and the file starts over.
void set_aside_other(const fs::path &part) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(part, ec)) || own_file(part))
    return;
  const std::string aside = safewrite::keep_aside(part.string());
  log().warning("%s 的位置上不是下载自己的文件，已另存为 %s", part.string().c_str(), aside.c_str());
}

std::string gb(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", double(bytes) / 1073741824.0);
  return buf;
}

// A source's failure in the words the settings page shows; the HTTP client's own text, which
// names addresses and library codes, goes to the log only.
std::string shown_failure(const std::exception &e) {
  using K = errors::HttpClientError::Kind;
  if (const auto *h = dynamic_cast<const errors::HttpClientError *>(&e)) {
    switch (h->kind) {
    case K::Timeout:
    case K::ConnectTimeout:
      return "连接超时（服务器没有回应）";
    case K::ReadTimeout:
      return "超时（服务器 30 秒没有发来数据）";
    case K::Proxy:
      return "连不上网络代理";
    case K::Tls:
      return "安全连接没建立起来（检查系统时间和网络）";
    case K::TooLarge:
      return "服务器答复不对";
    case K::Other:
      break;
    }
    // the client's refusals of ours are in our words already; its own transport texts are not
    const std::string_view what = h->what();
    const bool ours = std::any_of(what.begin(), what.end(), [](char c) { return c & 0x80; });
    return ours ? std::string(what) : "连不上（网络不通，或服务器没有开）";
  }
  if (const auto *o = dynamic_cast<const errors::OsError *>(&e)) {
    if (o->errnum == 0) // the reply, not the disk: a range that does not continue the file
      return "服务器答复不对（续传的位置对不上）";
    if (o->errnum == ENOSPC)
      return "磁盘满了，下载的文件写不下去";
    if (o->errnum == EACCES || o->errnum == EPERM)
      return "没有权限写下载的文件";
    return "下载的文件读写出错";
  }
  if (dynamic_cast<const fs::filesystem_error *>(&e))
    return "下载的文件读写出错（可能正被别的程序打开）";
  if (dynamic_cast<const errors::Error *>(&e))
    return e.what(); // our own texts: the HTTP status, a short file, a failed check
  return "出了意外的错误";
}

void _download(const std::string &url, const fs::path &part, const ModelFile &f,
               std::uint64_t base) {
  std::error_code ec;
  set_aside_other(part);
  std::uint64_t have = held_in(part);
  if (have > f.size) {
    fs::remove(part);
    have = 0;
  }
  if (have == f.size)
    return;
  http::DownloadOptions o;
  o.resume_from = have;
  // A source that sends more than the file holds, or never stops, is cut at the file's size.
  o.max_size = f.size;
  o.timeouts = {10, 30, 0};
  // Hosting services hand a file on to their storage, on the public network and over https.
  o.redirects = http::Redirects::PublicHttps;
  // The speed of this transfer only: from the bytes held when its body began, which a 200 to
  // the range request (the file started over) sets to 0.
  bool started = false;
  double t0 = 0;
  std::uint64_t got0 = 0;
  bool cancelled = false;
  o.on_start = [&](std::uint64_t held) {
    started = true;
    t0 = clock::real().monotonic();
    got0 = held;
  };
  o.progress = [&](std::uint64_t now_have, std::uint64_t) {
    if (_cancel || _closing) {
      cancelled = true;
      return false;
    }
    const double dt = started ? clock::real().monotonic() - t0 : 0.0;
    const double got = now_have > got0 ? double(now_have - got0) : 0.0;
    _set({.done = base + (started ? now_have : have), .speed = dt > 0.5 ? got / dt : 0.0});
    return true;
  };
  http::DownloadResult r = http::download(url, part.string(), o);
  if (cancelled || r.cancelled)
    throw Cancelled();
  if (r.status != 200 && r.status != 206)
    throw errors::Error("HTTP " + std::to_string(r.status));
  // Bytes of a body longer than the file are not the file's: the next source starts over, as it
  // would on a part longer than the file.
  if (r.overrun)
    fs::remove(part, ec);
  if (r.overrun || r.size != f.size)
    throw errors::Error("没下完（" + std::to_string(r.received) + "/" + std::to_string(f.size) +
                        " 字节）");
}

void _fetch_one(const ModelFile &f, const fs::path &final, std::uint64_t base) {
  const fs::path part = final.string() + ".part";
  std::vector<std::string> failures;
  for (const Source &s : sources()) {
    std::string url = s.pattern;
    if (auto at = url.find("{name}"); at != std::string::npos)
      url.replace(at, 6, f.name);
    try {
      _set({.source = s.label});
      _download(url, part, f, base);
      _set({.state = "verifying"});
      // Without a known digest the size _download has checked is all there is to check.
      if (f.sha256.empty())
        log().warning("%s 没有已知的 SHA-256，只核对了大小（%llu 字节），没有校验内容",
                      f.name.c_str(), static_cast<unsigned long long>(f.size));
      else if (_sha256(part.string()) != f.sha256) {
        fs::remove(part);
        throw errors::Error("文件校验没通过（下到的内容不对）");
      }
      fs::rename(part, final);
      if (!_present(final, f))
        throw errors::Error("下载的文件没有完整放到位");
      _set({.state = "downloading"});
      return;
    } catch (const Cancelled &) {
      throw;
    } catch (const std::exception &e) {
      failures.push_back(s.label + "：" + shown_failure(e));
      log().warning("从 %s 下载 %s 失败：%s", s.label.c_str(), f.name.c_str(), e.what());
      _set({.state = "downloading"});
    }
  }
  std::string text = "几个下载源都没下成功。";
  for (size_t i = 0; i < failures.size(); ++i)
    text += (i ? "；" : "") + failures[i];
  throw errors::Error(text);
}

// The final record and the end of the run in one step, so a start that sees the final state
// never finds the run still going.
void _finish(const Update &u, std::atomic<bool> &running) {
  std::lock_guard g(_lock);
  apply(u);
  running = false;
}

void _run(const std::string &target, std::atomic<bool> &running) {
  try {
    fs::create_directories(target);
    const auto fl = files();
    std::uint64_t need = 0;
    for (const auto &f : fl)
      need += f.size - _partial(fs::path(target) / f.name, f);
    std::uint64_t free;
    {
      std::lock_guard g(_lock);
      free = free_probe ? free_probe(target) : fs::space(target).available;
    }
    if (need + SPARE > free)
      throw errors::Error("磁盘空间不够：还要 " + gb(need) + " GB，" + target.substr(0, 2) +
                          " 盘只剩 " + gb(free) + " GB");
    std::uint64_t base = 0;
    for (const auto &f : fl) {
      fs::path final = fs::path(target) / f.name;
      if (!_present(final, f))
        _fetch_one(f, final, base);
      base += f.size;
      _set({.done = base});
    }
    log().info("本地识别模型已下载到 %s", target.c_str());
    _finish({.state = "done", .error = ""}, running);
  } catch (const Cancelled &) {
    if (_closing) { // the exit, not the user: the record and the .part stay as they are
      _finish({}, running);
      return;
    }
    log().info("下载本地识别模型：老师取消了");
    _finish({.state = "cancelled", .error = ""}, running);
  } catch (...) {
    auto ep = std::current_exception();
    std::string text = errors::what_of(ep);
    if (text.empty())
      text = errors::type_name(ep);
    // the folder could not be made or its free space read: said in our words, the system's in
    // the log
    try {
      std::rethrow_exception(ep);
    } catch (const fs::filesystem_error &e) {
      const bool denied = e.code() == std::errc::permission_denied ||
                          e.code() == std::errc::operation_not_permitted;
      text = "模型文件夹用不了：" + target + (denied ? "（没有写入权限）" : "");
      log().warning("模型文件夹 %s：%s", target.c_str(), e.what());
    } catch (...) {
    }
    log().exception(logsetup::Level::WARNING, ep, "下载本地识别模型失败：%s", text.c_str());
    _finish({.state = "error", .error = text}, running);
  }
}

} // namespace

json::Json ModelDownloadState::to_json() const {
  json::Json j = json::Json::object();
  j["state"] = state;
  j["done"] = done;
  j["total"] = total;
  j["source"] = source;
  j["error"] = error;
  j["speed"] = speed;
  return j;
}

std::vector<ModelFile> files() {
  const char *env = std::getenv(ENV_FILES);
  if (!env || !*env)
    return {std::begin(BUILTIN_FILES), std::end(BUILTIN_FILES)};
  std::vector<ModelFile> out;
  for (const auto &e : json::parse(env))
    out.push_back({e.at("name"), e.at("size"), e.value("sha256", std::string())});
  return out;
}

std::vector<Source> sources() {
  const char *env = std::getenv(ENV_SOURCES);
  if (!env || !*env)
    return {std::begin(BUILTIN_SOURCES), std::end(BUILTIN_SOURCES)};
  std::vector<Source> out;
  for (const auto &e : json::parse(env))
    out.push_back({e.at("label"), e.at("pattern")});
  return out;
}

ModelDownloadState state() {
  std::lock_guard g(_lock);
  ModelDownloadState s = _state;
  if (s.total == 0)
    s.total = total_of(files());
  return s;
}

ModelDownloadState start(const std::string &target_dir) {
  std::lock_guard g(_lock);
  if ((_running && *_running) || _closing)
    return _state;
  _cancel = false;
  _state.state = "downloading";
  _state.done = 0;
  _state.error = "";
  _state.source = "";
  _state.speed = 0.0;
  try {
    _state.total = total_of(files());
    std::string target = target_dir;
    if (target.empty())
      target = dir_provider ? dir_provider() : glyphserver::model_dir_for_download();
    auto running = std::make_shared<std::atomic<bool>>(true);
    _thread = thread::Daemon::start("weightpull", [target, running] { _run(target, *running); });
    _running = running;
  } catch (const std::exception &e) {
    // Never leave "downloading" with no thread behind it.
    _state.state = "error";
    _state.error = e.what();
    throw;
  }
  return _state;
}

void cancel() { _cancel = true; }

void wind_down() { _closing = true; }

bool join(double seconds) {
  std::shared_ptr<thread::Daemon> t;
  {
    std::lock_guard g(_lock);
    t = _thread;
  }
  return !t || t->join(seconds);
}

void set_model_dir_provider(std::function<std::string()> provider) {
  std::lock_guard g(_lock);
  dir_provider = std::move(provider);
}

void set_free_space_probe(std::function<std::uint64_t(const std::string &)> probe) {
  std::lock_guard g(_lock);
  free_probe = std::move(probe);
}

std::string _sha256(const std::string &path) {
  // Only a file of its own: a device or a FIFO there would be read for ever.
  safewrite::OpenFile in = safewrite::open_own(path, O_RDONLY);
  if (in.found() != safewrite::Found::File)
    throw errors::OsError(in.found() == safewrite::Found::Nothing ? ENOENT : EINVAL,
                          "cannot open " + path, path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(4 * CHUNK);
  for (;;) {
    if (_closing)
      throw Cancelled();
    const ssize_t n = ::read(in.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw errors::OsError(errno, "cannot read " + path, path);
    if (n == 0)
      break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i)
    out += hex[md[i] >> 4], out += hex[md[i] & 15];
  return out;
}

} // namespace qbl::weightpull
