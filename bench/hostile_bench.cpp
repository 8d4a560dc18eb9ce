// The attacks of hostile_program_test at full size against the built program, with their
// figures: requests tried, how many the program held open, its memory and threads before and
// after, how soon requests of unknown methods are answered, and what the desktop page's
// requests from 127.0.0.1 saw meanwhile.
// Usage: bench_hostile [seconds the slow callers hold on, default 30] [program ...]
// (the built program when none is named; name an older build to compare in the same run)
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/tests/attack.h"
#include "app/tests/program.h"

namespace fs = std::filesystem;
namespace attack = qbl::attack;
using qbl::testprogram::proc_status;
using qbl::testprogram::Program;

namespace {

// Runs a series of hostile loads against each named program and prints what they cost it. main
// calls run() for each executable; run() starts a new process for each load and passes it on as a
// Target, through which the load reaches the port and reads the process's memory and threads. The
// loads that end in report() read both figures before their first request, since report() takes
// the later ones itself when called. run() returns how many processes were gone after their load,
// and the sum over the programs becomes the exit status.
const std::string TOKEN(64, 'e');
constexpr const char *TABLET = "127.0.0.2";

// Refers to the Program without owning it, so a Target must not outlive the pass of run()'s loop
// that made both.
struct Target {
  Program &program;
  int port;
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // The kernel gives VmRSS in kB; the division makes it MB.
  long rss() const { return proc_status(program.pid(), "VmRSS") / 1024; }
  long threads() const { return proc_status(program.pid(), "Threads"); }
  bool alive() const { return ::kill(program.pid(), 0) == 0; }
};

void report(const Target &t, const char *what, long rss_before, long threads_before) {
  std::printf("  %-44s memory %ld -> %ld MB, threads %ld -> %ld, %s\n", what, rss_before, t.rss(),
              threads_before, t.threads(), t.alive() ? "alive" : "DEAD");
}

void deep_values(const Target &t) {
  // Inside an object, as a route's own field would come: the object is copied and written.
  const std::string deep =
      R"({"latex": "x", "a": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const char *paths[] = {"/copy_latex",     "/insert_word",     "/api/text_action",
                         "/history/delete", "/api/ppt/move",    "/api/doc/locate",
                         "/api/ppt/goto",   "/api/photo/insert"};
  int refused = 0, tried = 0;
  const long rss = t.rss(), threads = t.threads();
  // 20 rounds of 8 paths from 2 addresses make 320 requests. An answer other than 400, or none,
  // shows as the gap between the two printed counts.
  for (int round = 0; round < 20; ++round)
    for (const char *p : paths)
      for (const char *from : {"127.0.0.1", TABLET}) {
        ++tried;
        const auto e = attack::ask(
            t.port,
            std::string("POST ") + p + " HTTP/1.1\r\n" + t.host() + "X-QBL-Token: " + TOKEN +
                "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(deep.size()) + "\r\n\r\n" + deep,
            from);
        refused += e.status == 400;
      }
  std::printf("100,000-deep JSON: %d requests, %d answered 400\n", tried, refused);
  report(t, "", rss, threads);
}

