#pragma once
// The USB link: adb reverse port forwarding so that a tablet on the cable reaches the local API
// at a fixed address on its own loopback interface.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbl::cabletether {

inline constexpr int DEVICE_PORT = 52700;
inline constexpr int ADB_SERVER_PORT = 5037;
inline constexpr unsigned _NO_WINDOW = 0; // no such process-creation flags here
inline constexpr unsigned _DETACHED = 0;
inline constexpr int POLL_SECONDS = 5;
// What one adb command may print before it is ended and taken as failed.
inline constexpr std::size_t ADB_OUTPUT_MAX = 1u << 20;
inline constexpr int REFRESH_SECONDS = 15;
inline constexpr int MAX_BACKOFF_SECONDS = 30;
inline constexpr int _T_DEVICES = 8;
inline constexpr int _T_REVERSE = 8;
inline constexpr int _T_START_SERVER = 25;
inline constexpr int _T_CLEANUP = 5;

extern const char *const _HINT_NO_ADB;
extern const char *const _HINT_NO_DEVICE;

// One line of adb's device list; ready is set by the monitor.
struct DeviceRecord {
  std::string serial;
  std::string state;
  std::string model;
  bool ready = false;
  bool operator==(const DeviceRecord &) const = default;
};

// What the link reports; never a serial number.
struct UsbStatus {
  bool connected = false;
  std::string model;
  std::string hint;
  bool operator==(const UsbStatus &) const = default;
};

// Path of rel inside the program's resource folder.
std::string _resource(std::string_view rel);
// Candidate adb paths in search order (nothing tested for existence).
std::vector<std::string> adb_candidates();
// The adb program to use, or nullopt.
std::optional<std::string> find_adb();
// A serial as it may reach the log: its first 4 characters and "****".
std::string mask_serial(std::optional<std::string_view> serial);
// True when something accepts a TCP connection on the adb server port of 127.0.0.1.
bool _adb_server_running();
// Makes sure an adb server runs (at most once until the server counts as not ensured).
void ensure_server(const std::string &adb);
// Runs adb with args: (exit code, stdout then stderr, stripped); (-1, text) on failure.
std::pair<int, std::string> _run(const std::string &adb, const std::vector<std::string> &args,
                                 double timeout = _T_DEVICES);

// Records of `adb devices -l` output, in line order.
std::vector<DeviceRecord> parse_devices(std::string_view out);
// (devices, "") or ({}, error text).
std::pair<std::vector<DeviceRecord>, std::string> list_devices(const std::string &adb);
// Maps the device's DEVICE_PORT to pc_port on the PC.
std::pair<bool, std::string> _reverse(const std::string &adb, const std::string &serial,
                                      int pc_port);
// Removes that one mapping of the device.
std::pair<bool, std::string> _remove_reverse(const std::string &adb, const std::string &serial);

// The device's label for hints: its model, else "平板".
std::string _label(const DeviceRecord &d);
// The hint for the device's state; "" for a ready state.
std::string state_hint(const DeviceRecord &d);
// The one hint of a round.
std::string _friendly(const std::vector<DeviceRecord> &devices, bool adb_found,
                      std::string_view raw_error);

// Stores the status of a cycle.
void _publish(const std::vector<DeviceRecord> &devices, bool connected, const std::string &hint);
// Pause before the next monitor cycle, in seconds.
double _wait_seconds();

struct TickResult {
  std::set<std::string> ready;
  std::vector<DeviceRecord> devices;
  double last_refresh = 0;
};
// One monitor cycle at wall-clock time now.
TickResult _tick(const std::string &adb, int pc_port, double now, double last_refresh);
// The monitor thread's body.
void _loop(int pc_port);

// Starts the monitor thread "QuorbelUSB" unless one is alive.
void start(int pc_port);
// Ends the monitor, removes the program's mappings and stops an adb server it started; true
// when the monitor's thread ended within join_timeout.
bool stop(double join_timeout = 2.0);
UsbStatus status();
// "http://127.0.0.1:52700".
std::string device_url();

// Seams for tests: where the resource folder is, the wall clock, the wait between cycles
// and the port the server probe tries. wait sees each pause the monitor asks for and answers
// how long to wait on the stop event instead.
struct Hooks {
  std::function<std::string()> resource_dir;
  std::function<double()> wall;
  std::function<double(double seconds)> wait;
  int server_port = ADB_SERVER_PORT;
};
void _set_hooks(Hooks hooks);
// Drops all module state (stops nothing); for tests.
void _reset();
// The server record and time-out count, for tests.
struct ServerState {
  bool ensured = false;
  bool started_by_us = false;
  int timeouts = 0;
};
ServerState _server_state();
void _set_server_state(ServerState s);
// Serials with their mapped port, for tests.
std::vector<std::pair<std::string, int>> _mapped_now();
// The serials of the devices mapped now (the diagnostics mask them).
std::vector<std::string> mapped_serials();

} // namespace qbl::cabletether
