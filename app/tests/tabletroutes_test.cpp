// The tablet's formula routes and the clipboard recognition over a real loopback server behind
// the guard, with a scripted local engine, the COM worker and the simulated presentation and
// writer programs; 127.0.0.2 plays a tablet on the Wi-Fi.
#include "app/formularoutes.h"

#include "support/zipfile.h"
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/apiguard.h"
#include "app/tests/raw_http.h"
#include "foundation/config.h"
#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/docpaste.h"
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/staqueue.h"
#include "photo/imageprep.h"
#include "platform/com/sim.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/writer.h"
#include "platform/win/clipboard.h"
#include "platform/win/desktop.h"
#include "shell/snipper.h"
#include "support/base64.h"
#include "support/tests/test_home.h"

using namespace qbl;
using namespace qbl::formularoutes;
namespace fs = std::filesystem;

namespace {

// The local engine as the recognizer sees it: answers the text it is given, or fails.
struct ScriptedEngine : recognizer::LocalEngine {
  // Runs on a server-side thread while the test waits for its reply, hence the lock. The call is
  // counted before the failure is thrown, so recognitions() includes refused ones.
  std::string recognize(const cv::Mat &image) override {
    std::lock_guard lock(mu);
    ++calls;
    seen = image.size();
    if (fail)
      throw userfaults::NotReady("本地识别引擎还没准备好", "稍等几秒再试", "not_ready");
    return latex;
  }
  void warm() override {}
  std::mutex mu;
  std::string latex = "x^2";
  bool fail = false;
  int calls = 0;
  cv::Size seen;
};

// A single engine for the whole test run, since the provider hands out a reference to it. SetUp
// therefore puts its text, failure flag and call count back; seen keeps the size from the last
// call.
ScriptedEngine &engine() {
  static ScriptedEngine e;
  return e;
}

// White with a black stroke across the middle, two pixels short of either side: 60 by 24 gives a
// line from (2, 12) to (57, 12). cv::Mat takes the height first.
std::string png_of(int w, int h, int type = CV_8UC3) {
  cv::Mat m(h, w, type, cv::Scalar::all(255));
  cv::line(m, {2, h / 2}, {w - 3, h / 2}, cv::Scalar::all(0), 2);
  std::vector<unsigned char> out;
  cv::imencode(".png", m, out);
  return {out.begin(), out.end()};
}

// The PNG inside a data URL, decoded back; checks the 8-bit RGB form unless told otherwise.
cv::Mat from_data_url(const std::string &url, bool rgb = true) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  std::string png = base64::decode(url.substr(prefix.size()));
  // The first byte of a PNG is not a letter, so the name starts at index 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  if (png.size() < 26)
    return {};
  if (rgb) {
    // Bit depth and colour type follow the 8-byte signature, the 8 bytes of chunk length and type,
    // and 4 bytes each of width and height: 8 + 8 + 8 = 24, then 25. This is why anything under 26
    // bytes is turned away above.
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 2) << "colour type RGB";
  }
  // IMREAD_UNCHANGED keeps the file's own channels and depth, which callers check; the default
  // flag would turn everything into 8-bit colour.
  return cv::imdecode(std::vector<unsigned char>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
}

// Reads the package from disk and not from the running program, so text found here proves that the
// deck was saved. A package that can't be opened and a missing slide both give an empty text,
// which fails a search for content.
std::string slide_xml_on_disk(const fs::path &pptx) {
  try {
    return qbl::zipfile::Reader(pptx.string()).read("ppt/slides/slide1.xml").value_or("");
  } catch (const qbl::errors::OsError &) {
    return "";
  }
}

