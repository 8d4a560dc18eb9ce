#include "app/appcore.h"

#include "app/apiguard.h"
#include "app/docwatch.h"
#include "app/historyroutes.h"
#include "app/pages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "links/cabletether.h"
#include "links/tunnelpeer.h"
#include "office/docpaste.h"
#include "office/slidepaste.h"
#include "office/staqueue.h"
#include "platform/win/input.h"
#include "platform/win/msgbox.h"
#include "platform/win/named.h"
#include "platform/win/win.h"
#include "recognition/glyphserver.h"
#include "recognition/weightpull.h"
#include "shell/dpi.h"
#include "shell/releasewatch.h"
#include "shell/snipper.h"
#include "shell/tray.h"
#include "support/errors.h"
#include "support/formulalog.h"
#include "support/qbl_paths.h"
#include "support/thread.h"

namespace qbl::appcore {
namespace {

auto &log() { return logsetup::get("qbl.app"); }

// Module state: written once by the start-up, read by request threads without a lock.
struct State {
  std::atomic<int> port{0};
  std::unique_ptr<httpapp::Server> server;
  std::mutex mu; // guards hooks and the server's creation and stop
  Hooks hooks;
  std::unique_ptr<win::NamedMutex> mutex_handle; // held for the life of the process
  ShutdownParts shutdown_parts;                  // empty lists: the real components
  std::vector<std::string> left_running;         // threads the shutdown could not wait for
};
State &state() {
  static thread::NoDestructor<State> s; // request threads may outlive the exit
  return s.get();
}

// A socket that closes itself.
struct Socket {
  int fd;
  explicit Socket(int type = SOCK_STREAM) : fd(::socket(AF_INET, type, 0)) {
    if (fd < 0)
      throw std::system_error(errno, std::generic_category());
  }
  ~Socket() { ::close(fd); }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
};

sockaddr_in ipv4(const char *host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

// last_port as a whole number: numbers by their whole part, texts holding a decimal whole
// number with blanks around; anything else 0.
int port_value(const json::Json &v) {
  if (v.is_number_integer())
    return v.get<long long>() > 70000 ? 70000 : int(v.get<long long>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    return d > 70000 || d < -1 ? 0 : int(d);
  }
  if (!v.is_string())
    return 0;
  auto s = v.get<std::string>();
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos)
    return 0;
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  s = s.substr(b, e - b + 1);
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size() || s.size() > 9)
    return 0;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9')
      return 0;
  return std::stoi(s);
}

// One GET /api/info; the status, or nullopt when the connection failed.
std::optional<int> probe_once(int port) {
  Socket s;
  timeval tv{1, 0};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto a = ipv4("127.0.0.1", port);
  if (::connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    return std::nullopt;
  std::string req = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  if (::send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()))
    return std::nullopt;
  std::string head;
  char buf[512];
  while (head.size() < 12) {
    auto n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0)
      return std::nullopt;
    head.append(buf, n);
  }
  if (head.compare(0, 5, "HTTP/") != 0)
    return std::nullopt;
  return std::atoi(head.c_str() + 9);
}

// Error icon, OK button, above every other window, no owner.
void default_fatal_box(const std::string &caption, const std::string &text) {
  win::MessageBoxW(0, text, caption, win::MB_ICONERROR | win::MB_TOPMOST);
}

// What SIGINT and SIGTERM do now: nothing set, they end the start where it stands.
struct Signals {
  std::mutex mu;
  std::condition_variable set;
  std::function<void()> quit;
  bool watching = false;
};
// How long a signal waits for the window's loop to take it before it ends the start: a start
// that is held somewhere never gets there.
constexpr auto SIGNAL_GRACE = std::chrono::seconds(5);
Signals &signals() {
  static thread::NoDestructor<Signals> s; // the waiting thread outlives the exit
  return s.get();
}

void on_signal(std::function<void()> quit) {
  {
    std::lock_guard lock(signals().mu);
    signals().quit = std::move(quit);
  }
  signals().set.notify_all();
}

