// Packages other programs read in a form of their own, against the built program: entries named
// otherwise in the headers different readers take their names from are refused as damaged and
// left as they are. The files are made by fixtures/make_package_forms.py.
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "platform/officesim/tests/partdiff.h"
#include "support/digest.h"
#include "support/tests/test_home.h"
#include "support/text.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::Reply;

namespace {

const std::string TOKEN(64, 'f');
const char *TABLET = "127.0.0.2";

fs::path fixture(const std::string &name) {
  return fs::path(QBL_SOURCE_DIR) / "app" / "tests" / "fixtures" / name;
}

class PackageForms : public ::testing::Test {
protected:
  // The program started with the files in its documents folder.
  void start(const std::vector<std::string> &files) {
    home_ = qbl::testing_support::fresh_dir("qbl-package-forms");
    fs::create_directories(home_ / "officesim");
    for (const auto &f : files)
      fs::copy_file(fixture(f), home_ / "officesim" / f);
    std::ofstream(home_ / "config.json")
        << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
    program_ = std::make_unique<qbl::testprogram::Program>(home_);
    port_ = program_->wait_ready();
    ASSERT_NE(port_, 0) << qbl::testprogram::read_log(home_);
  }
  void TearDown() override {
    program_.reset();
    if (!home_.empty() && !HasFailure())
      fs::remove_all(home_);
  }
  fs::path saved(const std::string &name) const { return home_ / "officesim" / name; }
  Reply call(const std::string &method, const std::string &path, const J &body = {}) {
    return qbl::testhttp::raw(
        port_,
        qbl::testhttp::tablet_request(port_, method, path, TOKEN,
                                      body.is_null() ? std::string() : body.dump()),
        TABLET);
  }
  Reply settled(const std::string &method, const std::string &path, const J &body = {}) {
    return qbl::testhttp::settled([&] { return call(method, path, body); },
                                  std::chrono::seconds(60));
  }
  // The log's line about the file.
  std::string log_line(const std::string &name) {
    const std::string log = qbl::testprogram::read_log(home_);
    const auto at = log.find(qbl::digest::doc_tag(name));
    if (at == std::string::npos)
      return "";
    const auto from = log.rfind('\n', at) + 1;
    return log.substr(from, log.find('\n', at) - from);
  }
  fs::path home_;
  std::unique_ptr<qbl::testprogram::Program> program_;
  int port_ = 0;
};

} // namespace

// The user's word/document.xml beside a stray part, each naming the other in a Unicode path
// field (libzip takes that name, other readers the header's); and word/document.xml named
// otherwise in its local header than in the directory. Either shows programs different bodies:
// it is damaged, said so in the log, and the file stays as it was.
TEST_F(PackageForms, EntriesNamedOtherwiseForOtherReadersAreADamagedFileLeftAsItIs) {
  const std::vector<std::string> files = {"swapped_names.docx", "local_name_differs.docx"};
  ASSERT_NO_FATAL_FAILURE(start(files));
  Reply m = call("GET", "/api/doc/model?vseq=0");
  EXPECT_EQ(m.body.find("误放的部分"), std::string::npos) << "the stray part mirrored";
  Reply r = call("POST", "/api/mirror/insert", {{"latex", "x^2"}, {"para", 1}, {"index", 0}});
  EXPECT_NE(r.status, 200) << r.body;
  ASSERT_EQ(program_->stop(), 0);
  for (const auto &f : files) {
    SCOPED_TRACE(f);
    const std::string line = log_line(f);
    EXPECT_NE(line.find("文件已损坏"), std::string::npos) << qbl::testprogram::read_log(home_);
    EXPECT_TRUE(qbl::testing_support::slurp(saved(f)) == qbl::testing_support::slurp(fixture(f)))
        << "the file changed";
  }
}