// The search moves on by one character, so overlapping matches count as well.
int count_of(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

// A status of 0 means that no HTTP reply came. replayed holds the X-QBL-Replayed header, which is
// empty when the answer has none.
struct Reply {
  int status = 0;
  J j;
  std::string replayed;
};

class Tablet : public ::testing::Test {
protected:
  // Builds the whole chain for each test: simulated desktop and office, engine, log, guard,
  // routes, server, client. The guard and the routes are on the app before the server starts, so
  // no request can arrive ahead of them.
  void SetUp() override {
    dir = testing_support::fresh_home("qbl-tablet");
    win::desktop::reset();
    com::sim::reset();
    officesim::install();
    // The slide code's state is reset on the COM worker, the thread its office calls run on. The
    // sleep is replaced by nothing, so waits between tries cost the tests no time.
    staqueue::com_call([] {
      slidepaste::detail::reset();
      slidepaste::detail::set_sleep([](double) {});
    });
    config::save(J{{"engine", "local"}});
    {
      std::lock_guard lock(engine().mu);
      engine().latex = "x^2";
      engine().fail = false;
      engine().calls = 0;
    }
    recognizer::set_local_provider([]() -> recognizer::LocalEngine & { return engine(); });
    slidestate::set_photo_reader(
        [](std::span<const std::uint8_t> b) { return imageprep::upright(imageprep::decode(b)); });
    log = std::make_unique<formulalog::Log>((dir / "history.json").string());
    apiguard::Deps d;
    d.pair_token = [] { return std::string(64, 't'); };
    d.mirror_enabled = [] { return true; };
    // Read at the time of the call: port is still 0 here and gets its value only after the server
    // is bound.
    d.port = [this] { return port; };
    guard = std::make_unique<apiguard::Guard>(d);
    apiguard::install(app, *guard);
    // The push callback is called from the server's side, so it shares mu with pushes().
    formularoutes::attach(app, *log, [this](const std::string &latex) {
      std::lock_guard lock(mu);
      pushed.push_back(latex);
    });
    server = std::make_unique<httpapp::Server>(app);
    // Port 0 lets the system pick a free one; it has to be read back before the client is made.
    server->bind("127.0.0.1", 0);
    port = server->port();
    server->start();
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli->set_read_timeout(30);
    _clear_memo();
    // A marker text: a test that still finds it knows that no route wrote to the clipboard.
    win::SetClipboardContent({{win::CF_UNICODETEXT, "untouched"}});
  }
  // The server stops first, before the office state that its routes use is taken down. The paste
  // modules are then shut down on the COM worker while the simulated programs still exist, and the
  // folder goes last.
  void TearDown() override {
    server->stop();
    staqueue::com_call([] {
      slidepaste::shutdown();
      docpaste::shutdown();
      docpaste::abandon_cache();
      slidepaste::detail::reset();
    });
    if (ppt)
      ppt->quit();
    officesim::reset();
    com::sim::reset();
    win::desktop::reset();
    fs::remove_all(dir);
  }

  // The user's deck, open in a running presentation program: one slide, one equation.
  void start_presentation() {
    ppt = officesim::SimPresentationApp::start(officesim::PresentationKind::Wps);
    auto pkg = slidepaste::build_equation_pptx(converter::latex_to_omml("\\text{Deck}"));
    // The package is copied into the documents folder before cleanup_files runs. Its equation
    // reads "Deck", so a later search for "Quorbel" can only find what a test inserted.
    deck = fs::path(officesim::documents_dir()) / "deck.pptx";
    fs::copy_file(pkg, deck, fs::copy_options::overwrite_existing);
    slidepaste::cleanup_files();
    deck_name = ppt->open(deck.string());
  }
  // Counts the shapes on slide 1. The deck starts with one, so 2 means exactly one insertion.
  size_t shapes() const { return ppt->shape_names(deck_name, 1).size(); }

  // An absent part and an empty one are different requests: nullopt leaves the part out, while ""
  // sends it with no content. A non-empty id travels as the request id by which a repeated call is
  // recognised.
  Reply multipart(const std::string &path, std::optional<std::string> image,
                  std::optional<std::string> action = std::nullopt, const std::string &id = {}) {
    httplib::MultipartFormDataItems items;
    if (action)
      items.push_back({"action", *action, "", ""});
    if (image)
      items.push_back({"image", *image, "formula.png", "image/png"});
    httplib::Headers h;
    if (!id.empty())
      h.emplace("X-QBL-Request-Id", id);
    auto r = cli->Post(path, h, items);
    if (!r)
      return {};
    return {r->status, J::parse(r->body), r->get_header_value("X-QBL-Replayed")};
  }
  // Takes the body as raw text, so a test can send values of the wrong type, such as a number for
  // the action.
  Reply json_post(const std::string &path, const std::string &body) {
    auto r = cli->Post(path, body, "application/json");
    if (!r)
      return {};
    return {r->status, J::parse(r->body), ""};
  }
  std::vector<std::string> pushes() {
    std::lock_guard lock(mu);
    return pushed;
  }
  int recognitions() {
    std::lock_guard lock(engine().mu);
    return engine().calls;
  }
  J history() const { return log->list_recent(30); }

  fs::path dir, deck;
  std::string deck_name;
  std::shared_ptr<officesim::SimPresentationApp> ppt;
  std::unique_ptr<formulalog::Log> log;
  std::unique_ptr<apiguard::Guard> guard;
  // Members are destroyed from the bottom up, so the client and the server go before the app, the
  // guard and the log they work with. Keep that order when adding members.
  httpapp::App app;
  std::unique_ptr<httpapp::Server> server;
  std::unique_ptr<httplib::Client> cli;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> pushed;
  const std::string png = png_of(60, 24);
};

TEST_F(Tablet, MobileActionsRunTheirRowOfTheTable) {
  start_presentation();
  auto writer = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto doc = writer->add();
  doc.set_text("abc");
  // A missing action and an empty one both mean recognise only, and names are matched without
  // regard to case or outer blanks. Each row has its own formula, so a history entry or a push can
  // be traced to its row.
  struct Case {
    std::optional<std::string> action;
    std::string latex, kind, detail, history;
  } cases[] = {
      {std::nullopt, "a_1", "recognize", "", "mobile_recognize"},
      {"", "a_2", "recognize", "", "mobile_recognize"},
      {" PPT ", "a_3", "ppt", "remembered PPT window", "mobile_insert_ppt"},
      {"Word", "a_4", "word", "Word/WPS Writer", "mobile_insert_word"},
      {"latex", "a_5", "clipboard", "LaTeX", "mobile_copy_latex"},
      {"markdown", "a_6", "clipboard", "Markdown", "mobile_copy_markdown"},
  };
  for (const auto &c : cases) {
    engine().latex = c.latex;
    auto r = multipart("/api/mobile_action", png, c.action);
    ASSERT_EQ(r.status, 200) << r.j.dump();
    EXPECT_EQ(r.j["latex"], c.latex);
    EXPECT_EQ(r.j["engine"], "本地");
    EXPECT_EQ(r.j["engine_note"], "");
    EXPECT_EQ(r.j["target"]["kind"], c.kind);
    // The recognise-only target has no detail, so the default stands in for it.
    EXPECT_EQ(r.j["target"].value("detail", ""), c.detail);
    EXPECT_FALSE(r.j.contains("warning"));
    auto top = history()[0];
    EXPECT_EQ(top["latex"], c.latex);
    EXPECT_EQ(top["action"], c.history);
    EXPECT_EQ(top["engine"], "本地");
  }
  EXPECT_EQ(engine().seen, cv::Size(60, 24));
  EXPECT_EQ(pushes(), (std::vector<std::string>{"a_1", "a_2", "a_3", "a_4", "a_5", "a_6"}));
  // Of the six rows only the ppt one touches the deck, which goes from one shape to two; likewise
  // only the Word row adds an equation to the document.
  EXPECT_EQ(shapes(), 2u);
  EXPECT_EQ(doc.omaths(), 1);
  // The last row overwrites the a_5 that the latex row had copied, with the formula set between $$
  // lines.
  EXPECT_EQ(win::GetClipboardData(win::CF_UNICODETEXT), "$$\na_6\n$$");
}

TEST_F(Tablet, FailuresAfterRecognitionHandTheLatexBack) {
  // "ppt?x" is no photo action, so it is recognised and then refused as a whole; "ppt" with
  // no presentation program running fails at the insertion.
  struct Case {
    std::string action;
    int status;
    std::string error, code;
  } cases[] = {
      {"ppt?x", 400, "已识别，但操作失败：不认识的动作：ppt?x", "bad_action"},
      {"Erase", 400, "已识别，但操作失败：不认识的动作：erase", "bad_action"},
      {"ppt", 409, "已识别，但操作失败：没有找到可插入的 PPT", "no_ppt"},
  };
  for (const auto &c : cases) {
    auto r = multipart("/api/mobile_action", png, c.action);
    // The refusal names the action in lower case, "Erase" as "erase", and keeps the "?x" because
    // only photo actions take parameters.
    EXPECT_EQ(r.status, c.status) << c.action;
    EXPECT_EQ(r.j["error"], c.error);
    EXPECT_EQ(r.j["code"], c.code);
    EXPECT_EQ(r.j["latex"], "x^2");
    EXPECT_EQ(r.j["engine"], "本地");
  }
  // All three images reached the engine before their action was refused, yet a failed action
  // leaves no history entry.
  EXPECT_EQ(recognitions(), 3);
  EXPECT_EQ(pushes().size(), 3u); // the PC shows what the tablet sent all the same
  EXPECT_EQ(history().size(), 0u);
}

TEST_F(Tablet, RecognitionFailuresCarryThePrefixAndNoLatex) {
  struct Case {
    std::string path;
    std::optional<std::string> image;
    int status;
    std::string error, hint, code;
  } cases[] = {
      {"/api/mobile_action", std::nullopt, 400, "识别失败：没有收到图片", "重新手写一次再发送",
       "no_image"},
      {"/recognize", std::nullopt, 400, "识别失败：没有收到图片", "重新手写一次再发送", "no_image"},
      {"/tablet_insert", std::nullopt, 400, "识别失败：没有收到图片", "重新手写一次再发送",
       "no_image"},
      {"/recognize", "", 400, "识别失败：收到的不是能打开的图片", "重新手写一次再发送",
       "bad_image"},
      {"/tablet_insert", "GIF89a, or so it says", 400, "识别失败：收到的不是能打开的图片",
       "重新手写一次再发送", "bad_image"},
  };
  for (const auto &c : cases) {
    auto r = multipart(c.path, c.image, "ppt");
    // An action is sent along each time, but the image is checked first. Comparing the whole body
    // also proves that no latex key is present and fixes the order of the keys.
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.j.dump(),
              J({{"ok", false}, {"error", c.error}, {"hint", c.hint}, {"code", c.code}}).dump());
  }
  engine().fail = true;
  auto r = multipart("/api/mobile_action", png);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.j["error"], "识别失败：本地识别引擎还没准备好");
  EXPECT_EQ(r.j["code"], "not_ready");
  EXPECT_FALSE(r.j.contains("latex"));
  // The five bad requests above never got as far as the engine; the one call is the failing one,
  // counted before it throws.
  EXPECT_EQ(recognitions(), 1);
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(history().size(), 0u);
}

