#pragma once
// A running simulated WPS writer over a fresh data folder and an empty desktop, for the
// benchmarks that drive the writer.
#include "office/docpaste.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qbl::benchsim {

// Without save-back, so the benchmarks measure the calls rather than the writing of files;
// prepare runs before the writer starts (to put a document in its folder, say).
inline std::shared_ptr<officesim::SimWriter>
start_writer(const std::string &folder, const std::function<void()> &prepare = {}) {
  auto home = std::filesystem::temp_directory_path() / folder;
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  ::setenv("QBL_HOME", home.c_str(), 1);
  win::desktop::reset();
  com::sim::reset();
  com::CoInitialize();
  if (prepare)
    prepare();
  auto writer = officesim::SimWriter::start(officesim::WriterKind::Wps);
  writer->set_autosave(false);
  return writer;
}

// Every automation call takes latency, as a call into another process does, and is counted.
inline void slow_calls(std::atomic<long> &round_trips, std::chrono::microseconds latency) {
  com::sim::set_sleep([&round_trips, latency](unsigned) {
    ++round_trips;
    std::this_thread::sleep_for(latency);
  });
}

// Ends what start_writer and slow_calls began, with the writer link's temporary files.
inline void stop_writer() {
  com::sim::set_sleep(nullptr);
  docpaste::shutdown();
  officesim::reset();
}

} // namespace qbl::benchsim