void default_run_until_quit(webview::Window &window) {
  on_signal([&window] { window.destroy(); });
  struct Done {
    ~Done() {
      on_signal([] {}); // the shutdown runs to its end
    }
  } done;
  watch_signals();
  window.run([] { _ensure_visible(); });
}

void default_on_ready(const std::string &url) {
  std::printf("Quorbel: %s\n", url.c_str());
  std::fflush(stdout);
  log().info("Quorbel: %s", url.c_str());
}

Hooks hooks() {
  std::lock_guard lock(state().mu);
  Hooks h = state().hooks;
  if (!h.fatal_box)
    h.fatal_box = default_fatal_box;
  if (!h.run_until_quit)
    h.run_until_quit = default_run_until_quit;
  if (!h.on_ready)
    h.on_ready = default_on_ready;
  if (!h.on_handed_over)
    h.on_handed_over = [] {};
  return h;
}

// The desktop window's frame on the desktop: by class and title, else by the title alone.
win::HWND find_app_window() {
  if (auto w = win::FindWindowW(std::string(_WINDOW_CLASS), std::string(APP_NAME)))
    return w;
  return win::FindWindowW(std::nullopt, std::string(APP_NAME));
}

void left_running(std::string name) {
  std::lock_guard lock(state().mu);
  state().left_running.push_back(std::move(name));
}

ShutdownParts shutdown_parts() {
  std::lock_guard lock(state().mu);
  ShutdownParts parts = state().shutdown_parts;
  if (parts.close_actions.empty())
    parts.close_actions = {{"slidepaste", [] { slidepaste::shutdown(); }},
                           {"docpaste", [] { docpaste::shutdown(); }}};
  if (parts.link_stops.empty())
    parts.link_stops = {{"USB 链路",
                         [] {
                           if (!cabletether::stop())
                             left_running("QuorbelUSB");
                         }},
                        {"中继", [] {
                           // a long poll in progress holds it to the server's answer
                           if (!tunnelpeer::stop())
                             left_running("QuorbelRelay");
                         }}};
  if (parts.background.empty())
    parts.background = {
        {"warm-com, warm-model", stop_warmups, join_warmups},
        {"docs-watch", docwatch::stop, docwatch::join},
        {"weightpull", weightpull::wind_down, weightpull::join},
        {"gpu-probe", glyphserver::wind_down, glyphserver::join},
        {"releasewatch", releasewatch::stop, releasewatch::join},
        {"tray-show", [] {}, [](double) { return tray::stop(); }},
    };
  return parts;
}

} // namespace

void _shutdown() {
  log().info("正在退出");
  // From here the server answers busy and lets no reply wait on its peer: its stop below waits
  // for the work under way within its bound from now, not after the steps before it.
  {
    std::lock_guard lock(state().mu);
    if (state().server)
      state().server->begin_stop();
  }
  auto parts = shutdown_parts();
  // Before anything waits on them: what they still do winds down meanwhile, and a warm-up or
  // the watch that the worker lets go of below ends instead of trying again.
  for (const auto &b : parts.background)
    b.ask();
  // Requests waiting for the worker are answered now (busy, the program closing): the worker
  // may be held by a slow office program for longer than the exit waits.
  staqueue::worker().release_waiters(false);
  // The close actions touch COM, so they run on the worker, before it stops; together they
  // wait CLOSE_ACTION_TIMEOUT at most, as a worker held for one holds it for the others too.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(CLOSE_ACTION_TIMEOUT);
  for (const auto &action : parts.close_actions) {
    const double left =
        std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    try {
      if (left <= 0)
        throw errors::TimeoutError(staqueue::timeout_message(CLOSE_ACTION_TIMEOUT));
      staqueue::com_call(staqueue::Timeout{left}, staqueue::named(action.name, action.run));
    } catch (...) {
      log().exception(logsetup::Level::WARNING, std::current_exception(), "退出时执行 %s 失败",
                      action.name.empty() ? "?" : action.name.c_str());
    }
  }
  staqueue::worker().release_waiters(true);
  if (!staqueue::worker().stop())
    left_running(std::string(staqueue::_TASKS));
  for (const auto &link : parts.link_stops) {
    try {
      link.run();
    } catch (...) {
      log().exception(logsetup::Level::WARNING, std::current_exception(), "退出时停止%s失败",
                      link.name.c_str());
    }
  }
  try {
    if (!_stop_server())
      left_running("http-request");
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "关闭本机服务失败");
  }
  const auto joined_by =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(BACKGROUND_STOP_TIMEOUT);
  for (const auto &b : parts.background) {
    const double left =
        std::chrono::duration<double>(joined_by - std::chrono::steady_clock::now()).count();
    if (!b.wait(std::max(0.0, left)))
      left_running(b.name);
  }
  qbl_paths::remove_temp_dir();
  log().info("已退出");
}