TEST_F(Tablet, PhotoActionsGoToThePhotoFlowWithoutRecognition) {
  const std::string photo = png_of(200, 100);
  // The part after "?" holds the photo's parameters. A picture 200 wide and 100 high turned by 90
  // degrees comes back 100 wide and 200 high.
  auto r = multipart("/api/mobile_action", photo, "Photo_Scan_Preview?rot=90");
  ASSERT_EQ(r.status, 200) << r.j.dump();
  EXPECT_EQ(r.j.size(), 2u); // ok and preview only
  cv::Mat preview = from_data_url(r.j["preview"], false);
  EXPECT_EQ(preview.size(), cv::Size(100, 200)); // turned a quarter

  r = multipart("/api/mobile_action", photo, "photo_magic?rot=90");
  // An unknown photo action is refused under its bare name, without the parameters, and with a
  // message other than the one for unknown formula actions.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.j["error"], "这台电脑端不支持「photo_magic」");
  EXPECT_EQ(r.j["code"], "bad_action");
  // A quarter turn is accepted above, but 45 degrees is refused as a parameter before any
  // presentation is looked for: none runs here, and the code is not no_ppt.
  r = multipart("/api/mobile_action", photo, "ppt_picture?rot=45");
  EXPECT_EQ(r.j["code"], "bad_photo_params");
  r = multipart("/api/mobile_action", std::nullopt, "photo_scan_preview");
  EXPECT_EQ(r.j["error"], "没有收到照片");
  EXPECT_EQ(r.j["code"], "no_image");
  r = multipart("/api/mobile_action", photo, "ppt_picture");
  // no presentation program runs: the slide model's refusal, unchanged, with no stage prefix
  EXPECT_EQ(r.j["code"], "no_ppt") << r.j.dump();

  EXPECT_EQ(recognitions(), 0);
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(history().size(), 0u);
}

