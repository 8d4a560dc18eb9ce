#include "platform/officesim/suite.h"

#include "foundation/logsetup.h"
#include "platform/com/sim.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "support/digest.h"
#include "support/json.h"
#include "support/qbl_paths.h"
#include "support/safewrite.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace qbl::officesim {

namespace detail {
void forget_writers();
}

namespace {
std::atomic<win::DWORD> next_pid{40000};

struct Program {
  const char *prog_id;
  WriterKind kind;
};
// Every prog id the suite answers to, as the office installers register them.
constexpr Program PROGRAMS[] = {
    {"kwps.Application", WriterKind::Wps},
    {"wps.Application", WriterKind::Wps},
    {"Word.Application", WriterKind::Word},
};
} // namespace

// Documents in no group of the scene open in the first window; no groups is one window for all.
Scene read_scene() {
  Scene scene;
  // Past its bound the file is read no further and is an unreadable scene, as a damaged one;
  // so is anything but a file in its place, which is never opened.
  std::optional<std::string> text;
  try {
    text = safewrite::read_file((std::filesystem::path(documents_dir()) / "scene.json").string(),
                                SCENE_MAX_BYTES);
  } catch (const errors::Error &) {
    return scene;
  }
  if (!text)
    return scene;
  const auto parsed = json::parse_or_discarded(*text);
  if (!parsed.is_object())
    return scene;
  scene.readable = true;
  const nlohmann::json j = parsed;
  if (auto w = j.find("windows"); w != j.end() && w->is_array())
    for (const auto &group : *w) {
      std::vector<std::string> names;
      for (const auto &n : group.is_array() ? group : nlohmann::json::array())
        if (n.is_string())
          names.push_back(n.get<std::string>());
      scene.windows.push_back(std::move(names));
    }
  if (auto f = j.find("front"); f != j.end() && f->is_string())
    scene.front = f->get<std::string>();
  if (auto d = j.find("writer_delay_ms");
      d != j.end() && d->is_number() && d->get<double>() >= 0 && d->get<double>() <= 60000)
    scene.writer_delay_ms = static_cast<unsigned>(d->get<double>());
  return scene;
}

namespace {

bool lock_file(const std::string &path) {
  return std::filesystem::path(path).filename().string().starts_with('~');
}

// The .docx files of the folder, by name, as a writer opening the folder takes them.
std::vector<std::filesystem::path> folder_documents() {
  std::vector<std::filesystem::path> files;
  for (const auto &f : folder_files(".docx"))
    if (!lock_file(f))
      files.push_back(f);
  return files;
}

// The writers started with the suite, and the scene that says which of them opens a file.
struct StartPlan {
  Scene scene;
  std::vector<std::shared_ptr<SimWriter>> writers;
};
std::mutex plan_mu;
StartPlan &start_plan() {
  static auto *plan = new StartPlan();
  return *plan;
}

// The writer the scene puts a file in: the group that names it, else the first.
std::size_t writer_for(const Scene &scene, const std::string &file) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < scene.windows.size(); ++i)
    if (std::find(scene.windows[i].begin(), scene.windows[i].end(), file) != scene.windows[i].end())
      at = i;
  return at;
}
} // namespace

std::string documents_dir() {
  auto dir = std::filesystem::path(qbl_paths::data_dir()) / "officesim";
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::vector<std::string> folder_files(std::string_view extension) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(documents_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->path().extension() == extension && it->is_regular_file(kind) && !kind)
      files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string save_target(const std::string &path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec)
    return path;
  const fs::path target = fs::canonical(path, ec);
  return ec ? path : target.string();
}

