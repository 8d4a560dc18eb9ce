// How long the built program takes to give up on hostile replies of the outside services
// (outside_program_test's, played by our stubs on loopback): the release manifest and the
// maker's recognition service answering a gzip bomb and a reply of a gigabyte, then the
// manifest, the recognition service and the relay trickling a reply a byte every 2 s without
// end, which only the services' own time-outs end (update check 10 + 15 s, recognition 8 + 50 s,
// relay 10 + 35 s).
// Usage: bench_outside [program ...] (the built program when none is named; name an older build
// to compare in the same run)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/tests/outside_services.h"

namespace fs = std::filesystem;
namespace to = qbl::testoutside;
using to::J;

namespace {

std::string answer(const J &reply) {
  return reply.value("check_error", reply.value("code", reply.dump().substr(0, 60)));
}

void run(const std::string &exe) {
  std::printf("== %s\n", exe.c_str());
  const fs::path home =
      fs::temp_directory_path() / ("qbl-bench-outside-" + std::to_string(getpid()));
  for (const bool trickle : {false, true}) {
    fs::remove_all(home);
    fs::create_directories(home);
    {
      to::Services s;
      s.start(home, exe);
      if (s.port == 0) {
        std::printf("  the program did not start\n");
        continue;
      }
      if (!trickle) {
        // Each done once, well, first: the HTTP client, TLS and the image codecs are loaded.
        to::control(*s.manifest, "reply", {{"status", 200}, {"body", R"({"channels":{}})"}});
        s.update_check();
        s.recognize();
        for (const char *shape : {"gzip_bomb", "huge"}) {
          to::control(*s.manifest, "reply", {{"status", 200}, {"body", ""}, {"shape", shape}});
          to::control(*s.maker, "reply", {{"status", 200}, {"body", ""}, {"shape", shape}});
          const auto [update, update_s] = s.update_check();
          const auto [recognized, recognize_s] = s.recognize();
          std::printf("  %-10s update check %5.1f s (%s), recognition %5.1f s (%s)\n", shape,
                      update_s, answer(update).c_str(), recognize_s, answer(recognized).c_str());
        }
      } else {
        to::control(*s.manifest, "reply",
                    {{"status", 200}, {"body", R"({"channels":{}})"}, {"shape", "trickle"}});
        to::control(*s.maker, "reply",
                    {{"status", 200}, {"body", R"({"ok":true,"text":"x"})"}, {"shape", "trickle"}});
        const auto relay_t0 = to::Clock::now();
        to::control(
            *s.relay, "poll",
            J{{"status", 200}, {"shape", "trickle"}, {"json", {{"ok", true}, {"task", nullptr}}}});
        auto relayed = std::async(std::launch::async, [&] {
          auto seen = s.wait_relay("网络请求超时", 150);
          return std::pair{seen.back(), to::seconds_since(relay_t0)};
        });
        auto update = std::async(std::launch::async, [&] { return s.update_check(); });
        auto recognition = std::async(std::launch::async, [&] { return s.recognize(); });
        const auto [checked, update_s] = update.get();
        const auto [recognized, recognize_s] = recognition.get();
        const auto [detail, relay_s] = relayed.get();
        std::printf("  trickled   update check %5.1f s (%s), recognition %5.1f s (%s), relay "
                    "poll %5.1f s (%s)\n",
                    update_s, answer(checked).c_str(), recognize_s, answer(recognized).c_str(),
                    relay_s, detail.substr(0, detail.find("（")).c_str());
      }
    }
    std::fflush(stdout);
  }
  fs::remove_all(home);
}

} // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> programs(argv + 1, argv + argc);
  if (programs.empty())
    programs.push_back(qbl::testprogram::EXE);
  for (const auto &exe : programs)
    run(exe);
  return 0;
}
