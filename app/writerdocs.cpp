/*
 * Opens documents that appear in the simulated writer's folder while the program runs. A daemon
 * thread scans once a second and hands each unopened path to the COM queue, waiting for the
 * document's name. Paths that fail are remembered with their modification time and size, and
 * skipped until either changes.
 */
#include "app/writerdocs.h"

#include "foundation/logsetup.h"
#include "office/staqueue.h"
#include "platform/officesim/writer.h"
#include "support/thread.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

namespace qbl::writerdocs {
namespace {

logsetup::Logger &log() { return logsetup::get("qbl.app"); }

using Stamp = std::pair<std::filesystem::file_time_type, std::uintmax_t>;

Stamp stamp_of(const std::string &path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  auto n = std::filesystem::file_size(path, ec);
  return {t, ec ? 0 : n};
}

// Allocated once and never destroyed, since the daemon thread may still use it while the program
// exits.
std::map<std::string, Stamp> &refused() {
  static auto *m = new std::map<std::string, Stamp>();
  return *m;
}

} // namespace

int open_documents(const std::function<std::string(const std::string &)> &open) {
  int opened = 0;
  for (const auto &path : officesim::unopened_writer_documents()) {
    // Taken before the attempt, so a file still being copied when it fails gets a different stamp
    // later and is tried again.
    const Stamp now = stamp_of(path);
    auto it = refused().find(path);
    if (it != refused().end() && it->second == now)
      continue;
    try {
      const std::string name = open(path);
      refused().erase(path);
      ++opened;
      log().info("文档已打开：%s", name.c_str());
    } catch (const std::exception &e) {
      refused()[path] = now;
      log().warning("文档打不开，先跳过：%s（%s）", path.c_str(), e.what());
    }
  }
  return opened;
}

void start_watch() {
  auto on_worker = [](const std::string &path) {
    return staqueue::com_call(officesim::open_writer_document, path);
  };
  thread::spawn_daemon("docx-watch", [on_worker] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // An exception leaving the thread would end the program; caught here, it costs one round.
      try {
        open_documents(on_worker);
      } catch (const std::exception &e) {
        log().warning("查看文档文件夹失败：%s", e.what());
      }
    }
  });
}

} // namespace qbl::writerdocs
