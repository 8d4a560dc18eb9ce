#pragma once
// The application core's start-up: constants, the HTTP application and its server, the port
// choice and readiness probe, and the run of the program until it is asked to end.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/httpapp.h"
#include "foundation/appinfo.h"
#include "platform/webview/webview.h"
#include "shell/hotkeys.h"
#include "support/clock.h"
#include "support/process.h"
#include "support/thread.h"

namespace qbl::appcore {

using appinfo::APP_NAME;
using appinfo::APP_VERSION;
using appinfo::PROTOCOL_VERSION;
inline constexpr double SERVER_READY_TIMEOUT = 5.0;
inline constexpr const char *_MUTEX_NAME = "Local\\Quorbel.Singleton";
// The class of the desktop window's frame, searched together with the title APP_NAME.
inline constexpr const char *_WINDOW_CLASS = "WindowsForms10.Window.8.app.0.aec740_r55_ad1";

// The port the server listens on; 0 until _start_server succeeded.
int PORT();

// The process's HTTP application, built on first use with every handler attached.
httpapp::App &application();
// Attaches every handler that exists to its row of the route table.
void attach_handlers(httpapp::App &app);

// PATH without the entries of conda installations.
std::string clean_path(std::string_view path);

// Loading of the core, once, before _run and before any thread of the core: PATH without conda
// entries, DPI awareness, the snip path (an argument "--snip" at any position runs the snip
// tool, which ends the process with its exit code), the program version for the online
// service, the HTTP application.
void load(const std::vector<std::string> &args);
// The composition root (compose.cpp): connect_modules hands every module what it calls, once,
// during load; start_office_suite makes the office programs reachable, during main, and
// open_office_documents has them open the documents of the folder, behind the ready line.
void connect_modules();
void start_office_suite();
void open_office_documents();

// Window geometry, in logical pixels.
inline constexpr int WINDOW_SMALL_W = 600, WINDOW_SMALL_H = 720;
inline constexpr int WINDOW_MIN_W = 480, WINDOW_MIN_H = 520;
inline constexpr int WINDOW_LARGE_MIN_H = 660;
inline constexpr int _WINDOW_MARGIN = 16;
struct WorkArea {
  int x, y, width, height;
};
struct Geometry {
  int width, height, x, y;
  bool operator==(const Geometry &) const = default;
};
std::pair<int, int> _screen_size();
double _dpi_scale();
double _text_scale();
WorkArea _work_area();
// The geometry of a mode on a work area at a text size; any mode but "large" is small.
Geometry geometry_for(std::string_view mode, const WorkArea &area, double text_scale);
Geometry window_geometry(std::string_view mode);
std::pair<int, int> window_min_size();
void api_window_mode(httpapp::Call &call);

// The desktop UI state and its cheap sources. set_ui_sources replaces the clock, the LAN
// address lookup and the local engine's reason (none: the real ones).
void api_ui_state(httpapp::Call &call);
void set_ui_sources(clock::Clock *clock, std::function<std::string()> local_ip = {},
                    std::function<std::string()> local_reason = {});
// The request guard calls this when a LAN request passed the pairing-token check.
void _note_lan_seen();
std::string _local_reason();
bool _model_ready();
std::string _lan_ip_cached(const nlohmann::ordered_json &settings);

// The desktop window once the start-up made it; null before.
std::shared_ptr<webview::Window> _desktop_window();
void _set_desktop_window(std::shared_ptr<webview::Window> window);
// Pushes into the desktop page, each on a thread of its own; nobody waits for them.
void _eval_js_async(const std::string &script);
void _push_to_window(const std::string &latex);
void _push_status(const std::string &kind, const std::string &text);
// The script texts the two pushes run.
std::string push_latex_script(const std::string &latex);
std::string push_status_script(const std::string &kind, const std::string &text);

// Single instance: true when this process is the instance (or the guard is unavailable).
bool _acquire_single_instance();
// Asks the running instance to show its window: through its tray's show signal, else by
// restoring the window found by class and title (then by title alone).
void _bring_existing_to_front();
// Shows this process's desktop window, best effort.
void _raise_window();
// Run once the GUI loop is up: after 0.6 s shows the window, then starts the tray icon.
void _ensure_visible(clock::Clock &clock = clock::real());
// The two global hotkeys (Ctrl+Alt+Space: snip, Ctrl+Alt+L: the clipboard image); never
// fails outwards. The start-up sets their actions first.
void _register_hotkey();
void set_hotkey_actions(std::function<void()> snip, std::function<void()> clipboard);
// What _register_hotkey hands the bindings to; none: hotkeys::register_.
void set_hotkey_registrar(std::function<void(const std::vector<hotkeys::Binding> &)> registrar);

// Hotkey actions. Ctrl+Alt+Space runs one snip process at a time, the program again with
// "--snip", on a "snip" thread; Ctrl+Alt+L asks the page to recognise the clipboard image.
inline constexpr const char *AUTO_RECOGNIZE_SCRIPT = "window.autoRecognize && autoRecognize()";
// Between the snip process writing the clipboard and the page reading it.
inline constexpr double SNIP_SETTLE = 0.05;
// The snip tool cancels itself after 60 s; a process still there well after that is stuck.
inline constexpr double SNIP_WAIT_LIMIT = 65.0;
// The snip process: the executable with "--snip" in APP_DIR. The development build has the
// snip tool inside the same executable, so the installed and the development run start alike.
process::Spec snip_command(const std::string &exe, const std::string &app_dir);
void _arm_and_snip();
void _hotkey_recognize();
// Seams of the snip action; empty members mean the real ones.
struct SnipSeams {
  std::string exe{};             // the program's own executable
  clock::Clock *clock = nullptr; // the pause after a snip
  double wait_limit = SNIP_WAIT_LIMIT;
  std::function<void(std::function<void()>)> start_thread{}; // the "snip" daemon thread
};
void set_snip_seams(SnipSeams seams);
// Waits up to timeout s until no snip holds the snip lock; true when it is free.
bool _wait_snip_free(double timeout);

// Port choice: the remembered port when usable and free, else 0.
int _preferred_port();
bool _port_is_free(int port);
void _remember_port(int port);
// Binds the server (up to 6 attempts), starts its thread; the port in use.
int _start_server();
// True once GET /api/info on 127.0.0.1:port answered 200 before the time-out.
bool _wait_ready(int port, double timeout = SERVER_READY_TIMEOUT,
                 clock::Clock &clock = clock::real());
// Ends the serving loop; idempotent. False while a request it gave up waiting for runs on.
bool _stop_server();

// Seams of the start-up that tests and the program set once.
struct Hooks {
  // Shows the start-up error box; the default logs it and writes it to standard error.
  std::function<void(const std::string &caption, const std::string &text)> fatal_box;
  // Runs the GUI loop of the window until the program is asked to end; the default runs it
  // until SIGINT or SIGTERM destroys the window.
  std::function<void(webview::Window &)> run_until_quit;
  // Told the page address once the server answers; the default prints the ready line.
  std::function<void(const std::string &url)> on_ready;
  // Told that another instance runs and was asked to show its window; the default logs only.
  std::function<void()> on_handed_over;
};
void set_hooks(Hooks hooks);
// Takes SIGINT and SIGTERM (held back on every thread by the launcher) from now on: they close
// the window once its loop runs, and one that no loop takes within a few seconds ends the start
// wherever it stands. Idempotent; the default run_until_quit starts it too.
void watch_signals();
// The tablet page's address on the LAN, "" without a LAN address. It holds no token: opened
// unpaired, the page says how to pair.
std::string tablet_url();

// The shutdown: the office components' close actions on the COM worker, then the worker, the
// links, the server, the program's other threads and the temporary folder. Empty lists in
// set_shutdown_parts mean the real components.
inline constexpr double CLOSE_ACTION_TIMEOUT = 8.0;
struct ShutdownStep {
  std::string name;
  std::function<void()> run;
};
// Threads of the program that would otherwise run on while the process ends and its statics
// go: asked to end as the shutdown begins, so they end alongside it, and waited for before the
// temporary folder is removed, all of them together BACKGROUND_STOP_TIMEOUT at most.
inline constexpr double BACKGROUND_STOP_TIMEOUT = 5.0;
struct BackgroundStop {
  std::string name;
  std::function<void()> ask;
  std::function<bool(double seconds)> wait; // true once it has ended
};
struct ShutdownParts {
  std::vector<ShutdownStep> close_actions;
  std::vector<ShutdownStep> link_stops;
  std::vector<BackgroundStop> background;
};
// Also forgets what an earlier shutdown could not wait for.
void set_shutdown_parts(ShutdownParts parts);
void _shutdown();
// The threads the shutdown could not wait for, by name: _run then ends the process without
// taking down what they may still use (the statics and the libraries' global state).
std::vector<std::string> _left_running();

// Diagnostics written first at every launch: a heading in <log_dir>/crash.log, which fatal
// signals then write their stack into, and the environment line.
inline constexpr unsigned long long CRASH_LOG_MAX_BYTES = 1 << 20;
inline constexpr unsigned long long CRASH_LOG_KEEP_BYTES = 256 << 10;
void _enable_crash_dump();
void _log_environment();
std::string crash_heading(long long now, long pid);
std::string memory_text(double total_bytes, double available_bytes);
std::string environment_text();

// Warm-ups on threads "warm-com" and "warm-model", started once the server is ready.
// _warm_com (on the COM worker) attaches to a running WPS Writer and opens the scratch document;
// false when none runs. _warm_later tries it after 6, 25 and 90 s, until it succeeds. A set
// `stop` ends either warm-up at its next wait, which then waits on it instead of the clock.
bool _warm_com();
void _warm_later(clock::Clock &clock = clock::real(), std::function<bool()> attempt = {},
                 thread::Event *stop = nullptr);
// After 2 s: the GPU probe, then the engines' warm-up (defaults: the local engine's probe and
// the recognizer's warm-up).
void _warm_recognizer(clock::Clock &clock = clock::real(), std::function<void()> gpu_probe = {},
                      std::function<void()> warm_up = {}, thread::Event *stop = nullptr);
void start_warmups();
// For the exit: asks both to end, then waits up to `seconds` for them; true once both ended.
void stop_warmups();
bool join_warmups(double seconds);

// The start-up sequence up to the end of the run; returns the exit code.
int main();
// main under the start-up error box: 1 after a start-up failure.
int _run();
// A failed start's end, as _run makes it: the CRITICAL line, the error box naming where the
// details are (the log file, else the log folder), exit code 1. Also the launcher's when the
// log itself cannot be set up.
int _start_failed(const std::exception_ptr &failure);

} // namespace qbl::appcore
