#include "platform/officesim/scene.h"

#include "foundation/logsetup.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "support/digest.h"

#include <filesystem>
#include <mutex>
#include <utility>

namespace qbl::officesim {
namespace fs = std::filesystem;
namespace {

logsetup::Logger &log() { return logsetup::get("qbl.officesim"); }

using Stamp = std::pair<fs::file_time_type, std::uintmax_t>;

// The scene file as last seen: a change of its time or size is the user naming a window.
std::mutex seen_mu;
std::optional<Stamp> &seen() {
  static auto *s = new std::optional<Stamp>();
  return *s;
}

std::optional<Stamp> stamp_now() {
  std::error_code ec;
  const fs::path path = fs::path(documents_dir()) / "scene.json";
  const auto t = fs::last_write_time(path, ec);
  if (ec)
    return std::nullopt;
  const auto n = fs::file_size(path, ec);
  if (ec)
    return std::nullopt;
  return Stamp{t, n};
}

// Records the file as seen now; true when it differs from what was seen before.
bool note_stamp() {
  const auto now = stamp_now();
  std::lock_guard lock(seen_mu);
  const bool changed = now != seen();
  seen() = now;
  return changed;
}

// A top-level window in front, with the focus, as a click on it leaves it.
void raise(win::HWND frame) {
  win::desktop::bring_to_front(frame);
  win::desktop::set_foreground(frame);
}

// The window of the open document of that Name to the front; false when none is open.
bool to_front(const std::string &name) {
  if (auto app = documents_presentation(); app && app->activate(name)) {
    raise(app->frame());
    return true;
  }
  for (auto &w : running_writers())
    if (w->running())
      for (auto &d : w->documents())
        if (d.name() == name && d.frame_hwnd()) {
          d.activate();
          raise(d.frame_hwnd());
          return true;
        }
  return false;
}

} // namespace

bool bring_document_to_front(const std::string &name) {
  if (!to_front(name)) {
    log().warning("scene.json 的 front 不是打开着的文档：%s", digest::doc_tag(name).c_str());
    return false;
  }
  log().info("窗口切到前面：%s", digest::doc_tag(name).c_str());
  return true;
}

void front_after_start() {
  note_stamp();
  const Scene scene = read_scene();
  if (!scene.front.empty() && bring_document_to_front(scene.front))
    return;
  if (auto app = documents_presentation())
    if (auto names = app->windowed_names(); !names.empty()) {
      to_front(names.back());
      return;
    }
  auto writers = running_writers();
  for (auto w = writers.rbegin(); w != writers.rend(); ++w)
    if ((*w)->running())
      if (auto docs = (*w)->documents(); !docs.empty() && docs.back().frame_hwnd()) {
        to_front(docs.back().name());
        return;
      }
}

std::optional<std::string> scene_front_changed() {
  if (!note_stamp() || !stamp_now())
    return std::nullopt;
  const Scene scene = read_scene();
  if (!scene.readable) {
    log().warning(
        "scene.json 读不懂（要一个 JSON 对象，如 {\"front\": \"课件.pptx\"}），没有切换窗口");
    return std::nullopt;
  }
  if (scene.front.empty())
    return std::nullopt;
  return scene.front;
}

} // namespace qbl::officesim
