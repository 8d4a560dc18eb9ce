#include "app/docwatch.h"

#include "foundation/logsetup.h"
#include "office/staqueue.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/scene.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "support/digest.h"
#include "support/thread.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qbl::docwatch {
namespace {

logsetup::Logger &log() { return logsetup::get("qbl.app"); }

using Stamp = std::pair<std::filesystem::file_time_type, std::uintmax_t>;

Stamp stamp_of(const std::string &path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  auto n = std::filesystem::file_size(path, ec);
  return {t, ec ? 0 : n};
}

// Files that failed to open, with what they looked like then: tried again once they change.
std::mutex refused_mu;
std::map<std::string, Stamp> &refused() {
  static auto *m = new std::map<std::string, Stamp>();
  return *m;
}

bool still_refused(const std::string &path, const Stamp &now) {
  std::lock_guard lock(refused_mu);
  auto it = refused().find(path);
  return it != refused().end() && it->second == now;
}

void set_refused(const std::string &path, const Stamp *now) {
  std::lock_guard lock(refused_mu);
  if (now)
    refused()[path] = *now;
  else
    refused().erase(path);
}

} // namespace

int open_new(const Kind &kind) {
  int opened = 0;
  for (const auto &path : kind.unopened()) {
    const Stamp now = stamp_of(path);
    if (still_refused(path, now))
      continue;
    try {
      const std::string name = kind.open(path);
      set_refused(path, nullptr);
      ++opened;
      log().info("文档已打开：%s", digest::doc_tag(name).c_str());
    } catch (const std::exception &e) {
      set_refused(path, &now);
      const std::string tag = digest::doc_tag(std::filesystem::path(path).filename().string());
      log().warning("文档打不开，先跳过：%s（%s）", tag.c_str(),
                    digest::without_name(e.what(), path).c_str());
    }
  }
  return opened;
}

void skip_present(const Kind &kind) {
  for (const auto &path : kind.unopened()) {
    const Stamp now = stamp_of(path);
    set_refused(path, &now);
  }
}

void start() {
  // Files there at start-up open behind; one dropped later is opened by the user and comes to
  // the front, so the tablet's mirror follows it.
  // The writer reads a file itself, with its own lock: the COM worker is not held meanwhile.
  const Kind writer{officesim::unopened_writer_documents, [](const std::string &path) {
                      return officesim::open_writer_document(path, true);
                    }};
  // A presentation is read here; only taking it in runs on the COM worker, so the calls
  // queued there meanwhile are not held up by a large file.
  const Kind presentation{officesim::unopened_documents, [](const std::string &path) {
                            return staqueue::com_call(officesim::read_document(path, true));
                          }};
  const Kind present{officesim::unopened_documents, [](const std::string &path) {
                       return staqueue::com_call(officesim::read_document(path, false));
                     }};
  thread::spawn_daemon("docs-watch", [writer, presentation, present] {
    // The writer started with the program opens the folder's documents itself.
    int opened = 0;
    try {
      for (const auto &name : officesim::open_start_documents()) {
        ++opened;
        log().info("文档已打开：%s", digest::doc_tag(name).c_str());
      }
    } catch (const std::exception &e) {
      log().warning("查看文档文件夹失败：%s", e.what());
    }
    skip_present(writer);
    try {
      opened += open_new(present);
    } catch (const std::exception &e) {
      log().warning("查看文档文件夹失败：%s", e.what());
    }
    // the user's desktop shows the document opened last; scene.json names another to the front
    try {
      staqueue::com_call(officesim::front_after_start);
    } catch (const std::exception &e) {
      log().warning("没能把最后打开的文档切到前面：%s", e.what());
    }
    log().info("启动时文件夹里的文档都打开了：%d 个", opened);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (const auto *kind : {&writer, &presentation}) {
        try {
          open_new(*kind);
        } catch (const std::exception &e) {
          log().warning("查看文档文件夹失败：%s", e.what());
        }
      }
      try {
        if (auto front = officesim::scene_front_changed())
          staqueue::com_call(officesim::bring_document_to_front, *front);
      } catch (const std::exception &e) {
        log().warning("切换前面的窗口失败：%s", e.what());
      }
    }
  });
}

} // namespace qbl::docwatch
