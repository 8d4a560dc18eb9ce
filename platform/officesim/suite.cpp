#include "platform/officesim/suite.h"

#include "foundation/logsetup.h"
#include "platform/com/sim.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "support/qbl_paths.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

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

std::string documents_dir() {
  auto dir = std::filesystem::path(qbl_paths::data_dir()) / "officesim";
  std::filesystem::create_directories(dir);
  return dir.string();
}

void open_documents(std::string_view extension,
                    const std::function<void(const std::string &)> &open) {
  std::vector<std::string> files;
  for (auto &e : std::filesystem::directory_iterator(documents_dir()))
    if (e.path().extension() == extension && e.path().filename().string()[0] != '~')
      files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  for (const auto &f : files) {
    try {
      open(f);
    } catch (const std::exception &e) {
      logsetup::get("qbl.officesim").warning("跳过打不开的文档 %s：%s", f.c_str(), e.what());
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
  for (const auto &p : PROGRAMS) {
    WriterKind kind = p.kind;
    register_program(p.prog_id,
                     [kind] { return SimWriter::start(kind, true, false)->application(); });
  }
  bool any = false;
  for (auto &e : std::filesystem::directory_iterator(documents_dir()))
    any = any || e.path().extension() == ".docx";
  if (any)
    SimWriter::start(WriterKind::Wps, true, true);
}

void reset() {
  for (auto &w : running_writers())
    w->quit();
  detail::forget_writers();
}

} // namespace qbl::officesim
