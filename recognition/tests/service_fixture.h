/*
 * Isolates a test from the settings and environment of the machine and records what the program
 * logs. SetUp prepares the folder and the variables before it adds the log handler, and TearDown
 * removes the handler first. The handler and logged() share one list, guarded by a mutex because
 * lines may come from other threads.
 */
#pragma once
// Our stub services from tools/ (stub_service.h); gives each test its own QBL_HOME for the
// settings file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "recognition/tests/stub_service.h"
#include "support/http.h"

namespace qbl::testing_support {

// A fresh settings directory and a record of one logger's lines.
class SettingsHome : public ::testing::Test {
protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // The process id and test name keep parallel runs apart; a folder left under the same name is
    // removed first.
    home_ = fs::temp_directory_path() /
            ("qbl_rec_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("QBL_HOME", home_.c_str(), 1);
    unsetenv("DEEPSEEK_API_KEY");
    unsetenv("QBL_OFFICIAL_BASE");
    for (const char *name : {"qbl.official", "qbl.recognizer", "qbl.weightpull"})
      logsetup::get(name).set_level(logsetup::Level::INFO);
    watch_ = logsetup::add_handler([this](const logsetup::Record &r) {
      std::lock_guard lock(mu_);
      logged_.push_back(r.logger + " " + std::string(logsetup::level_name(r.level)) + " " +
                        r.message);
    });
  }
  void TearDown() override {
    // The handler captures this, so it must be gone before the fixture is destroyed.
    logsetup::remove_handler(watch_);
    unsetenv("QBL_HOME");
    unsetenv("QBL_OFFICIAL_BASE");
    std::filesystem::remove_all(home_);
  }
  // Matches any part of a stored "logger LEVEL message" line, so a test can give the message
  // alone.
  bool logged(const std::string &line) {
    std::lock_guard lock(mu_);
    for (const auto &l : logged_)
      if (l.find(line) != std::string::npos)
        return true;
    return false;
  }
  std::filesystem::path home_;
  std::mutex mu_;
  std::vector<std::string> logged_;
  int watch_ = 0;
};

} // namespace qbl::testing_support
