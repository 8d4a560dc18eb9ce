#include "platform/officesim/suite.h"

#include "platform/com/sim.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"
#include "support/qbl_paths.h"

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
