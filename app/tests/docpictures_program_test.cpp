// Pictures a .docx from someone else can hold, mirrored to a tablet by the built program: bytes
// another format's decoder claims, a picture declaring a size no document shows, a huge media
// part of zeros. The mirror frame, the model and each picture (whole and cropped) answer or
// refuse cleanly, the program lives, and its peak memory stays within a stated budget.
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/tests/bilevel_png.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using J = nlohmann::ordered_json;
using qbl::testpng::bilevel_png;

namespace {

const std::string TOKEN = std::string(64, 'c');

// A paragraph of text, then the picture twice: whole, and with its right half cropped away.
std::string document_xml() {
  auto picture = [&](const std::string &crop) {
    return "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"914400\"/><wp:docPr id=\"1\" "
           "name=\"p\"/><a:graphic><a:graphicData "
           "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
           "<pic:blipFill><a:blip r:embed=\"rIdPic\"/>" +
           crop +
           "</pic:blipFill><pic:spPr/></pic:pic></a:graphicData></a:graphic></wp:inline>"
           "</w:drawing></w:r>";
  };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
         "<w:body><w:p><w:r><w:t>收到的文档</w:t></w:r>" +
         picture("") + picture("<a:srcRect r=\"50000\"/>") + "</w:p></w:body></w:document>";
}

const char *RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rIdPic\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
    "Target=\"media/image1.png\"/></Relationships>";

// 128 bytes of preamble and the mark of a medical-imaging file, one byte of data after it.
std::string claimed_by_another_decoder() { return std::string(128, '\0') + "DICM\x02"; }

fs::path home_with(const std::string &name, const std::string &media) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-docpictures-" + name);
  fs::create_directories(home / "officesim");
  qbl::zipfile::write((home / "officesim" / "收到的文档.docx").string(),
                      {{"word/document.xml", document_xml()},
                       {"word/_rels/document.xml.rels", RELS},
                       {"word/media/image1.png", media}});
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  return home;
}

Reply get(int port, const std::string &path) {
  return raw(port, qbl::testhttp::tablet_request(port, "GET", path, TOKEN), "127.0.0.2");
}

struct Hostile {
  const char *name;
  std::function<std::string()> media;
  long budget_kb;
  bool shown; // a picture the document's reader shows, so the tablet gets it too
};

} // namespace

TEST(DocPictures, HostilePicturesAreRefusedCleanlyWithinAMemoryBudget) {
  const std::vector<Hostile> files = {
      {"claimed", claimed_by_another_decoder, 400 << 10, false},
      {"declared-30000", [] { return bilevel_png(30000, 30000); }, 400 << 10, false},
      // The simulated writer leaves a media part in its file until it is read, and reads only
      // the head of one too large to be a picture a document shows.
      {"zeros-250mb", [] { return std::string(250'000'000, '\0'); }, 400 << 10, false},
      // Within what a document holds, but far larger than it is shown: read at its shown size.
      {"large-12000", [] { return bilevel_png(12000, 12000); }, 400 << 10, true},
  };
  for (const Hostile &f : files) {
    SCOPED_TRACE(f.name);
    const fs::path home = home_with(f.name, f.media());
    qbl::testprogram::Program program(home);
    const int port = program.wait_ready();
    ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);

    // The document opens after the program is ready; the first builds, and on a busy machine a
    // frame's drawing, may find the writer busy, which they say in time.
    auto answered = [port](const std::string &path) {
      Reply r = get(port, path);
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
           r.status == 503 && std::chrono::steady_clock::now() < until; r = get(port, path))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return r;
    };
    Reply model = answered("/api/doc/model");
    ASSERT_EQ(model.status, 200) << model.body.substr(0, 300);
    std::set<std::string> keys;
    const std::regex key("\"key\": ?\"(m[0-9a-f]{16}(_c[0-9_]+)?)\"");
    for (std::sregex_iterator it(model.body.begin(), model.body.end(), key), end; it != end; ++it)
      keys.insert((*it)[1]);
    EXPECT_EQ(keys.size(), 2u) << model.body.substr(0, 600);
    for (const std::string &k : keys) {
      Reply picture = get(port, "/api/doc/image/" + k);
      if (f.shown) {
        EXPECT_EQ(picture.status, 200) << k;
        EXPECT_EQ(picture.header("Content-Type"), "image/png") << k;
        continue;
      }
      // A picture that cannot be shown is the route's not-found reply in its own words.
      EXPECT_EQ(picture.status, 404) << k;
      EXPECT_EQ(picture.code(), "not_found") << k;
      if (picture.code() == "not_found") {
        EXPECT_EQ(picture.j().value("error", ""), "这个对象取不到图片");
      }
    }
    Reply frame = answered("/api/mirror/frame?w=1400");
    EXPECT_EQ(frame.status, 200) << frame.body.substr(0, 300);
    EXPECT_EQ(frame.header("Content-Type"), "image/jpeg");

    EXPECT_EQ(get(port, "/api/info").status, 200) << "the program ended";
    const long peak = qbl::testprogram::proc_status(program.pid(), "VmHWM");
    std::printf("%s: peak %ld MB\n", f.name, peak >> 10);
    EXPECT_LT(peak, f.budget_kb) << "peak memory, kB";
    EXPECT_EQ(program.stop(), 0);
    fs::remove_all(home);
  }
}

