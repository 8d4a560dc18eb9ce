// Every kind of part the program reads from a .docx and a .pptx, made hostile one at a time in a
// file the test builds (hostile_parts.h). For each file the built program opens it (the mirror
// answers) or refuses it in its own words, the desktop's GET /api/info is answered throughout,
// and the program's peak memory stays within 400 MB. How soon /api/info is answered is
// bench_hostileparts' figure; the figures of every row are printed here too.
#include "app/tests/attack.h"
#include "app/tests/bigdecks.h"
#include "app/tests/hostile_parts.h"
#include "app/tests/program.h"
#include "app/tests/raw_http.h"
#include "support/digest.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qbl::testhttp::raw;
using qbl::testhttp::Reply;
using namespace qbl::hostileparts;

namespace {

const std::string TOKEN(64, 'e');
constexpr long BUDGET_KB = 400 << 10;

Reply tablet_get(int port, const std::string &path) {
  return qbl::testhttp::tablet_get(port, path, TOKEN);
}

// The route's answer once the program is no longer busy opening or building.
Reply settled(int port, const std::string &path) {
  return qbl::testhttp::settled([&] { return tablet_get(port, path); }, std::chrono::seconds(60));
}

} // namespace

TEST(HostileParts, EveryPartOfADocumentOrADeckIsBoundedWhenTheProgramOpensIt) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.what);
    const fs::path home = qbl::testing_support::fresh_dir("qbl-hostile-parts");
    fs::create_directories(home / "officesim");
    const std::string file = row.deck ? "收到的演示.pptx" : "收到的文档.docx";
    {
      std::vector<qbl::zipfile::Member> members;
      for (auto &[name, data] : row.parts())
        members.push_back({name, std::move(data)});
      qbl::zipfile::write((home / "officesim" / file).string(), members);
    }
    std::ofstream(home / "config.json")
        << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
    const auto start = std::chrono::steady_clock::now();
    qbl::testprogram::Program program(home);
    const int port = program.wait_ready();
    if (port == 0) {
      ADD_FAILURE() << "not ready in a minute\n"
                    << qbl::testprogram::read_log(home).substr(0, 3000);
      continue;
    }
    const double ready_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    qbl::attack::InfoWatch info(port);

    // The program opened the file, or refused it, before it was ready: the mirror shows it, or
    // says there is nothing to show.
    const std::string log = qbl::testprogram::read_log(home);
    std::vector<Reply> replies;
    if (row.outcome == Outcome::opened) {
      for (const char *path : {row.deck ? "/api/ppt/state?wait=0" : "/api/doc/model",
                               row.deck ? "/api/ppt/image" : "/api/mirror/frame?w=1400"})
        replies.push_back(settled(port, path));
      // Each picture of the document as the tablet asks for it: shown, or not found.
      const std::regex key("\"key\": ?\"(m[0-9a-f]{16})\"");
      const std::string &model = replies.front().body;
      for (std::sregex_iterator it(model.begin(), model.end(), key), end; !row.deck && it != end;
           ++it) {
        const Reply picture = tablet_get(port, "/api/doc/image/" + (*it)[1].str());
        EXPECT_TRUE(picture.status == 200 || picture.code() == "not_found")
            << picture.status << " " << picture.body.substr(0, 300);
      }
    } else {
      replies.push_back(tablet_get(port, row.deck ? "/api/ppt/state?wait=0" : "/api/doc/model"));
    }
    info.stop();
    const long peak = qbl::testprogram::proc_status(program.pid(), "VmHWM");
    const char *outcome = "opened";
    if (row.outcome == Outcome::opened) {
      for (const Reply &r : replies)
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    } else {
      const std::string words =
          row.outcome == Outcome::damaged ? "文件已损坏：" : "文件太大，无法打开：";
      outcome = row.outcome == Outcome::damaged ? "refused, damaged" : "refused, too large";
      EXPECT_NE(log.find(words), std::string::npos) << log.substr(0, 3000);
      EXPECT_NE(log.find(qbl::digest::doc_tag(file)), std::string::npos);
      EXPECT_EQ(log.find(file), std::string::npos);
      // Nothing of it is mirrored: the tablet is told why.
      EXPECT_EQ(replies.front().status, 409) << replies.front().body.substr(0, 300);
      const bool damaged = row.outcome == Outcome::damaged;
      EXPECT_EQ(replies.front().code(), damaged ? "bad_xml" : "too_large")
          << replies.front().body.substr(0, 300);
      // in a deck's words for a deck
      EXPECT_EQ(replies.front().j().value("error", ""),
                damaged ? (row.deck ? "这份演示文稿的文件已损坏，WPS 演示打不开它"
                                    : "这份文档的文件已损坏，WPS 打不开它")
                : row.deck ? "这份演示文稿太大，平板上显示不了"
                           : "这份文档太大，平板上显示不了");
      EXPECT_EQ(replies.front().j().value("hint", ""),
                damaged ? "换一份完好的文件放进文件夹，或在电脑上修好它再试"
                : row.deck ? "演示文稿太大了，拆成几个小一点的演示文稿再试"
                           : "文档太大了，拆成几个小一点的文档再试");
    }
    std::printf("%-48s %-20s ready %5.1f s, /api/info slowest %5.0f ms (%d asked), peak %4ld MB\n",
                row.what.c_str(), outcome, ready_s, info.slowest(), info.asked(), peak >> 10);
    EXPECT_EQ(info.failed(), 0);
    EXPECT_LT(peak, BUDGET_KB) << "peak memory, kB";
    EXPECT_EQ(tablet_get(port, "/api/info").status, 200) << "the program ended";
    EXPECT_EQ(program.stop(), 0);
    fs::remove_all(home);
  }
}

