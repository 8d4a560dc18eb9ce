// 识别剪贴板 against the built program when the clipboard store it shares with the snip tool is
// one it cannot read: that clipboard holds no picture, and the reply says so.
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/base64.h"
#include "support/tests/test_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

const std::string TOKEN = std::string(64, 'c');

TEST(ClipboardProgram, AnUnreadableClipboardStoreReadsAsAClipboardWithoutAPicture) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-clipboard-program");
  std::ofstream(home / "config.json") << J{{"pair_token", TOKEN}}.dump();
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  struct Case {
    const char *what;
    J store;
  };
  const Case cases[] = {
      {"a format that is no number", J{{"CF_DIB", "AAAA"}}},
      {"a format past the numbers formats have", J{{"4294967304", "AAAA"}}},
      {"data that is no base64", J{{"8", "not base64!"}}},
  };
  for (const Case &c : cases) {
    std::ofstream(home / "run" / "clipboard.json", std::ios::trunc) << c.store.dump();
    const auto r = qbl::testhttp::raw(
        port, qbl::testhttp::tablet_request(port, "POST", "/recognize_clipboard", TOKEN, "{}"));
    EXPECT_EQ(r.status, 409) << c.what << ": " << r.body;
    EXPECT_EQ(r.j()["code"], "no_image") << c.what << ": " << r.body;
    EXPECT_EQ(r.j()["error"], "剪贴板里没有图片") << c.what;
  }
  program.stop();
  fs::remove_all(home);
}

// Something other than a file where the clipboard's lock goes (a folder, a FIFO) is set aside
// as any file of the program's is, and the clipboard reads: here, one without a picture.
TEST(ClipboardProgram, ALockThatIsNoFileIsSetAsideAndTheClipboardStillReads) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-clipboard-lock");
  std::ofstream(home / "config.json") << J{{"pair_token", TOKEN}}.dump();
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  const fs::path lock = home / "run" / "clipboard.json.lock";
  const std::pair<const char *, std::function<void()>> cases[] = {
      {"a folder", [&] { fs::create_directories(lock / "inside"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto &[what, make] : cases) {
    fs::remove_all(lock);
    make();
    std::ofstream(home / "run" / "clipboard.json", std::ios::trunc)
        << J{{"13", qbl::base64::encode("x^2")}}.dump();
    const auto r = qbl::testhttp::raw(
        port, qbl::testhttp::tablet_request(port, "POST", "/recognize_clipboard", TOKEN, "{}"));
    EXPECT_EQ(r.status, 409) << what << ": " << r.body;
    EXPECT_EQ(r.j()["code"], "no_image") << what << ": " << r.body;
  }
  program.stop();
  fs::remove_all(home);
}

// The clipboard's picture is decoded only once an engine would take it: without consent to
// upload, even a bitmap that cannot be read is answered with the need for consent.
TEST(ClipboardProgram, ThePictureIsDecodedOnlyAfterConsent) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-clipboard-consent");
  std::ofstream(home / "config.json") << J{{"pair_token", TOKEN}, {"engine", "official"}}.dump();
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  // A header of 100 x 100 pixels at 24 bits, and none of its pixels.
  std::string dib(40, '\0');
  const auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      dib[at + i] = char((v >> (8 * i)) & 0xFF);
  };
  put(0, 40, 4);
  put(4, 100, 4);
  put(8, 100, 4);
  put(12, 1, 2);
  put(14, 24, 2);
  std::ofstream(home / "run" / "clipboard.json", std::ios::trunc)
      << J{{"8", qbl::base64::encode(dib)}}.dump();
  const auto r = qbl::testhttp::raw(
      port, qbl::testhttp::tablet_request(port, "POST", "/recognize_clipboard", TOKEN, "{}"));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.j()["code"], "need_consent") << r.body;
  program.stop();
  fs::remove_all(home);
}

} // namespace