std::vector<std::string> _left_running() {
  std::lock_guard lock(state().mu);
  return state().left_running;
}

void set_shutdown_parts(ShutdownParts parts) {
  std::lock_guard lock(state().mu);
  state().shutdown_parts = std::move(parts);
  state().left_running.clear();
}

int PORT() { return state().port.load(); }

std::string tablet_url() {
  auto base = pages::_base_url();
  return base.empty() ? base : base + "/tablet";
}

bool _acquire_single_instance() {
  auto m = std::make_unique<win::NamedMutex>(_MUTEX_NAME);
  if (!m->valid())
    return !m->already_exists();
  state().mutex_handle = std::move(m);
  return true;
}

void _bring_existing_to_front() {
  // The running instance's tray shows the window when it hears the signal.
  if (tray::signal_show())
    return;
  if (auto w = find_app_window()) {
    win::ShowWindow(w, win::SW_RESTORE);
    win::SetForegroundWindow(w);
  }
}

void _raise_window() {
  auto window = _desktop_window();
  if (!window)
    return;
  try {
    window->show();
    window->restore();
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "显示窗口失败");
  }
  try {
    if (auto w = find_app_window()) {
      win::ShowWindow(w, win::SW_RESTORE);
      win::SetForegroundWindow(w);
    }
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "窗口置前失败");
  }
}

httpapp::App &application() {
  // The server's request threads dispatch through it until the process has ended.
  static httpapp::App &app = []() -> httpapp::App & {
    static thread::NoDestructor<httpapp::App> made;
    httpapp::App &a = made.get();
    a.set_static_folder(qbl_paths::resource("static"));
    attach_handlers(a);
    historyroutes::attach(a, formulalog::process_log());
    apiguard::install(a, apiguard::process_guard(PORT, _note_lan_seen, pages::_local_ip));
    return a;
  }();
  return app;
}

std::string clean_path(std::string_view path) {
  // This platform's path-list and directory separators, as the programs started later read them.
  constexpr char LIST_SEP = ':';
  constexpr std::string_view CONDA_DIR = "/conda";
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    auto end = path.find(LIST_SEP, start);
    auto entry = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    std::string lower(entry);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower.find("anaconda") == std::string::npos && lower.find(CONDA_DIR) == std::string::npos) {
      if (!first)
        out += LIST_SEP;
      out += entry;
      first = false;
    }
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return out;
}

bool _port_is_free(int port) {
  try {
    Socket s;
    // Here address reuse is the exclusive bind: it still fails while any socket listens on the
    // port, but not for the closed connections of the last run that linger in TIME-WAIT.
    int one = 1;
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = ipv4("0.0.0.0", port);
    return ::bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  } catch (const std::system_error &) {
    return false;
  }
}

int _preferred_port() {
  auto settings = config::load();
  int port = settings.contains("last_port") ? port_value(settings["last_port"]) : 0;
  if (port <= 1024 || port >= 65536)
    return 0;
  return _port_is_free(port) ? port : 0;
}

