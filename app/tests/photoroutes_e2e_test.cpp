// The photo flow end to end as a tablet drives it: the built program started as a user starts
// it, a photographed page with three formulas typeset by Cairo (noise, a slight tilt, stored on
// its side with an EXIF orientation), region proposals, recognition by the maker's stub
// service, and insertion into the slide and into the writer, checked in the files the program
// saved.
#include "app/tests/office_print.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "office/tests/deck_fixture.h"
#include "photo/tests/photo_fixtures.h"
#include "support/process.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
namespace df = qbl::deckfixture;
namespace pf = qbl::photo_fixtures;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using qbl::testing_support::slurp;
using J = nlohmann::ordered_json;

namespace {

const std::string BIN = std::string(QBL_BINARY_DIR) + "/bin/";
const std::string TEMPLATE = std::string(QBL_SOURCE_DIR) + "/web/template.pptx";
const std::string TOKEN = std::string(64, 'b');
const char *TABLET = "127.0.0.2";
// A writer this slow takes past the two minutes of the office time limit over this batch.
constexpr int SLOW_CALL_MS = 100;
constexpr int SLOW_BATCH = 28;

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The recognition stub: it prints the port it serves on into a file.
struct Started {
  std::optional<qbl::process::Child> child;
  int port = 0;
  void start(const fs::path &out, std::vector<std::string> argv,
             std::vector<std::pair<std::string, std::string>> env, const std::string &pattern) {
    qbl::process::Spec spec;
    spec.argv = std::move(argv);
    spec.env = std::move(env);
    spec.output = qbl::process::Output::File;
    spec.output_file = out.string();
    child.emplace(spec);
    const std::regex ready(pattern);
    for (int i = 0; i < 600 && port == 0; ++i) {
      std::smatch m;
      const std::string text = slurp(out);
      if (std::regex_search(text, m, ready))
        port = std::stoi(m[1]);
      else if (child->poll())
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void stop() {
    if (!child)
      return;
    child->terminate();
    if (!child->wait(20))
      child->kill();
    child.reset();
  }
  ~Started() { stop(); }
};

const std::vector<std::pair<std::string, cv::Point2d>> LINES = {
    {"E = mc^2", {0.12, 0.15}}, {"a + b = c", {0.30, 0.45}}, {"x^2 - 1 = 0", {0.18, 0.75}}};

class PhotoFlow : public ::testing::Test {
protected:
  void SetUp() override {
    home = qbl::testing_support::fresh_dir("qbl-photo-e2e");
    fs::create_directories(home / "officesim");
    maker.start(home / "maker.txt", {BIN + "maker_service"}, {}, R"(PORT (\d+))");
    ASSERT_NE(maker.port, 0);
    std::ofstream(home / "config.json") << J{
        {"pair_token", TOKEN},
        {"mirror_enabled", true},
        {"engine", "official"},
        {"online_consent", true}}.dump();
    deck = home / "officesim" / "deck.pptx";
    df::write_deck(TEMPLATE, deck.string(),
                   {{df::text_box(2, "标题", 60, 40, 840, 60, {"课堂练习"})}});
    docx = home / "officesim" / "notes.docx";
    qbl::zipfile::write(
        docx.string(),
        {{"word/document.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
          "<w:body><w:p><w:r><w:t>笔记</w:t></w:r></w:p></w:body></w:document>"}});
    program = std::make_unique<qbl::testprogram::Program>(
        home, std::vector<std::string>{
                  "QBL_OFFICIAL_BASE=http://127.0.0.1:" + std::to_string(maker.port) + "/quorbel"});
    port = program->wait_ready();
    ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
    // every region is answered with its own size
    control("/_control/reply",
            J{{"status", 200}, {"body", R"({"ok":true,"text":"\\text{W{w}H{h}}"})"}});
  }
  void TearDown() override {
    program.reset();
    maker.stop();
    fs::remove_all(home);
  }

  void control(const std::string &path, const J &body) {
    std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.dump().size()) +
        "\r\n\r\n" + body.dump();
    ASSERT_EQ(raw(maker.port, req).status, 200);
  }
  Reply request(const std::string &path, const std::string &body, const std::string &type,
                const std::string &extra = {}) {
    return raw(port, qbl::testhttp::tablet_request(port, "POST", path, TOKEN, body, type, extra),
               TABLET);
  }
  Reply form(const std::string &path, const std::optional<std::string> &image,
             const std::optional<std::string> &boxes = std::nullopt) {
    const std::string b = "qblphotoboundary";
    // a form always has one part besides the photo, as the tablet's forms do
    std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"from\"\r\n\r\ntablet\r\n";
    if (image)
      body += "--" + b +
              "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.jpg\"\r\n"
              "Content-Type: image/jpeg\r\n\r\n" +
              *image + "\r\n";
    if (boxes)
      body +=
          "--" + b + "\r\nContent-Disposition: form-data; name=\"boxes\"\r\n\r\n" + *boxes + "\r\n";
    body += "--" + b + "--\r\n";
    return request(path, body, "multipart/form-data; boundary=" + b);
  }
  Reply insert(const J &body, const std::string &id = {}) {
    return request("/api/photo/insert", body.dump(), "application/json",
                   id.empty() ? std::string() : "X-QBL-Request-Id: " + id + "\r\n");
  }

  // The page's pixels as the tablet's camera stores them: tilted 2 degrees, on its side.
  static cv::Mat stored_page(pf::Page &page) {
    page = pf::typeset_page_photo(1200, 1600, LINES);
    cv::Mat tilted;
    cv::warpAffine(page.image, tilted, cv::getRotationMatrix2D(cv::Point2f(600, 800), 2.0, 1.0),
                   page.image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat stored;
    cv::rotate(tilted, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    return stored;
  }
  // That page as a JPEG with the EXIF orientation 6.
  std::string photo(pf::Page &page) {
    auto jpeg = pf::jpeg_with_orientation(stored_page(page), 6);
    return std::string(jpeg.begin(), jpeg.end());
  }

  fs::path home, deck, docx;
  Started maker;
  std::unique_ptr<qbl::testprogram::Program> program;
  int port = 0;
};

void expect_code(const Reply &r, int status, const std::string &code) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.j()["code"], code) << r.body;
}

} // namespace

TEST_F(PhotoFlow, APhotographedPageBecomesFormulasOnTheSlideAndInTheWriter) {
  pf::Page page;
  const std::string jpeg = photo(page);

  auto d = form("/api/photo/detect", jpeg);
  ASSERT_EQ(d.status, 200) << d.body;
  J found = d.j();
  EXPECT_EQ(found["w"], 1200); // the stored sides swapped back by the orientation
  EXPECT_EQ(found["h"], 1600);
  ASSERT_EQ(found["boxes"].size(), LINES.size()) << found.dump();
  for (std::size_t i = 0; i < LINES.size(); ++i) {
    const cv::Rect ink = page.lines[i].ink;
    const double cx = (ink.x + ink.width / 2.0) / 1200, cy = (ink.y + ink.height / 2.0) / 1600;
    const J &b = found["boxes"][i]; // top to bottom, as the lines were drawn
    EXPECT_LT(b[0].get<double>(), cx) << i;
    EXPECT_GT(b[2].get<double>(), cx) << i;
    EXPECT_LT(b[1].get<double>(), cy) << i;
    EXPECT_GT(b[3].get<double>(), cy) << i;
  }

  auto r = form("/api/photo/recognize", jpeg, found["boxes"].dump());
  ASSERT_EQ(r.status, 200) << r.body;
  J items = r.j()["items"];
  ASSERT_EQ(items.size(), LINES.size());
  J ticked = J::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_TRUE(items[i]["ok"]) << items[i].dump();
    EXPECT_EQ(items[i]["engine"], "在线");
    EXPECT_EQ(items[i]["text_like"], false);
    ticked.push_back(J{{"latex", items[i]["latex"]}, {"box", found["boxes"][i]}});
  }

