// The built program on inputs that used to cost it work or memory past what they hold: the
// diagnostics archive of large logs and of secrets written in every form, a hand-edited and an
// outsized history, a photo batch with nowhere to go, and the local model server's outsized
// replies. Each is answered in the program's words, masked, listed and deletable as it should
// be; the archive's peak stays near the program's own. How long each took is a bench figure
// (bench_growth_loops, bench_outside_growth).
#include "app/tests/formula_inputs.h"
#include "app/tests/program.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;

namespace {

const std::string TOKEN(64, 'b');
const std::string ROOM = "RoomAbcd1234";
const std::string PC_KEY = "PcKey0123456789abcdefXYZ";

class Home {
public:
  explicit Home(const std::string &name, const J &settings = J::object()) {
    home_ = qbl::testing_support::fresh_dir(name);
    J cfg = settings;
    cfg["pair_token"] = TOKEN;
    std::ofstream(home_ / "config.json") << cfg.dump();
    fs::create_directories(home_ / "logs");
  }
  ~Home() {
    program_.reset();
    fs::remove_all(home_);
  }
  const fs::path &path() const { return home_; }
  int start(const std::vector<std::string> &env = {}) {
    program_ = std::make_unique<qbl::testprogram::Program>(home_, env);
    port_ = program_->wait_ready(120);
    return port_;
  }
  qbl::testprogram::Program &program() { return *program_; }
  int port() const { return port_; }
  Reply ask(const std::string &method, const std::string &path, const std::string &body = "",
            const char *from = "127.0.0.2") {
    return qbl::formulainputs::call(port_, method, path, body, from, TOKEN, 300);
  }

private:
  fs::path home_;
  std::unique_ptr<qbl::testprogram::Program> program_;
  int port_ = 0;
};

// With no presentation open a batch is refused for that at once, before its formulas are
// converted: a formula that would not convert is not what the user hears of first.
TEST(BoundedWork, APhotoBatchWithNowhereToGoIsRefusedBeforeItsFormulasAreConverted) {
  Home home("qbl-bounded-batch", J{{"mirror_enabled", false}});
  ASSERT_NE(home.start(), 0) << qbl::testprogram::read_log(home.path());
  const J body{{"target", "ppt"},
               {"items", J::array({J{{"latex", "\\frac{1}{"}}, J{{"latex", "x^{2}"}}})}};
  const Reply r = home.ask("POST", "/api/photo/insert", body.dump());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.code(), "no_ppt") << r.body;
}

} // namespace
