// Formulas put on one slide without a tap, through the built program as a paired tablet sends
// them: by its text action (the presentation program pastes them) and by its slide insertion
// with no target. For 4N pastes in a row on a 960 x 540 slide, the program's CPU seconds for
// the first N and for all 4N, and the wall time of the pastes that bring the slide to N and to
// 4N formulas; work that grows with the slide's formulas, not their square, puts the CPU ratio
// near 4 (each paste's own work grows with the slide, so the paste-time ratio stays below 4).
// Then, on a title slide (a title, a subtitle and a picture), how many of 13 formulas put
// without a tap (the desktop's insertion and the text action in turn) and of a 4-formula photo
// batch laid out as in the photo lie on one of those shapes.
// Usage: bench_untapped [N, default 60] [program ...] (the built program when none is named;
// name an older build to compare in the same run)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/http_exchange.h"
#include "app/tests/program.h"
#include "office/tests/deck_fixture.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using J = nlohmann::json;

namespace {

const std::string TOKEN(64, 'c');
const char *TABLET = "127.0.0.2";

qbl::testhttp::Reply post(int port, const std::string &path, const std::string &body) {
  return qbl::testhttp::exchange(port,
                                 "POST " + path + " HTTP/1.0\r\nX-QBL-Token: " + TOKEN +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body,
                                 TABLET, 120);
}

qbl::testhttp::Reply get(int port, const std::string &path) {
  return qbl::testhttp::exchange(
      port, "GET " + path + " HTTP/1.0\r\nX-QBL-Token: " + TOKEN + "\r\n\r\n", TABLET, 120);
}

struct Route {
  const char *name, *path;
  std::string body;
};

void run(const std::string &exe, const Route &route, int n) {
  const fs::path home = fs::temp_directory_path() / ("qbl-untapped-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "officesim");
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  qbl::deckfixture::write_deck(
      std::string(QBL_SOURCE_DIR) + "/web/template.pptx",
      (home / "officesim" / "deck.pptx").string(),
      {{qbl::deckfixture::text_box(2, "标题", 40, 20, 880, 60, {"题目"})}});
  {
    qbl::testprogram::Program p(home, {}, exe);
    const int port = p.wait_ready();
    if (port == 0) {
      std::printf("  %-34s did not start\n", route.name);
      return;
    }
    double cpu_n = 0, ms_n = 0, ms_4n = 0;
    const double cpu0 = qbl::testprogram::cpu_seconds(p.pid());
    int failed = 0;
    for (int i = 1; i <= 4 * n; ++i) {
      const auto t0 = Clock::now();
      const auto r = post(port, route.path, route.body);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (r.status != 200 && failed++ == 0)
        std::printf("  paste %d answered %d: %s\n", i, r.status, r.body.substr(0, 200).c_str());
      if (i == n) {
        ms_n = ms;
        cpu_n = qbl::testprogram::cpu_seconds(p.pid()) - cpu0;
      }
      if (i == 4 * n)
        ms_4n = ms;
    }
    const double cpu_4n = qbl::testprogram::cpu_seconds(p.pid()) - cpu0;
    std::printf("  %-34s CPU %4d: %7.2f s  %4d: %7.2f s  ratio %5.1f | paste %4d: %7.1f ms  "
                "%4d: %7.1f ms  ratio %5.1f%s\n",
                route.name, n, cpu_n, 4 * n, cpu_4n, cpu_n > 0 ? cpu_4n / cpu_n : 0.0, n, ms_n,
                4 * n, ms_4n, ms_n > 0 ? ms_4n / ms_n : 0.0,
                failed ? (" (" + std::to_string(failed) + " not 200)").c_str() : "");
  }
  fs::remove_all(home);
}

// The title slide's three shapes, as boxes (l, t, w, h).
const double USERS[3][4] = {{80, 110, 800, 130}, {160, 270, 640, 80}, {720, 380, 200, 130}};

int on_users(const J &shapes) {
  int n = 0;
  if (!shapes.is_array())
    return -1;
  for (const J &s : shapes) {
    if (!s.is_object() || !s.contains("l"))
      return -1;
    const double l = s["l"], t = s["t"], w = s["w"], h = s["h"];
    for (const auto &u : USERS)
      if (l < u[0] + u[2] && u[0] < l + w && t < u[1] + u[3] && u[1] < t + h) {
        ++n;
        break;
      }
  }
  return n;
}

void title_slide(const std::string &exe) {
  const fs::path home =
      fs::temp_directory_path() / ("qbl-untapped-t-" + std::to_string(::getpid()));
  for (const bool photo : {false, true}) {
    fs::remove_all(home);
    fs::create_directories(home / "officesim");
    std::ofstream(home / "config.json")
        << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
    namespace df = qbl::deckfixture;
    df::write_deck(std::string(QBL_SOURCE_DIR) + "/web/template.pptx",
                   (home / "officesim" / "deck.pptx").string(),
                   {{df::text_box(2, "标题", 80, 110, 800, 130, {"勾股定理"}, 44),
                     df::text_box(3, "副标题", 160, 270, 640, 80, {"第一课"}, 24),
                     df::rect(4, "图片", 720, 380, 200, 130)}});
    qbl::testprogram::Program p(home, {}, exe);
    const int port = p.wait_ready();
    if (port == 0) {
      std::printf("  title slide: did not start\n");
      continue;
    }
    if (!photo) {
      for (int i = 0; i < 13; ++i) {
        const std::string latex = J{{"latex", "a^2+b^2=c^2"}}.dump();
        if (i % 2 == 0)
          qbl::testhttp::exchange(port,
                                  "POST /insert HTTP/1.0\r\nX-QBL-Token: " + TOKEN +
                                      "\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " +
                                      std::to_string(latex.size()) + "\r\n\r\n" + latex,
                                  "127.0.0.1", 120);
        else
          post(port, "/api/text_action", J{{"latex", "a^2+b^2=c^2"}, {"action", "ppt"}}.dump());
      }
      J shapes = J::parse(get(port, "/api/ppt/shapes").body, nullptr, false)["shapes"];
      if (shapes.is_array() && shapes.size() >= 3)
        shapes.erase(shapes.begin(), shapes.begin() + 3);
      std::printf(
          "  title slide: %d of %zu untapped formulas lie on the title, subtitle or picture\n",
          on_users(shapes), shapes.size());
    } else {
      J items = J::array();
      for (double top : {0.08, 0.30, 0.52, 0.76})
        items.push_back(J{{"latex", "a^2+b^2=c^2"}, {"box", {0.1, top, 0.7, top + 0.08}}});
      const auto r =
          post(port, "/api/photo/insert",
               J{{"target", "ppt"}, {"layout", "photo"}, {"items", items}, {"photo_aspect", 0.75}}
                   .dump());
      const J placed = J::parse(r.body, nullptr, false);
      std::printf(
          "  title slide: %d of 4 formulas laid out as in the photo lie on them, at %s pt\n",
          placed.is_object() ? on_users(placed["shapes"]) : -1,
          placed.is_object() ? placed["size"].dump().c_str() : "?");
    }
  }
  fs::remove_all(home);
}

} // namespace

int main(int argc, char **argv) {
  int n = 60;
  std::vector<std::string> exes;
  for (int i = 1; i < argc; ++i) {
    if (i == 1 && std::atoi(argv[i]) > 0)
      n = std::atoi(argv[i]);
    else
      exes.push_back(argv[i]);
  }
  if (exes.empty())
    exes.push_back(qbl::testprogram::EXE);
  const Route routes[] = {
      {"text action (the program pastes)", "/api/text_action",
       J{{"latex", "a+b=c"}, {"action", "ppt"}}.dump()},
      {"slide insertion without a target", "/api/ppt/insert", J{{"latex", "a+b=c"}}.dump()},
  };
  for (const std::string &exe : exes) {
    std::printf("== %s: untapped formulas on one slide\n", exe.c_str());
    for (const Route &r : routes)
      run(exe, r, n);
    title_slide(exe);
  }
  return 0;
}
