/*
 * Tests the recognition dispatcher: how replies are cleaned, uploads are scaled, consent is
 * judged, an engine is chosen and a failed online call falls back to the local one. The fixture
 * registers a fake local engine, while stub services in child processes take the place of the
 * online ones, reached through base addresses in the environment. A typical dispatcher test saves
 * settings, sets a stub's reply, calls recognize, then checks the result's engine and note, the
 * requests the stub recorded or the captured log lines. The fake engine and the consent flag
 * outlive a test, so SetUp resets both.
 */
#include "recognition/recognizer.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "foundation/userfaults.h"
#include "recognition/hostedapi.h"
#include "recognition/tests/service_fixture.h"
#include "support/base64.h"

using namespace qbl;
using recognizer::RecognitionResult;
using testing_support::StubService;

namespace {

// The local engine as the dispatcher sees it: answers a fixed text or is missing.
struct FakeLocal : recognizer::LocalEngine {
  std::string recognize(const cv::Mat &) override {
    // Counted before the missing check, so a call that throws is counted too.
    ++calls;
    if (missing)
      throw userfaults::NotReady("没有模型", "在电脑端「设置」里改用官方在线识别", "no_engine");
    return "local-x";
  }
  void warm() override {
    ++warms;
    if (missing)
      throw userfaults::NotReady("没有模型", "", "no_engine");
  }
  // A test sets this to make both recognize and warm throw NotReady with the code no_engine.
  bool missing = false;
  int calls = 0, warms = 0;
};

// One object for the whole process: the registered provider hands out a reference to it, so a test
// can change missing at any point and the dispatcher sees it on its next call.
FakeLocal &fake_local() {
  static FakeLocal f;
  return f;
}

class Recognizer : public testing_support::SettingsHome {
protected:
  void SetUp() override {
    SettingsHome::SetUp();
    recognizer::set_local_provider([]() -> recognizer::LocalEngine & { return fake_local(); });
    // Assigning fresh values clears what an earlier test left while the object stays in place, so
    // references to it remain valid.
    fake_local() = FakeLocal();
    recognizer::clear_consent_wanted();
    hostedapi::reset_rate_limit();
    // The base class clears QBL_OFFICIAL_BASE but not this variable, so it is cleared here and
    // again in TearDown.
    unsetenv(recognizer::ENV_DEEPSEEK_BASE);
  }
  void TearDown() override {
    unsetenv(recognizer::ENV_DEEPSEEK_BASE);
    SettingsHome::TearDown();
  }
  // 40 wide and 20 high, far below the 1600 limit on width, so it is uploaded without scaling.
  cv::Mat image_ = cv::Mat(20, 40, CV_8UC3, cv::Scalar(255, 255, 255));
};

} // namespace

// The odd rows fix the edges. All letters after an opening fence count as its language tag, so
// "latexx=1" leaves "=1". A closing fence with no opening one stays. "$$x$" has no closing "$$",
// so only the single-dollar pair goes, leaving "$x"; "$$$$" likewise loses its outer dollars and
// leaves "$$".
TEST(CleanLatex, StripsFencesAndOnePairOfDelimiters) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \u3000 ", ""},
      {"```latex\n\\frac{a}{b}\n```", "\\frac{a}{b}"},
      {"```\n$$x^2$$\n```", "x^2"},
      {"```latexx=1```", "=1"},
      {"$$", "$$"},
      {"$$$$", "$$"},
      {"$$x$", "$x"},
      {"$$ $a$ $$", "$a$"},
      {"\\[ y \\]", "y"},
      {"\\(z\\)", "z"},
      {"$x", "$x"},
      {"  $中$  ", "中"},
      {"a ``` b", "a ``` b"},
      {"x```", "x```"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(recognizer::_clean_latex(c.in), c.out) << c.in;
}

// The number and the part without text are skipped. The rest is joined to "$x+1$" before cleaning;
// cleaned one by one, "$x" and "+1$" would each keep their unpaired dollar.
TEST(CleanCloudText, JoinsTextPartsAndTreatsNonTextAsEmpty) {
  EXPECT_EQ(recognizer::_clean_cloud_text(
                json::parse(R"([{"text":"$x"},3,{"type":"image"},{"text":"+1$"}])")),
            "x+1");
  EXPECT_EQ(recognizer::_clean_cloud_text(nullptr), "");
  EXPECT_EQ(recognizer::_clean_cloud_text(5), "");
  EXPECT_EQ(recognizer::_clean_cloud_text("$$a$$"), "a");
}

