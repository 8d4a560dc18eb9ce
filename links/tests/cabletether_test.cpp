/*
 * Drives the USB bridging code against a stub adb program that takes its replies from files and
 * writes down each device and server command it is given. The Usb fixture points the environment
 * and the module's hooks at a temporary folder; a test writes reply files there, calls the code,
 * then compares results, published status, log lines and commands sent. Reading the recorded
 * commands also clears them, so each comparison covers what ran since the last one and the order
 * of checks matters. Server state, mappings and status live in the module between calls, so they
 * are reset for each fixture test.
 */
#include "links/cabletether.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/tests/log_lines.h"

namespace fs = std::filesystem;
using namespace qbl::cabletether;
using LogWatch = qbl::testing_support::LoggerLines;

namespace {

// The search test compares find_adb's answer with this very string, so it has to be spelled as the
// PATH folder plus "/adb".
const std::string STUB = QBL_BINARY_DIR "/tools/adb-stub/adb";

// A listening TCP socket on an ephemeral loopback port.
struct Listener {
  // -1 means nothing is open; the destructor tests for it.
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, which asks the kernel to pick a free port at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd, 4);
    // Read and written by getsockname: it must hold the buffer's size going in.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0)
      ::close(fd);
  }
  // Ends the listening before the object dies. Without the reset to -1 the destructor would close
  // the same descriptor number again, which may belong to another file by then.
  void close() {
    ::close(fd);
    fd = -1;
  }
};

// Gives a test an empty folder tree and an environment where no adb is found until the test
// installs one. The hooks capture the fixture itself, so they must not outlive it.
class Usb : public ::testing::Test {
protected:
  // Tests in one process share environment variables and module state, so both are put back here:
  // a LOCALAPPDATA or ANDROID_HOME set by an earlier test is removed, and PATH names a folder that
  // is never created.
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's files.
    root = fs::temp_directory_path() / ("qbl-usb-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "script");
    fs::create_directories(root / "res");
    ::setenv("QBL_ADB_STUB_DIR", (root / "script").c_str(), 1);
    ::setenv("QBL_ADB_STUB_CALLS", (root / "calls").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("ANDROID_HOME");
    ::setenv("PATH", (root / "nothing").c_str(), 1);
    Listener unused; // a port with nothing on it once closed
    // The number outlives the socket. Used as the server port, it makes the probe for a running
    // adb server fail unless a test names another port.
    free_port = unused.port;
    unused.close();
    Hooks h;
    h.resource_dir = [this] { return (root / "res").string(); };
    h.wall = [this] { return now; };
    h.server_port = free_port;
    _set_hooks(h);
    // Clears what an earlier test left, such as the ensured flag, which would keep ensure_server
    // from doing anything, and the published status.
    _reset();
  }
  void TearDown() override {
    fs::remove_all(root);
    // Drops the lambdas that hold this fixture's pointer before the fixture is destroyed.
    _set_hooks({});
  }
  // Replaces any earlier content, so a second call changes what the stub answers next. The
  // temporary stream closes at the end of the statement, which puts the content on disk before adb
  // is run.
  void script(const std::string &name, const std::string &content) {
    std::ofstream(root / "script" / name) << content;
  }
  void unscript(const std::string &name) { fs::remove(root / "script" / name); }
  // Returns the recorded command lines and forgets them. When nothing ran there is no file, the
  // stream fails to open and the result is empty.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(root / "calls");
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    fs::remove(root / "calls");
    return out;
  }
  // Puts the stub where the resource folder's vendor copy lives.
  std::string install_vendor_adb() {
    const fs::path p = root / "res" / "vendor" / "platform-tools" / "adb";
    fs::create_directories(p.parent_path());
    // The permission bits are copied along with the content, so the copy can be executed.
    fs::copy_file(STUB, p, fs::copy_options::overwrite_existing);
    return p.string();
  }

  fs::path root;
  int free_port = 0;
  // Seconds, as handed out by the wall hook; it stands still unless a test changes it.
  double now = 1000.0;
};

