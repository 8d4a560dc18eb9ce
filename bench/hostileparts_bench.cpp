// The hostile parts of hostile_parts_program_test against the built program, with their figures:
// for each file, how long the program took to be ready and how soon the desktop's /api/info was
// answered from this PC while the tablet's mirror opened or refused it (the slowest of those
// asked every 100 ms), and the peak memory; then for slides of every legal and a few impossible
// sizes, how long the tablet's first settled slide state took.
// Usage: bench_hostileparts [program ...] (the built program when none is named; name an older
// build to compare in the same run)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/attack.h"
#include "app/tests/hostile_parts.h"
#include "app/tests/http_exchange.h"
#include "app/tests/program.h"

namespace fs = std::filesystem;
namespace hp = qbl::hostileparts;
using Clock = std::chrono::steady_clock;

namespace {

const std::string TOKEN(64, 'e');

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

qbl::testhttp::Reply tablet_get(int port, const std::string &path) {
  return qbl::testhttp::exchange(
      port, "GET " + path + " HTTP/1.0\r\nX-QBL-Token: " + TOKEN + "\r\n\r\n", "127.0.0.2");
}

// The route's answer once the program is no longer busy opening or building it.
qbl::testhttp::Reply settled(int port, const std::string &path) {
  auto r = tablet_get(port, path);
  for (const auto t0 = Clock::now(); r.status == 503 && seconds_since(t0) < 120;
       r = tablet_get(port, path))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return r;
}

// A home holding one file of these parts, with the mirror on for a paired tablet.
fs::path home_with(const std::string &file, const hp::Parts &parts) {
  const fs::path home =
      fs::temp_directory_path() / ("qbl-bench-hostileparts-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  std::vector<qbl::zipfile::Member> members;
  for (const auto &[name, data] : parts)
    members.push_back({name, data});
  qbl::zipfile::write((home / "officesim" / file).string(), members);
  std::ofstream(home / "config.json")
      << "{\"pair_token\": \"" << TOKEN << "\", \"mirror_enabled\": true, \"engine\": \"local\"}";
  return home;
}

void row(const hp::Row &r, const std::string &exe) {
  const fs::path home = home_with(r.deck ? "收到的演示.pptx" : "收到的文档.docx", r.parts());
  {
    const auto t0 = Clock::now();
    qbl::testprogram::Program program(home, {}, exe);
    const int port = program.wait_ready(300);
    const double ready = seconds_since(t0);
    if (port == 0) {
      std::printf("  %-48s did not start (%s)\n", r.what.c_str(), exe.c_str());
    } else {
      qbl::attack::InfoWatch info(port);
      // As the test asks: an opened file's state or model and its picture once settled, a
      // refused one's state or model once.
      std::string statuses;
      const char *paths[] = {r.deck ? "/api/ppt/state?wait=0" : "/api/doc/model",
                             r.deck ? "/api/ppt/image" : "/api/mirror/frame?w=1400"};
      if (r.outcome == hp::Outcome::opened)
        for (const char *path : paths)
          statuses += std::to_string(settled(port, path).status) + " ";
      else
        statuses = std::to_string(tablet_get(port, paths[0]).status) + " ";
      info.stop();
      std::printf("  %-48s ready %5.1f s, mirror %s, /api/info slowest %6.0f ms of %d asked "
                  "(%d unanswered), peak %4ld MB (%s)\n",
                  r.what.c_str(), ready, statuses.c_str(), info.slowest(), info.asked(),
                  info.failed(), qbl::testprogram::proc_status(program.pid(), "VmHWM") >> 10,
                  exe.c_str());
    }
  }
  fs::remove_all(home);
}

void slide_size(const char *what, const char *cx, const char *cy, const std::string &exe) {
  const fs::path home = home_with("尺寸.pptx", hp::deck_of_size(cx, cy));
  {
    qbl::testprogram::Program program(home, {}, exe);
    const int port = program.wait_ready(300);
    if (port == 0) {
      std::printf("  %-16s did not start (%s)\n", what, exe.c_str());
    } else {
      const auto t0 = Clock::now();
      const auto first = tablet_get(port, "/api/ppt/state?wait=0");
      const double first_s = seconds_since(t0);
      const auto state = settled(port, "/api/ppt/state?wait=0");
      std::printf("  %-16s first state %d in %5.0f ms, settled %d after %5.1f s (%s)\n", what,
                  first.status, 1000 * first_s, state.status, seconds_since(t0), exe.c_str());
    }
  }
  fs::remove_all(home);
}

} // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> programs(argv + 1, argv + argc);
  if (programs.empty())
    programs.push_back(qbl::testprogram::EXE);
  std::printf("hostile parts, each in a file the program opens at start (%u cores)\n",
              std::thread::hardware_concurrency());
  for (const hp::Row &r : hp::rows())
    for (const auto &exe : programs)
      row(r, exe);
  std::printf("slide sizes\n");
  const struct {
    const char *what, *cx, *cy;
  } sizes[] = {{"1 in x 56 in", "914400", "51206400"},
               {"56 in x 1 in", "51206400", "914400"},
               {"zero", "0", "6858000"},
               {"past 56 in", "12192000", "51206401"}};
  for (const auto &s : sizes)
    for (const auto &exe : programs)
      slide_size(s.what, s.cx, s.cy, exe);
  return 0;
}