  auto p =
      insert(J{{"target", "ppt"}, {"layout", "photo"}, {"items", ticked}, {"photo_aspect", 0.75}},
             "photo-ppt-1");
  ASSERT_EQ(p.status, 200) << p.body;
  J placed = p.j();
  EXPECT_EQ(placed["target"]["kind"], "ppt");
  EXPECT_EQ(placed["layout"], "photo");
  EXPECT_EQ(placed["count"], 3);
  // a retry after a time-out is answered from the first run, not inserted again
  auto again =
      insert(J{{"target", "ppt"}, {"layout", "photo"}, {"items", ticked}, {"photo_aspect", 0.75}},
             "photo-ppt-1");
  EXPECT_EQ(again.body, p.body);

  auto w = insert(J{{"target", "word"}, {"layout", "photo"}, {"items", ticked}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.j()["layout"], nullptr);
  EXPECT_EQ(w.j()["count"], 3);

  program->stop();
  // the writer: one formula per paragraph
  qbl::zipfile::Reader doc(docx.string());
  const std::string body = doc.read("word/document.xml").value_or("");
  std::size_t with_math = 0;
  std::regex para(R"(<w:p[ >][\s\S]*?</w:p>)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), para); it != std::sregex_iterator();
       ++it)
    if (count(it->str(), "<m:oMath>") + count(it->str(), "<m:oMath ") == 1)
      ++with_math;
  EXPECT_EQ(with_math, 3u) << body;

  // the slide: the saved deck through LibreOffice shows each formula at a place of its own
  if (!qbl::testprogram::can_print())
    GTEST_SKIP() << "LibreOffice or pdftotext missing";
  const fs::path printed = qbl::testprogram::print_back(home, deck, "-bbox", "deck.html");
  ASSERT_FALSE(printed.empty());
  const std::string html = slurp(printed);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(html, m, std::regex(R"re(<page width="([\d.]+)" height="([\d.]+)")re")))
      << html;
  const double pw = std::stod(m[1]), ph = std::stod(m[2]);
  std::set<std::pair<int, int>> spots;
  const std::regex word(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(W\d+H\d+)</word>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator();
       ++it) {
    const double x0 = std::stod((*it)[1]), y0 = std::stod((*it)[2]);
    const double x1 = std::stod((*it)[3]), y1 = std::stod((*it)[4]);
    EXPECT_GE(x0, pw * 0.04) << it->str();
    EXPECT_LE(x1, pw * 0.96) << it->str();
    EXPECT_GE(y0, ph * 0.04) << it->str();
    EXPECT_LE(y1, ph * 0.96) << it->str();
    spots.insert({static_cast<int>(x0), static_cast<int>(y0)});
  }
  EXPECT_EQ(spots.size(), 3u) << html;
}