// Two devices in state "device", separated by blanks. The first one's model gives the name in the
// status, with the underscore turned into a blank: SM_T870 becomes "SM T870".
const char *TWO_READY = "List of devices attached\n"
                        "R58M1234ABCD   device usb:1-1 product:gts7 model:SM_T870 device:gts7\n"
                        "emulator-5554  device product:sdk model:Pixel_7 transport_id:2\n";

} // namespace

// Four characters are shown only if the serial has more than four: "R58M1" gives "R58M****", while
// "R58M" would be shown whole and so gives "****".
TEST(UsbMask, SerialsShowAtMostFourCharacters) {
  EXPECT_EQ(mask_serial("R58M1234"), "R58M****");
  EXPECT_EQ(mask_serial("R58M1"), "R58M****");
  EXPECT_EQ(mask_serial("R58M"), "****");
  EXPECT_EQ(mask_serial(""), "****");
  EXPECT_EQ(mask_serial(std::nullopt), "****");
  // Characters are counted, not bytes. Each of these takes three bytes in UTF-8, so a cut after
  // four bytes would split the second one.
  EXPECT_EQ(mask_serial("平板序列号一"), "平板序列****");
  EXPECT_EQ(device_url(), "http://127.0.0.1:52700");
}

// The list is built from the resource folder first, then LOCALAPPDATA, then ANDROID_HOME, whether
// or not the files exist; find_adb does the checking and turns to PATH last.
TEST_F(Usb, CandidatesInOrderAndTheFirstAbsoluteExistingFileWins) {
  ::setenv("LOCALAPPDATA", "/home/u/AppData/Local", 1);
  ::setenv("ANDROID_HOME", "/opt/android", 1);
  const auto c = adb_candidates();
  // An ASSERT, because the lines below index the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (root / "res" / "vendor" / "platform-tools" / "adb").string());
  EXPECT_EQ(c[1], (root / "res" / "platform-tools" / "adb").string());
  EXPECT_EQ(c[2], "/home/u/AppData/Local/Android/Sdk/platform-tools/adb");
  EXPECT_EQ(c[3], "/opt/android/platform-tools/adb");

  // Second candidate present, first missing, adb also on PATH: the second wins.
  fs::create_directories(root / "res" / "platform-tools");
  fs::copy_file(STUB, root / "res" / "platform-tools" / "adb");
  ::setenv("PATH", (QBL_BINARY_DIR "/tools/adb-stub"), 1);
  EXPECT_EQ(find_adb(), (root / "res" / "platform-tools" / "adb").string());
  // With the last candidate file gone, only the PATH folder still holds an adb.
  fs::remove(root / "res" / "platform-tools" / "adb");
  EXPECT_EQ(find_adb(), STUB);
}

// Copies of the stub are planted where a careless lookup would land: in the working directory, and
// at the relative path that is left when LOCALAPPDATA is unset and its part of the path is empty.
TEST_F(Usb, RelativeCandidatesAndTheWorkingDirectoryAreNeverUsed) {
  const fs::path old = fs::current_path();
  fs::current_path(root);
  fs::create_directories(root / "Android" / "Sdk" / "platform-tools");
  fs::copy_file(STUB, root / "Android" / "Sdk" / "platform-tools" / "adb");
  fs::copy_file(STUB, root / "adb");
  // An empty PATH entry traditionally means the working directory. "", ":" and the tail of
  // "relative/bin:" all contain one, so taking it at its word would find root/adb.
  for (const char *path : {"", ":", ".", "relative/bin:"}) {
    ::setenv("PATH", path, 1);
    EXPECT_EQ(find_adb(), std::nullopt) << "PATH=" << path;
  }
  // Must happen before TearDown, which deletes the folder that is the working directory until
  // here.
  fs::current_path(old);
}

