// The reception and the allocator of the built program beside other builds (the baseline among
// them), in one run:
//  - CPU per /clipboard request: 150 everyday formulas copied as equations with a deck open, as
//    each build is and with the allocator's defaults kept (its mallopt made a no-op by a
//    preloaded library);
//  - a burst: 32 tablets each send 15 MB to /copy_latex at once while the desktop polls
//    /api/ui_state every 100 ms from a process of its own: the desktop's slowest answer, and
//    how many uploads got the program's JSON reply;
//  - resident memory 15 s after 128 refused 15 MB bodies, 16 at a time.
// Usage: bench_reception [program ...] (with none, the built program)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/attack.h"
#include "app/tests/bigdecks.h"
#include "app/tests/program.h"
#include "bench/benchhome.h"
#include "bench/deskpoll.h"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testprogram::cpu_seconds;
using qbl::testprogram::proc_status;
using qbl::testprogram::Program;
namespace attack = qbl::attack;
namespace deskpoll = qbl::deskpoll;

namespace {

const std::string TOKEN(64, 'c');

struct Home : qbl::benchhome::Home {
  explicit Home(const std::string &what) : qbl::benchhome::Home("reception", what, TOKEN) {}
};

std::string post(int port, const std::string &path, const std::string &body, bool tablet) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n" + (tablet ? "X-QBL-Token: " + TOKEN + "\r\n" : "") +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// An upload answered with the program's JSON failure or success reply.
bool json_reply(const attack::Exchange &e) {
  const auto at = e.reply.find("\r\n\r\n");
  if (e.status == 0 || at == std::string::npos)
    return false;
  const auto j = J::parse(e.reply.substr(at + 4), nullptr, false);
  return j.is_object() && j.contains("ok");
}

// The port of a program started for a measurement; 0, said as such, when it did not start.
int ready(Program &p, const std::string &exe, const std::string &label = "") {
  const int port = p.wait_ready(600);
  if (!port && label.empty())
    std::printf("  did not start (%s)\n", exe.c_str());
  else if (!port)
    std::printf("  %-34s did not start (%s)\n", label.c_str(), exe.c_str());
  return port;
}

void clipboard_cpu(const std::string &exe, const std::vector<std::string> &env,
                   const std::string &label) {
  Home home("clip");
  fs::create_directories(home.dir / "officesim");
  qbl::testdecks::text_boxes_deck(home.dir / "officesim" / "讲义.pptx", 3, 4000);
  Program p(home.dir, env, exe);
  const int port = ready(p, exe, label);
  if (!port)
    return;
  const char *formulas[] = {
      R"(x^2+y^2=z^2)",
      R"(\frac{a}{b}+\sqrt{c})",
      R"(\int_0^1 x\,dx=\frac{1}{2})",
      R"(\sum_{i=1}^{n} i=\frac{n(n+1)}{2})",
      R"(e^{i\pi}+1=0)",
      R"(\lim_{x\to 0}\frac{\sin x}{x}=1)",
      R"(f(x)=ax^2+bx+c)",
      R"(\begin{pmatrix}a&b\\c&d\end{pmatrix})",
      R"(\alpha+\beta=\gamma)",
      R"(\vec{F}=m\vec{a})",
  };
  // One of each first, so the figure is the requests' own cost, not the first one's set-up.
  for (const char *f : formulas)
    attack::ask(port, post(port, "/clipboard", J{{"latex", f}}.dump(), false), "127.0.0.1", 60000);
  int ok = 0;
  const double cpu0 = cpu_seconds(p.pid());
  for (int i = 0; i < 150; ++i) {
    const auto e =
        attack::ask(port, post(port, "/clipboard", J{{"latex", formulas[i % 10]}}.dump(), false),
                    "127.0.0.1", 60000);
    ok += e.status == 200;
  }
  const double cpu = cpu_seconds(p.pid()) - cpu0;
  std::printf("  %-34s %6.2f ms CPU per request, %.2f s for 150 (%d answered 200) (%s)\n",
              label.c_str(), cpu / 150 * 1000, cpu, ok, exe.c_str());
  std::fflush(stdout);
}

// A tablet's upload of 15 MB, which the reception reads whole before the route refuses it.
std::string large_upload(int port) {
  return post(port, "/copy_latex", R"({"latex": ")" + std::string(15000000, 'x') + R"("})", true);
}

void burst(const std::string &exe) {
  Home home("burst");
  Program p(home.dir, {}, exe);
  const int port = ready(p, exe);
  if (!port)
    return;
  const std::string upload = large_upload(port);
  deskpoll::Poller desk(port,
                        "GET /api/ui_state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n",
                        60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the poller's first answers
  const double cpu0 = cpu_seconds(p.pid());
  std::vector<attack::Exchange> replies(32);
  std::vector<std::thread> tablets;
  const auto t0 = attack::Clock::now();
  for (std::size_t i = 0; i < replies.size(); ++i)
    tablets.emplace_back([&, i] { replies[i] = attack::ask(port, upload, "127.0.0.2", 240000); });
  for (auto &t : tablets)
    t.join();
  const double seconds = attack::ms_since(t0) / 1000;
  const deskpoll::Result polls = desk.stop();
  const double slowest = polls.slowest;
  const int asked = polls.asked, failed = polls.failed;
  const int answered = int(std::count_if(replies.begin(), replies.end(), json_reply));
  int reset = 0, busy = 0;
  for (const auto &r : replies) {
    reset += r.status == 0;
    busy += r.status == 503;
  }
  std::printf("  desktop's slowest answer %.0f ms (%d polls, %d unanswered); uploads with a JSON "
              "reply %d of 32 (%d busy, %d reset or unanswered); %.1f s, %.2f CPU s, peak %ld "
              "MiB (%s)\n",
              slowest, asked, failed, answered, busy, reset, seconds, cpu_seconds(p.pid()) - cpu0,
              proc_status(p.pid(), "VmHWM") / 1024, exe.c_str());
  std::fflush(stdout);
}

void memory_back(const std::string &exe) {
  Home home("memory");
  Program p(home.dir, {}, exe);
  const int port = ready(p, exe);
  if (!port)
    return;
  const std::string upload = large_upload(port);
  int refused = 0;
  const auto t0 = attack::Clock::now();
  for (int round = 0; round < 128; round += 16) {
    std::vector<std::thread> tablets;
    std::vector<int> status(16);
    for (int i = 0; i < 16; ++i)
      tablets.emplace_back(
          [&, i] { status[i] = attack::ask(port, upload, "127.0.0.2", 240000).status; });
    for (auto &t : tablets)
      t.join();
    refused += int(std::count(status.begin(), status.end(), 400));
  }
  const double seconds = attack::ms_since(t0) / 1000;
  const long answered = proc_status(p.pid(), "VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(15));
  std::printf("  resident %.0f MiB once answered, %.0f MiB 15 s later, peak %.0f MiB; %d of 128 "
              "refused as too long, in %.1f s (%s)\n",
              answered / 1024.0, proc_status(p.pid(), "VmRSS") / 1024.0,
              proc_status(p.pid(), "VmHWM") / 1024.0, refused, seconds, exe.c_str());
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  ::signal(SIGPIPE, SIG_IGN);
  attack::raise_open_files();
  std::vector<std::string> exes(argv + 1, argv + argc);
  if (exes.empty())
    exes.push_back(qbl::testprogram::EXE);
  std::printf("/clipboard, 150 everyday formulas with a deck open\n");
  for (const auto &exe : exes) {
    clipboard_cpu(exe, {}, "as built");
    clipboard_cpu(exe, {"LD_PRELOAD=" + std::string(QBL_NOMALLOPT)},
                  "allocator's defaults (no mallopt)");
  }
  std::printf("32 tablets x 15 MB to /copy_latex at once, the desktop polling every 100 ms\n");
  for (const auto &exe : exes)
    burst(exe);
  std::printf("128 refused bodies of 15 MB, 16 at a time\n");
  for (const auto &exe : exes)
    memory_back(exe);
  return 0;
}
