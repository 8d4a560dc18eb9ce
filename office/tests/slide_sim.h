#pragma once
// The simulated presentation program for one test, over a data folder of the test's own: the
// automation, desktop and input stand-ins start clean, the paste waits take no time, and the
// test writes and opens its deck at deck_.
#include "office/slidepaste.h"
#include "platform/com/sim.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "platform/win/desktop.h"
#include "platform/win/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace qbl::deckfixture {

class SimPresentationTest : public ::testing::Test {
protected:
  // folder names the test's data folder in the temporary directory.
  explicit SimPresentationTest(std::string folder) : folder_(std::move(folder)) {}

  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            (folder_ + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    ::setenv("QBL_HOME", home_.c_str(), 1);
    com::sim::reset();
    win::desktop::reset();
    win::input::reset();
    slidepaste::detail::reset();
    slidepaste::detail::set_sleep([](double) {});
    com::CoInitialize();
    app_ = officesim::SimPresentationApp::start(officesim::PresentationKind::Wps);
    deck_ = std::filesystem::path(officesim::documents_dir()) / "deck.pptx";
  }
  void TearDown() override {
    slidepaste::shutdown();
    app_->quit();
    com::CoUninitialize();
    slidepaste::detail::reset();
    com::sim::reset();
    win::desktop::reset();
    win::input::reset();
    std::filesystem::remove_all(home_);
  }

  std::filesystem::path home_, deck_;
  std::string name_; // the open deck's Name
  std::shared_ptr<officesim::SimPresentationApp> app_;

private:
  std::string folder_;
};

} // namespace qbl::deckfixture