TEST_F(Usb, RunJoinsOutputsAndReportsFailuresAsValues) {
  // The arguments after "emit" are the stub's standard output, error output and exit code. The
  // cases show the two outputs joined in that order, CRLF turned into LF, blanks at the ends
  // trimmed, and an invalid UTF-8 byte replaced by U+FFFD.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"emit", "a", "b", "1"}, 1, "ab"},
      {{"emit", " \\n\\t", "\\n", "3"}, 3, ""},
      {{"emit", "x\\r\\ny\\r\\n", "", "0"}, 0, "x\ny"},
      {{"emit", "bad\\xff", "", "0"}, 0, "bad\xEF\xBF\xBD"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(_run(STUB, c.args), std::make_pair(c.code, c.out));

  // Starting from two time-outs tells the outcomes apart: a run that leaves the count alone keeps
  // 2, one that clears it gives 0.
  _set_server_state({true, false, 2});
  // A program that can't be started comes back as code -1 with a reason in the text, not as an
  // exception.
  auto [code, text] = _run((root / "gone" / "adb").string(), {"devices"});
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(_server_state().timeouts, 2); // a missing program is no time-out
  EXPECT_EQ(_run(STUB, {"emit", "", "", "0"}).first, 0);
  EXPECT_EQ(_server_state().timeouts, 0);

  // An adb printing past its bound is ended and its command taken as failed, not read on.
  {
    std::ofstream out(root / "script" / "devices.out", std::ios::binary);
    const std::string line = "R58M" + std::string(60, '0') + "\tdevice usb:1-1 model:X\n";
    // Writes three times the bound, so the limit is crossed long before the output ends.
    for (std::size_t n = 0; n < 3 * ADB_OUTPUT_MAX; n += line.size())
      out << line;
  }
  EXPECT_EQ(_run(STUB, {"devices", "-l"}),
            std::make_pair(-1, std::string("adb 的输出超过 1 MB，没有读完")));
}

// Each hanging command is given up after 0.2 s and raises the count by one. From the third on,
// ensured is cleared, so that the next ensure_server probes for the server again.
TEST_F(Usb, TimeOutsCountAndTheThirdClearsTheServer) {
  // The file's presence is enough to make the stub hang; it has no content.
  script("devices.hang", "");
  _set_server_state({true, false, 0});
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(_run(STUB, {"devices", "-l"}, 0.2), std::make_pair(-1, std::string("adb 命令超时")));
    EXPECT_EQ(_server_state().timeouts, i);
    EXPECT_EQ(_server_state().ensured, i < 3) << i;
    // Ensured is set again with the count left at 3. The fourth time-out clearing it shows that
    // the rule is "three or more", not "exactly three".
    if (i == 3)
      _set_server_state({true, false, 3}); // the fourth clears it again
  }
  EXPECT_EQ(_wait_seconds(), 20);
  unscript("devices.hang");
  script("devices.code", "1");
  // Exit code 1 is a failure, but adb did answer, so the run of time-outs is over and the count
  // returns to 0.
  EXPECT_EQ(_run(STUB, {"devices", "-l"}).first, 1);
  EXPECT_EQ(_server_state().timeouts, 0);
}

// The wait is 5 s times the number of time-outs, kept between 5 and 30: none still gives 5, four
// give 20, and seven would give 35 but are held at 30.
TEST_F(Usb, WaitBetweenCyclesBacksOffWithTimeouts) {
  const std::pair<int, double> table[] = {{0, 5},  {1, 5},  {2, 10}, {3, 15}, {4, 20},
                                          {5, 25}, {6, 30}, {7, 30}, {10, 30}};
  for (auto [n, wait] : table) {
    _set_server_state({true, false, n});
    EXPECT_EQ(_wait_seconds(), wait) << n;
  }
}

// Three situations in turn: nothing listens and adb starts a server, a server already listens, and
// the start itself fails. All three end with ensured set; started_by_us is set only in the first
// and decides whether stopping may kill the server.
TEST_F(Usb, EnsureServerStartsOnlyWhenNothingListens) {
  LogWatch watch("qbl.usb");
  ensure_server(STUB);
  EXPECT_EQ(calls(), std::vector<std::string>{"start-server"});
  EXPECT_TRUE(_server_state().started_by_us);
  EXPECT_TRUE(_server_state().ensured);
  EXPECT_TRUE(watch.has("INFO adb 服务由本程序拉起，退出时会停止它"));
  ensure_server(STUB); // ensured: neither probes nor starts
  EXPECT_TRUE(calls().empty());

  // Without this the ensured flag from above would make the next call return before it probes the
  // port.
  _reset();
  Listener server;
  // A new Hooks holds none of the fixture's lambdas, so the resource folder has to be named again.
  Hooks h;
  h.resource_dir = [this] { return (root / "res").string(); };
  h.server_port = server.port;
  _set_hooks(h);
  EXPECT_TRUE(_adb_server_running());
  ensure_server(STUB);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(_server_state().started_by_us);
  EXPECT_TRUE(_server_state().ensured);
  EXPECT_TRUE(watch.has("DEBUG adb 服务已在运行（不是本程序拉起的），退出时不会停止它"));

  _reset();
  // The hooks still name this port, so closing the socket is what turns the probe's answer to
  // false.
  server.close();
  EXPECT_FALSE(_adb_server_running());
  ensure_server((root / "missing-adb").string());
  EXPECT_FALSE(_server_state().started_by_us);
  EXPECT_TRUE(_server_state().ensured);
  // The end of the warning depends on how the start failed, so only its beginning is compared.
  bool warned = false;
  for (const auto &l : watch.lines())
    warned |= l.rfind("WARNING adb start-server 失败：", 0) == 0;
  EXPECT_TRUE(warned);
}

