// Pictures a .docx from someone else can hold, mirrored to a tablet by the built program: bytes
// another format's decoder claims, a picture declaring a size no document shows, a huge media
// part of zeros. The mirror frame, the model and each picture (whole and cropped) answer or
// refuse cleanly, the program lives, and its peak memory stays within a stated budget.
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

// A 1-bit grey PNG of w x h pixels, all black, its rows deflated as they are made.
std::string huge_png(std::uint32_t w, std::uint32_t h) {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string &type, const std::string &data) {
    std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    return be32(std::uint32_t(data.size())) + body + be32(std::uint32_t(crc));
  };
  const std::string ihdr = be32(w) + be32(h) + std::string{1, 0, 0, 0, 0};
  z_stream z{};
  deflateInit(&z, 9);
  const std::string row(1 + (w + 7) / 8, '\0');
  std::string idat;
  std::vector<char> buf(1 << 16);
  for (std::uint32_t y = 0; y <= h; ++y) {
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(row.data()));
    z.avail_in = y < h ? uInt(row.size()) : 0;
    const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = reinterpret_cast<Bytef *>(buf.data());
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      idat.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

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
      {"declared-30000", [] { return huge_png(30000, 30000); }, 400 << 10, false},
      // The simulated writer leaves a media part in its file until it is read, and reads only
      // the head of one too large to be a picture a document shows.
      {"zeros-250mb", [] { return std::string(250'000'000, '\0'); }, 400 << 10, false},
      // Within what a document holds, but far larger than it is shown: read at its shown size.
      {"large-12000", [] { return huge_png(12000, 12000); }, 400 << 10, true},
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
