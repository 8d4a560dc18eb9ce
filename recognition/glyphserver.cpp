#include "recognition/glyphserver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

#include "foundation/logsetup.h"
#include "support/errors.h"
#include "support/qbl_paths.h"

namespace qbl::glyphserver {
namespace {

std::atomic<bool> fail_creation{false};

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char *SERVER_EXE = "llama-server.exe";
#else
constexpr const char *SERVER_EXE = "llama-server";
#endif

std::mutex _writable_lock;
std::set<std::string> _writable_ok;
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
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The folder of this component's own library file.
std::string own_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&own_dir), &info) && info.dli_fname)
    return fs::path(info.dli_fname).parent_path().string();
  return qbl_paths::app_dir();
}

// Forks and execs; only async-signal-safe calls between fork and exec.
int fork_exec(const std::vector<std::string> &argv, const std::string &log_file) {
  if (argv.empty())
    throw errors::OsError(EINVAL, "no program given");
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const char *out = log_file.empty() ? "/dev/null" : log_file.c_str();
  const int flags = log_file.empty() ? O_WRONLY : (O_WRONLY | O_CREAT | O_APPEND);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    throw errors::OsError(errno, std::strerror(errno));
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
    setpgid(0, 0);
    int fd = open(out, flags, 0644);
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
  close(report[1]);
  int e = 0;
  ssize_t n;
  do
    n = read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(report[0]);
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
    handle_ = false;
  }
}

_JobKillOnClose::~_JobKillOnClose() = default; // impl_ deliberately never freed

int _JobKillOnClose::spawn(const std::vector<std::string> &argv, const std::string &log_file) {
  if (!handle_)
    return fork_exec(argv, log_file);
  std::packaged_task<int()> task([&] { return fork_exec(argv, log_file); });
  std::future<int> result = task.get_future();
  {
    std::lock_guard g(impl_->mu);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->cv.notify_one();
  int pid = result.get();
  std::lock_guard g(impl_->mu);
  impl_->members.insert(pid);
  return pid;
}

bool _JobKillOnClose::assign(int pid) const {
  if (!handle_)
    return false;
  std::lock_guard g(impl_->mu);
  return impl_->members.count(pid) > 0;
}

std::string _legacy_download_dir() { return join({qbl_paths::data_dir(), "models", "glm-ocr"}); }

bool _writable_dir(const std::string &path) {
  std::lock_guard g(_writable_lock);
  if (_writable_ok.count(path))
    return true;
  try {
    fs::create_directories(path);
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
    fs::remove(probe);
  } catch (const fs::filesystem_error &e) {
    log().info("目录写不进去（%s）：%s", path.c_str(), e.code().message().c_str());
    return false;
  }
  _writable_ok.insert(path);
  return true;
}

std::string model_dir_for_download() {
  if (frozen()) {
    std::string dir = join({qbl_paths::app_dir(), "models", "glm-ocr"});
    if (_writable_dir(dir))
      return dir;
    log().warning("安装目录写不进去（%s），本地识别模型改存到用户数据目录", dir.c_str());
  }
  return _legacy_download_dir();
}

std::vector<std::string> _model_dirs() {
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
    if (regular_file(pair.first) && regular_file(pair.second))
      return pair;
  }
  return std::nullopt;
}

std::optional<std::string> server_binary() {
  const char *env = std::getenv(ENV_LLAMA_SERVER);
  for (std::string c : {std::string(env ? env : ""), join({qbl_paths::app_dir(), "llama", SERVER_EXE}),
                        join({qbl_paths::resource_dir(), "llama", SERVER_EXE}),
                        join({own_dir(), "vendor", "llama", std::string(LLAMA_BUILD) + "-vulkan",
                              SERVER_EXE})})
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

} // namespace qbl::glyphserver