// The header, the "*" notice, blank lines and "lonely", which has no state, yield no record.
// Carriage returns and outer blanks are trimmed, and an unknown state such as "host" is kept as it
// stands.
TEST(UsbDevices, ParsesAdbDeviceList) {
  const auto recs =
      parse_devices("List of devices attached\r\n"
                    "* daemon not running; starting now at tcp:5037\r\n"
                    "\r\n"
                    "  R58M1234ABCD   device usb:1-1 model:SM_T870 model:Galaxy_Tab_S7  \r\n"
                    "ZX1G22 unauthorized usb:1-2 transport_id:3\n"
                    "0123456789 no permissions (user in plugdev group; see [http://x])\n"
                    "lonely\n"
                    "host-7 host\n");
  // The last of two model fields wins and its underscores become blanks. "no permissions" is one
  // state although it has two words, and the explanation after it is dropped.
  const std::vector<DeviceRecord> want = {
      {"R58M1234ABCD", "device", "Galaxy Tab S7"},
      {"ZX1G22", "unauthorized", ""},
      {"0123456789", "no permissions", ""},
      {"host-7", "host", ""},
  };
  EXPECT_EQ(recs, want);
  EXPECT_TRUE(parse_devices("").empty());
}

// Checks the command lines word for word. In a reverse the device's port comes first and the
// computer's second, so 52700 on the tablet leads to 8123 here.
TEST_F(Usb, DeviceCommandsUseTheirExactArguments) {
  script("devices.out", TWO_READY);
  auto [devices, err] = list_devices(STUB);
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(err, "");
  EXPECT_EQ(_reverse(STUB, "R58M1234ABCD", 8123), std::make_pair(true, std::string()));
  // The leading serial in this file does not show up in the text that _remove_reverse returns.
  script("remove.fail", "R58M1234ABCD listener 'tcp:52700' not found\n");
  EXPECT_EQ(_remove_reverse(STUB, "R58M1234ABCD"),
            std::make_pair(false, std::string("listener 'tcp:52700' not found")));
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"devices -l", "-s R58M1234ABCD reverse tcp:52700 tcp:8123",
                                      "-s R58M1234ABCD reverse --remove tcp:52700"}));
  // With a failing exit code the printed text is not parsed as a list but handed back as the
  // error.
  script("devices.code", "1");
  script("devices.out", "adb: failed to check server version\n");
  EXPECT_EQ(list_devices(STUB).second, "adb: failed to check server version");
}

