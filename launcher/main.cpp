// The Quorbel program: the hidden self-test, or the log set-up and the application core (also
// the snip process, which the core's loading ends).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/appcore.h"
#include "foundation/logsetup.h"
#include "launcher/selftest.h"
#include "support/qbl_paths.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--qbl-selftest") {
    auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return qbl::launcher::selftest({args.begin() + 1, args.end()},
                                   (exe.parent_path() / "lib").string());
  }
  // SIGINT and SIGTERM are taken by the start-up's wait, on any thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The ready line goes to the real standard output, which the log capture takes over.
  int out = dup(STDOUT_FILENO);
  qbl::logsetup::setup(qbl::qbl_paths::log_dir());
  qbl::logsetup::capture_stdio();
  // With "--snip" this is the whole life of the snip process: it ends in there.
  qbl::appcore::load(args);
  qbl::appcore::Hooks hooks;
  hooks.on_ready = [out](const std::string &url) {
    std::string line = "Quorbel: " + url + "\n";
    if (write(out, line.data(), line.size()) < 0) {
    }
    qbl::logsetup::get("qbl.app").info("Quorbel: %s", url.c_str());
  };
  qbl::appcore::set_hooks(hooks);
  return qbl::appcore::_run();
}