TEST_F(Tablet, APhotoGoesOntoTheCurrentSlideAsAPicture) {
  start_presentation();
  auto r = multipart("/api/mobile_action", png_of(400, 300), "ppt_picture?scan=1");
  ASSERT_EQ(r.status, 200) << r.j.dump();
  // scan=1 changes the detail to the word for a scan; the same action without it, further down,
  // answers with the word for a photo.
  EXPECT_EQ(r.j["target"].dump(), R"({"kind":"ppt","label":"当前 WPS 演示","detail":"扫描件"})");
  EXPECT_EQ(r.j["kind"], "picture");
  EXPECT_EQ(r.j["slide"], 1);
  // 80 % of the slide's height, centred
  auto size = slidepaste::bound_presentation().pres.get("PageSetup").as_object();
  const double sw = size.get("SlideWidth").as_double(), sh = size.get("SlideHeight").as_double();
  // The photo is 4 to 3 and must fit 80 % of both sides. On a slide of 960 by 540 the bounds would
  // be 432 and 960 * 0.8 * 3 / 4 = 576, so the height is 432, the width 576 and the left edge (960
  // - 576) / 2 = 192.
  EXPECT_NEAR(r.j["height"].get<double>(), std::min(sh * 0.8, sw * 0.8 * 3 / 4), 1e-6);
  EXPECT_NEAR(r.j["left"].get<double>(), (sw - r.j["width"].get<double>()) / 2, 1e-6);
  r = multipart("/api/mobile_action", png_of(400, 300), "ppt_picture");
  ASSERT_EQ(r.status, 200) << r.j.dump();
  EXPECT_EQ(r.j["target"]["detail"], "照片");
  // The deck's equation and the two pictures. The next check looks for the opening tag alone, so
  // each picture counts once.
  EXPECT_EQ(shapes(), 3u);
  EXPECT_EQ(count_of(slide_xml_on_disk(deck), "<p:pic"), 2);
  // the temporary pictures are gone
  for (auto &e : fs::recursive_directory_iterator(dir / "tmp"))
    EXPECT_EQ(e.path().filename().string().rfind("photo_", 0), std::string::npos) << e.path();
  EXPECT_EQ(history().size(), 0u);
}