// A hint names the model, or "平板" when there is none. States are matched exactly, so "Device"
// counts as unknown, and the ready state "device" has no hint.
TEST(UsbHints, StateHintsAndTheOverallRule) {
  DeviceRecord tab{"S1", "unauthorized", "", false};
  EXPECT_EQ(state_hint(tab),
            "平板 还没授权。请在平板屏幕上点「允许 USB 调试」（勾选「一律允许」下次就不用再点）。");
  EXPECT_EQ(state_hint({"S", "offline", "Galaxy Tab", false}),
            "Galaxy Tab 连接异常，拔掉数据线重插一次；仍不行就在平板上关闭再打开 USB 调试。");
  EXPECT_EQ(state_hint({"S", "no permissions", "Pad", false}),
            "电脑没有访问 Pad 的权限（通常是 USB 驱动问题或被其它程序占用）。换一个 USB "
            "口，或重新安装平板的 USB 驱动。");
  EXPECT_EQ(state_hint({"S", "host", "", false}), "平板 状态未知（host），拔掉数据线重插一次。");
  EXPECT_EQ(state_hint({"S", "", "", false}), "平板 状态未知（），拔掉数据线重插一次。");
  EXPECT_EQ(state_hint({"S", "device", "", false}), "");
  EXPECT_EQ(state_hint({"S", "Device", "", false}),
            "平板 状态未知（Device），拔掉数据线重插一次。");

  // These two differ only in the last field, which decides whether a device silences the hints of
  // the others.
  const DeviceRecord ready{"A", "device", "Pad", true};
  const DeviceRecord unready{"A", "device", "Pad", false};
  const DeviceRecord offline{"C", "offline", "", false};
  const DeviceRecord host{"H", "host", "", false};
  // The rules in order of weight: no adb found, an adb error, no device besides "host" entries, a
  // ready device (no hint at all), then the first device with something to say. Hence {unready,
  // tab} gives the hint of tab, as a device in state "device" has none of its own.
  struct Case {
    std::vector<DeviceRecord> devices;
    bool found;
    std::string error;
    std::string want;
  } cases[] = {
      {{ready}, false, "boom", _HINT_NO_ADB},
      {{ready}, true, "adb 命令超时", "adb 出错：adb 命令超时"},
      {{}, true, "", _HINT_NO_DEVICE},
      {{host, host}, true, "", _HINT_NO_DEVICE},
      {{ready, tab}, true, "", ""},
      {{unready, tab}, true, "", state_hint(tab)},
      {{offline, tab}, true, "", state_hint(offline)},
      {{host, unready}, true, "", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(_friendly(c.devices, c.found, c.error), c.want);
}

// Each tick is given the time and the last refresh, and its answer is fed into the next one.
// Mappings are sent again only for a new device, a new port, or more than 15 s since the refresh.
TEST_F(Usb, TickMapsOnceRefreshesAfterFifteenSecondsAndForgetsVanishedDevices) {
  script("devices.out", TWO_READY);
  auto t = _tick(STUB, 8123, 1000.0, 0.0);
  EXPECT_EQ(t.ready, (std::set<std::string>{"R58M1234ABCD", "emulator-5554"}));
  EXPECT_EQ(t.last_refresh, 1000.0);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"devices -l", "-s R58M1234ABCD reverse tcp:52700 tcp:8123",
                                      "-s emulator-5554 reverse tcp:52700 tcp:8123"}));
  EXPECT_EQ(status(), (UsbStatus{true, "SM T870", ""}));

  t = _tick(STUB, 8123, 1015.0, t.last_refresh); // exactly 15 s: no refresh
  EXPECT_EQ(calls(), std::vector<std::string>{"devices -l"});
  EXPECT_EQ(t.ready.size(), 2u);
  t = _tick(STUB, 8123, 1015.5, t.last_refresh);
  // One listing and two reverses: 1015.5 is 15.5 s after the refresh at 1000.0.
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(t.last_refresh, 1015.5);

  // A new API port maps again at once.
  t = _tick(STUB, 9000, 1016.0, t.last_refresh);
  // Half a second after a refresh, so only the change from 8123 to 9000 can have caused the two
  // reverses.
  EXPECT_EQ(calls().size(), 3u);

  // Unplugged: the entry goes without any adb command.
  script("devices.out", "List of devices attached\nemulator-5554 device model:Pixel_7\n");
  t = _tick(STUB, 9000, 1017.0, t.last_refresh);
  EXPECT_EQ(calls(), std::vector<std::string>{"devices -l"});
  // The emulator keeps the port it was mapped to; the unplugged device's entry is gone.
  EXPECT_EQ(_mapped_now(), (std::vector<std::pair<std::string, int>>{{"emulator-5554", 9000}}));
  EXPECT_EQ(status(), (UsbStatus{true, "Pixel 7", ""}));

  // A header without devices is a valid answer, so the status carries the plug-in hint and no adb
  // error.
  script("devices.out", "List of devices attached\n\n");
  t = _tick(STUB, 9000, 1018.0, t.last_refresh);
  EXPECT_TRUE(t.ready.empty());
  EXPECT_TRUE(_mapped_now().empty());
  EXPECT_EQ(status(), (UsbStatus{false, "", _HINT_NO_DEVICE}));
}

