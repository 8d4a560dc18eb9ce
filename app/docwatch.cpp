#include "app/docwatch.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/slidestate.h"
#include "office/staqueue.h"
#include "office/suiteprobe.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/scene.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "support/digest.h"
#include "support/memaccount.h"
#include "support/thread.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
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

// A file that failed to open, with what it looked like then: tried again once it changes, or,
// refused for want of memory, once that much is free.
struct Refusal {
  Stamp stamp;
  bool for_room = false;
  std::size_t needed = 0;
  bool behind = false; // opened by the program of its own, not by the user
};

std::mutex refused_mu;
std::map<std::string, Refusal> &refused() {
  static auto *m = new std::map<std::string, Refusal>();
  return *m;
}

// What the start is doing, with its own lock: a request waits on it.
struct Start {
  std::mutex mu;
  std::condition_variable done;
  bool opening = false;
  bool ending = false; // the program is closing: nobody waits for the documents any more
};

// The watch's thread and what ends it.
struct Watch {
  std::mutex mu;
  thread::Event stop;
  std::shared_ptr<thread::Daemon> thread;
};
Watch &watch() {
  static auto *w = new Watch();
  return *w;
}
bool stopping() { return watch().stop.is_set(); }
Start &start_state() {
  static auto *s = new Start();
  return *s;
}

void set_opening(bool opening) {
  Start &s = start_state();
  {
    std::lock_guard lock(s.mu);
    s.opening = opening;
  }
  s.done.notify_all();
}

Refusal refusal_of(const Stamp &now, const std::exception_ptr &why, bool behind) {
  Refusal r{now, false, 0, behind};
  try {
    std::rethrow_exception(why);
  } catch (const officesim::NoRoomError &e) {
    r.for_room = true;
    r.needed = e.needed;
  } catch (...) {
  }
  return r;
}

// Whether the file is to be tried now, and how: nullopt when it stays refused.
std::optional<bool> try_now(const std::string &path, const Stamp &now) {
  std::lock_guard lock(refused_mu);
  auto it = refused().find(path);
  if (it == refused().end() || it->second.stamp != now)
    return false; // new, or changed since: as the user put it there
  const Refusal &r = it->second;
  if (!r.for_room)
    return std::nullopt;
  if (memaccount::room() < r.needed)
    return std::nullopt;
  return r.behind;
}

// Closes the decks whose file left the folder, and in the same step forgets what the tablet
// was shown of them.
std::vector<std::string> close_gone_decks() {
  std::vector<std::string> gone = officesim::close_gone_documents();
  if (!gone.empty())
    slidestate::forget_shown();
  return gone;
}

} // namespace

void set_refused(const std::string &path, const std::exception_ptr &why) {
  const Refusal r = refusal_of(stamp_of(path), why, true);
  std::lock_guard lock(refused_mu);
  refused()[path] = r;
}

int open_new(const Kind &kind) {
  int opened = 0;
  for (const auto &path : kind.unopened()) {
    if (stopping())
      break;
    const Stamp now = stamp_of(path);
    const std::optional<bool> behind = try_now(path, now);
    if (!behind)
      continue;
    try {
      const std::string name = kind.open(path, *behind);
      {
        std::lock_guard lock(refused_mu);
        refused().erase(path);
      }
      ++opened;
      log().info("文档已打开：%s", digest::doc_tag(name).c_str());
    } catch (const std::exception &e) {
      if (stopping())
        break; // refused for the exit, not for what the file holds
      const Refusal r = refusal_of(now, std::current_exception(), *behind);
      bool again;
      {
        std::lock_guard lock(refused_mu);
        auto it = refused().find(path);
        again = it != refused().end() && it->second.for_room && r.for_room;
        refused()[path] = r;
      }
      if (again) // still no room: said once, when it was first refused
        continue;
      const std::string tag = digest::doc_tag(std::filesystem::path(path).filename().string());
      log().warning("文档打不开，先跳过：%s（%s）", tag.c_str(),
                    digest::without_name(e.what(), path).c_str());
    }
  }
  return opened;
}

void expect_start() { set_opening(true); }

State state(std::string_view extension) {
  {
    Start &s = start_state();
    std::lock_guard lock(s.mu);
    if (s.opening)
      return State::Opening;
  }
  std::lock_guard lock(refused_mu);
  for (const auto &[path, r] : refused()) {
    std::error_code ec;
    if (r.for_room && std::string_view(path).ends_with(extension) &&
        std::filesystem::exists(path, ec))
      return State::WaitingRoom;
  }
  return State::Idle;
}

void wait_started(double seconds) {
  Start &s = start_state();
  std::unique_lock lock(s.mu);
  s.done.wait_for(lock, std::chrono::duration<double>(seconds),
                  [&] { return !s.opening || s.ending; });
}