TEST_F(PhotoFlow, ASidewaysPngOrWebpStandsUpAsTheJpegDoesAndA64MegapixelPhotoIsAPhoto) {
  pf::Page page;
  const cv::Mat stored = stored_page(page);
  const auto jpeg = pf::jpeg_with_orientation(stored, 6);
  auto from_jpeg = form("/api/photo/detect", std::string(jpeg.begin(), jpeg.end()));
  ASSERT_EQ(from_jpeg.status, 200) << from_jpeg.body;
  const J want = from_jpeg.j();
  ASSERT_EQ(want["boxes"].size(), LINES.size()) << want.dump();
  // the same stored pixels with the orientation in a PNG's eXIf chunk or a WebP's EXIF chunk
  for (const auto &file :
       {pf::png_with_orientation(stored, 6), pf::webp_with_orientation(stored, 6)}) {
    auto d = form("/api/photo/detect", std::string(file.begin(), file.end()));
    ASSERT_EQ(d.status, 200) << d.body;
    const J got = d.j();
    EXPECT_EQ(got["w"], 1200);
    EXPECT_EQ(got["h"], 1600);
    ASSERT_EQ(got["boxes"].size(), want["boxes"].size()) << got.dump();
    for (std::size_t i = 0; i < want["boxes"].size(); ++i)
      for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(got["boxes"][i][k].get<double>(), want["boxes"][i][k].get<double>(), 0.01)
            << i << " " << k;
  }

  // a 64 MP phone photo of the page, stored on its side too
  cv::Mat large;
  cv::resize(stored, large, cv::Size(9248, 6936), 0, 0, cv::INTER_LINEAR);
  const auto big = pf::jpeg_with_orientation(large, 6, 75);
  ASSERT_LT(big.size(), 16u << 20);
  auto d = form("/api/photo/detect", std::string(big.begin(), big.end()));
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.j()["w"], 6936);
  EXPECT_EQ(d.j()["h"], 9248);
  EXPECT_EQ(d.j()["boxes"].size(), LINES.size()) << d.body;
}