// Only the width is limited, so 1600 by 4000 stays as it is. The new height is rounded down, but
// never below 1: 3 * 1600 / 1601 is 2.998 and gives 2, while 2 * 1600 / 5000 is 0.64 and gives 1.
TEST(UploadPng, ScalesWideImagesToSixteenHundredAndDropsAlpha) {
  struct {
    int w, h, ew, eh, channels;
  } cases[] = {
      {3200, 1000, 1600, 500, 3}, {1600, 4000, 1600, 4000, 3}, {1601, 3, 1600, 2, 3},
      {5000, 2, 1600, 1, 4},      {30, 10, 30, 10, 1},
  };
  for (const auto &c : cases) {
    cv::Mat m(c.h, c.w, CV_8UC(c.channels), cv::Scalar::all(128));
    std::string png = recognizer::_upload_png(m);
    // IMREAD_UNCHANGED keeps the channels stored in the file; the default mode would turn any
    // image into three channels and hide a leftover alpha.
    cv::Mat back =
        cv::imdecode(std::vector<unsigned char>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(back.cols, c.ew);
    EXPECT_EQ(back.rows, c.eh);
    EXPECT_EQ(back.channels(), 3);
  }
}

// Consent matters only where a picture would be uploaded. A deepseek key of blanks counts as no
// key, so there is nothing to ask; official needs no key and still asks. A missing online_consent
// counts as not given.
TEST(Consent, NeedsConsentFollowsEngineAndKey) {
  using J = json::Json;
  EXPECT_FALSE(recognizer::needs_consent(J{{"online_consent", true}, {"engine", "official"}}));
  EXPECT_TRUE(recognizer::needs_consent(J{{"online_consent", false}}));
  EXPECT_TRUE(recognizer::needs_consent(J{{"engine", "official"}, {"deepseek_api_key", ""}}));
  EXPECT_FALSE(recognizer::needs_consent(J{{"engine", "deepseek"}, {"deepseek_api_key", "  "}}));
  EXPECT_TRUE(recognizer::needs_consent(J{{"engine", "deepseek"}, {"deepseek_api_key", "k"}}));
  EXPECT_FALSE(recognizer::needs_consent(J{{"engine", "local"}}));
  EXPECT_FALSE(recognizer::needs_consent(J{{"engine", "other"}}));
}

TEST_F(Recognizer, LocalEngineIgnoresConsent) {
  config::save({{"engine", "local"}, {"online_consent", false}});
  RecognitionResult r = recognizer::recognize(image_);
  EXPECT_EQ(r.latex, "local-x");
  EXPECT_EQ(r.engine, "local");
  EXPECT_EQ(r.note, "");
  EXPECT_FALSE(recognizer::consent_wanted());
}

TEST_F(Recognizer, NothingIsUploadedBeforeConsent) {
  StubService maker("maker_service");
  StubService chat("chat_service");
  // Both services are reachable, so an upload made too early would show up in the request counts
  // at the end.
  setenv("QBL_OFFICIAL_BASE", maker.url("/quorbel").c_str(), 1);
  setenv(recognizer::ENV_DEEPSEEK_BASE, chat.url().c_str(), 1);

  config::save({{"engine", "deepseek"}, {"deepseek_api_key", "   "}, {"online_consent", false}});
  RecognitionResult r = recognizer::recognize(image_);
  EXPECT_EQ(r.engine, "local");
  EXPECT_EQ(r.note, "");
  EXPECT_FALSE(recognizer::consent_wanted());

  // Saving merges into the stored settings: the engine and the refused consent stay, and only the
  // key changes. That alone brings the note and the consent flag.
  config::save({{"deepseek_api_key", "sk-1"}});
  r = recognizer::recognize(image_);
  EXPECT_EQ(r.engine, "local");
  EXPECT_EQ(r.note, "在线识别要先在电脑上点「同意」，这次用的是本地识别");
  EXPECT_TRUE(recognizer::consent_wanted());
  recognizer::clear_consent_wanted();

  // The flag was cleared just above, so finding it set below proves that this call raised it.
  config::save({{"engine", "official"}});
  fake_local().missing = true;
  try {
    recognizer::recognize(image_);
    FAIL();
  } catch (const userfaults::NotReady &e) {
    // With no local engine to fall back on, the user is told about consent instead of the local
    // engine's no_engine.
    EXPECT_EQ(e.code(), "need_consent");
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.message(), "用在线识别前，要先在电脑上点一下「同意」");
  }
  EXPECT_TRUE(recognizer::consent_wanted());
  EXPECT_EQ(maker.requests().size(), 0u);
  EXPECT_EQ(chat.requests().size(), 0u);
}