void bodies(const Target &t) {
  // The 200 MB cases share this 64 KB piece, with the full length given apart as the total, so the
  // sender need not hold the whole body.
  const std::string piece(64 * 1024, 'a');
  const std::size_t big = std::size_t(200) << 20;
  const std::string start = "POST /api/mobile_action HTTP/1.1\r\n" + t.host();
  const std::string bomb = attack::gzip_bomb(std::size_t(1) << 30);
  std::printf("bodies from 127.0.0.2 without the token (gzip bomb: %zu bytes -> 1 GiB):\n",
              bomb.size());
  // at_once: senders at the same time (one for the bomb: an older build inflates each whole).
  struct Case {
    // data is a reference, so piece and bomb must outlive the cases. For the bomb, both
    // Content-Length and total count the compressed bytes, which are what goes over the wire.
    const char *what;
    std::string head;
    bool chunked;
    const std::string &data;
    std::size_t total;
    int at_once;
  } cases[] = {
      {"200 MB chunked", start + "Transfer-Encoding: chunked\r\n\r\n", true, piece, big, 2},
      {"200 MB without a length", start + "\r\n", false, piece, big, 2},
      {"gzip bomb",
       start + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
           "\r\n\r\n",
       false, bomb, bomb.size(), 1},
      {"200 MB chunked, with the token",
       start + "X-QBL-Token: " + TOKEN + "\r\nTransfer-Encoding: chunked\r\n\r\n", true, piece, big,
       2},
  };
  for (const auto &c : cases) {
    const long rss = t.rss(), threads = t.threads();
    // Written by the sampler alone and read after it is joined, so it needs no atomic. It is
    // sampled every 20 ms, so a shorter spike can go unseen.
    long peak = rss;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, t.rss());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<std::thread> senders;
    // Sized before the threads run, so each sender fills its own element and nothing moves under
    // them.
    std::vector<attack::Pushed> out(std::size_t(c.at_once));
    for (int i = 0; i < c.at_once; ++i)
      senders.emplace_back([&, i] {
        out[i] = attack::push_body(t.port, TABLET, c.head, c.data, c.total, c.chunked, 30);
      });
    for (auto &s : senders)
      s.join();
    // Set after the senders are joined, so the sampling covers the whole transfer.
    done = true;
    sampler.join();
    std::size_t sent = 0;
    for (const auto &o : out)
      sent += o.sent;
    // The status is that of the first sender, while the KB are the mean: two senders that got 1 MB
    // through each show 2,097,152 / 1024 / 2 = 1024.
    std::printf("  %-32s %d tried, status %d, %zu KB each taken before the answer, peak "
                "memory %ld MB\n",
                c.what, c.at_once, out[0].status, sent / 1024 / std::size_t(c.at_once), peak);
    report(t, "", rss, threads);
  }
}

void ranges(const Target &t) {
  // One range here and 999 from the loop. Each "0-" asks for the whole file, so a server that
  // honoured them all would send it a thousand times.
  std::string r = "bytes=0-";
  for (int i = 1; i < 1000; ++i)
    r += ",0-";
  const long rss = t.rss(), threads = t.threads();
  std::size_t biggest = 0;
  for (int i = 0; i < 4; ++i) {
    const auto e = attack::ask(t.port,
                               "GET /static/katex/katex.min.js HTTP/1.1\r\n" + t.host() +
                                   "Connection: close\r\nRange: " + r + "\r\n\r\n",
                               TABLET);
    biggest = std::max(biggest, e.reply.size());
  }
  std::printf("1,000 ranges on katex.min.js: 4 tried, largest reply %zu bytes\n", biggest);
  report(t, "", rss, threads);
}

// Requests of a method the server does not know, on a connection left open after them.
void unknown_methods(const Target &t) {
  // Method names are case-sensitive in HTTP, so "get" is as unknown as "FOO".
  for (const char *m : {"FOO", "get"}) {
    double slowest = 0;
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
      const auto e =
          attack::ask(t.port, std::string(m) + " /api/info HTTP/1.1\r\n" + t.host() + "\r\n");
      slowest = std::max(slowest, e.ms);
      refused += e.status == 405;
    }
    std::printf("method %-4s 20 tried, %d answered 405, slowest %.1f ms\n", m, refused, slowest);
  }
}