TEST_F(Tablet, TextActionsShareTheTableAndAreNotWrapped) {
  // The blanks around the formula are gone from the answer, the push and the clipboard.
  auto r = json_post("/api/text_action", R"({"latex": " y_1 "})");
  ASSERT_EQ(r.status, 200) << r.j.dump();
  // recognise only: no COM (no office program runs here) and no clipboard
  EXPECT_EQ(r.j.dump(),
            R"({"ok":true,"latex":"y_1","target":{"kind":"recognize","label":"仅识别"}})");
  EXPECT_EQ(win::GetClipboardData(win::CF_UNICODETEXT), "untouched");
  r = json_post("/api/text_action", R"({"latex": "y_2", "action": " LaTeX"})");
  EXPECT_EQ(r.j["target"]["detail"], "LaTeX");
  EXPECT_EQ(win::GetClipboardData(win::CF_UNICODETEXT), "y_2");
  r = json_post("/api/text_action", R"({"latex": "y_3", "action": "ppt?x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.j.dump(), R"({"ok":false,"error":"不认识的动作：ppt?x",)"
                        R"("hint":"更新平板 App 到和电脑端匹配的版本","code":"bad_action"})");
  // An action that is not a text is put into the refusal as its JSON value and does not break the
  // request.
  r = json_post("/api/text_action", R"({"latex": "y_4", "action": 7})");
  EXPECT_EQ(r.j["error"], "不认识的动作：7");
  r = json_post("/api/text_action", R"({"latex": "  ", "action": "latex"})");
  EXPECT_EQ(r.j["code"], "empty_latex");
  // y_3 and y_4 were pushed although their actions were refused; the blank formula was turned away
  // before the push. Only the two calls that succeeded are in the history below.
  EXPECT_EQ(pushes(), (std::vector<std::string>{"y_1", "y_2", "y_3", "y_4"}));
  auto items = history();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["action"], "mobile_copy_latex");
  EXPECT_EQ(items[1]["action"], "mobile_recognize");
  EXPECT_EQ(items[1]["engine"], ""); // typed, never recognised
  EXPECT_EQ(recognitions(), 0);
}

