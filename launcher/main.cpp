// The Quorbel program: the hidden self-test, or the log set-up and the application core (also
// the snip process, which the core's loading ends).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace {

constexpr const char *USAGE =
    "Usage: Quorbel [option]\n"
    "With no option: starts the program (a second start brings the running one to the front).\n"
    "  --snip                  runs only the snip tool: exit 0 with the image on the clipboard,\n"
    "                          2 when cancelled, too small or timed out, 3 when the clipboard\n"
    "                          write failed\n"
    "  --qbl-selftest M R      loads the components named in manifest M, writes the verdict to R\n"
    "  --help                  prints this text\n"
    "Environment: QBL_HOME (data folder), QBL_OFFICIAL_BASE, QBL_DEEPSEEK_BASE, DEEPSEEK_API_KEY,\n"
    "QBL_LLAMA_SERVER, QBL_MODEL_FILES, QBL_MODEL_SOURCES, QBL_UPDATE_URL (see README.md).\n";

// Started with a standard stream closed (as a launcher or a service manager may start it), the
// first files opened would take its number, and what is written to the stream would land in
// them: a closed one is held on /dev/null until the log's capture takes it over.
void hold_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // The lowest free number: fd itself, the ones below it being open by now.
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// Blocks up to 32 MiB (a request body and its copies among them) come from the allocator's
// arenas and are used again, so an ordinary request faults in no fresh pages for them; what a
// large request leaves free at the top of an arena past 8 MiB goes back to the system as it is
// freed. By default the allocator keeps up to twice the largest block freed (32 MiB) at the top
// of each per-thread arena, which a request's malloc_trim does not reach: a burst of large
// requests on many request threads then held its memory for good. The arenas are few: each
// may keep up to the trim threshold free at its top, and the allocator's default of eight per
// core let a burst of large replies on a hundred threads keep 64 such tops, 450 MB, for good.
void reuse_blocks_give_back_large() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_ARENA_MAX, 8);
#endif
}

void say(int fd, const std::string &text) {
  if (write(fd, text.data(), text.size()) < 0) {
  }
}

} // namespace

int main(int argc, char **argv) {
  hold_standard_streams();
  reuse_blocks_give_back_large();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    say(STDOUT_FILENO, USAGE);
    return 0;
  }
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
  // From here on they end the program, whatever the start is doing; the snip tool takes them
  // itself.
  if (std::find(args.begin(), args.end(), "--snip") == args.end())
    qbl::appcore::watch_signals();

  // The ready line goes to the real standard output, which the log capture takes over.
  int out = dup(STDOUT_FILENO);
  try {
    qbl::logsetup::setup(qbl::qbl_paths::log_dir());
  } catch (...) {
    // A log folder that is a file or cannot be written: with no log, the failure's words go
    // to standard error, as any failed start's box does.
    return qbl::appcore::_start_failed(std::current_exception());
  }
  qbl::logsetup::capture_stdio();
  // With "--snip" this is the whole life of the snip process: it ends in there.
  qbl::appcore::load(args);
  qbl::appcore::Hooks hooks;
  hooks.on_ready = [out](const std::string &url) {
    // The first line is what scripts and tests wait for; the rest is for the person at the PC.
    auto tablet = qbl::appcore::tablet_url();
    say(out,
        "Quorbel: " + url + "\n" + "Data folder: " + qbl::qbl_paths::data_dir() + "\n" +
            "Tablet address: " + (tablet.empty() ? "none (this PC has no LAN address)" : tablet) +
            "\n" + "Ctrl+C to quit\n");
    qbl::logsetup::get("qbl.app").info("Quorbel: %s", url.c_str());
  };
  hooks.on_handed_over = [out] {
    say(out, "Quorbel is already running: its window was brought to the front.\n");
  };
  qbl::appcore::set_hooks(hooks);
  return qbl::appcore::_run();
}