void slow_callers(const Target &t, int seconds) {
  const long rss = t.rss(), threads = t.threads();
  // The baseline has to be taken before any of the connections below are opened.
  const auto calm = attack::desktop_requests(t.port, 50, 20);
  attack::Holders trickled, heads, bare;
  // The head promises 1,000,000 bytes and one comes with it, so the server is left waiting for a
  // body.
  trickled.open(t.port, TABLET,
                "POST /api/text_action HTTP/1.1\r\n" + t.host() + "X-QBL-Token: " + TOKEN +
                    "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{",
                200);
  trickled.trickle(500);
  bare.open(t.port, TABLET,
            "POST /api/mobile_action HTTP/1.1\r\n" + t.host() + "Content-Length: 16000000\r\n\r\n",
            200);
  bare.trickle(500);
  // Cut off inside a header's name and not trickled: these heads never reach the empty line that
  // would end them.
  heads.open(t.port, TABLET, "POST /api/mobile_action HTTP/1.1\r\nX-QBL-", 4500);
  // Leaves time for the busy answers to arrive before the held connections are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("held at the start: trickled bodies with the token %d of 200, without it %d, half "
              "heads %d of 4,500 (the rest answered busy at once)\n",
              trickled.held(), bare.held(), heads.held());
  const int gap = 50;
  // One request for each 55 ms of the period: 30 seconds give 30,000 / 55 = 545.
  const auto loaded =
      attack::desktop_requests(t.port, seconds * 1000 / (gap + 5), gap, double(seconds));
  std::printf("held after %d s (the slow ones are answered 408 once their time is up): "
              "trickled bodies %d, half heads %d\n",
              seconds, trickled.held(), heads.held());
  std::printf("  desktop requests from 127.0.0.1: calm p50 %.1f / max %.1f ms; under attack %zu "
              "answered, %d failed, p50 %.1f / p95 %.1f / p99 %.1f / max %.1f ms\n",
              calm.percentile(0.5), calm.max(), loaded.ms.size(), loaded.failed,
              loaded.percentile(0.5), loaded.percentile(0.95), loaded.percentile(0.99),
              loaded.max());
  report(t, "", rss, threads);
}

// Each attack on a program of its own, so one that kills it leaves the others their figures.
int run(const std::string &exe, int seconds) {
  const fs::path home =
      fs::temp_directory_path() / ("qbl-bench-hostile-" + std::to_string(getpid()));
  int dead = 0;
  // std::function lets the plain functions and the lambda that carries the seconds share one
  // array.
  const std::function<void(const Target &)> attacks[] = {
      deep_values, bodies, ranges, unknown_methods,
      [seconds](const Target &t) { slow_callers(t, seconds); }};
  for (const auto &attack_one : attacks) {
    // Wiped before each start, so no load meets files left by the one before. The config follows
    // before the program starts, as the loads present its token.
    fs::remove_all(home);
    fs::create_directories(home);
    std::ofstream(home / "config.json") << "{\"version\": 2, \"pair_token\": \"" + TOKEN + "\"}";
    Program program(home, {}, exe);
    const int port = program.wait_ready();
    // Gives up on this program's remaining loads, and the 1 counts in main's sum like one dead
    // process.
    if (port == 0) {
      std::fprintf(stderr, "%s did not start\n", exe.c_str());
      return 1;
    }
    Target t{program, port};
    std::printf("== %s: memory %ld MB, threads %ld\n", exe.c_str(), t.rss(), t.threads());
    attack_one(t);
    // Asked before stop(), which ends the process in any case.
    dead += !t.alive();
    program.stop();
  }
  fs::remove_all(home);
  return dead;
}

} // namespace

int main(int argc, char **argv) {
  // Line buffering brings each row out as it is finished, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  // slow_callers alone opens 200 + 200 + 4,500 connections, each taking a descriptor in this
  // process.
  attack::raise_open_files();
  // Programs begin at the third argument, after the seconds. The min keeps the start from passing
  // the end when no argument is given: argc 1 makes both argv + 1, an empty list.
  std::vector<std::string> programs(argv + std::min(argc, 2), argv + argc);
  if (programs.empty())
    programs.push_back(qbl::testprogram::EXE);
  int failed = 0;
  for (const auto &exe : programs)
    failed += run(exe, seconds);
  return failed;
}
