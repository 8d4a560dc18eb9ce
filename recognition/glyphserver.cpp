/*
 * Recognises formulas with a llama-server child process that is spoken to over HTTP on the
 * loopback address. Program, model files and graphics card are checked first; the card probe is
 * slow, so its answer is cached and can be fetched in the background. The engine starts the server
 * when a recognition or warm-up needs it, waits until it reports healthy, and stops it after an
 * idle period. One engine lock makes starts, recognitions and idle stops take turns, while a
 * smaller lock guards the process id so that state can be read during a recognition. Children are
 * started from one lasting thread, because their death signal is tied to the thread that forked
 * them.
 */
#include "recognition/glyphserver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "recognition/recognizer.h"
#include "support/base64.h"
#include "support/errors.h"
#include "support/formulalog.h"
#include "support/http.h"
#include "support/imagecodec.h"
#include "support/json.h"
#include "support/memaccount.h"
#include "support/ocrtidy.h"
#include "support/process.h"
#include "support/qbl_paths.h"
#include "support/regex.h"
#include "support/safewrite.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::glyphserver {
namespace {

// Read when the job object is made, which happens once per process, so it has to be set before the
// first server start.
std::atomic<bool> fail_creation{false};

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char *SERVER_EXE = "llama-server.exe";
#else
constexpr const char *SERVER_EXE = "llama-server";
#endif

// Guards the set of folders already proven writable. Failures are not stored, so a folder that
// could not be written is tried again.
std::mutex _writable_lock;
// Recognitions and the warm-up use these until the process has ended.
thread::NoDestructor<std::set<std::string>> writable_ok;
std::set<std::string> &_writable_ok = writable_ok.get();
std::mutex frozen_mu;
std::optional<bool> frozen_override;

bool frozen() {
  std::lock_guard g(frozen_mu);
  return frozen_override.value_or(qbl_paths::FROZEN);
}

logsetup::Logger &log() { return logsetup::get("qbl.glyphserver"); }

std::string join(std::initializer_list<std::string> parts) {
  fs::path p;
  for (const auto &part : parts)
    p /= part;
  return p.string();
}

bool regular_file(const std::string &path) {
  std::error_code ec;
  // The error_code form turns an unreachable path into false instead of a throw. Empty paths are
  // refused, which lets callers pass an unset setting straight in.
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The folder of this component's own library file.
std::string own_dir() {
  Dl_info info{};
  // Looks up which loaded file contains this very function; the program folder is the fallback.
  if (dladdr(reinterpret_cast<void *>(&own_dir), &info) && info.dli_fname)
    return fs::path(info.dli_fname).parent_path().string();
  return qbl_paths::app_dir();
}

// Forks and execs; only async-signal-safe calls between fork and exec.
int fork_exec(const std::vector<std::string> &argv, const std::string &log_file) {
  if (argv.empty())
    throw errors::OsError(EINVAL, "no program given");
  // Built before the fork: another thread may hold the allocator's lock at that moment, and the
  // child could then block for ever on its first allocation.
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const char *out = log_file.empty() ? "/dev/null" : log_file.c_str();
  const int flags = log_file.empty() ? O_WRONLY : (O_WRONLY | O_CREAT | O_APPEND);
  // This pipe tells the parent whether exec worked. It closes by itself on a successful exec, so
  // the parent reads end of file; after a failed exec the child writes errno into it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    throw errors::OsError(errno, std::strerror(errno));
  // Taken before the fork so the child can compare it with its parent's id.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    throw errors::OsError(e, std::strerror(e), argv[0]);
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) // the parent thread went away before the signal was armed
      _exit(127);
    // Puts the server at the head of its own process group, which stop() kills as a whole.
    setpgid(0, 0);
    int fd = open(out, flags, 0600); // the server's log is the user's alone
    int in = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (in >= 0)
      dup2(in, 0);
    execv(args[0], args.data());
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  // The parent's copy of the write end must go first, or the read below would never reach end of
  // file.
  close(report[1]);
  int e = 0;
  ssize_t n;
  do
    n = read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int arrived, so exec failed; the child is about to exit and is reaped here.
  if (n == sizeof e) {
    waitpid(pid, nullptr, 0);
    if (e == ENOENT)
      throw errors::FileNotFoundError(e, std::strerror(e), argv[0]);
    throw errors::OsError(e, std::strerror(e), argv[0]);
  }
  return pid;
}

} // namespace