TEST_F(PhotoFlow, ASheetPhotographedOnADeskGivesOneBoxPerFormula) {
  // the sheet's edge and shadow against the darker desk are no formula around the others
  pf::Page page = pf::desk_photo(1600, 1200, LINES);
  auto jpeg = pf::jpeg_with_orientation(page.image, 0);
  auto d = form("/api/photo/detect", std::string(jpeg.begin(), jpeg.end()));
  ASSERT_EQ(d.status, 200) << d.body;
  const J boxes = d.j()["boxes"];
  ASSERT_EQ(boxes.size(), LINES.size()) << boxes.dump();
  for (std::size_t i = 0; i < LINES.size(); ++i) {
    const cv::Rect ink = page.lines[i].ink;
    EXPECT_LE(boxes[i][0].get<double>(), ink.x / 1600.0) << i;
    EXPECT_LE(boxes[i][1].get<double>(), ink.y / 1200.0) << i;
    EXPECT_GE(boxes[i][2].get<double>(), (ink.x + ink.width) / 1600.0) << i;
    EXPECT_GE(boxes[i][3].get<double>(), (ink.y + ink.height) / 1200.0) << i;
    EXPECT_LT(boxes[i][2].get<double>() - boxes[i][0].get<double>(), 0.5) << i;
  }
}

TEST_F(PhotoFlow, EveryPhotoRouteRefusesBadInputInItsOwnWords) {
  pf::Page page;
  const std::string jpeg = photo(page);
  expect_code(form("/api/photo/detect", std::nullopt), 400, "no_image");
  expect_code(form("/api/photo/detect", std::string()), 400, "bad_image");
  expect_code(form("/api/photo/detect", "not a picture"), 400, "bad_image");
  // a header announcing 20000 x 20000 pixels over one pixel's data is no photo
  auto bomb = pf::png(cv::Mat(1, 1, CV_8U, cv::Scalar(0)));
  for (int at : {16, 20}) {
    bomb[at] = 0;
    bomb[at + 1] = 0;
    bomb[at + 2] = 0x4E;
    bomb[at + 3] = 0x20;
  }
  const std::string huge(bomb.begin(), bomb.end());
  expect_code(form("/api/photo/detect", huge), 400, "bad_image");
  // a strip of pixels is a picture without a formula
  for (cv::Size strip : {cv::Size(100000, 1), cv::Size(30000, 2)}) {
    auto thin = pf::png(cv::Mat(strip, CV_8UC3, cv::Scalar(200, 200, 200)));
    auto r = form("/api/photo/detect", std::string(thin.begin(), thin.end()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j()["boxes"], J::array()) << strip;
  }
  expect_code(form("/api/photo/recognize", huge, "[[0.1,0.1,0.5,0.5]]"), 400, "bad_image");
  expect_code(form("/api/photo/recognize", std::nullopt, "[[0,0,1,1]]"), 400, "no_image");
  expect_code(form("/api/photo/recognize", jpeg, "[[0.1,0.1,"), 400, "bad_boxes");
  expect_code(form("/api/photo/recognize", jpeg, "[]"), 400, "no_boxes");
  expect_code(form("/api/photo/recognize", jpeg, "[[0.3,0.3,0.3,0.3],[0,0,2,1]]"), 400, "no_boxes");
  expect_code(form("/api/photo/recognize", jpeg, "[[0.1,-0.1,0.5,0.5]]"), 400, "no_boxes");

  // one region the service cannot read spoils no other
  control("/_control/reply", J{{"status", 500}, {"body", "{}"}});
  auto r = form("/api/photo/recognize", jpeg, "[[0.1,0.1,0.5,0.3]]");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.j()["items"][0]["ok"], false);
  EXPECT_NE(r.j()["items"][0]["error"], "");

  const J one = J::array({J{{"latex", "x"}}});
  const std::vector<std::pair<J, std::string>> bad_inserts = {
      {J{{"items", J::array({J{{"latex", "   "}}})}}, "empty_latex"},
      {J::object(), "empty_latex"},
      {J{{"items", J::array({J{{"latex", "a"}}, J{{"latex", "\\frac{"}}, J{{"latex", "b"}}})}},
       "bad_latex"},
  };
  for (const auto &[body, code] : bad_inserts)
    expect_code(insert(body), 400, code);
  // a refused batch inserted nothing
  program->stop();
  qbl::zipfile::Reader d(deck.string());
  EXPECT_EQ(d.read("ppt/slides/slide1.xml").value_or("").find("oMath"), std::string::npos);
}

