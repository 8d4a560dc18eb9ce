// Inputs each within their own bounds but large together, and the reception's shares, against
// the built program and other builds (the baseline among them): each row runs a program of its
// own and prints the input's bytes, the program's peak memory (VmHWM), the CPU seconds it spent,
// the slowest /api/info of the desktop (127.0.0.1, asked every 100 ms from a process of its own
// throughout; "ok" when every one came within 0.5 s) and the answers.
// The last rows add documents, a deck (or four) and a long equation in the office folder at
// start, read by a tablet while the rest comes; the last of them also exports the diagnostics
// archive of a large log folder from the desktop meanwhile.
// Usage: bench_together [program ...] (with none, the built program)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/bigdecks.h"
#include "app/tests/bigdocs.h"
#include "app/tests/biglogs.h"
#include "app/tests/long_runs.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "app/tests/together.h"
#include "bench/deskpoll.h"
#include "recognition/tests/stub_service.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
namespace tp = qbl::testpictures;
namespace together = qbl::together;
namespace attack = qbl::attack;
namespace deskpoll = qbl::deskpoll;
using J = nlohmann::json;
using qbl::testprogram::cpu_seconds;
using qbl::testprogram::proc_status;
using qbl::testprogram::Program;

namespace {

const std::string TOKEN(64, 'd');
constexpr long KILL_PAST_MIB = 4096;

// "200 x12, 503 busy x4"
std::string summary(const std::vector<std::string> &answers) {
  std::map<std::string, int> n;
  for (const auto &a : answers)
    ++n[a];
  std::string out;
  for (const auto &[a, k] : n)
    out += (out.empty() ? "" : ", ") + a + " x" + std::to_string(k);
  return out;
}

struct Row {
  std::string name;
  std::size_t bytes;
  std::function<std::string(int port, pid_t pid)> feed;
  J cfg = J::object();
  std::vector<std::string> env = {};
  std::function<void(const fs::path &home)> prepare = {};
};

void measure(const Row &row, const std::string &exe) {
  const fs::path home =
      fs::temp_directory_path() / ("qbl-bench-together-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  J cfg = row.cfg;
  cfg["version"] = 2;
  cfg["pair_token"] = TOKEN;
  cfg["mirror_enabled"] = true;
  std::ofstream(home / "config.json") << cfg.dump();
  if (row.prepare)
    row.prepare(home);
  std::string answer;
  double cpu = 0, slowest = 0;
  int failed = 0;
  long peak_kb = -1;
  {
    Program p(home, row.env, exe);
    p.guard_memory(KILL_PAST_MIB);
    const int port = p.wait_ready(600);
    if (port == 0) {
      answer = "did not start";
    } else {
      deskpoll::Poller desk(port, together::get(port, "/api/info", TOKEN));
      const double cpu0 = cpu_seconds(p.pid());
      answer = row.feed(port, p.pid());
      cpu = cpu_seconds(p.pid()) - cpu0;
      peak_kb = proc_status(p.pid(), "VmHWM");
      const deskpoll::Result polls = desk.stop();
      slowest = polls.slowest;
      failed = polls.failed;
      if (p.killed_for_memory())
        answer = "killed past " + std::to_string(KILL_PAST_MIB) + " MiB";
    }
  }
  fs::remove_all(home);
  char info[64];
  std::snprintf(info, sizeof info, "%s %.0f ms%s", slowest <= 500 && failed == 0 ? "ok" : "SLOW",
                slowest, failed ? (", " + std::to_string(failed) + " unanswered").c_str() : "");
  std::printf("%-46s %11zu %9.0f %8.2f  %-26s %s (%s)\n", row.name.c_str(), row.bytes,
              peak_kb < 0 ? -1.0 : double(peak_kb) / 1024, cpu, info, answer.c_str(), exe.c_str());
  std::fflush(stdout);
}

std::function<std::string(int, pid_t)> at_once(int n, std::function<std::string(int)> request) {
  return [n, request](int port, pid_t) {
    const std::vector<std::string> requests(std::size_t(n), request(port));
    return summary(together::at_once(port, requests));
  };
}

// count connections that each announce 16 MB and send 60 KB of it, from 20 addresses; the
// answers of the half that stays, after the other half closed.
std::string parked(int port, pid_t, int count) {
  const std::string head =
      "POST /copy_latex HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QBL-Token: " + TOKEN +
      "\r\nContent-Type: application/json\r\nContent-Length: 16000000\r\n\r\n" +
      std::string(60000, ' ');
  std::vector<int> waiting, gone;
  for (int i = 0; i < count; ++i) {
    const std::string from = together::tablet(i % 20);
    const int fd = attack::connect_from(port, from.c_str());
    if (fd < 0)
      continue;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    (i % 2 ? gone : waiting).push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int fd : gone)
    ::close(fd);
  std::vector<std::string> answers;
  const auto t0 = attack::Clock::now();
  for (int fd : waiting) {
    const int left = std::max(100, 120000 - int(attack::ms_since(t0)));
    const int status = attack::status_of(attack::read_reply(fd, left));
    answers.push_back(status ? std::to_string(status) : "no answer");
    ::close(fd);
  }
  char took[64];
  std::snprintf(took, sizeof took, " in %.1f s", attack::ms_since(t0) / 1000);
  return summary(answers) + took;
}

// An honest tablet's /api/info, 20 times, while 127.0.0.2 holds 4,000 slow heads.
std::string slow_heads(int port, pid_t) {
  std::vector<int> held;
  const std::string start = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 4000; ++i) {
    const int fd = attack::connect_from(port, "127.0.0.2");
    if (fd < 0)
      break;
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::vector<std::string> answers;
  for (int i = 0; i < 20; ++i)
    answers.push_back(together::answer(
        attack::ask(port, together::get(port, "/api/info", TOKEN), "127.0.0.3", 30000)));
  for (int fd : held)
    ::close(fd);
  return "honest tablet: " + summary(answers);
}

// An honest tablet's 16 MB body from 127.0.0.3: its answer and how long it took.
std::string honest_body(int port) {
  const auto e = together::send_watching(
      port, together::post(port, "/copy_latex", TOKEN, std::string(16000000, 'x'), "text/plain"),
      "127.0.0.3", 180000);
  char took[64];
  std::snprintf(took, sizeof took, " after %.1f s", e.ms / 1000);
  return "honest tablet's body: " + together::answer(e) + took;
}

// The honest body while 127.0.0.2 sends five of 16 MB at 20 KB/s each.
std::string slow_bodies(int port, pid_t) {
  together::SlowBodies slow(port, TOKEN, "127.0.0.2");
  return honest_body(port);
}

// The same from sixteen addresses at once, which together hold all the room of the network's
// bodies: the honest tablet's body comes once the bodies that found no room were told so.
std::string slow_bodies_many(int port, pid_t) {
  std::vector<std::unique_ptr<together::SlowBodies>> slow;
  for (int i = 0; i < 16; ++i) {
    const std::string from = "127.0.1." + std::to_string(10 + i);
    slow.push_back(std::make_unique<together::SlowBodies>(port, TOKEN, from.c_str()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(6));
  return honest_body(port);
}

// A history whose reply is about a megabyte.
void big_history(const fs::path &home) {
  J items = J::array();
  for (int i = 1; i <= 500; ++i)
    items.push_back({{"id", std::to_string(i)},
                     {"latex", "x^{" + std::string(2000, '2') + "}"},
                     {"action", "copy_latex"},
                     {"engine", "local"},
                     {"t", 1700000000 + i}});
  std::ofstream(home / "history.json") << J{{"items", items}, {"next_id", 501}}.dump();
}

// The megabyte asked for eight times on one kept-alive connection: more than the sockets'
// buffers hold, so a reader that takes none of it blocks the program's writes.
std::string eight_asks(int port) {
  std::string asks;
  for (int i = 0; i < 8; ++i)
    asks += "GET /history?limit=500 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nX-QBL-Token: " + TOKEN + "\r\n\r\n";
  return asks;
}

// One tablet asks for the megabytes and reads none of them: how long until the program ends
// the connection.
std::string unread_reply(int port, pid_t) {
  const int fd = attack::connect_from(port, "127.0.0.2");
  const std::string ask = eight_asks(port);
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  const auto t0 = attack::Clock::now();
  for (;;) {
    pollfd p{fd, POLLRDHUP, 0};
    if ((::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) ||
        attack::ms_since(t0) > 120000)
      break;
  }
  ::close(fd);
  char out[64];
  std::snprintf(out, sizeof out, "connection ended after %.1f s", attack::ms_since(t0) / 1000);
  return out;
}

// 2,000 tablets ask for the megabyte, read none of it and go away: resident memory 30 s later.
std::string unread_replies_back(int port, pid_t pid) {
  std::vector<int> held;
  const std::string ask = eight_asks(port);
  for (int i = 0; i < 2000; ++i) {
    const std::string from = together::tablet(i % 50);
    const int fd = attack::connect_from(port, from.c_str());
    if (fd < 0)
      continue;
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(25));
  for (int fd : held)
    ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  char out[96];
  std::snprintf(out, sizeof out, "resident %.0f MiB 30 s after they went away",
                proc_status(pid, "VmRSS") / 1024.0);
  return out;
}

// What the office folder holds for the row of every case at once: a dense main part of 13 MB,
// eight documents of 8 MB, a deck whose master and presentation part are 8 MB each, and an
// equation of 40,000 em spaces; their bytes.
std::size_t office_folder(const fs::path &home, bool four_decks = false) {
  const fs::path dir = home / "officesim";
  fs::create_directories(dir);
  if (four_decks) {
    // and the other decks of the slides' growth: 28 layouts of 8 MB, twelve pages of 8 MB, a
    // second deck of a large master and presentation part
    qbl::testdecks::styled_deck(dir / "版式.pptx", 28, 28, 8'000'000, 0, 0);
    qbl::testdecks::text_boxes_deck(dir / "长页.pptx", 12, 8'000'000);
    qbl::testdecks::styled_deck(dir / "母版.pptx", 12, 12, 0, 8'000'000, 8'000'000);
  }
  qbl::testdocs::dense_docx(dir / "密集.docx", 40000);
  for (int i = 0; i < 8; ++i)
    qbl::testdocs::lines_docx(dir / ("长文" + std::to_string(i) + ".docx"), 65000);
  qbl::testdecks::styled_deck(dir / "讲义.pptx", 12, 12, 0, 8'000'000, 8'000'000);
  qbl::zipfile::write((dir / "空格.docx").string(),
                      {{"word/document.xml", qbl::longruns::em_space_document(40000)}});
  std::size_t bytes = 0;
  for (const auto &e : fs::directory_iterator(dir))
    bytes += e.file_size();
  return bytes;
}

// A tablet on 127.0.0.2 asks for the document's model and turns the deck's twelve pages.
std::string mirror_everything(int port, pid_t) {
  const auto ask = [&](const char *method, const std::string &path, const std::string &body) {
    attack::Exchange e = together::send_watching(
        port, qbl::testhttp::tablet_request(port, method, path, TOKEN, body), "127.0.0.2", 300000);
    return together::answer(e);
  };
  std::vector<std::string> answers{"model " + ask("GET", "/api/doc/model", "")};
  for (int page = 1; page <= 12; ++page) {
    answers.push_back("state " + ask("GET", "/api/ppt/state?wait=2000", ""));
    answers.push_back("image " + ask("GET", "/api/ppt/image", ""));
    answers.push_back("goto " + ask("POST", "/api/ppt/goto", "{\"delta\": 1}"));
  }
  return summary(answers);
}

// A log folder of `files` rotated logs of 50 MB each, for the diagnostics archive.
std::size_t log_folder(const fs::path &home, std::size_t files) {
  return qbl::biglogs::write_logs(home, files, 50u << 20);
}

// The desktop exports the diagnostics archive of that folder.
std::string archive(int port) {
  attack::Exchange e = together::send_watching(
      port, together::post(port, "/api/diag/export", TOKEN, "{}", "application/json"), "127.0.0.1",
      900000);
  char took[64];
  std::snprintf(took, sizeof took, " after %.1f s", e.ms / 1000);
  return "archive " + together::answer(e) + took;
}

} // namespace

int main(int argc, char **argv) {
  ::signal(SIGPIPE, SIG_IGN);
  attack::raise_open_files();
  std::vector<std::string> exes(argv + 1, argv + argc);
  if (exes.empty())
    exes.push_back(qbl::testprogram::EXE);
  qbl::testing_support::StubService chat("chat_service");
  const J consent{
      {"engine", "deepseek"}, {"deepseek_api_key", "sk-bench"}, {"online_consent", true}};
  const std::vector<std::string> chat_env{"QBL_DEEPSEEK_BASE=" + chat.url()};
  const std::string deep = tp::flat_png(8192, 8192, tp::Colour::Rgba, 16);
  const std::string middle = tp::flat_png(4096, 4096, tp::Colour::Rgba, 16);
  const std::string grey = tp::flat_png(23168, 23168, tp::Colour::Grey, 8);
  const std::string plain = tp::flat_png(640, 384, tp::Colour::Grey, 8);
  const std::string lists = together::empty_lists(15'000'000);
  const std::string xs(15'000'000, 'x');
  auto preview = [](const std::string &png) {
    return [&png](int port) { return together::scan_preview(port, TOKEN, png); };
  };
  auto recognize = [](const std::string &png) {
    return [&png](int port) { return together::photo_recognize(port, TOKEN, png); };
  };
  auto json_post = [](const std::string &body, bool chunked) {
    return [&body, chunked](int port) {
      return together::post(port, "/copy_latex", TOKEN, body, "application/json", chunked);
    };
  };
  Row rows[] = {
      {"scan preview 640x384 grey x1", plain.size(), at_once(1, preview(plain))},
      {"scan preview 8192^2 RGBA16 x1", deep.size(), at_once(1, preview(deep))},
      {"scan preview 8192^2 RGBA16 x16 at once", 16 * deep.size(), at_once(16, preview(deep))},
      {"scan preview 4096^2 RGBA16 x16 at once", 16 * middle.size(), at_once(16, preview(middle))},
      {"photo recognize 23168^2 grey x16, consent", 16 * grey.size(), at_once(16, recognize(grey)),
       consent, chat_env},
      {"15 MB of [] x1", lists.size(), at_once(1, json_post(lists, false))},
      {"15 MB of [] x16 at once", 16 * lists.size(), at_once(16, json_post(lists, false))},
      {"15 MB of x, chunked, x32 at once", 32 * xs.size(), at_once(32, json_post(xs, true))},
      {"3,000 bodies waiting for room, half closed", 3000 * 60000,
       [](int port, pid_t pid) { return parked(port, pid, 3000); }},
      {"4,000 slow heads from one address", 4000 * 40, slow_heads},
      {"five 16 MB bodies at 20 KB/s from one address", 5 * 16000000, slow_bodies},
      {"the same from sixteen addresses", 16 * 5 * 16000000, slow_bodies_many},
      {"8 x 1 MB replies the tablet reads none of", 8000000, unread_reply, {}, {}, big_history},
      {"2,000 unread 1 MB replies, tablets gone",
       2000000000,
       unread_replies_back,
       {},
       {},
       big_history},
  };
  // Every case above but the first and the last (which waits for memory to settle) at once on
  // one program: the account holds their sum, not each alone.
  std::vector<Row> all(std::begin(rows), std::end(rows));
  {
    std::vector<std::function<std::string(int, pid_t)>> feeds;
    std::size_t bytes = 0;
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
      feeds.push_back(all[i].feed);
      bytes += all[i].bytes;
    }
    all.push_back({"all of the above at once", bytes,
                   [feeds](int port, pid_t pid) {
                     std::vector<std::string> answers(feeds.size());
                     std::vector<std::thread> feeding;
                     for (std::size_t i = 0; i < feeds.size(); ++i)
                       feeding.emplace_back([&, i] { answers[i] = feeds[i](port, pid); });
                     for (auto &t : feeding)
                       t.join();
                     std::string out;
                     for (const auto &a : answers)
                       out += (out.empty() ? "" : " | ") + a;
                     return out;
                   },
                   consent, chat_env, big_history});
    // The same with documents, a deck and a long equation in the office folder at start, and a
    // tablet mirroring them meanwhile.
    const Row every = all.back();
    const fs::path sample =
        fs::temp_directory_path() / ("qbl-bench-folder-" + std::to_string(getpid()));
    const std::size_t folder = office_folder(sample);
    fs::remove_all(sample);
    const std::size_t folder_decks = office_folder(sample, true);
    fs::remove_all(sample);
    all.push_back({"all of the above with documents, a deck, an equation", every.bytes + folder,
                   [feed = every.feed](int port, pid_t pid) {
                     std::string mirrored;
                     std::thread tablet([&] { mirrored = mirror_everything(port, pid); });
                     std::string out = feed(port, pid);
                     tablet.join();
                     return out + " | " + mirrored;
                   },
                   consent, chat_env,
                   [](const fs::path &home) {
                     big_history(home);
                     office_folder(home);
                   }});
    const Row with_docs = all.back();
    all.push_back({"all of the above with documents, four decks", every.bytes + folder_decks,
                   with_docs.feed, consent, chat_env, [](const fs::path &home) {
                     big_history(home);
                     office_folder(home, true);
                   }});
    // And the diagnostics archive of 20 logs of 50 MB exported while the rest floods.
    constexpr std::size_t LOGS = 20;
    all.push_back({"four decks and the archive of 20 x 50 MB logs",
                   every.bytes + folder_decks + LOGS * (50u << 20),
                   [feed = with_docs.feed](int port, pid_t pid) {
                     std::string exported;
                     std::thread desk([&] { exported = archive(port); });
                     std::string out = feed(port, pid);
                     desk.join();
                     return out + " | " + exported;
                   },
                   consent, chat_env,
                   [](const fs::path &home) {
                     big_history(home);
                     office_folder(home, true);
                     log_folder(home, LOGS);
                   }});
  }
  std::printf("%-46s %11s %9s %8s  %-26s %s\n", "input", "bytes", "peak MiB", "CPU s",
              "desktop /api/info", "answers (program)");
  // QBL_BENCH_ROWS: only the rows whose names hold it.
  const char *only = std::getenv("QBL_BENCH_ROWS");
  for (const Row &row : all)
    if (!only || row.name.find(only) != std::string::npos)
      for (const auto &exe : exes)
        measure(row, exe);
  return 0;
}