// The job's thread starts every child, so their death signal follows the process, not the
// short-lived request thread that asked for the start.
struct _JobKillOnClose::Impl {
  // Guards both tasks and members; the condition variable signals new tasks.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::packaged_task<int()>> tasks;
  std::set<int> members;
  std::thread worker;

  Impl() {
    worker = std::thread([this] {
      pthread_setname_np(pthread_self(), "glyphserver-job");
      for (;;) {
        std::packaged_task<int()> task;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [this] { return !tasks.empty(); });
          task = std::move(tasks.front());
          tasks.pop_front();
        }
        // Runs without the lock, so more starts can be queued during a fork. An exception does not
        // end the thread: packaged_task keeps it for the waiting caller.
        task();
      }
    });
    worker.detach();
  }
};

_JobKillOnClose::_JobKillOnClose() {
  try {
    if (fail_creation)
      throw errors::OsError(ENOSYS, "job objects are not available");
    impl_ = new Impl(); // owned by the process: the worker thread must outlive every child
    handle_ = true;
  } catch (const std::exception &e) {
    logsetup::get("qbl.glyphserver")
        .debug("建 Job 对象失败（不影响识别，只是电脑端被强杀时可能留下识别服务） %s", e.what());
    // Without the job, spawn forks on the calling thread and assign reports false; recognition
    // goes on.
    handle_ = false;
  }
}

_JobKillOnClose::~_JobKillOnClose() = default; // impl_ deliberately never freed