TEST_F(Tablet, RecognizeUploadAnswersAndWritesNoHistory) {
  engine().latex = "\\sqrt{2}";
  auto r = multipart("/recognize", png);
  ASSERT_EQ(r.status, 200) << r.j.dump();
  // The answer has no target, since this route only recognises. Comparing the dumped text checks
  // the order of the keys too.
  EXPECT_EQ(r.j.dump(), R"({"ok":true,"latex":"\\sqrt{2}","engine":"本地","engine_note":""})");
  EXPECT_EQ(pushes(), std::vector<std::string>{"\\sqrt{2}"});
  EXPECT_EQ(history().size(), 0u);
  EXPECT_EQ(_engine_of("\\sqrt{2}"), "本地"); // noted for a later insertion
  // the online engine without the user's consent: served locally, with the note for the user
  config::save(J{{"engine", "official"}});
  // The configured engine is now the online one, but the answer still comes from the local engine
  // and the note says why.
  r = multipart("/recognize", png);
  EXPECT_EQ(r.j["engine"], "本地");
  EXPECT_EQ(r.j["engine_note"], recognizer::CONSENT_NOTE);
}

TEST_F(Tablet, TabletInsertPutsTheHandwritingOnTheSlideOnce) {
  start_presentation();
  engine().latex = "x+\\text{Quorbel}";
  // The request id makes the insertion repeatable: the second call with req-1 gets the stored
  // answer back, marked as replayed. The engine count stays at 1, the deck at two shapes and the
  // history at one entry.
  auto r = multipart("/tablet_insert", png, std::nullopt, "req-1");
  ASSERT_EQ(r.status, 200) << r.j.dump();
  EXPECT_EQ(r.j.dump(),
            R"({"ok":true,"latex":"x+\\text{Quorbel}","engine":"本地","engine_note":"",)"
            R"("target":{"kind":"ppt","label":"当前 WPS 演示","detail":"remembered PPT window"}})");
  auto again = multipart("/tablet_insert", png, std::nullopt, "req-1");
  EXPECT_EQ(again.replayed, "1");
  EXPECT_EQ(again.j, r.j);
  EXPECT_EQ(shapes(), 2u);
  EXPECT_NE(slide_xml_on_disk(deck).find("Quorbel"), std::string::npos);
  auto items = history();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["action"], "tablet_insert_ppt");
  EXPECT_EQ(items[0]["engine"], "本地");
  EXPECT_EQ(recognitions(), 1);
}

TEST_F(Tablet, TabletInsertWithoutAPresentationHandsTheLatexBack) {
  auto r = multipart("/tablet_insert", png);
  EXPECT_EQ(r.status, 409);
  // This route speaks of a failed insertion where /api/mobile_action speaks of a failed operation;
  // the rest of the refusal is the same.
  EXPECT_EQ(r.j["error"], "已识别，但插入失败：没有找到可插入的 PPT");
  EXPECT_EQ(r.j["code"], "no_ppt");
  EXPECT_EQ(r.j["latex"], "x^2");
  EXPECT_EQ(r.j["engine"], "本地");
  EXPECT_EQ(pushes(), std::vector<std::string>{"x^2"});
  EXPECT_EQ(history().size(), 0u);
}

TEST_F(Tablet, ATabletOnTheWifiUsesTheFormulaRoutesButNotTheClipboard) {
  const std::string boundary = "qblboundary";
  // Written out by hand because the raw client is needed to choose the source address. The length
  // is taken from the string's size, as the PNG may contain zero bytes.
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nlatex\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"f.png\"\r\n"
                     "Content-Type: image/png\r\n\r\n" +
                     png + "\r\n--" + boundary + "--\r\n";
  auto req = [&](const std::string &path, const std::string &b, const std::string &type) {
    // The token is the one the guard was given in SetUp, and the Host is a LAN address as a tablet
    // would send it.
    return "POST " + path +
           " HTTP/1.0\r\nHost: 192.168.1.20\r\nX-QBL-Token: " + std::string(64, 't') +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(b.size()) +
           "\r\n\r\n" + b;
  };
  auto r = testhttp::raw(
      port, req("/api/mobile_action", body, "multipart/form-data; boundary=" + boundary),
      "127.0.0.2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.j()["target"]["detail"], "LaTeX");
  EXPECT_EQ(win::GetClipboardData(win::CF_UNICODETEXT), "x^2");
  // Same token and same address as the call that just succeeded, so the refusal is about where the
  // request comes from.
  r = testhttp::raw(port, req("/recognize_clipboard", "", "application/json"), "127.0.0.2");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "loopback_only");
}

