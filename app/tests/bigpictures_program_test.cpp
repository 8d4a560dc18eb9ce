// The built program handed pictures small as files and huge decoded (32768 x 32768 pixels in
// 1 MB, or in 8 MB at 16 bits a channel with alpha): the handwriting route decides consent
// before it reads a pixel, recognition and detection read the picture at the size they use,
// and the program stays within 400 MB and answers afterwards.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/tests/bigpictures.h"
#include "app/tests/program.h"
#include "recognition/tests/stub_service.h"
#include "support/base64.h"
#include "support/http.h"

namespace fs = std::filesystem;
namespace tp = qbl::testpictures;
using J = nlohmann::json;
using qbl::testprogram::Program;

namespace {

const std::string TOKEN(64, 'p');
constexpr long PEAK_LIMIT_MB = 400;
// A build that reads the whole picture is stopped here rather than let take the machine.
constexpr long KILL_PAST_MIB = 2048;
constexpr std::uint32_t SIDE = 32768;

const std::string &grey_png() {
  static const std::string png = tp::flat_png(SIDE, SIDE, tp::Colour::Grey, 8);
  return png;
}
const std::string &deep_png() {
  static const std::string png = tp::flat_png(SIDE, SIDE, tp::Colour::Rgba, 16);
  return png;
}

struct Running {
  fs::path home;
  std::optional<Program> program;
  int port = 0;

  Running(const std::string &name, const J &settings, std::vector<std::string> env = {}) {
    home = fs::temp_directory_path() / ("qbl-bigpictures-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    J cfg = settings;
    cfg["pair_token"] = TOKEN;
    std::ofstream(home / "config.json") << cfg.dump();
    program.emplace(home, env);
    program->guard_memory(KILL_PAST_MIB);
    port = program->wait_ready(300);
  }
  ~Running() {
    program.reset();
    fs::remove_all(home);
  }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // The reply's status and code ("200", "409 need_consent"), "no answer" when none came.
  std::string post_picture(const std::string &path, const std::string &png, J *reply = nullptr,
                           const std::vector<qbl::http::Part> &more = {}) const {
    std::vector<qbl::http::Part> parts{{"image", png, "big.png", "image/png"}};
    parts.insert(parts.end(), more.begin(), more.end());
    try {
      auto r =
          qbl::http::post_multipart(url(path), parts, {{"X-QBL-Token", TOKEN}}, {10, 600, 600});
      J body = J::parse(r.body, nullptr, false);
      if (reply)
        *reply = body;
      const std::string code = body.is_object() ? body.value("code", "") : "";
      return std::to_string(r.status) + (code.empty() ? "" : " " + code);
    } catch (const std::exception &e) {
      return std::string("no answer: ") + e.what();
    }
  }
  long peak_mb() const { return qbl::testprogram::proc_status(program->pid(), "VmHWM") / 1024; }
  // The program still answers a plain request.
  int info_status() const {
    try {
      return qbl::http::get(url("/api/info"), {{"X-QBL-Token", TOKEN}}, {10, 60, 60}).status;
    } catch (const std::exception &) {
      return 0;
    }
  }
  std::string killed() const { return program->killed_for_memory() ? "killed past 2048 MiB" : ""; }
};

TEST(BigPictures, WithoutConsentAHugePictureIsAnsweredNeedConsentUndecoded) {
  Running run("consent", J{{"engine", "official"}});
  ASSERT_NE(run.port, 0);
  EXPECT_EQ(run.post_picture("/recognize", grey_png()), "409 need_consent") << run.killed();
  // The photo's regions as well: each box says what is missing, and no pixel was read.
  J reply;
  EXPECT_EQ(run.post_picture("/api/photo/recognize", grey_png(), &reply,
                             {{"boxes", "[[0.1, 0.1, 0.5, 0.4]]", "", ""}}),
            "200")
      << run.killed();
  ASSERT_TRUE(reply.contains("items")) << reply.dump();
  EXPECT_EQ(reply["items"].size(), 1u);
  EXPECT_NE(reply["items"][0].value("error", "").find("同意"), std::string::npos) << reply.dump();
  EXPECT_LT(run.peak_mb(), PEAK_LIMIT_MB);
  EXPECT_EQ(run.info_status(), 200) << run.killed();
}

TEST(BigPictures, WithConsentHugePicturesAreReadAtTheUploadSizeAndRecognised) {
  qbl::testing_support::StubService chat("chat_service");
  Running run("upload",
              J{{"engine", "deepseek"}, {"deepseek_api_key", "sk-test"}, {"online_consent", true}},
              {"QBL_DEEPSEEK_BASE=" + chat.url()});
  ASSERT_NE(run.port, 0);
  struct Case {
    const char *name;
    const std::string &png;
  };
  for (const Case &c : {Case{"8-bit grey", grey_png()}, Case{"16-bit RGBA", deep_png()}}) {
    J reply;
    EXPECT_EQ(run.post_picture("/recognize", c.png, &reply), "200") << c.name << run.killed();
    EXPECT_EQ(reply.value("latex", ""), "x^2") << c.name << reply.dump();
  }
  // What went out is the reduced picture: a PNG no wider or taller than 1600 pixels.
  J requests = J::parse(qbl::http::get(chat.url("/_control/requests")).body, nullptr, false);
  ASSERT_TRUE(requests.is_array() && requests.size() == 2) << requests.dump().substr(0, 400);
  for (const J &r : requests) {
    const J body = J::parse(r.value("body", ""), nullptr, false);
    const std::string url = body["messages"][0]["content"][0]["image_url"]["url"];
    const std::string png = qbl::base64::decode(url.substr(url.find(',') + 1));
    ASSERT_GE(png.size(), 24u);
    auto be32 = [&](std::size_t at) {
      return std::uint32_t((unsigned char)png[at]) << 24 |
             std::uint32_t((unsigned char)png[at + 1]) << 16 |
             std::uint32_t((unsigned char)png[at + 2]) << 8 | (unsigned char)png[at + 3];
    };
    EXPECT_EQ(be32(16), 1600u);
    EXPECT_EQ(be32(20), 1600u);
  }
  EXPECT_LT(run.peak_mb(), PEAK_LIMIT_MB);
  EXPECT_EQ(run.info_status(), 200) << run.killed();
}

TEST(BigPictures, DetectionReadsAHugePhotoAtItsWorkingSizeAndAnswersItsOwnSize) {
  Running run("detect", J{{"engine", "official"}, {"online_consent", true}});
  ASSERT_NE(run.port, 0);
  J reply;
  EXPECT_EQ(run.post_picture("/api/photo/detect", grey_png(), &reply), "200") << run.killed();
  EXPECT_EQ(reply.value("w", 0), int(SIDE)) << reply.dump();
  EXPECT_EQ(reply.value("h", 0), int(SIDE)) << reply.dump();
  EXPECT_TRUE(reply.contains("boxes")) << reply.dump();
  // Read whole, the deep picture is past the budget of a decode: refused in the program's words.
  EXPECT_EQ(run.post_picture("/api/photo/recognize", deep_png(), &reply,
                             {{"boxes", "[[0.1, 0.1, 0.5, 0.4]]", "", ""}}),
            "400 bad_image")
      << run.killed() << reply.dump();
  EXPECT_LT(run.peak_mb(), PEAK_LIMIT_MB);
  EXPECT_EQ(run.info_status(), 200) << run.killed();
}

} // namespace
