#pragma once
// A running simulated WPS writer over a fresh data folder and an empty desktop, for the
// benchmarks that drive the writer.
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace qbl::benchsim {

// Without save-back, so the benchmarks measure the calls rather than the writing of files.
inline std::shared_ptr<officesim::SimWriter> start_writer(const std::string &folder) {
  auto home = std::filesystem::temp_directory_path() / folder;
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  ::setenv("QBL_HOME", home.c_str(), 1);
  win::desktop::reset();
  com::sim::reset();
  com::CoInitialize();
  auto writer = officesim::SimWriter::start(officesim::WriterKind::Wps);
  writer->set_autosave(false);
  return writer;
}

} // namespace qbl::benchsim