void _remember_port(int port) {
  try {
    auto settings = config::load();
    const auto &stored = settings["last_port"];
    if (stored.is_number() && stored == port)
      return;
    config::save({{"last_port", port}});
  } catch (...) {
    log().exception(logsetup::Level::WARNING, std::current_exception(),
                    "没能记住本次端口 %d（下次重启后平板可能要重新扫码）", port);
  }
}

int _start_server() {
  auto &st = state();
  std::lock_guard lock(st.mu);
  if (st.server)
    return st.port;
  int remembered = _preferred_port();
  std::string last_error;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // Else the system's choice, made by the bind itself: a port picked first and bound after
    // can be another program's in between.
    int port = attempt == 0 && remembered != 0 ? remembered : 0;
    auto server = std::make_unique<httpapp::Server>(application());
    try {
      server->bind("0.0.0.0", port);
    } catch (const std::system_error &e) {
      last_error = e.what();
      continue;
    }
    port = server->port();
    st.port = port;
    st.server = std::move(server);
    _remember_port(port);
    st.server->start();
    return port;
  }
  throw std::runtime_error("无法监听本机端口（" + last_error + "）");
}

bool _wait_ready(int port, double timeout, clock::Clock &clock) {
  double deadline = clock.monotonic() + timeout;
  while (clock.monotonic() < deadline) {
    auto status = probe_once(port);
    if (status == 200)
      return true;
    // Another answer asks again at once; only a connection that failed waits a little.
    if (!status)
      clock.sleep(0.1);
  }
  return false;
}

bool _stop_server() {
  auto &st = state();
  std::lock_guard lock(st.mu);
  const bool ended = !st.server || st.server->stop();
  st.server.reset(); // a later start binds anew instead of answering the stopped server's port
  return ended;
}

void watch_signals() {
  {
    std::lock_guard lock(signals().mu);
    if (std::exchange(signals().watching, true))
      return;
  }
  thread::spawn_daemon("signal-wait", [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0)
        continue;
      log().info("收到信号 %d，准备退出", sig);
      std::function<void()> quit;
      {
        std::unique_lock lock(signals().mu);
        signals().set.wait_for(lock, SIGNAL_GRACE, [] { return bool(signals().quit); });
        quit = signals().quit;
      }
      if (quit) {
        quit();
        continue;
      }
      // No window to close in time: the start ends here, as any program ends on the signal.
      std::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      std::raise(sig);
    }
  });
}

void set_hooks(Hooks h) {
  std::lock_guard lock(state().mu);
  state().hooks = std::move(h);
}

void load(const std::vector<std::string> &args) {
  const char *path = std::getenv("PATH");
  setenv("PATH", clean_path(path ? path : "").c_str(), 1);
  dpi::make_process_dpi_aware();
  // The snip process comes before everything slow: no settings, COM worker, server or thread.
  if (std::find(args.begin(), args.end(), "--snip") != args.end()) {
    // The launcher holds these signals for the main program's wait; the snip tool ends on them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    snipper::main();
    std::exit(0);
  }
  log();
  connect_modules();
  application();
}

namespace {

// A damaged history is repaired at start, and said so in the log once; one that cannot be read
// at all leaves the rest of the program running.
void _open_history() {
  auto &history = formulalog::process_log();
  history.set_warn([](const std::string &warning) { log().warning("%s", warning.c_str()); });
  try {
    history.load();
  } catch (...) {
    log().exception(logsetup::Level::WARNING, std::current_exception(),
                    "历史记录文件打不开（不影响插入和复制）");
  }
}

} // namespace

