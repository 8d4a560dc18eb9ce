#pragma once
// The built program started over an office folder of the test's own documents, and the calls a
// paired tablet makes to it: the fixture of the document mirror's end-to-end tests.
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/tests/test_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qbl::testprogram {

class DocProgramTest : public ::testing::Test {
protected:
  using J = nlohmann::ordered_json;
  static constexpr const char *TABLET = "127.0.0.2";
  inline static const std::string TOKEN = std::string(64, 'd');

  // A fresh home named after prefix, paired with the tablet and the mirror on; fill writes the
  // office folder's files before the program starts. settings go over the defaults, env into
  // the program's environment.
  void start(const std::string &prefix,
             const std::function<void(const std::filesystem::path &office)> &fill,
             const J &settings = J::object(), const std::vector<std::string> &env = {}) {
    home_ = testing_support::fresh_dir(prefix);
    std::filesystem::create_directories(office());
    fill(office());
    J config{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}};
    config.update(settings);
    std::ofstream(home_ / "config.json") << config.dump();
    program_ = std::make_unique<Program>(home_, env);
    port_ = program_->wait_ready();
    ASSERT_NE(port_, 0) << read_log(home_);
  }
  void TearDown() override {
    program_.reset();
    if (!home_.empty() && !HasFailure())
      std::filesystem::remove_all(home_);
  }
  std::filesystem::path office() const { return home_ / "officesim"; }
  testhttp::Reply call(const std::string &method, const std::string &path, const J &body = {}) {
    return testhttp::raw(port_,
                         testhttp::tablet_request(port_, method, path, TOKEN,
                                                  body.is_null() ? std::string() : body.dump()),
                         TABLET);
  }
  // The model once its coordinates are the writer's own (after an edit the first build may
  // reuse the earlier layout; the next poll renews it).
  J model() {
    for (int i = 0; i < 300; ++i) {
      testhttp::Reply r = call("GET", "/api/doc/model?vseq=0");
      if (r.status == 200 && r.j()["cached"].get<bool>())
        return r.j();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no model";
    return J();
  }

  std::filesystem::path home_;
  std::unique_ptr<Program> program_;
  int port_ = 0;
};

} // namespace qbl::testprogram