TEST_F(Tablet, ClipboardRecognitionNeedsAnImageAndAnswersAThumbnail) {
  auto r = json_post("/recognize_clipboard", "");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.j.dump(), R"({"ok":false,"error":"剪贴板里没有图片",)"
                        R"("hint":"按 Ctrl+Alt+空格 框选公式即可","code":"no_image"})");
  EXPECT_EQ(recognitions(), 0);

  win::screen::Image snip;
  snip.width = 1000;
  snip.height = 210;
  // Three bytes per pixel, 630000 in all, which has to agree with the width and height set above.
  snip.rgb.assign(1000 * 210 * 3, 250);
  snipper::_to_clipboard(snip);
  engine().latex = "\\int_0^1 f";
  r = json_post("/recognize_clipboard", "");
  ASSERT_EQ(r.status, 200) << r.j.dump();
  EXPECT_EQ(r.j["latex"], "\\int_0^1 f");
  EXPECT_EQ(r.j["engine"], "本地");
  EXPECT_EQ(r.j["engine_note"], "");
  // The thumbnail is limited to 380 wide and its height is cut to a whole number: 210 * 380 / 1000
  // = 79.8 becomes 79.
  EXPECT_EQ(from_data_url(r.j["image"]).size(), cv::Size(380, 79));
  EXPECT_EQ(engine().seen, cv::Size(1000, 210)); // the engine gets the whole image
  EXPECT_EQ(history().size(), 0u);
  EXPECT_TRUE(pushes().empty());

  // The snip is still on the clipboard, so this second call fails in the engine and not for want
  // of an image.
  engine().fail = true;
  r = json_post("/recognize_clipboard", "");
  EXPECT_EQ(r.j["error"], "识别失败：本地识别引擎还没准备好");
  EXPECT_FALSE(r.j.contains("latex"));
}

TEST_F(Tablet, DesktopPresentationRoutesPutTheEquationIntoTheSavedDeck) {
  start_presentation();
  // The note is stored under the formula without blanks, while the request sends it with blanks
  // around it. The history finds the online engine only because the route trims the text before it
  // looks.
  _note_engine("E=mc^2+\\text{Quorbel}", "在线");
  auto r = json_post("/insert", R"({"latex": " E=mc^2+\\text{Quorbel} "})");
  ASSERT_EQ(r.status, 200) << r.j.dump();
  EXPECT_EQ(r.j.dump(), R"({"ok":true,"target":{"kind":"ppt","label":"当前 WPS 演示",)"
                        R"("detail":"remembered PPT window"}})");
  EXPECT_EQ(shapes(), 2u);
  const std::string saved = slide_xml_on_disk(deck);
  EXPECT_NE(saved.find("Quorbel"), std::string::npos);
  // "oMath>" ends both the opening and the closing tag, so two equations give 4. An enclosing
  // oMathPara tag does not match.
  EXPECT_EQ(count_of(saved, "oMath>"), 2 * 2); // the deck's own and the new one, open and close

  r = json_post("/clipboard", R"({"latex": "\\alpha"})");
  ASSERT_EQ(r.status, 200) << r.j.dump();
  EXPECT_EQ(r.j.dump(), R"({"ok":true})");
  // Registering a format name that exists already gives its number back, so this reads the format
  // the copy was stored under.
  auto shape = win::GetClipboardData(win::RegisterClipboardFormatW(officesim::SHAPE_FORMAT));
  ASSERT_TRUE(shape);
  EXPECT_NE(shape->find("α"), std::string::npos);
  EXPECT_EQ(shapes(), 2u); // copied, not pasted
  auto items = history();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["action"], "copy_ppt_clipboard");
  EXPECT_EQ(items[1]["action"], "insert_ppt");
  EXPECT_EQ(items[1]["engine"], "在线");
}