TEST_F(Usb, TickReportsStatesAndFailuresWithoutSerials) {
  script("devices.out", "List of devices attached\nR58M1234ABCD unauthorized usb:1-1\n");
  auto t = _tick(STUB, 8123, 1000.0, 0.0);
  EXPECT_EQ(calls(), std::vector<std::string>{"devices -l"}); // never mapped while unauthorised
  EXPECT_EQ(status().connected, false);
  // The record compared with has an empty serial, which shows that the hint holds nothing of the
  // real one.
  EXPECT_EQ(status().hint, state_hint({"", "unauthorized", "", false}));

  // Authorised, but the reverse fails with adb's message naming the device.
  script("devices.out", "List of devices attached\nR58M1234ABCD device model:Tab\n");
  script("reverse.fail", "R58M1234ABCD adb: error: device 'R58M1234ABCD' not found\n");
  t = _tick(STUB, 8123, 1001.0, t.last_refresh);
  EXPECT_TRUE(t.ready.empty());
  // The model is still published while connected is false, and the serial inside adb's own message
  // is masked.
  EXPECT_EQ(status(),
            (UsbStatus{false, "Tab", "adb 出错：adb: error: device 'R58M****' not found"}));
  EXPECT_TRUE(_mapped_now().empty());

  unscript("reverse.fail");
  // The failed reverse left no mapping behind, so this tick sends it again and the device becomes
  // ready.
  t = _tick(STUB, 8123, 1002.0, t.last_refresh);
  EXPECT_EQ(t.ready.size(), 1u);
  EXPECT_EQ(status(), (UsbStatus{true, "Tab", ""}));

  // The device list fails: everything is dropped.
  script("devices.code", "1");
  script("devices.out", "error: protocol fault (device R58M1234ABCD)\n");
  t = _tick(STUB, 8123, 1003.0, t.last_refresh);
  EXPECT_TRUE(_mapped_now().empty());
  EXPECT_EQ(status().hint, "adb 出错：error: protocol fault (device R58M****)");
  EXPECT_FALSE(status().connected);
}