std::optional<FileStamp> stamp_of(const std::string &path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return FileStamp{static_cast<unsigned long long>(st.st_dev),
                   static_cast<unsigned long long>(st.st_ino),
                   static_cast<unsigned long long>(st.st_size),
                   static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

bool left_folder(const std::string &path) {
  namespace fs = std::filesystem;
  if (path.empty())
    return false;
  std::error_code ec;
  const fs::path dir = fs::absolute(documents_dir()).lexically_normal();
  return fs::absolute(path).lexically_normal().parent_path() == dir &&
         fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

namespace {
std::mutex closed_mu;
ClosedAsLeft &closed_hooks() {
  static auto *h = new ClosedAsLeft();
  return *h;
}
} // namespace

void on_closed_as_left(ClosedAsLeft hooks) {
  std::lock_guard lock(closed_mu);
  closed_hooks() = std::move(hooks);
}

ClosedAsLeft detail::closed_as_left() {
  std::lock_guard lock(closed_mu);
  return closed_hooks();
}

bool read_only_file(const std::string &path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0)
    return false; // a file gone is written anew
  // The mode says what the user meant even to a program that could write past it.
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0;
}

void open_documents(std::string_view extension,
                    const std::function<void(const std::string &)> &open) {
  for (const auto &f : folder_files(extension)) {
    if (lock_file(f))
      continue;
    try {
      open(f);
    } catch (const std::exception &e) {
      const std::string tag = digest::doc_tag(std::filesystem::path(f).filename().string());
      logsetup::get("qbl.officesim")
          .warning("跳过打不开的文档 %s：%s", tag.c_str(),
                   digest::without_name(e.what(), f).c_str());
    }
  }
}

win::DWORD spawn_process(std::string_view exe_name) {
  win::DWORD pid = next_pid++;
  win::desktop::add_process(pid, "C:\\Program Files\\Office\\" + std::string(exe_name));
  return pid;
}

void register_program(std::string prog_id, std::function<com::Object()> start) {
  com::sim::register_class(std::move(prog_id), std::move(start));
}

void install() {
  const unsigned delay = read_scene().writer_delay_ms;
  for (const auto &p : PROGRAMS) {
    WriterKind kind = p.kind;
    register_program(p.prog_id, [kind, delay] {
      auto writer = SimWriter::start(kind, true, false);
      writer->server()->set_delay(delay);
      return writer->application();
    });
  }
  if (folder_files(".docx").empty())
    return;
  // The writers are up at once; the files come in after, as a writer opens them itself.
  StartPlan plan;
  plan.scene = read_scene();
  // Each shows its window once a document is open in it (or it has tried them all), so
  // meanwhile the desktop holds no writer window without a document.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, plan.scene.windows.size()); ++i)
    plan.writers.push_back(SimWriter::start(WriterKind::Wps, true, false));
  for (auto &w : running_writers())
    w->server()->set_delay(plan.scene.writer_delay_ms);
  std::lock_guard lock(plan_mu);
  start_plan() = std::move(plan);
}

std::vector<std::string> open_start_documents(std::vector<StartRefusal> *refused) {
  StartPlan plan;
  {
    std::lock_guard lock(plan_mu);
    std::swap(plan, start_plan());
  }
  std::vector<std::string> names;
  if (plan.writers.empty())
    return names;
  for (const auto &f : folder_documents()) {
    auto &writer = plan.writers[writer_for(plan.scene, f.filename().string())];
    if (!writer->running())
      continue;
    try {
      names.push_back(writer->open(f.string(), true, true).name());
      if (!writer->visible())
        writer->application().put("Visible", true);
    } catch (const std::exception &e) {
      // A document the writer cannot open stays closed; the others still open.
      const std::string tag = digest::doc_tag(f.filename().string());
      logsetup::get("qbl.officesim")
          .warning("跳过打不开的文档 %s：%s", tag.c_str(),
                   digest::without_name(e.what(), f.string()).c_str());
      if (refused)
        refused->push_back({f.string(), std::current_exception()});
    }
  }
  for (auto &w : plan.writers)
    if (w->running() && !w->visible())
      w->application().put("Visible", true);
  if (!plan.scene.windows.empty())
    for (auto &w : plan.writers)
      for (auto &d : w->documents())
        if (d.name() == plan.scene.front)
          win::desktop::bring_to_front(d.frame_hwnd());
  return names;
}

void reset() {
  {
    std::lock_guard lock(plan_mu);
    start_plan() = StartPlan();
  }
  for (auto &w : running_writers())
    w->quit();
  detail::forget_writers();
}

} // namespace qbl::officesim
