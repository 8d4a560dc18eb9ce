#pragma once
// Starts one of our stub services from tools/ as a child process on 127.0.0.1 and talks to its
// control routes; gives each test its own QBL_HOME for the settings file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "support/http.h"
#include "support/process.h"

namespace qbl::testing_support {

class StubService {
public:
  explicit StubService(const std::string &tool, std::vector<std::string> args = {}) {
    namespace fs = std::filesystem;
    out_ = (fs::temp_directory_path() /
            ("qbl_stub_" + tool + "_" + std::to_string(getpid()) + "_" + std::to_string(++n_)))
               .string();
    fs::remove(out_);
    args.insert(args.begin(), std::string(QBL_BINARY_DIR) + "/bin/" + tool);
    child_.emplace(
        process::Spec{.argv = args, .output = process::Output::File, .output_file = out_});
    for (int i = 0; i < 5000 && port_ == 0; ++i) { // the port line comes within milliseconds
      std::ifstream in(out_);
      std::string word;
      if (in >> word >> port_ && word == "PORT")
        break;
      port_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (port_ == 0)
      throw std::runtime_error("stub service did not start: " + tool);
  }
  ~StubService() {
    child_.reset();
    std::filesystem::remove(out_);
  }
  std::string url(const std::string &path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void reply(int status, const std::string &body) {
    http::post_json(url("/_control/reply"), {{"status", status}, {"body", body}});
  }
  nlohmann::json requests() const { return http::get(url("/_control/requests")).json(); }

private:
  static inline int n_ = 0;
  std::string out_;
  int port_ = 0;
  std::optional<process::Child> child_;
};

// A fresh settings directory and a record of one logger's lines.
class SettingsHome : public ::testing::Test {
protected:
  void SetUp() override {
    namespace fs = std::filesystem;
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
    logsetup::remove_handler(watch_);
    unsetenv("QBL_HOME");
    unsetenv("QBL_OFFICIAL_BASE");
    std::filesystem::remove_all(home_);
  }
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