// Runs the real monitor thread through four listings. The wait hook is called at the end of each
// cycle and puts the next listing in place, so the test sets the pace without sleeping.
TEST_F(Usb, MonitorFollowsPluggingAndStopCleansUp) {
  LogWatch watch("qbl.usb");
  install_vendor_adb();
  // Cycle by cycle: plugged and authorised, still there, unplugged, back again.
  const std::vector<std::string> cycles = {
      "List of devices attached\nR58M1234ABCD device model:SM_T870\n",
      "List of devices attached\nR58M1234ABCD device model:SM_T870\nZX1G22AAAA device\n",
      "List of devices attached\nZX1G22AAAA device\n",
      "List of devices attached\nZX1G22AAAA device\nR58M1234ABCD device model:SM_T870\n",
  };
  script("devices.out", cycles[0]);
  std::mutex mu;
  std::condition_variable cv;
  size_t cycle = 0;
  std::vector<double> waits;
  Hooks h;
  h.resource_dir = [this] { return (root / "res").string(); };
  // One second per cycle keeps the whole run well under the 15 s refresh, so a repeated reverse
  // can only mean that a device came back.
  h.wall = [&] { return 1000.0 + static_cast<double>(cycle); };
  h.server_port = free_port;
  // Runs on the monitor thread, hence the lock around what the test thread reads. The result is
  // the time really waited: 0 goes straight on to the next cycle.
  h.wait = [&](double seconds) {
    std::lock_guard lock(mu);
    waits.push_back(seconds);
    if (++cycle < cycles.size()) {
      script("devices.out", cycles[cycle]);
      return 0.0;
    }
    cv.notify_all();
    return 60.0; // the last cycle waits on the stop event
  };
  _set_hooks(h);
  start(8123);
  start(9999); // alive: nothing changes, not even the port
  {
    // Status is checked only after the fourth cycle. The predicate also covers a notification sent
    // before this thread began to wait.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return cycle == cycles.size(); });
  }
  // The first ready device of the last listing reports no model, nor does the first listed one.
  EXPECT_EQ(status(), (UsbStatus{true, "", ""}));
  stop();
  EXPECT_FALSE(status().connected);
  // stop has waited for the thread to end, so no lock is needed. All four waits are 5 s because
  // nothing timed out.
  EXPECT_EQ(waits, std::vector<double>(4, 5.0));
  const auto c = calls();
  // The third cycle sends no reverse, since the remaining device is already mapped. On stopping,
  // the mappings go first, in order of serial, not of mapping, and the server they depend on is
  // killed last.
  EXPECT_EQ(c, (std::vector<std::string>{
                   "start-server",
                   "devices -l",
                   "-s R58M1234ABCD reverse tcp:52700 tcp:8123",
                   "devices -l",
                   "-s ZX1G22AAAA reverse tcp:52700 tcp:8123",
                   "devices -l",
                   "devices -l",
                   "-s R58M1234ABCD reverse tcp:52700 tcp:8123",
                   "-s R58M1234ABCD reverse --remove tcp:52700",
                   "-s ZX1G22AAAA reverse --remove tcp:52700",
                   "kill-server",
               }));
  EXPECT_TRUE(watch.has("INFO USB 已连接 SM T870（R58M****）→ 平板上访问 http://127.0.0.1:52700"));
  EXPECT_TRUE(watch.has("INFO USB 已连接 平板（ZX1G****）→ 平板上访问 http://127.0.0.1:52700"));
  EXPECT_TRUE(watch.has("INFO USB 已断开（R58M****）"));
  EXPECT_TRUE(watch.has("INFO 已停止本程序拉起的 adb 服务"));
  EXPECT_TRUE(watch.has("DEBUG 已删除映射（ZX1G****）"));
  // Looks for the serial's first eight characters, twice what the mask lets through, in everything
  // logged.
  EXPECT_EQ(watch.all().find("R58M1234"), std::string::npos);
  EXPECT_FALSE(_server_state().ensured);
  EXPECT_FALSE(_server_state().started_by_us);
  stop(); // a second stop sends nothing
  EXPECT_TRUE(calls().empty());
}

// The listening socket takes the place of an adb server that was already running, so stopping may
// remove the mappings but must not kill it.
TEST_F(Usb, StopLeavesAServerItDidNotStart) {
  install_vendor_adb();
  Listener server;
  Hooks h;
  h.resource_dir = [this] { return (root / "res").string(); };
  h.server_port = server.port;
  std::mutex mu;
  std::condition_variable cv;
  bool waited = false;
  h.wait = [&](double) {
    std::lock_guard lock(mu);
    waited = true;
    cv.notify_all();
    return 60.0;
  };
  _set_hooks(h);
  script("devices.out", TWO_READY);
  stop(); // before start: nothing
  EXPECT_TRUE(calls().empty());
  start(8123);
  {
    std::unique_lock lock(mu);
    // Reaching the wait means the first tick is done and both devices are mapped; stopping sooner
    // could leave nothing to remove.
    cv.wait(lock, [&] { return waited; });
  }
  stop();
  const auto c = calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "kill-server"), 0);
  EXPECT_EQ(std::count(c.begin(), c.end(), "start-server"), 0);
  // A kill-server would come after the removals, so a removal in last place confirms that none
  // followed.
  EXPECT_EQ(c.back(), "-s emulator-5554 reverse --remove tcp:52700");
}

// The fixture leaves no adb to be found, so the thread publishes its hint and ends without a
// command. Stopping afterwards leaves that hint in place.
TEST_F(Usb, WithoutAdbTheMonitorPublishesTheHintAndEnds) {
  LogWatch watch("qbl.usb");
  EXPECT_EQ(status(), UsbStatus{});
  start(8123);
  stop(); // waits for the thread, which ends on its own
  EXPECT_EQ(status(), (UsbStatus{false, "", _HINT_NO_ADB}));
  EXPECT_TRUE(watch.has("WARNING 未找到 adb，USB 自动连接不可用；WiFi 和中继仍然可用"));
  EXPECT_TRUE(calls().empty());
}