// Each picture goes to the tablet as the bytes the document holds, with the media type those
// bytes are, whatever its part is named.
TEST(DocPictures, EachPictureIsSentWithTheMediaTypeOfItsBytes) {
  auto encoded = [](const char *ext, int shade) {
    const cv::Mat img(12, 16, CV_8UC3, cv::Scalar(shade, 120, 200 - shade));
    std::vector<unsigned char> out;
    EXPECT_TRUE(cv::imencode(ext, img, out)) << ext;
    return std::string(out.begin(), out.end());
  };
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00"
                        "\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                        35);
  const struct {
    std::string part, bytes, type;
  } pictures[] = {
      {"media/scan.tif", encoded(".tiff", 10), "image/tiff"},
      {"media/chart.bmp", encoded(".bmp", 20), "image/bmp"},
      {"media/dot.gif", gif, "image/gif"},
      {"media/photo.jpeg", encoded(".jpg", 30), "image/jpeg"},
      {"media/plot.png", encoded(".png", 40), "image/png"},
      {"media/photo-named.png", encoded(".jpg", 50), "image/jpeg"},
      {"media/plot-named.jpg", encoded(".png", 60), "image/png"},
  };
  std::string runs, rels;
  for (std::size_t i = 0; i < std::size(pictures); ++i) {
    const std::string id = "rIdPic" + std::to_string(i);
    runs += "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"685800\"/><wp:docPr id=\"" +
            std::to_string(i + 1) +
            "\" name=\"p\"/><a:graphic><a:graphicData "
            "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
            "<pic:blipFill><a:blip r:embed=\"" +
            id +
            "\"/></pic:blipFill><pic:spPr/></pic:pic></a:graphicData></a:graphic>"
            "</wp:inline></w:drawing></w:r>";
    rels += "<Relationship Id=\"" + id +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "image\" Target=\"" +
            pictures[i].part + "\"/>";
  }
  std::string doc = document_xml();
  doc.replace(doc.find("<w:r><w:drawing>"), doc.find("</w:p>") - doc.find("<w:r><w:drawing>"),
              runs);
  const fs::path home = home_with("types", "");
  std::vector<qbl::zipfile::Member> members{
      {"word/document.xml", doc},
      {"word/_rels/document.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           rels + "</Relationships>"}};
  for (const auto &p : pictures)
    members.push_back({"word/" + p.part, p.bytes});
  qbl::zipfile::write((home / "officesim" / "收到的文档.docx").string(), members);
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);
  Reply model = get(port, "/api/doc/model");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       model.status == 503 && std::chrono::steady_clock::now() < until;
       model = get(port, "/api/doc/model"))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(model.status, 200) << model.body.substr(0, 300);
  // The keys in the order of the pictures in the document.
  std::vector<std::string> keys;
  const std::regex key("\"key\": ?\"(m[0-9a-f]{16})\"");
  for (std::sregex_iterator it(model.body.begin(), model.body.end(), key), end; it != end; ++it)
    if (std::find(keys.begin(), keys.end(), (*it)[1]) == keys.end())
      keys.push_back((*it)[1]);
  ASSERT_EQ(keys.size(), std::size(pictures)) << model.body.substr(0, 600);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Reply picture = get(port, "/api/doc/image/" + keys[i]);
    EXPECT_EQ(picture.status, 200) << pictures[i].part;
    EXPECT_EQ(picture.header("Content-Type"), pictures[i].type) << pictures[i].part;
    EXPECT_EQ(picture.body, pictures[i].bytes) << pictures[i].part;
  }
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}