TEST_F(Recognizer, OfficialEngineAndItsFallBack) {
  StubService maker("maker_service");
  setenv("QBL_OFFICIAL_BASE", maker.url("/quorbel").c_str(), 1);
  config::save({{"engine", "official"}, {"online_consent", true}});
  // The decoded text has a fence around a "$$" pair; both layers come off.
  maker.reply(200, R"({"ok":true,"text":"```latex\n$$\\alpha$$\n```"})");
  RecognitionResult r = recognizer::recognize(image_);
  EXPECT_EQ(r.latex, "\\alpha");
  EXPECT_EQ(r.engine, "official");
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(maker.requests()[0]["content_type"], "image/png");

  // A success without a text field is an empty result, not a failure, so it causes no fall-back.
  maker.reply(200, R"({"ok":true})");
  EXPECT_EQ(recognizer::recognize(image_).latex, "");

  maker.reply(503, R"({"code":"not_configured"})");
  r = recognizer::recognize(image_);
  EXPECT_EQ(r.engine, "local");
  EXPECT_EQ(r.note, "在线识别没成功（在线识别服务还没准备好），这次用的是本地识别");
  EXPECT_TRUE(logged("官方在线识别没成功：在线识别服务还没准备好（not_configured）"));

  // Without a local engine the service's own error reaches the user.
  fake_local().missing = true;
  try {
    recognizer::recognize(image_);
    FAIL();
  } catch (const hostedapi::OfficialError &e) {
    EXPECT_EQ(e.code(), "not_configured");
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_TRUE(logged("本地识别也用不了（没有模型），报在线识别的原因"));
}

TEST_F(Recognizer, ChatEngineSendsTheRequestInItsOrder) {
  StubService chat("chat_service");
  setenv(recognizer::ENV_DEEPSEEK_BASE, chat.url().c_str(), 1);
  // The blanks around the key must be gone from the Authorization header, and the empty model name
  // must be replaced by the default.
  config::save({{"engine", "deepseek"},
                {"deepseek_api_key", " sk-9 "},
                {"online_consent", true},
                {"deepseek_model", ""}});
  chat.reply(200, R"({"choices":[{"message":{"content":[{"text":"$$x"},{"text":"^2$$"}]}}]})");
  RecognitionResult r = recognizer::recognize(image_);
  EXPECT_EQ(r.latex, "x^2");
  EXPECT_EQ(r.engine, "deepseek");
  EXPECT_EQ(r.note, "");

  auto req = chat.requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["authorization"], "Bearer sk-9");
  json::Json body = json::parse(req[0]["body"].get<std::string>());
  // The keys are compared in the order they were sent; a sorted JSON type would put "messages"
  // before "model" and fail here.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "thinking"}));
  EXPECT_EQ(body["model"], "deepseek-flash");
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["thinking"].dump(), R"({"type":"disabled"})");
  const json::Json &content = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(content[0]["type"], "image_url");
  EXPECT_EQ(content[0]["image_url"]["url"],
            "data:image/png;base64," + base64::encode(recognizer::_upload_png(image_)));
  EXPECT_EQ(content[1]["type"], "text");
  EXPECT_TRUE(
      content[1]["text"].get<std::string>().starts_with("你是公式 OCR 引擎，只转写、不理解。"));
  EXPECT_TRUE(content[1]["text"].get<std::string>().ends_with("就把整句放进 \\text{} 里输出。"));

  // Only an empty model name gets the default; one of blanks is sent unchanged, unlike the key.
  // Null content gives empty text.
  config::save({{"deepseek_model", "  "}});
  chat.reply(200, R"({"choices":[{"message":{"content":null}}]})");
  EXPECT_EQ(recognizer::recognize(image_).latex, "");
  EXPECT_EQ(json::parse(chat.requests()[1]["body"].get<std::string>())["model"], "  ");
}

TEST_F(Recognizer, ChatEngineFailuresFallBackWithTheirNote) {
  StubService chat("chat_service");
  setenv(recognizer::ENV_DEEPSEEK_BASE, chat.url().c_str(), 1);
  config::save({{"engine", "deepseek"}, {"deepseek_api_key", "sk"}, {"online_consent", true}});
  // The 401 body is not JSON, so the wording has to come from the status alone.
  struct {
    int status;
    std::string body, note_part;
  } cases[] = {
      {401, "not json", "DeepSeek API Key 无效或未授权"},
      {429, "{}", "DeepSeek额度用完或请求太频繁"},
  };
  for (const auto &c : cases) {
    chat.reply(c.status, c.body);
    RecognitionResult r = recognizer::recognize(image_);
    EXPECT_EQ(r.engine, "local");
    EXPECT_EQ(r.note, "云端识别失败（" + c.note_part + "），这次用的是本地引擎");
  }
  EXPECT_TRUE(logged("DeepSeek 识别失败，改用本地引擎：DeepSeek API Key 无效或未授权"));
  // Without a local engine the local engine's error is raised, not the service's.
  fake_local().missing = true;
  try {
    recognizer::recognize(image_);
    FAIL();
  } catch (const userfaults::NotReady &e) {
    EXPECT_EQ(e.code(), "no_engine");
  }
}

TEST_F(Recognizer, WarmUpOnlyForTheLocalEngineAndNeverRaises) {
  config::save({{"engine", "official"}});
  recognizer::warm_up();
  EXPECT_EQ(fake_local().warms, 0);
  config::save({{"engine", "local"}});
  recognizer::warm_up();
  EXPECT_EQ(fake_local().warms, 1);
  // The engine now throws from warm; warm_up must swallow that and leave only a log line.
  fake_local().missing = true;
  EXPECT_NO_THROW(recognizer::warm_up());
  EXPECT_TRUE(logged("本地识别没有预热：没有模型"));
}