std::exception_ptr named_cause(const std::exception_ptr &error) {
  std::string code;
  try {
    std::rethrow_exception(error);
  } catch (const userfaults::NotReady &e) {
    code = e.code();
  } catch (const officesim::FileLeftError &e) { // in the program's own words
    return std::make_exception_ptr(
        userfaults::NotReady(e.what(), "把文件放回文件夹，它会重新打开", "missing_file"));
  } catch (...) {
    return error;
  }
  const bool deck = code == "no_pres" || code == "no_ppt";
  if (!deck && code != "no_writer" && code != "unreachable_window")
    return error;
  const char *extension = deck ? ".pptx" : ".docx";
  try {
    if (state(extension) == State::Opening && !officesim::folder_files(extension).empty()) {
      if (deck)
        throw userfaults::Busy("WPS 演示还在打开文件夹里的演示文稿",
                               "稍等一会儿，打开后平板上就能看到", "opening");
      throw userfaults::Busy("WPS 还在打开文件夹里的文档", "稍等一会儿，打开后平板上就能看到",
                             "opening");
    }
    const std::string said = suiteprobe::frame_notice(deck ? suiteprobe::presentation_processes()
                                                           : suiteprobe::writer_processes());
    if (auto why = suiteprobe::refusal_in(said))
      suiteprobe::refuse_shown(*why, deck);
  } catch (const userfaults::UserFacingError &) {
    return std::current_exception();
  } catch (const std::exception &e) {
    log().debug("找不出没有文档的原因：%s", e.what());
  }
  return error;
}

void start() {
  // Files there at start-up open behind; one dropped later is opened by the user and comes to
  // the front, so the tablet's mirror follows it.
  // The writer reads a file itself, with its own lock: the COM worker is not held meanwhile.
  const Kind writer{officesim::unopened_writer_documents, [](const std::string &path, bool behind) {
                      return officesim::open_writer_document(path, !behind, behind);
                    }};
  // A presentation is read here; only taking it in runs on the COM worker, so the calls
  // queued there meanwhile are not held up by a large file.
  const Kind presentation{officesim::unopened_documents, [](const std::string &path, bool behind) {
                            return staqueue::com_call(officesim::read_document(path, !behind));
                          }};
  const Kind present{officesim::unopened_documents, [](const std::string &path, bool) {
                       return staqueue::com_call(officesim::read_document(path, false));
                     }};
  set_opening(true);
  Watch &w = watch();
  std::lock_guard lock(w.mu);
  if (w.thread)
    return;
  w.thread = thread::Daemon::start("docs-watch", [writer, presentation, present] {
    // The writer started with the program opens the folder's documents itself; one that finds
    // no room is set aside at once, for when room comes back.
    int opened = 0;
    try {
      std::vector<officesim::StartRefusal> left;
      for (const auto &name : officesim::open_start_documents(&left)) {
        ++opened;
        log().info("文档已打开：%s", digest::doc_tag(name).c_str());
      }
      for (const auto &r : left)
        set_refused(r.path, r.why);
    } catch (const std::exception &e) {
      log().warning("查看文档文件夹失败：%s", e.what());
    }
    try {
      opened += open_new(present);
    } catch (const std::exception &e) {
      if (!stopping())
        log().warning("查看文档文件夹失败：%s", e.what());
    }
    if (stopping())
      return;
    // the user's desktop shows the document opened last; scene.json names another to the front
    try {
      staqueue::com_call(officesim::front_after_start);
    } catch (const std::exception &e) {
      if (!stopping())
        log().warning("没能把最后打开的文档切到前面：%s", e.what());
    }
    if (stopping())
      return;
    log().info("启动时文件夹里的文档都打开了：%d 个", opened);
    set_opening(false);
    // A step that fails while the program closes failed for that: nothing to say.
    while (!watch().stop.wait(1)) {
      try {
        std::vector<std::string> gone = officesim::close_gone_writer_documents();
        if (officesim::any_gone_documents())
          for (auto &path : staqueue::com_call(close_gone_decks))
            gone.push_back(std::move(path));
        for (const auto &path : gone)
          log().info("文档的文件不在了，已关闭：%s",
                     digest::doc_tag(std::filesystem::path(path).filename().string()).c_str());
      } catch (const std::exception &e) {
        if (!stopping())
          log().warning("查看文档文件夹失败：%s", e.what());
      }
      for (const auto *kind : {&writer, &presentation}) {
        try {
          open_new(*kind);
        } catch (const std::exception &e) {
          if (!stopping())
            log().warning("查看文档文件夹失败：%s", e.what());
        }
      }
      try {
        if (auto front = officesim::scene_front_changed())
          staqueue::com_call(officesim::bring_document_to_front, *front);
      } catch (const std::exception &e) {
        if (!stopping())
          log().warning("切换前面的窗口失败：%s", e.what());
      }
    }
  });
}

void stop() {
  watch().stop.set();
  Start &s = start_state();
  {
    std::lock_guard lock(s.mu);
    s.ending = true;
  }
  s.done.notify_all();
}

bool join(double seconds) {
  std::shared_ptr<thread::Daemon> t;
  {
    std::lock_guard lock(watch().mu);
    t = watch().thread;
  }
  return !t || t->join(seconds);
}

} // namespace qbl::docwatch