TEST(FormulaHelpers, ThumbnailsAreRgbAndAtMost380Wide) {
  struct Case {
    // Only the width is limited: 300 by 900 stays as it is. Heights are cut, 100 * 380 / 381 =
    // 99.7 to 99, but never to nothing: 3 * 380 / 5000 = 0.2 becomes 1. Grey, four-channel and
    // 16-bit images are there for the change to 8-bit RGB.
    int w, h, type, out_w, out_h;
  } cases[] = {
      {760, 100, CV_8UC3, 380, 50}, {381, 100, CV_8UC3, 380, 99}, {300, 900, CV_8UC3, 300, 900},
      {380, 7, CV_8UC1, 380, 7},    {400, 40, CV_8UC4, 380, 38},  {5000, 3, CV_8UC3, 380, 1},
      {40, 20, CV_16UC3, 40, 20},
  };
  for (const auto &c : cases) {
    cv::Mat img(c.h, c.w, c.type, cv::Scalar::all(c.type == CV_16UC3 ? 65535 : 200));
    cv::Mat back = from_data_url(_img_data_url(img));
    EXPECT_EQ(back.size(), cv::Size(c.out_w, c.out_h)) << c.w << "x" << c.h;
    // An assertion, because the pixel access that follows is only valid for three 8-bit channels.
    ASSERT_EQ(back.type(), CV_8UC3);
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0)[0], c.type == CV_16UC3 ? 255 : 200);
  }
  // The second argument replaces the limit of 380: 50 by 100 at 20 wide gives 20 by 40. The pixels
  // are not set, so only the size is checked.
  EXPECT_EQ(from_data_url(_img_data_url(cv::Mat(100, 50, CV_8UC3), 20)).size(), cv::Size(20, 40));
}

TEST(FormulaHelpers, EngineKeysAndOptionalNamedArguments) {
  EXPECT_FALSE(_has_engine_key(J::object(), "deepseek"));
  EXPECT_FALSE(_has_engine_key(J{{"deepseek_api_key", ""}}, "deepseek"));
  EXPECT_FALSE(_has_engine_key(J{{"deepseek_api_key", " \t\n"}}, "deepseek"));
  EXPECT_FALSE(_has_engine_key(J{{"deepseek_api_key", 5}}, "deepseek"));
  // The key is looked up as the engine's name followed by _api_key, and counts only when it is a
  // text with something besides blanks. The loop below shows that a key stored for official still
  // gives false.
  EXPECT_TRUE(_has_engine_key(J{{"deepseek_api_key", " sk-1 "}}, "deepseek"));
  for (auto e : {"official", "local", "other"})
    EXPECT_FALSE(_has_engine_key(J{{"deepseek_api_key", "sk-1"}, {"official_api_key", "k"}}, e));

  const J given{{"slide", 2}, {"revision", 7}};
  // A callee that lists its names gets only those, so revision is dropped. With the second member
  // set it takes everything, even with an empty list, and a default one takes nothing.
  EXPECT_EQ(_supported_kwargs(Callee{std::vector<std::string>{"latex", "slide"}}, given).dump(),
            R"({"slide":2})");
  EXPECT_EQ(_supported_kwargs(Callee{std::vector<std::string>{}, true}, given).dump(),
            R"({"slide":2,"revision":7})");
  EXPECT_EQ(_supported_kwargs(Callee{}, given).dump(), "{}");
}

TEST(FormulaHelpers, RecognitionNotesTheEngineAndWrapsEveryFailure) {
  _clear_memo();
  EXPECT_EQ(_engine_label(recognizer::RecognitionResult{"x", "", ""}), std::nullopt);
  EXPECT_EQ(_engine_label(recognizer::RecognitionResult{"x", "deepseek", ""}), "DeepSeek");
  try {
    // a request without a picture is told so before consent is asked
    _recognize_or_fail(
        []() -> cv::Mat { throw userfaults::BadInput("没有收到图片", "h", "no_image"); },
        /*has_image=*/false);
    // Reached only when nothing was thrown, which would let the missing picture pass unnoticed.
    FAIL();
  } catch (const apiguard::Failed &) {
    // current_exception has to be asked for inside the handler. The wrapping adds the prefix to
    // the message but keeps the status and the code of the first failure.
    auto p = apiguard::_error_payload(std::current_exception());
    EXPECT_EQ(p.status, 400);
    EXPECT_EQ(p.body["error"], "识别失败：没有收到图片");
    EXPECT_EQ(p.body["code"], "no_image");
  }
}

} // namespace