namespace {

// The program started on a home holding one file of these parts, ready; the file's name.
struct Started {
  fs::path home;
  std::unique_ptr<qbl::testprogram::Program> program;
  int port = 0;
};

Started start_with(const std::string &prefix, const std::string &file, const Parts &parts) {
  Started s;
  s.home = qbl::testing_support::fresh_dir(prefix);
  fs::create_directories(s.home / "officesim");
  std::vector<qbl::zipfile::Member> members;
  for (const auto &[name, data] : parts)
    members.push_back({name, data});
  qbl::zipfile::write((s.home / "officesim" / file).string(), members);
  std::ofstream(s.home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  s.program = std::make_unique<qbl::testprogram::Program>(s.home);
  s.port = s.program->wait_ready();
  return s;
}

// The pixel size of a PNG, from its header.
std::pair<long, long> png_size(const std::string &png) {
  auto be32 = [&](std::size_t at) {
    return long(std::uint8_t(png[at])) << 24 | long(std::uint8_t(png[at + 1])) << 16 |
           long(std::uint8_t(png[at + 2])) << 8 | long(std::uint8_t(png[at + 3]));
  };
  return png.size() > 24 && png.compare(1, 3, "PNG") == 0 ? std::pair{be32(16), be32(20)}
                                                          : std::pair{0L, 0L};
}

} // namespace

// The file format allows a slide of 1 to 56 inches a side: every such slide is mirrored, its
// picture scaled into the program's bounds. A side of no slide is a damaged file, refused as the
// program opens it, never an export that fails on every poll, and the tablet is told so.
TEST(HostileParts, ASlideOfAnyLegalSizeIsMirroredAndAnImpossibleOneRefusedAtOnce) {
  const struct {
    const char *what, *cx, *cy;
    long width, height; // of the slide's picture; 0 when the file is refused
  } cases[] = {
      {"1 in x 56 in", "914400", "51206400", 91, 5120},
      {"56 in x 1 in", "51206400", "914400", 1280, 22},
      {"zero", "0", "6858000", 0, 0},
      {"negative", "12192000", "-6858000", 0, 0},
      {"not a number", "NaN", "6858000", 0, 0},
      {"past 56 in", "12192000", "51206401", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Started s = start_with("qbl-slide-size", "尺寸.pptx", deck_of_size(c.cx, c.cy));
    ASSERT_GT(s.port, 0) << qbl::testprogram::read_log(s.home);
    // An impossible side was refused as the file opened, before the program was ready: its
    // first state says so, never busy (how long a state takes is bench_hostileparts' figure).
    Reply state = c.width == 0 ? tablet_get(s.port, "/api/ppt/state?wait=0")
                               : settled(s.port, "/api/ppt/state?wait=0");
    if (c.width == 0) {
      EXPECT_EQ(state.status, 409) << state.body.substr(0, 300);
      EXPECT_EQ(state.code(), "bad_xml");
      const std::string log = qbl::testprogram::read_log(s.home);
      EXPECT_NE(log.find("文件已损坏："), std::string::npos) << log.substr(0, 3000);
    } else {
      ASSERT_EQ(state.status, 200) << state.body.substr(0, 300);
      EXPECT_DOUBLE_EQ(state.j()["w"].get<double>(), std::stod(c.cx) / 12700);
      EXPECT_DOUBLE_EQ(state.j()["h"].get<double>(), std::stod(c.cy) / 12700);
      Reply image = settled(s.port, "/api/ppt/image");
      ASSERT_EQ(image.status, 200);
      EXPECT_EQ(png_size(image.body), (std::pair{c.width, c.height}));
    }
    EXPECT_EQ(s.program->stop(), 0);
    fs::remove_all(s.home);
  }
}

// A deck of 10,000 slides (more than 20,000 parts) opens and is mirrored in bounded memory.
TEST(HostileParts, ADeckOfTenThousandSlidesIsMirrored) {
  constexpr int SLIDES = 10000;
  Parts p = pptx_parts();
  std::string ids, pres_rels, types;
  for (int i = 1; i <= SLIDES; ++i) {
    const std::string n = std::to_string(i);
    ids += "<p:sldId id=\"" + std::to_string(255 + i) + "\" r:id=\"rIdS" + n + "\"/>";
    pres_rels += rel("rIdS" + n, "slide", "slides/slide" + n + ".xml");
    types += "<Override PartName=\"/ppt/slides/slide" + n +
             ".xml\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
    p["ppt/slides/slide" + n + ".xml"] = shapes_part("sld", text_shape(2, "第 " + n + " 页"));
    p["ppt/slides/_rels/slide" + n + ".xml.rels"] =
        rels(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"));
  }
  auto put = [](std::string &part, const std::string &before, const std::string &what) {
    part.insert(part.rfind(before), what);
  };
  std::string &pres = p["ppt/presentation.xml"];
  pres.replace(pres.find("<p:sldId id=\"256\" r:id=\"rId2\"/>"), 31, "");
  put(pres, "</p:sldIdLst>", ids);
  std::string &prels = p["ppt/_rels/presentation.xml.rels"];
  prels.replace(prels.find(rel("rId2", "slide", "slides/slide1.xml")),
                rel("rId2", "slide", "slides/slide1.xml").size(), "");
  put(prels, "</Relationships>", pres_rels);
  put(p["[Content_Types].xml"], "</Types>", types);

  Started s = start_with("qbl-many-slides", "很多页.pptx", p);
  ASSERT_GT(s.port, 0) << qbl::testprogram::read_log(s.home);
  Reply state = settled(s.port, "/api/ppt/state?wait=0");
  ASSERT_EQ(state.status, 200) << state.body.substr(0, 300)
                               << qbl::testprogram::read_log(s.home).substr(0, 3000);
  EXPECT_EQ(state.j()["count"], SLIDES);
  EXPECT_EQ(settled(s.port, "/api/ppt/image").status, 200);
  const long peak = qbl::testprogram::proc_status(s.program->pid(), "VmHWM");
  std::printf("%d slides: peak %ld MB\n", SLIDES, peak >> 10);
  EXPECT_LT(peak, BUDGET_KB) << "peak memory, kB";
  EXPECT_EQ(s.program->stop(), 0);
  fs::remove_all(s.home);
}

namespace {

// The deck's parts with its one slide gone: a deck of no slides.
Parts deck_without_slides() {
  Parts p = pptx_parts();
  p.erase("ppt/slides/slide1.xml");
  p.erase("ppt/slides/_rels/slide1.xml.rels");
  auto cut = [](std::string &part, const std::string &what) {
    part.erase(part.find(what), what.size());
  };
  cut(p["ppt/presentation.xml"], "<p:sldId id=\"256\" r:id=\"rId2\"/>");
  cut(p["ppt/_rels/presentation.xml.rels"], rel("rId2", "slide", "slides/slide1.xml"));
  return p;
}

// The deck's one slide under another part name.
Parts deck_with_slide_named(const std::string &name) {
  Parts p = pptx_parts();
  p["ppt/slides/" + name] = p["ppt/slides/slide1.xml"];
  p["ppt/slides/_rels/" + name + ".rels"] = p["ppt/slides/_rels/slide1.xml.rels"];
  p.erase("ppt/slides/slide1.xml");
  p.erase("ppt/slides/_rels/slide1.xml.rels");
  for (auto *part : {&p["ppt/_rels/presentation.xml.rels"], &p["[Content_Types].xml"]}) {
    const auto at = part->find("slides/slide1.xml");
    part->replace(at, std::string("slides/slide1.xml").size(), "slides/" + name);
  }
  return p;
}

} // namespace

// A deck with nothing to show tells the tablet what it is, at once and every time it is asked:
// one without slides says so; a file the presentation program refused (a document renamed
// .pptx, a slide part numbered past any deck) is a damaged file, told as a refused document is.
TEST(HostileParts, ADeckWithNoSlideToShowSaysWhatItIsAtOnce) {
  const struct {
    const char *what;
    Parts parts;
    std::string code, message, hint;
  } cases[] = {
      {"no slides", deck_without_slides(), "slide_gone", "这个演示文稿里没有幻灯片",
       "先在 WPS 演示里新建一页幻灯片"},
      {"a .docx renamed .pptx", docx_parts(), "bad_xml",
       "这份演示文稿的文件已损坏，WPS 演示打不开它",
       "换一份完好的文件放进文件夹，或在电脑上修好它再试"},
      {"a slide part named slide99999999999.xml", deck_with_slide_named("slide99999999999.xml"),
       "bad_xml", "这份演示文稿的文件已损坏，WPS 演示打不开它",
       "换一份完好的文件放进文件夹，或在电脑上修好它再试"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Started s = start_with("qbl-no-slide", "讲义.pptx", c.parts);
    ASSERT_GT(s.port, 0) << qbl::testprogram::read_log(s.home);
    for (int asked = 0; asked < 3; ++asked) {
      // a poll that may wait: the answer comes as soon as the program knows it
      const Reply state = tablet_get(s.port, "/api/ppt/state?wait=2000");
      EXPECT_EQ(state.status, 409) << state.body.substr(0, 300);
      EXPECT_EQ(state.code(), c.code);
      EXPECT_EQ(state.j().value("error", ""), c.message);
      EXPECT_EQ(state.j().value("hint", ""), c.hint);
    }
    const std::string log = qbl::testprogram::read_log(s.home);
    if (c.code == "bad_xml") {
      EXPECT_NE(log.find("文件已损坏："), std::string::npos) << log.substr(0, 3000);
      EXPECT_EQ(log.find("（stoi）"), std::string::npos) << log.substr(0, 3000);
    }
    EXPECT_EQ(tablet_get(s.port, "/api/info").status, 200) << "the program ended";
    EXPECT_EQ(s.program->stop(), 0);
    fs::remove_all(s.home);
  }
}

// A small file of twelve pages that inflate to 8 MB of text boxes each: every page, turned to
// with /api/ppt/goto, answers its state and its picture, and the program holds only the pages
// it shows: its peak memory stays within 400 MB to the last page, and it still answers.
TEST(HostileParts, EveryPageOfADeckOfLargeSlidesIsMirroredInBoundedMemory) {
  constexpr int PAGES = 12;
  const fs::path home = qbl::testing_support::fresh_dir("qbl-large-slides");
  fs::create_directories(home / "officesim");
  qbl::testdecks::text_boxes_deck(home / "officesim" / "讲义.pptx", PAGES, 8'000'000);
  std::ofstream(home / "config.json")
      << J{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", "local"}}.dump();
  qbl::testprogram::Program program(home);
  const int port = program.wait_ready();
  ASSERT_GT(port, 0) << qbl::testprogram::read_log(home);
  long peak = 0;
  for (int page = 1; page <= PAGES; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    // a busy machine answers from the state cached before the turn until the new slide is read
    Reply state = settled(port, "/api/ppt/state?wait=2000");
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         state.status == 200 && state.j()["slide"] != page &&
         std::chrono::steady_clock::now() < until;)
      state = settled(port, "/api/ppt/state?wait=2000");
    ASSERT_EQ(state.status, 200) << state.body.substr(0, 300);
    EXPECT_EQ(state.j()["slide"], page);
    EXPECT_EQ(settled(port, "/api/ppt/image").status, 200);
    peak = qbl::testprogram::proc_status(program.pid(), "VmHWM");
    std::printf("page %2d: peak %4ld MB\n", page, peak >> 10);
    // past the bound the pages still to come are not asked for
    ASSERT_LT(peak, BUDGET_KB) << "peak memory, kB";
    if (page < PAGES) {
      const Reply turned =
          raw(port, qbl::testhttp::tablet_request(port, "POST", "/api/ppt/goto", TOKEN, "{}"),
              "127.0.0.2");
      ASSERT_EQ(turned.status, 200) << turned.body.substr(0, 300);
    }
  }
  EXPECT_EQ(tablet_get(port, "/api/info").status, 200) << "the program ended";
  EXPECT_EQ(program.stop(), 0);
  fs::remove_all(home);
}