TEST_F(PhotoFlow, TheScanPreviewOfAPhotoInsertsNothing) {
  pf::Page page;
  const std::string jpeg = photo(page);
  const std::string b = "qblphotoboundary";
  std::string body = "--" + b +
                     "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.jpg\"\r\n"
                     "Content-Type: image/jpeg\r\n\r\n" +
                     jpeg + "\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\n"
                     "photo_scan_preview?rot=90\r\n--" +
                     b + "--\r\n";
  auto r = request("/api/mobile_action", body, "multipart/form-data; boundary=" + b);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.j()["preview"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_FALSE(r.j().contains("target"));
}

TEST_F(PhotoFlow, AnOddBoxCostsOnlyItselfAndTheWriterReadsNoBox) {
  pf::Page page;
  const std::string jpeg = photo(page);
  // the box outside the photo is dropped, the good one recognised
  auto r = form("/api/photo/recognize", jpeg, "[[-0.1,0,0.5,0.5],[0.1,0.1,0.5,0.5]]");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.j()["items"].size(), 1u) << r.body;
  // boxes that are no list at all are a bad argument; a value that is no finite number too
  for (const char *boxes : {"7", "true", R"([["nan",0,1,1]])", R"([[0.1,0.1,"inf",0.5]])"}) {
    auto bad = form("/api/photo/recognize", jpeg, boxes);
    expect_code(bad, 400, "bad_input");
    EXPECT_EQ(bad.j()["error"], "请求里的参数格式不对") << boxes;
  }
  // a number past the range of doubles does not even read as JSON here
  expect_code(form("/api/photo/recognize", jpeg, "[[0.1,0.1,1e999,0.5]]"), 400, "bad_boxes");

  // the writer takes no box and no aspect: neither is looked at
  auto w = insert(J{{"target", "word"},
                    {"layout", "photo"},
                    {"items", J::array({J{{"latex", "x"}, {"box", {0.1, -0.2, 0.3, 0.4}}}})},
                    {"photo_aspect", "inf"}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.j()["count"], 1);
  // on the slide a formula without a usable box only loses the photo layout
  auto p = insert(J{{"target", "ppt"},
                    {"layout", "photo"},
                    {"items", J::array({J{{"latex", "a"}, {"box", {0.1, 0.1, 0.4, 0.3}}},
                                        J{{"latex", "b"}, {"box", {-0.1, 0.5, 0.4, 0.7}}}})},
                    {"photo_aspect", 0.75}});
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.j()["layout"], "stack");
  EXPECT_EQ(p.j()["count"], 2);
  // a formula that does not convert is told before the slide's own values
  expect_code(insert(J{{"items", J::array({J{{"latex", "a"}}, J{{"latex", "\\frac{"}}})},
                       {"photo_aspect", "inf"}}),
              400, "bad_latex");
  expect_code(insert(J{{"layout", "photo"},
                       {"items", J::array({J{{"latex", "a"}, {"box", {"nan", 0, 1, 1}}}})}}),
              400, "bad_input");
}

TEST_F(PhotoFlow, ThePhotosAspectCountsOnlyWhereTheLayoutUsesItAndAnUnusableOneIsOne) {
  const J item = J{{"latex", "a"}, {"box", {0.1, 0.1, 0.4, 0.3}}};
  std::vector<J> placed; // where the photo layout put the formula, for each aspect
  for (const J &aspect : {J(1.0), J(-1), J("inf")}) {
    auto stack =
        insert(J{{"target", "ppt"}, {"items", J::array({item})}, {"photo_aspect", aspect}});
    ASSERT_EQ(stack.status, 200) << stack.body;
    EXPECT_EQ(stack.j()["layout"], "stack");
    EXPECT_EQ(stack.j()["count"], 1);
    // each layout meets the slide as the user had it: the formulas before it keep off those
    // already there
    ASSERT_EQ(request("/api/ppt/undo", "{}", "application/json").status, 200);
    auto photo = insert(J{{"target", "ppt"},
                          {"layout", "photo"},
                          {"items", J::array({item})},
                          {"photo_aspect", aspect}});
    ASSERT_EQ(photo.status, 200) << photo.body;
    EXPECT_EQ(photo.j()["layout"], "photo");
    placed.push_back(J{{"l", photo.j()["shapes"][0]["l"]}, {"t", photo.j()["shapes"][0]["t"]}});
    ASSERT_EQ(request("/api/ppt/undo", "{}", "application/json").status, 200);
  }
  EXPECT_EQ(placed[1], placed[0]);
  EXPECT_EQ(placed[2], placed[0]);
}