int main() {
  _enable_crash_dump();
  _log_environment();
  auto h = hooks();
  if (!_acquire_single_instance()) {
    log().info("已经有一个 %s 在运行，把它的窗口置前后退出", APP_NAME);
    _bring_existing_to_front();
    h.on_handed_over();
    return 0;
  }
  auto removed = qbl_paths::cleanup_stale_temp();
  if (!removed.empty())
    log().info("清扫了 %d 个上次残留的临时文件", int(removed.size()));
  for (const auto &note : qbl_paths::migrate_legacy())
    log().info("迁移旧数据：%s", note.c_str());
  start_office_suite();
  bool first_run = config::is_new_install();
  config::ensure_pair_token();
  if (first_run)
    config::apply_new_install_defaults();
  _open_history();
  int port = _start_server();
  if (!_wait_ready(port))
    throw std::runtime_error("本机服务没有在 " + std::to_string(int(SERVER_READY_TIMEOUT)) +
                             " 秒内就绪（端口 " + std::to_string(port) + "）");
  log().info("%s v%s 已就绪：http://127.0.0.1:%d", APP_NAME, APP_VERSION, port);
  tunnelpeer::start(port);
  cabletether::start(port);
  releasewatch::start();
  start_warmups();
  h.on_ready("http://127.0.0.1:" + std::to_string(port) + "/");
  open_office_documents();
  auto settings = config::load();
  std::string mode = settings.value("window_mode", json::Json("large")).is_string()
                         ? settings.value("window_mode", std::string("large"))
                         : "large";
  auto g = window_geometry(mode);
  auto area = _work_area();
  std::string area_text = "(" + std::to_string(area.x) + ", " + std::to_string(area.y) + ", " +
                          std::to_string(area.width) + ", " + std::to_string(area.height) + ")";
  log().info("窗口：%s %d×%d @ %d,%d（逻辑像素，缩放 %.2f，文字大小 %.2f，可用区域 %s）",
             mode.c_str(), g.width, g.height, g.x, g.y, _dpi_scale(), _text_scale(),
             area_text.c_str());
  auto [min_w, min_h] = window_min_size();
  auto window = std::make_shared<webview::Window>(
      webview::Options{APP_NAME, "http://127.0.0.1:" + std::to_string(port), g.width, g.height, g.x,
                       g.y, min_w, min_h, false, "#f5f7fa"});
  _set_desktop_window(window);
  set_hotkey_actions(_arm_and_snip, _hotkey_recognize);
  _register_hotkey();
  std::exception_ptr failure;
  try {
    h.run_until_quit(*window);
  } catch (...) {
    failure = std::current_exception();
  }
  _shutdown();
  if (failure)
    std::rethrow_exception(failure);
  return 0;
}

int _run() {
  int code;
  try {
    code = main();
  } catch (...) {
    code = _start_failed(std::current_exception());
  }
  if (const auto left = _left_running(); !left.empty()) {
    // Taking down the statics and the libraries' state would pull them from under these.
    std::string names;
    for (const auto &name : left)
      names += (names.empty() ? "" : ", ") + name;
    log().warning("退出时这些线程没有按时停下，不再等它们：%s", names.c_str());
    std::quick_exit(code);
  }
  return code;
}

int _start_failed(const std::exception_ptr &error) {
  log().exception(logsetup::Level::CRITICAL, error, "%s 启动失败", APP_NAME);
  auto rec = userfaults::friendly(error);
  std::string message = rec.value("error", "");
  if (rec.value("code", "") == "internal") {
    // The failure's own type name, as the error translation names it ("runtime_error").
    std::string type = errors::type_name(error);
    if (const auto at = type.rfind("::"); at != std::string::npos)
      type.erase(0, at + 2);
    message = (type.empty() ? std::string("unknown") : type) + ": " + errors::what_of(error);
  }
  auto where = logsetup::current_path().value_or("");
  if (where.empty())
    where = qbl_paths::log_dir();
  // First 300 characters, not bytes: cut on a UTF-8 boundary.
  std::size_t cut = 0, chars = 0;
  while (cut < message.size() && chars < 300) {
    ++cut;
    while (cut < message.size() && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
      ++cut;
    ++chars;
  }
  hooks().fatal_box(std::string(APP_NAME) + " 启动失败", std::string(APP_NAME) + " 启动失败：" +
                                                             message.substr(0, cut) +
                                                             "\n\n详细信息在：" + where);
  return 1;
}

} // namespace qbl::appcore
