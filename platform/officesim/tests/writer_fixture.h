#pragma once
// A test of the simulated writer in a home of its own: a fresh desktop and COM, the data
// folder under a temporary QBL_HOME, and all of it dropped again afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/desktop.h"

namespace qbl::writerfixture {

// A small native equation, x+1.
inline const std::string OMATH =
    "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">"
    "<m:r><m:t>x+1</m:t></m:r></m:oMath>";

class WriterHome : public ::testing::Test {
protected:
  void SetUp() override {
    std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    for (char &c : suite)
      if (c == '/')
        c = '_';
    home_ = std::filesystem::temp_directory_path() /
            ("qbl-" + suite + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    ::setenv("QBL_HOME", home_.c_str(), 1);
    win::desktop::reset();
    com::sim::reset();
    com::CoInitialize();
  }
  void TearDown() override {
    officesim::reset();
    com::CoUninitialize();
    std::filesystem::remove_all(home_);
  }
  // WPS Writer shown, as the user has it open.
  static std::shared_ptr<officesim::SimWriter> start_visible_wps() {
    auto writer = officesim::SimWriter::start(officesim::WriterKind::Wps);
    writer->application().put("Visible", true);
    return writer;
  }
  std::filesystem::path home_;
};

} // namespace qbl::writerfixture