// Batches for the writer sent with no tap, at the caret the document opened with, before its
// text: each formula stands in a paragraph of its own, none joined to the text nor to another,
// the second batch's as well.
TEST_F(PhotoFlow, EachFormulaOfAWriterBatchStandsOnALineOfItsOwn) {
  for (const J &items :
       {J::array({J{{"latex", "x_1+x_2=-\\frac{b}{a}"}},
                  J{{"latex", "\\frac{1}{x-1}=\\frac{2}{x+1}"}}, J{{"latex", "S=\\pi r^2"}}}),
        J::array({J{{"latex", "x^2"}}})}) {
    auto w = insert(J{{"target", "word"}, {"items", items}});
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.j()["count"], items.size());
  }
  program->stop();
  const std::string body =
      qbl::zipfile::Reader(docx.string()).read("word/document.xml").value_or("");
  std::vector<std::string> lines; // each paragraph: "[math]" for one formula alone, else its text
  const std::regex para(R"(<w:p[ >][\s\S]*?</w:p>)"), text(R"(<w:t[^>]*>([^<]*)</w:t>)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), para); it != std::sregex_iterator();
       ++it) {
    const std::string p = it->str();
    const std::size_t maths = count(p, "<m:oMath>") + count(p, "<m:oMath ");
    std::string words;
    for (auto t = std::sregex_iterator(p.begin(), p.end(), text); t != std::sregex_iterator(); ++t)
      words += (*t)[1].str();
    lines.push_back(maths == 1 && words.empty() ? "[math]" : words + std::string(maths, '+'));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[math]", "[math]", "[math]", "[math]", "笔记"}))
      << body;
}

// A batch for the writer that runs past the office program's time limit on a busy machine (each
// call into the writer answers late) has put formulas in: the reply says how many, as many as
// the saved document holds, and never that the batch was cancelled.
TEST_F(PhotoFlow, AWriterBatchPastTheTimeLimitSaysHowManyWentIn) {
  program.reset();
  std::ofstream(home / "officesim" / "scene.json") << J{{"writer_delay_ms", SLOW_CALL_MS}}.dump();
  program = std::make_unique<qbl::testprogram::Program>(
      home, std::vector<std::string>{
                "QBL_OFFICIAL_BASE=http://127.0.0.1:" + std::to_string(maker.port) + "/quorbel"});
  port = program->wait_ready();
  ASSERT_NE(port, 0) << qbl::testprogram::read_log(home);
  J items = J::array();
  for (int i = 0; i < SLOW_BATCH; ++i)
    items.push_back(J{{"latex", "x_{" + std::to_string(i) + "}"}});
  auto w = insert(J{{"target", "word"}, {"items", items}}, "slow-batch-1");
  const J reply = w.j();
  ASSERT_TRUE(reply.contains("count")) << w.status << " " << w.body;
  const int told = reply["count"];
  if (w.status == 200) {
    EXPECT_EQ(told, SLOW_BATCH) << w.body;
  } else {
    EXPECT_EQ(w.status, 503) << w.body;
    EXPECT_EQ(reply["code"], "timeout") << w.body;
    EXPECT_GT(told, 0) << w.body;
    EXPECT_EQ(reply["error"].get<std::string>().find("已取消"), std::string::npos) << w.body;
    EXPECT_NE(reply["error"].get<std::string>().find(std::to_string(told)), std::string::npos)
        << w.body;
  }
  // the same request again is answered as the first was, not inserted twice
  EXPECT_EQ(insert(J{{"target", "word"}, {"items", items}}, "slow-batch-1").body, w.body);

  program->stop();
  // the batch did run past the time limit
  EXPECT_NE(qbl::testprogram::read_log(home).find("照片公式这一批超过了规定时间"),
            std::string::npos);
  qbl::zipfile::Reader doc(docx.string());
  const std::string body = doc.read("word/document.xml").value_or("");
  EXPECT_EQ(count(body, "<m:oMath>") + count(body, "<m:oMath "), static_cast<std::size_t>(told))
      << body.size();
}
