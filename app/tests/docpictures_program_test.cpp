// Pictures a .docx from someone else can hold, mirrored to a tablet by the built program: bytes
// another format's decoder claims, a picture declaring a size no document shows, a huge media
// part of zeros. The mirror frame, the model and each picture (whole and cropped) answer or
// refuse cleanly, the program lives, and its peak memory stays within a stated budget. A large
// picture the document holds many times is decoded once for all the frames.
#include "app/tests/picturedocs.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/tests/bilevel_png.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
namespace testdocs = qbl::testdocs;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using J = nlohmann::ordered_json;
using qbl::testpng::bilevel_png;

namespace {

const std::string TOKEN = std::string(64, 'c');

// 128 bytes of preamble and the mark of a medical-imaging file, one byte of data after it.
std::string claimed_by_another_decoder() { return std::string(128, '\0') + "DICM\x02"; }

// A home whose documents folder holds one .docx that make writes.
fs::path home_with(const std::string &name, const std::function<void(const fs::path &)> &make) {
  const fs::path home = qbl::testing_support::fresh_dir("qbl-docpictures-" + name);
  fs::create_directories(home / "officesim");
  make(home / "officesim" / "收到的文档.docx");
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
    // The picture twice: whole, and with its right half cropped away.
    const fs::path home = home_with(f.name, [&](const fs::path &file) {
      testdocs::pictures_docx(file,
                              testdocs::picture_run("rIdPic") +
                                  testdocs::picture_run("rIdPic", "<a:srcRect r=\"50000\"/>"),
                              {{"rIdPic", f.media()}});
    });
    qbl::testprogram::Program program(home);
    const int port = program.wait_ready();
    ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);

    // The document opens after the program is ready; the first builds, and on a busy machine a
    // frame's drawing, may find the writer busy, which they say in time.
    auto answered = [port](const std::string &path) {
      return qbl::testhttp::settled([&] { return get(port, path); }, std::chrono::seconds(90));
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

// Six parts of one picture far larger than it is shown (33 KB of PNG, 16384 x 16384): the frames
// draw it from one decoding kept at its shown size, and asking again every 2 s with the hash
// the tablet holds finds nothing changed. How soon the first frame comes and what the asking
// costs are bench_docframes' figures.
TEST(DocPictures, OnePictureInManyPartsIsDecodedOnceForEveryFrame) {
  const std::string png = bilevel_png(16384, 16384);
  std::string runs;
  std::vector<testdocs::Media> media;
  for (int i = 1; i <= 6; ++i) {
    runs += testdocs::picture_run("rIdPic" + std::to_string(i));
    media.push_back({"rIdPic" + std::to_string(i), png});
  }
  const fs::path home =
      home_with("six-copies", [&](const fs::path &f) { testdocs::pictures_docx(f, runs, media); });
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);

  using Clock = std::chrono::steady_clock;
  const auto ready = Clock::now();
  Reply frame = get(port, "/api/mirror/frame?w=1400");
  while (frame.status == 503 && Clock::now() - ready < std::chrono::seconds(90)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    frame = get(port, "/api/mirror/frame?w=1400");
  }
  const double first = std::chrono::duration<double>(Clock::now() - ready).count();
  std::printf("first frame %.1f s after the program was ready\n", first);
  ASSERT_EQ(frame.status, 200) << frame.body.substr(0, 300);
  // The six pictures are drawn (black), not the grey box of one that cannot be read.
  const cv::Mat shown =
      cv::imdecode(cv::Mat(1, int(frame.body.size()), CV_8U, const_cast<char *>(frame.body.data())),
                   cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(shown.empty());
  cv::Mat black;
  cv::threshold(shown, black, 8, 255, cv::THRESH_BINARY_INV);
  EXPECT_GT(cv::countNonZero(black), 6 * 12 * 20 * 3 / 4);

  // A tablet asking every 2 s with the hash it holds: nothing changed, and little spent on it.
  const std::string hash = frame.header("X-Frame-Hash");
  const double cpu0 = qbl::testprogram::cpu_seconds(program.pid());
  const auto t0 = Clock::now();
  int unchanged = 0;
  for (int i = 1; i <= 6; ++i) {
    unchanged += get(port, "/api/mirror/frame?w=1400&since=" + hash).status == 304;
    std::this_thread::sleep_until(t0 + std::chrono::seconds(2 * i));
  }
  const double share = (qbl::testprogram::cpu_seconds(program.pid()) - cpu0) /
                       std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("polling every 2 s: %.1f%% of a core\n", 100 * share);
  EXPECT_EQ(unchanged, 6);
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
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
  std::string runs;
  std::vector<testdocs::Media> media;
  for (std::size_t i = 0; i < std::size(pictures); ++i) {
    const std::string id = "rIdPic" + std::to_string(i);
    runs += testdocs::picture_run(id);
    media.push_back({id, pictures[i].bytes, pictures[i].part});
  }
  const fs::path home =
      home_with("types", [&](const fs::path &f) { testdocs::pictures_docx(f, runs, media); });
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