int _JobKillOnClose::spawn(const std::vector<std::string> &argv, const std::string &log_file) {
  if (!handle_)
    return fork_exec(argv, log_file);
  // Capturing by reference holds because this call waits for the result before its arguments go
  // out of scope.
  std::packaged_task<int()> task([&] { return fork_exec(argv, log_file); });
  std::future<int> result = task.get_future();
  {
    std::lock_guard g(impl_->mu);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->cv.notify_one();
  // Rethrows what fork_exec threw, so a failed start is not entered in members.
  int pid = result.get();
  std::lock_guard g(impl_->mu);
  impl_->members.insert(pid);
  return pid;
}

bool _JobKillOnClose::assign(int pid) const {
  if (!handle_)
    return false;
  std::lock_guard g(impl_->mu);
  // Only reports whether spawn started this pid through the job; nothing is added here.
  return impl_->members.count(pid) > 0;
}

std::string _legacy_download_dir() { return join({qbl_paths::data_dir(), "models", "glm-ocr"}); }

bool _writable_dir(const std::string &path) {
  std::lock_guard g(_writable_lock);
  if (_writable_ok.count(path))
    return true;
  try {
    fs::create_directories(path);
    // Process id, thread and time together keep two probes of the same folder from using the same
    // name.
    auto tid = std::hash<std::thread::id>()(std::this_thread::get_id());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    fs::path probe = fs::path(path) / (".qbl_write_test_" + std::to_string(getpid()) + "_" +
                                       std::to_string(tid) + "_" + std::to_string(ns));
    {
      std::ofstream f(probe, std::ios::binary | std::ios::trunc);
      if (!f)
        throw fs::filesystem_error("cannot create probe file", probe,
                                   std::make_error_code(std::errc::permission_denied));
    }
    // The inner block has closed the file by now, so it is removed with no stream open on it.
    fs::remove(probe);
  } catch (const fs::filesystem_error &e) {
    log().info("目录写不进去（%s）：%s", path.c_str(), e.code().message().c_str());
    return false;
  }
  _writable_ok.insert(path);
  return true;
}

std::string model_dir_for_download() {
  // A packaged program prefers its own folder and turns to the user's data folder when a test
  // write there fails. Otherwise the data folder is used at once.
  if (frozen()) {
    std::string dir = join({qbl_paths::app_dir(), "models", "glm-ocr"});
    if (_writable_dir(dir))
      return dir;
    log().warning("安装目录写不进去（%s），本地识别模型改存到用户数据目录", dir.c_str());
  }
  return _legacy_download_dir();
}

std::vector<std::string> _model_dirs() {
  // Search order, with the present download folder first. Repeats are dropped: when the program is
  // not frozen, the first two entries are the same path.
  std::vector<std::string> out;
  for (std::string d : {model_dir_for_download(), _legacy_download_dir(),
                        join({qbl_paths::app_dir(), "models", "glm-ocr"}),
                        join({qbl_paths::resource_dir(), "models", "glm-ocr"})})
    if (std::find(out.begin(), out.end(), d) == out.end())
      out.push_back(d);
  return out;
}

std::optional<ModelFilePair> model_files() {
  for (const auto &d : _model_dirs()) {
    ModelFilePair pair{join({d, MODEL_NAME}), join({d, MMPROJ_NAME})};
    // Both files must come from the same folder; a model is not paired with a projector found
    // elsewhere.
    if (regular_file(pair.first) && regular_file(pair.second))
      return pair;
  }
  return std::nullopt;
}

std::optional<std::string> server_binary() {
  // The environment variable wins over the installed copies. Unset, it becomes an empty path,
  // which regular_file refuses.
  const char *env = std::getenv(ENV_LLAMA_SERVER);
  for (std::string c :
       {std::string(env ? env : ""), join({qbl_paths::app_dir(), "llama", SERVER_EXE}),
        join({qbl_paths::resource_dir(), "llama", SERVER_EXE}),
        join({own_dir(), "vendor", "llama", std::string(LLAMA_BUILD) + "-vulkan", SERVER_EXE})})
    if (regular_file(c))
      return c;
  return std::nullopt;
}

void _set_frozen(std::optional<bool> f) {
  std::lock_guard g(frozen_mu);
  frozen_override = f;
}

_JobKillOnClose &_job_for_children() {
  static _JobKillOnClose *job = new _JobKillOnClose(); // one attempt per process, kept to the end
  return *job;
}

void _fail_job_creation(bool fail) { fail_creation = fail; }

// ---- GPU probe and availability ----

namespace {

// Held for the whole probe, so callers arriving together wait for one run and share its answer.
std::mutex _devices_lock;
// Published whole under a short lock of its own, so reason_nowait never waits for a probe.
std::mutex cache_mu;
// A null pointer means not probed yet; an empty list means probed and nothing found.
thread::NoDestructor<std::shared_ptr<const std::vector<GpuDevice>>> devices_cache;
std::shared_ptr<const std::vector<GpuDevice>> &_devices_cache = devices_cache.get();
std::atomic<bool> probe_started{false};
std::atomic<unsigned> probe_generation{0};    // a reset makes an older probe's answer stale
std::shared_ptr<thread::Daemon> probe_thread; // under cache_mu
// The program is closing: a server being started is not waited for any more.
std::atomic<bool> closing{false};

std::shared_ptr<const std::vector<GpuDevice>> cached() {
  std::lock_guard g(cache_mu);
  // The caller gets its own reference, so a reset cannot free the list while it is being read.
  return _devices_cache;
}

std::optional<std::string> file_reason() {
  // Plain file checks that run no program, ordered so that the first missing piece is the one
  // reported.
  if (!SUPPORTED)
    return "这个本地引擎只在 Windows 上用";
  if (!server_binary())
    return "本地识别程序没有装好，请重新安装本软件";
  if (!model_files())
    return "本地识别模型还没有下载";
  return std::nullopt;
}

constexpr const char *NO_GPU = "这台电脑没有找到能跑本地识别的显卡（只用处理器约 30 秒一张）";

} // namespace

std::vector<GpuDevice> _parse_devices(const std::string &output) {
  // The probe thread may still read it while the process exits.
  static const thread::NoDestructor<regex::Regex> line(_DEVICE_LINE, regex::MULTILINE);
  std::vector<GpuDevice> out;
  for (const auto &m : line->find_all(output))
    out.push_back({m.group(2), std::stoll(m.group(3))});
  return out;
}

// Every failure ends as an empty list, and gpu_devices caches that like any other answer until the
// probe is reset.
std::vector<GpuDevice> _probe_devices() {
  auto bin = server_binary();
  if (!bin)
    return {};
  process::Result r;
  try {
    process::Spec spec;
    spec.argv = {*bin, "--list-devices"};
    spec.cwd = fs::path(*bin).parent_path().string();
    spec.timeout = 30;
    // Bounds what is kept of the output; the lines that arrived before the cut are still parsed
    // below.
    spec.max_output = DEVICES_OUTPUT_MAX;
    r = process::run(spec);
  } catch (const errors::OsError &e) {
    log().warning("查显卡失败 %s", e.what());
    return {};
  }
  if (r.timed_out) {
    log().warning("查显卡失败 %s", "超过 30 秒没有结束，已结束它");
    return {};
  }
  // A device listing is a few lines: what follows its first megabyte is not read.
  if (r.cut)
    log().warning("查显卡时识别程序的输出超过 %zu MB，后面的没有读，已结束它",
                  DEVICES_OUTPUT_MAX >> 20);
  // Both streams are searched, so it does not matter which one the listing is printed on.
  auto devices = _parse_devices(text::mend(r.out + r.err));
  std::string names;
  for (const auto &d : devices)
    names += (names.empty() ? "" : ", ") + d.name + " (" + std::to_string(d.mib) + " MiB)";
  log().info("本地识别可用的显卡：%s", names.empty() ? "无" : names.c_str());
  return devices;
}

std::vector<GpuDevice> gpu_devices() {
  std::lock_guard g(_devices_lock);
  // Checked under the probe lock: a caller that waited for another's probe finds the answer here.
  if (auto c = cached())
    return *c;
  const unsigned generation = probe_generation.load();
  auto fresh = std::make_shared<const std::vector<GpuDevice>>(_probe_devices());
  {
    std::lock_guard g2(cache_mu);
    // If a reset came during the probe, say generation 3 became 4, this caller still gets the
    // answer but it is not cached for others.
    if (generation == probe_generation.load())
      _devices_cache = fresh;
  }
  return *fresh;
}

void _reset_gpu_probe() {
  // Clearing the cache and raising the generation happen under the lock that gpu_devices compares
  // under, so an old answer cannot slip in between.
  std::lock_guard g(cache_mu);
  _devices_cache.reset();
  ++probe_generation;
  probe_started = false;
}

// May block for the length of a probe; reason_nowait is the variant for callers that cannot wait.
std::optional<std::string> unavailable_reason() {
  if (auto r = file_reason())
    return r;
  if (gpu_devices().empty())
    return NO_GPU;
  return std::nullopt;
}

void _probe_in_background() {
  // exchange lets just one of several simultaneous callers start the thread.
  if (probe_started.exchange(true))
    return;
  auto t = thread::Daemon::start("gpu-probe", [] { (void)gpu_devices(); });
  std::lock_guard g(cache_mu);
  probe_thread = std::move(t);
}

// Makes a start in progress give up at its next turn of the health loop, instead of holding up the
// exit until the timeout.
void wind_down() { closing = true; }

bool join(double seconds) {
  std::shared_ptr<thread::Daemon> t;
  {
    std::lock_guard g(cache_mu);
    t = probe_thread;
  }
  // Joined outside cache_mu, which the probe needs to publish its result. True also when no probe
  // was started.
  return !t || t->join(seconds);
}

std::optional<std::string> reason_nowait() {
  if (auto r = file_reason())
    return r;
  auto c = cached();
  if (!c) {
    _probe_in_background();
    return "正在检查显卡";
  }
  // Probed and empty, unlike the null pointer above, which means the answer is still on its way.
  if (c->empty())
    return NO_GPU;
  return std::nullopt;
}

namespace {
std::mutex _engine_lock;
GlmOcrLocal *_engine = nullptr; // kept to the end of the process
} // namespace

nlohmann::ordered_json status() {
  const bool model = model_files().has_value();
  const bool runtime = server_binary().has_value();
  std::vector<GpuDevice> devices;
  // The probe runs only when both files are there. unavailable_reason below then normally finds it
  // cached.
  if (model && runtime)
    devices = gpu_devices();
  auto reason = unavailable_reason();
  bool running = false;
  {
    std::lock_guard g(_engine_lock);
    // alive() takes the small process lock, not the engine lock, so asking for status does not
    // wait for a recognition.
    running = _engine && _engine->alive();
  }
  nlohmann::ordered_json j;
  j["supported"] = SUPPORTED;
  j["runtime"] = runtime;
  j["model"] = model;
  j["gpu"] = devices.empty() ? "" : devices.front().name;
  j["reason"] = reason.value_or("");
  j["running"] = running;
  return j;
}

// ---- the engine ----

// Idle timers share one hub: arming a new one retires the old, and the engine's end waits for
// a timer that is firing.
struct GlmOcrLocal::Timers {
  // A timer thread holds this hub by shared pointer, so it can still wake and see closed after the
  // engine is gone.
  std::mutex mu;
  std::condition_variable cv;
  unsigned generation = 0;
  int firing = 0;
  bool closed = false;
};

int _free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw errors::OsError(errno, std::strerror(errno));
  // The port field stays 0, which makes the kernel pick a free port; getsockname then reads back
  // which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    int e = errno;
    close(fd);
    throw errors::OsError(e, std::strerror(e));
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Threads for idle stops are used only with the real clock; on any other clock the caller runs the
// idle check itself.
GlmOcrLocal::GlmOcrLocal(clock::Clock &clock, double infer_timeout)
    : clock_(clock), infer_timeout_(infer_timeout), real_timers_(&clock == &clock::real()),
      timers_(std::make_shared<Timers>()) {}

GlmOcrLocal::~GlmOcrLocal() {
  {
    std::unique_lock lk(timers_->mu);
    // Order matters: a firing timer needs lock_ to finish, so its end is awaited before lock_ is
    // taken. The other way round, both would wait for each other.
    timers_->closed = true;
    timers_->cv.notify_all();
    timers_->cv.wait(lk, [this] { return timers_->firing == 0; });
  }
  std::lock_guard g(lock_);
  stop();
}

bool GlmOcrLocal::alive() const {
  std::lock_guard g(proc_mu_);
  if (proc_ < 0 || exited_)
    return false;
  int st = 0;
  // Polls without blocking, and also reaps a server that has ended. ECHILD means it was reaped
  // already.
  pid_t r = waitpid(proc_, &st, WNOHANG);
  if (r == proc_ || (r < 0 && errno == ECHILD)) {
    // Remembered, because a reaped pid may be given to another process and must not be polled or
    // killed again.
    const_cast<GlmOcrLocal *>(this)->exited_ = true;
    return false;
  }
  return true;
}

std::optional<int> GlmOcrLocal::_port() const { return port_; }
std::optional<double> GlmOcrLocal::_idle_deadline() const { return idle_deadline_; }
std::optional<int> GlmOcrLocal::_pid() const {
  std::lock_guard g(proc_mu_);
  return proc_ < 0 ? std::nullopt : std::optional<int>(proc_);
}

void GlmOcrLocal::stop() {
  int pid;
  bool exited;
  {
    std::lock_guard g(proc_mu_);
    pid = proc_;
    exited = exited_;
    // The pid is taken out under the lock, so a second stop finds nothing and the slow kill and
    // wait run without it.
    proc_ = -1;
    exited_ = false;
  }
  if (pid < 0 || exited)
    return;
  // The server leads its own process group; take whatever it started with it.
  if (::kill(-pid, SIGKILL) != 0 && ::kill(pid, SIGKILL) != 0 && errno != ESRCH)
    log().debug("关识别服务时出错 %s", std::strerror(errno));
  // After the kill the child must still be reaped, or it stays as a zombie. This polls every 2 ms
  // and gives up after 5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD))
      return;
    if (std::chrono::steady_clock::now() >= deadline) {
      log().debug("关识别服务时出错 %s", "5 秒内没有结束");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool GlmOcrLocal::_healthy(const std::string &url) {
  try {
    // Short limits of one second, since this is asked over and over during a start. A refused
    // connection just means not ready yet.
    return http::get(url, {}, {1, 1, 1}).status == 200;
  } catch (const std::exception &) {
    return false;
  }
}

void GlmOcrLocal::_start() {
  // The caller holds lock_. Failures leave here as NotReady, carrying a text for the user, except
  // errors thrown while picking the port or starting the process.
  if (auto reason = unavailable_reason())
    throw userfaults::NotReady(*reason, "在电脑端「设置」里改用官方在线识别", "no_engine");
  auto bin = server_binary();
  auto files = model_files();
  if (!bin || !files) // the files went away since the test
    throw userfaults::NotReady(!bin ? "本地识别程序没有装好，请重新安装本软件"
                                    : "本地识别模型还没有下载",
                               "在电脑端「设置」里改用官方在线识别", "no_engine");
  // Taken before the old server is stopped, so that time also counts towards START_TIMEOUT.
  const double t0 = clock_.monotonic();
  stop(); // an exited server from before is reaped here
  port_ = _free_port();
  const std::vector<std::string> argv = {*bin,        "-m",          files->first,
                                         "--mmproj",  files->second, "--host",
                                         "127.0.0.1", "--port",      std::to_string(*port_),
                                         "-ngl",      "99",          "--temp",
                                         "0",         "-c",          "4096"};
  log().info("启动本地识别服务（GLM-OCR）：端口 %d", *port_);
  const std::string log_file = join({qbl_paths::log_dir(), "llama-server.log"});
  {
    std::error_code ec;
    fs::create_directories(qbl_paths::log_dir(), ec);
    // Emptied at every start, and the user's alone like the program's own log. Anything but a
    // file in its place (a FIFO would hold the start of the server in open) is set aside.
    try {
      // The log is emptied here because the child itself opens it for appending.
      auto f = safewrite::open_regular(log_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (f.found() == safewrite::Found::Other) {
        log().warning("本地识别服务的日志文件的位置上不是普通文件，已另存为 %s",
                      safewrite::keep_aside(log_file).c_str());
        f = safewrite::open_regular(log_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      }
      if (f.found() == safewrite::Found::File)
        ::fchmod(f.fd(), 0600);
    } catch (const errors::OsError &e) {
      log().warning("本地识别服务的日志文件打不开：%s", e.what());
    }
  }
  auto &job = _job_for_children();
  int pid = job.spawn(argv, log_file);
  {
    std::lock_guard g(proc_mu_);
    proc_ = pid;
    exited_ = false;
  }
  if (!job.assign(pid))
    log().warning("识别服务没能放进 Job 对象：电脑端被强行结束时它可能留在后台");
  const std::string url = "http://127.0.0.1:" + std::to_string(*port_) + "/health";
  while (clock_.monotonic() - t0 < START_TIMEOUT) {
    // Tested on every turn, before health, so an exit that has begun wins over a server that has
    // just become ready.
    if (closing) {
      stop();
      throw userfaults::NotReady("程序正在退出，本地识别服务没有启动完", "下次打开电脑端时再用",
                                 "no_engine");
    }
    // A server that has died is reported at once instead of being polled until the timeout.
    if (!alive())
      throw userfaults::NotReady("本地识别服务没能启动",
                                 "改用在线识别，或重启电脑端；详情在日志 llama-server.log",
                                 "no_engine");
    if (_healthy(url)) {
      log().info("本地识别服务就绪（%.1f s）", clock_.monotonic() - t0);
      return;
    }
    // The engine's own clock, so a simulated clock can carry this loop to its timeout without a
    // real wait.
    clock_.sleep(0.2);
  }
  stop();
  throw userfaults::NotReady("本地识别服务启动超时", "改用在线识别，或重启电脑端", "no_engine");
}

void GlmOcrLocal::_arm_idle_stop() {
  // One second beyond the idle limit, so that the elapsed time has passed IDLE_STOP when the timer
  // fires.
  idle_deadline_ = clock_.monotonic() + IDLE_STOP + 1;
  unsigned gen;
  {
    std::lock_guard g(timers_->mu);
    gen = ++timers_->generation; // retires the armed timer
  }
  // Wakes the older timers, which see a generation other than their own and end.
  timers_->cv.notify_all();
  if (!real_timers_)
    return; // tests drive _stop_if_idle themselves on their clock
  auto hub = timers_;
  thread::spawn_daemon("glyphserver-idle", [this, hub, gen] {
    std::unique_lock lk(hub->mu);
    // True means the timer was retired or the engine is closing; the thread then ends without
    // touching the engine. False means the full time passed.
    if (hub->cv.wait_for(lk, std::chrono::seconds(IDLE_STOP + 1),
                         [&] { return hub->closed || hub->generation != gen; }))
      return;
    // Raised while the hub is still locked, so the destructor cannot miss a timer that has decided
    // to fire.
    ++hub->firing;
    lk.unlock();
    try {
      _stop_if_idle();
    } catch (...) {
    }
    lk.lock();
    --hub->firing;
    hub->cv.notify_all();
  });
}

void GlmOcrLocal::_stop_if_idle() {
  std::lock_guard g(lock_);
  // Tested again under the engine lock: a recognition may have finished while this thread waited
  // for it, and its newer last_used_ then keeps the server running.
  if (alive() && clock_.monotonic() - last_used_ >= IDLE_STOP) {
    log().info("本地识别服务闲置 %d 秒，关闭以释放内存（下次识别时自动重开）", IDLE_STOP);
    stop();
  }
}

void GlmOcrLocal::warm() {
  std::lock_guard g(lock_);
  // Starts the server ahead of need. Warming a running one just renews its idle period.
  if (!alive())
    _start();
  last_used_ = clock_.monotonic();
  _arm_idle_stop();
}

namespace {

// A reply of the model server that is too long or not the shape it answers in.
userfaults::NotReady bad_reply() {
  return userfaults::NotReady("本地识别服务的回复读不出来", "再识别一次；还不行就改用在线识别",
                              "no_engine");
}

// The server is on this PC: its failures are the local engine's, never the network's.
userfaults::NotReady no_answer() {
  return userfaults::NotReady("本地识别服务太久没有给出结果", "再识别一次；还不行就改用在线识别",
                              "no_engine");
}

userfaults::NotReady busy() {
  return userfaults::NotReady("本地识别正忙，前面的公式还没有认完", "稍等一下再识别一次",
                              "no_engine");
}

userfaults::NotReady server_failed() {
  return userfaults::NotReady("本地识别服务出错了，没有认出来",
                              "再识别一次；还不行就改用在线识别，或重启电脑端", "no_engine");
}

using Steady = std::chrono::steady_clock;

double seconds_until(Steady::time_point t) {
  // Turns negative once the moment has passed; the caller tests for that.
  return std::chrono::duration<double>(t - Steady::now()).count();
}

} // namespace

std::string GlmOcrLocal::recognize(const cv::Mat &image) {
  // The lambda borrows the image, which is enough because it is called before this function
  // returns.
  return recognize_source([&image] { return image; });
}

std::string GlmOcrLocal::recognize_source(const std::function<cv::Mat()> &image) {
  // One deadline covers the queue and the reply: with a limit of 60 s, a caller that queued for 45
  // s has 15 s left for its answer.
  auto by = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                std::chrono::duration<double>(infer_timeout_));
  std::string content;
  {
    std::unique_lock g(lock_, std::defer_lock);
    // Remembered for the timeout handling below, where a shortened wait must not be taken as proof
    // of a hung server.
    const bool waited = !g.try_lock();
    if (waited && !g.try_lock_until(by)) {
      log().warning("本地识别排队超过 %.0f 秒，前面的识别还没有做完", infer_timeout_);
      throw busy();
    }
    if (!alive()) {
      const auto t = Steady::now();
      // The deadline moves on by as long as the start took: if it was due in 60 s and the start
      // took 12 s, 60 s still remain.
      _start();
      by += Steady::now() - t;
    }
    std::vector<unsigned char> png;
    // image() is called here, after queue and start, so a busy or missing engine fails without
    // reading the picture. The empty margin is cropped off before encoding.
    if (!imagecodec::encode_png(ocrtidy::crop_to_ink(image()), png))
      throw errors::BadValueError("image cannot be encoded as PNG");
    const std::string url =
        "data:image/png;base64," +
        base64::encode(std::string_view(reinterpret_cast<const char *>(png.data()), png.size()));
    nlohmann::ordered_json body;
    nlohmann::ordered_json image_part;
    image_part["type"] = "image_url";
    image_part["image_url"] = {{"url", url}};
    nlohmann::ordered_json text_part;
    text_part["type"] = "text";
    text_part["text"] = PROMPT;
    nlohmann::ordered_json message;
    message["role"] = "user";
    message["content"] = nlohmann::ordered_json::array({image_part, text_part});
    body["messages"] = nlohmann::ordered_json::array({message});
    body["temperature"] = 0;
    body["max_tokens"] = 512;
    const std::string endpoint =
        "http://127.0.0.1:" + std::to_string(*port_) + "/v1/chat/completions";
    const double left = seconds_until(by);
    // The queue or the encoding may have used up the time; then no request is sent, since its
    // limits would be zero or negative.
    if (left <= 0) {
      log().warning("本地识别排队超过 %.0f 秒，没有时间再识别", infer_timeout_);
      throw no_answer();
    }
    http::Response r;
    try {
      // As the online engines' replies: bounded in bytes, and the whole reply within what is
      // left of the recognition's time however slowly it trickles.
      r = http::post_json(endpoint, body, {}, {left, left, left}, recognizer::MAX_REPLY_BYTES);
    } catch (const errors::HttpClientError &e) {
      using K = errors::HttpClientError::Kind;
      // The order sorts the failures: too long a reply first, then anything that is not a timeout,
      // so that only timeouts reach the restart decision.
      if (e.kind == K::TooLarge) {
        log().warning("本地识别服务的回复超过了 %zu 字节，不再读", recognizer::MAX_REPLY_BYTES);
        throw bad_reply();
      }
      if (e.kind != K::ReadTimeout && e.kind != K::Timeout && e.kind != K::ConnectTimeout) {
        log().warning("本地识别服务连不上：%s", e.what());
        throw server_failed();
      }
      if (!waited) {
        // Its whole time and no reply: a hung server would hold every later call, so the
        // next one starts a fresh server. A time cut short by the queue proves no hang.
        log().warning("本地识别超时，关闭识别服务（下次识别时重开）");
        stop();
      } else {
        log().warning("本地识别在排队后剩下的 %.1f 秒里没有结果", left);
      }
      throw no_answer();
    }
    if (r.status >= 400) {
      log().warning("本地识别服务答复 HTTP %ld：%s", r.status, endpoint.c_str());
      throw server_failed();
    }
    // parsed within the account of the request it answers
    json::Json j;
    try {
      j = json::parse(r.body);
      // Swapping with an empty string frees the body's memory now; clear() could keep it
      // allocated.
      std::string().swap(r.body);
      // at() throws when a level is missing, which ends as bad_reply below. Content that is
      // present but not a string becomes an empty result.
      const auto &c = j.at("choices").at(0).at("message").at("content");
      content = c.is_string() ? c.get<std::string>() : std::string();
    } catch (const memaccount::OverShareError &) {
      // The two memory-account errors must reach the caller unchanged, so they are caught ahead of
      // the general handler.
      throw;
    } catch (const memaccount::AccountFullError &) {
      throw;
    } catch (const std::exception &e) {
      log().warning("本地识别服务的回复读不懂：%s", e.what());
      throw bad_reply();
    }
    // Counted in characters, not bytes. An over-long text is refused whole instead of being cut,
    // as half a formula would be wrong.
    if (text::length(content) > formulalog::MAX_LATEX_CHARS) {
      log().warning("本地识别服务认出了 %zu 个字符，超过一个公式最多的 %zu 个",
                    text::length(content), formulalog::MAX_LATEX_CHARS);
      throw userfaults::NotReady("本地识别认出的内容太长，不像是一个公式",
                                 "只框住要识别的那个公式再试一次", "no_engine");
    }
    // The idle period counts from the end of the recognition, not from its start.
    last_used_ = clock_.monotonic();
    _arm_idle_stop();
  }
  // The lock is released by now, so tidying the text does not hold up the next recognition.
  return ocrtidy::tidy_spaces(ocrtidy::fix_cjk(recognizer::_clean_latex(content)));
}

GlmOcrLocal &engine() {
  std::lock_guard g(_engine_lock);
  // Made at first use and never deleted, so a thread still recognising during the exit does not
  // lose it.
  if (!_engine)
    _engine = new GlmOcrLocal();
  return *_engine;
}

namespace {
struct Provider : recognizer::LocalEngine {
  std::string recognize(const cv::Mat &image) override { return engine().recognize(image); }
  // The server is started (or found missing) before the image is read.
  std::string recognize_source(const recognizer::ImageSource &image) override {
    return engine().recognize_source(image);
  }
  // Each method fetches the engine when called, so installing the provider creates no engine.
  void warm() override { engine().warm(); }
};
} // namespace

void install_local_provider() {
  // A recognition running while the process exits still calls it.
  static thread::NoDestructor<Provider> provider;
  // The recogniser gets a function that returns the one lasting provider, and no ownership passes
  // with it.
  recognizer::set_local_provider([]() -> recognizer::LocalEngine & { return provider.get(); });
}

} // namespace qbl::glyphserver
