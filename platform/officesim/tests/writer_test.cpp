// The simulated writer: documents, positions, equations through InsertXML and the clipboard,
// the layout model, undo and save-back.
#include <gtest/gtest.h>

#include "app/tests/bigdocs.h"
#include "platform/com/callrun.h"
#include "platform/com/sim.h"
#include "platform/officesim/suite.h"
#include "platform/officesim/tests/writer_fixture.h"
#include "platform/officesim/writer.h"
#include "platform/win/clipboard.h"
#include "platform/win/desktop.h"
#include "support/errors.h"
#include "support/memaccount.h"
#include "support/tests/test_home.h"

#include "support/base64.h"
#include "support/xml.h"
#include "support/zipfile.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

namespace fs = std::filesystem;
using namespace qbl;
using com::Object;
using com::Variant;

namespace {

using writerfixture::OMATH;

std::string flat_opc(const std::string &inner) {
  return "<?xml version=\"1.0\" standalone=\"yes\"?>\n<pkg:package "
         "xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\"><pkg:part "
         "pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><w:body><w:p>" +
         inner + "</w:p></w:body></w:document></pkg:xmlData></pkg:part></pkg:package>";
}

std::string read_member(const std::string &path, const char *member) {
  return qbl::zipfile::Reader(path).read(member).value_or("");
}

Object doc_range(const officesim::SimDocument &d, long pos) {
  return d.object().call("Range", {pos, pos}).as_object();
}

using WriterSim = writerfixture::WriterHome;

TEST_F(WriterSim, InsertXmlAddsAnEquationCopiedAndPastedIntoAnotherDocument) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto a = w->add();
  auto b = w->add();
  b.set_text("abcdef");
  Object content = a.object().get("Content").as_object();
  content.call("InsertXML", {flat_opc(OMATH)});
  EXPECT_EQ(a.object().get("OMaths").as_object().get("Count").as_int(), 1);
  Object eq = a.object().get("OMaths").as_object().item(1).get("Range").as_object();
  EXPECT_EQ(eq.get("Start").as_int(), 0);
  EXPECT_EQ(eq.get("End").as_int(), 3);
  eq.call("Copy");
  EXPECT_TRUE(win::IsClipboardFormatAvailable(win::CF_UNICODETEXT));

  Object at = b.object().call("Range", {3, 3}).as_object();
  at.call("Paste");
  EXPECT_EQ(at.get("End").as_int(), 6);
  EXPECT_EQ(b.omaths(), 1);
  EXPECT_EQ(b.text(), "abcx+1def\r");
  // Saved back: the file holds the equation.
  std::string xml = read_member(b.full_name(), "word/document.xml");
  EXPECT_NE(xml.find("<m:t>x+1</m:t>"), std::string::npos) << xml;
  EXPECT_EQ(fs::path(b.full_name()).parent_path(), fs::path(officesim::documents_dir()));
}

TEST_F(WriterSim, DeleteUndoAndTheFaultThatKeepsEquations) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Word);
  auto d = w->add();
  d.set_text("ab");
  d.insert_omml(1, OMATH);
  EXPECT_EQ(d.text(), "ax+1b\r");
  Object doc = d.object();
  w->faults().range_delete_keeps_equations = true;
  doc.call("Range", {1, 4}).as_object().call("Delete");
  EXPECT_EQ(d.omaths(), 1);
  w->faults().range_delete_keeps_equations = false;
  doc.call("Range", {1, 4}).as_object().call("Delete");
  EXPECT_EQ(d.text(), "ab\r");
  doc.call("Undo");
  EXPECT_EQ(d.text(), "ax+1b\r");
  // The last paragraph mark stays whatever is deleted.
  doc.get("Content").as_object().call("Delete");
  EXPECT_EQ(d.text(), "\r");
}

TEST_F(WriterSim, PointsMapToCharactersAndScrollingMovesTheViewTop) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto d = w->add();
  std::string text;
  for (int i = 0; i < 50; ++i)
    text += std::string(10, static_cast<char>('a' + i % 26)) + "\n";
  d.set_text(text);
  d.insert_picture(22);
  Object win = d.window();
  auto &l = w->layout();
  // the picture (an inch square) takes the room of its size on line 2, which starts at 22: as
  // many characters' widths and its line as tall as it is
  const int side = static_cast<int>(std::lround(72 * l.line_height / l.line_pt));
  const int cells = (side + l.char_width - 1) / l.char_width;
  const int line2 = 120 + l.margin_top + 2 * l.line_height;
  auto start_at = [&](int x, int y) {
    Object r = win.call("RangeFromPoint", {x, y}).as_object();
    return r.has("Start") ? r.get("Start").as_int() : -1;
  };
  EXPECT_EQ(start_at(l.margin_left + (cells + 3) * l.char_width + 1, line2 + 1), 26);
  EXPECT_EQ(start_at(l.margin_left + 1, line2 + 1), -1); // on the picture
  EXPECT_EQ(start_at(l.margin_left + (cells - 1) * l.char_width + 1, line2 + side - 2), -1);
  EXPECT_EQ(start_at(l.margin_left + 1, line2 + side + 1), 34);         // line 3, below it
  EXPECT_THROW(win.call("RangeFromPoint", {10, 10}), errors::ComError); // the ribbon

  win.call("SmallScroll", {}, {{"Down", 5}});
  EXPECT_EQ(d.view_top_line(), 5);
  win.call("SmallScroll", {}, {{"Up", 9}});
  EXPECT_EQ(d.view_top_line(), 0);
  win.call("ScrollIntoView", {doc_range(d, 300), true});
  EXPECT_EQ(d.view_top_line(), d.line_of(300));
  w->faults().scroll_into_view_inert = true;
  win.call("ScrollIntoView", {doc_range(d, 0), true});
  EXPECT_EQ(d.view_top_line(), d.line_of(300));
  win.put("VerticalPercentScrolled", 100);
  EXPECT_EQ(d.view_top_line(), d.line_of(static_cast<long>(d.text().size()) - 1));
}

TEST_F(WriterSim, HiddenOpenStillGetsAWindowInWpsAndTheFolderIsOpenAtStart) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto d = w->add();
  std::string path = d.full_name();
  d.close();
  Object docs = w->application().get("Documents").as_object();
  Object opened = docs.call("Open", {path}, {{"ReadOnly", false}, {"Visible", false}}).as_object();
  EXPECT_EQ(opened.get("Windows").as_object().get("Count").as_int(), 1);
  opened.get("Windows").as_object().item(1).put("Visible", false);
  EXPECT_FALSE(w->document(d.name()).visible());
  w->quit();
  EXPECT_THROW(opened.get("Name"), errors::ComError);

  auto again = officesim::SimWriter::start(officesim::WriterKind::Wps);
  ASSERT_EQ(again->documents().size(), 1u);
  EXPECT_EQ(again->documents()[0].full_name(), path);
  EXPECT_EQ(
      com::GetActiveObject("kwps.Application").get("Documents").as_object().get("Count").as_int(),
      1);
}

// A change whose save fails is taken back: the document is what its file holds, so a later
// change does not save the failed one with it and undo does not bring it back.
TEST_F(WriterSim, AChangeWhoseSaveFailsIsTakenBack) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto d = w->add();
  d.set_text("abc");
  const fs::path file = d.full_name();
  const std::string saved = testing_support::slurp(file);
  // The file cannot be replaced while a folder stands in its place.
  fs::remove(file);
  fs::create_directories(file / "in the way");
  Object content = d.object().get("Content").as_object();
  EXPECT_THROW(content.call("InsertXML", {flat_opc(OMATH)}), errors::OsError);
  EXPECT_EQ(d.omaths(), 0);
  EXPECT_EQ(d.text(), "abc\r");
  EXPECT_THROW(doc_range(d, 1).call("InsertAfter", {"x"}), errors::OsError);
  EXPECT_EQ(d.text(), "abc\r");
  fs::remove_all(file);
  std::ofstream(file, std::ios::binary) << saved; // the user puts the file back
  doc_range(d, 3).call("InsertAfter", {"d"});
  EXPECT_EQ(d.text(), "abcd\r");
  EXPECT_EQ(read_member(file.string(), "word/document.xml").find("oMath"), std::string::npos);
  d.object().call("Undo");
  EXPECT_EQ(d.text(), "abc\r");
  EXPECT_FALSE(d.object().call("Undo").as_bool()); // the failed changes left nothing to undo
}

// A run of changes writes its file once, at its end; when that write fails the document is
// again what its file holds: every change of the run is taken back (an undo among them too),
// or, when an undo in the run reached changes from before it, the file is read again.
TEST_F(WriterSim, ARunWhoseWriteFailsLeavesTheDocumentAsItsFileHoldsIt) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto d = w->add();
  d.set_text("abc");
  const fs::path file = d.full_name();
  auto refused = [&](const std::function<void()> &changes) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    com::CallRun run;
    changes();
    EXPECT_THROW(run.finish(), errors::Error);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };
  refused([&] {
    doc_range(d, 3).call("InsertAfter", {"x"});
    doc_range(d, 4).call("InsertAfter", {"y"});
    d.object().call("Undo");
    d.object().get("Bookmarks").as_object().call("Add", {"mark", doc_range(d, 1)});
    doc_range(d, 0).call("InsertAfter", {"z"});
  });
  EXPECT_EQ(d.text(), "abc\r");
  EXPECT_FALSE(d.object().get("Bookmarks").as_object().call("Exists", {"mark"}).as_bool());
  EXPECT_FALSE(d.object().call("Undo").as_bool()); // nothing of the run is left to undo

  doc_range(d, 3).call("InsertAfter", {"d"});
  refused([&] {
    doc_range(d, 4).call("InsertAfter", {"e"});
    d.object().call("Undo", {2L});
  });
  EXPECT_EQ(d.text(), "abcd\r");
  // and nothing of a refused run reaches a later save
  doc_range(d, 4).call("InsertAfter", {"f"});
  EXPECT_EQ(d.text(), "abcdf\r");
  const std::string saved = read_member(file.string(), "word/document.xml");
  auto doc = xml::parse_strict(saved);
  std::string texts;
  for (xmlNode *t :
       xml::descendants(xmlDocGetRootElement(doc.get()),
                        "http://schemas.openxmlformats.org/wordprocessingml/2006/main", "t"))
    texts += xml::text(t);
  EXPECT_EQ(texts, "abcdf") << saved;
}

// Text the writer made itself, split at a tap and split again, and a split taken back after its
// save failed: each element declares a namespace once, as every reader takes the file, and
// what was taken back is written as it was before.
TEST_F(WriterSim, SplitsOfTheWritersOwnTextDeclareEachNamespaceOnce) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto d = w->add();
  d.set_text("abcdef");
  const fs::path file = d.full_name();
  auto bookmarks = [&] { return d.object().get("Bookmarks").as_object(); };
  auto declared_twice = [&] {
    const std::string xml = read_member(file.string(), "word/document.xml");
    for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
      const std::string tag = xml.substr(at, xml.find('>', at) - at);
      const std::size_t first = tag.find("xmlns:xml=");
      if (first != std::string::npos && tag.find("xmlns:xml=", first + 1) != std::string::npos)
        return tag;
    }
    return std::string();
  };
  // A bookmark stays in the open document; the next save writes the runs it split.
  bookmarks().call("Add", {"one", doc_range(d, 2)});
  bookmarks().call("Add", {"two", doc_range(d, 4)});
  d.object().call("Save");
  EXPECT_EQ(declared_twice(), "");
  const std::string was = read_member(file.string(), "word/document.xml");
  EXPECT_NE(was.find("w:name=\"two\""), std::string::npos);
  fs::permissions(file, fs::perms::owner_read);
  EXPECT_THROW(doc_range(d, 5).call("InsertAfter", {"x"}), errors::Error);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  d.object().call("Save");
  EXPECT_EQ(read_member(file.string(), "word/document.xml"), was);
  EXPECT_EQ(d.text(), "abcdef\r");
}

// The line of text a writer's frame shows; "" when it shows none.
std::string frame_says(const officesim::SimWriter &w) {
  std::string said;
  win::EnumWindows([&](win::HWND h) {
    win::DWORD pid = 0;
    win::GetWindowThreadProcessId(h, &pid);
    if (pid == w.pid() && win::GetClassName(h) == "OpusApp")
      win::EnumChildWindows(h, [&](win::HWND c) {
        if (win::GetClassName(c) == "Static")
          said = win::GetWindowText(c);
        return true;
      });
    return true;
  });
  return said;
}

// A document is refused at Open when its main part is larger than the writer opens (by the
// size its package records, before any of it is inflated) or holds more characters than the
// writer holds positions (before any position is made); the writer goes on with the next.
TEST_F(WriterSim, DocumentsPastWhatTheWriterHoldsAreRefusedAtOpen) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps, true, false);
  const fs::path dir = officesim::documents_dir();
  // 65 MB of XML; 17 runs of a million characters in 17 MB
  const std::string run = "<w:r><w:t>" + std::string(1u << 20, 'a') + "</w:t></w:r>";
  const std::tuple<const char *, std::string, long> cases[] = {
      {"large.docx", "<w:p/>" + std::string(65u << 20, ' '), 1},
      {"long.docx", "<w:p>" + run + "</w:p>", 17}};
  for (const auto &[name, body, times] : cases) {
    SCOPED_TRACE(name);
    testdocs::repeated_docx(dir / name, body, times);
    try {
      w->open((dir / name).string());
      ADD_FAILURE() << "opened";
    } catch (const errors::ComError &e) {
      EXPECT_NE(std::string(e.what()).find("文件太大，无法打开"), std::string::npos) << e.what();
    }
    // The frame says why where the document would be, until one opens.
    EXPECT_EQ(frame_says(*w).find("文件太大，无法打开"), 0u);
  }
  testdocs::repeated_docx(dir / "small.docx", "<w:p><w:r><w:t>ok</w:t></w:r></w:p>", 3);
  EXPECT_EQ(w->open((dir / "small.docx").string()).text(), "ok\rok\rok\r");
  EXPECT_EQ(w->documents().size(), 1u);
  EXPECT_EQ(frame_says(*w), "");
}

// A document whose file has left the folder never gets it back: a change to it is refused and
// saves nothing, the next call closes it, and the frame, showing no document, says why.
TEST_F(WriterSim, ADocumentWhoseFileLeftIsRefusedAChangeAndClosed) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps, true, false);
  const fs::path file = fs::path(officesim::documents_dir()) / "讲义.docx";
  testdocs::repeated_docx(file, "<w:p><w:r><w:t>abc</w:t></w:r></w:p>", 1);
  auto d = w->open(file.string());
  Object content = d.object().get("Content").as_object();
  fs::remove(file);
  EXPECT_THROW(content.call("InsertAfter", {"x"}), officesim::FileLeftError);
  EXPECT_FALSE(fs::exists(file)) << "the document was written back";
  EXPECT_EQ(d.text(), "abc\r");
  EXPECT_THROW(d.object().get("Name"), officesim::FileLeftError);
  EXPECT_TRUE(w->documents().empty());
  EXPECT_EQ(frame_says(*w).find("文件已不在文件夹里，已关闭"), 0u) << frame_says(*w);
  // the folder's watch reports it closed
  const auto closed = officesim::close_gone_writer_documents();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), fs::absolute(file).lexically_normal()), 1);
}

// A document holds its share of the memory account while it is open (its text, its tree, its
// positions) and gives it back when it is closed, the objects a caller got of it still held.
TEST_F(WriterSim, AClosedDocumentGivesBackItsMemory) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps, true, false);
  const fs::path file = fs::path(officesim::documents_dir()) / "long.docx";
  testdocs::repeated_docx(file, "<w:p><w:r><w:t>" + std::string(1000, 'a') + "</w:t></w:r></w:p>",
                          4000);
  const std::size_t before = memaccount::in_use();
  auto d = w->open(file.string());
  const auto range = doc_range(d, 3);
  EXPECT_GT(memaccount::in_use(), before + (4u << 20) * 4) << "the text, its tree, positions";
  d.object().call("Close");
  EXPECT_LT(memaccount::in_use(), before + (1u << 20));
  EXPECT_THROW(range.get("Text"), errors::ComError);
}

// The parts the writer never parses stay in the file: a change saves them back byte for byte,
// the text the mirror reads holds a picture's part in base64, and of a part too large to read
// whole only its head.
TEST_F(WriterSim, PartsItDoesNotParseAreSavedBackUnchanged) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps, true, false);
  const fs::path file = fs::path(officesim::documents_dir()) / "media.docx";
  const std::string picture = "\x89PNG\r\n\x1a\n" + std::string(300, 'p');
  const std::string zeros(40u << 20, '\0');
  const std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t>abc</w:t></w:r></w:p></w:body></w:document>";
  zipfile::write(file.string(), {{"word/document.xml", xml},
                                 {"word/media/image1.png", picture, true},
                                 {"word/media/zeros.bin", zeros}});
  auto d = w->open(file.string());
  doc_range(d, 3).call("InsertAfter", {"d"});
  EXPECT_EQ(d.text(), "abcd\r");
  EXPECT_NE(read_member(file.string(), "word/document.xml"), xml); // saved
  EXPECT_EQ(read_member(file.string(), "word/media/image1.png"), picture);
  EXPECT_EQ(read_member(file.string(), "word/media/zeros.bin"), zeros);
  const std::string flat = d.object().get("Content").as_object().get("WordOpenXML").as_text();
  EXPECT_NE(flat.find(base64::encode(picture)), std::string::npos);
  EXPECT_NE(flat.find("/word/media/zeros.bin"), std::string::npos);
  EXPECT_LT(flat.size(), 100000u);
  // saved a second time, from the package the first save wrote
  doc_range(d, 4).call("InsertAfter", {"e"});
  EXPECT_EQ(read_member(file.string(), "word/media/zeros.bin"), zeros);
}

// The text the mirror reads is one well-formed package document: each part under its name,
// escaped, with its content type; an XML part of the document as it stands, without its own
// declaration; a picture in base64; custom data and an embedded object only listed, their bytes
// left in the file.
TEST_F(WriterSim, TheFlatPackageIsOneWellFormedDocumentListingEveryPart) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps, true, false);
  const fs::path file = fs::path(officesim::documents_dir()) / "parts.docx";
  const std::string picture = "\x89PNG\r\n\x1a\n" + std::string(300, 'p');
  const std::string object = "\xD0\xCF\x11\xE0" + std::string(3000, 'o');
  const std::string types =
      "<?xml version=\"1.0\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
      "Extension=\"PNG\" ContentType=\"image/png\"/><Default Extension=\"bin\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.oleObject\"/><Override "
      "PartName=\"/customXml/item1.xml\" ContentType=\"application/xml\"/></Types>";
  const std::string item = "\xEF\xBB\xBF<?xml version=\"1.0\"?><items xmlns=\"urn:i\"/>";
  zipfile::write(
      file.string(),
      {{"[Content_Types].xml", types},
       {"word/document.xml",
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>abc</w:t></w:r></w:p></w:body></w:document>"},
       {"customXml/item1.xml", item},
       {"word/settings.xml", item},
       {"word/media/a&\"<b>'.png", picture},
       {"word/embeddings/oleObject1.bin", object}});
  auto d = w->open(file.string());
  const std::string flat = d.object().get("Content").as_object().get("WordOpenXML").as_text();
  auto doc = xml::parse_strict(flat);
  std::map<std::string, std::string> listed; // name -> content type and data kind
  for (xmlNode *part :
       xml::children(xmlDocGetRootElement(doc.get()),
                     "http://schemas.microsoft.com/office/2006/xmlPackage", "part")) {
    std::string kind = part->children ? std::string(xml::local_name(part->children)) : "none";
    listed[xml::attr(part, "name", "http://schemas.microsoft.com/office/2006/xmlPackage")
               .value_or("?")] =
        xml::attr(part, "contentType", "http://schemas.microsoft.com/office/2006/xmlPackage")
            .value_or("") +
        " " + kind;
  }
  const std::map<std::string, std::string> want = {
      {"/_rels/.rels", " xmlData"},
      {"/customXml/item1.xml", "application/xml none"},
      {"/word/document.xml", " xmlData"},
      {"/word/embeddings/oleObject1.bin",
       "application/vnd.openxmlformats-officedocument.oleObject none"},
      {"/word/media/a&\"<b>'.png", "image/png binaryData"},
      {"/word/settings.xml", " xmlData"}};
  EXPECT_EQ(listed, want);
  EXPECT_EQ(flat.find("\xEF\xBB\xBF"), std::string::npos);
  EXPECT_NE(flat.find(base64::encode(picture)), std::string::npos);
}

// A part that is not XML on its own makes the file damaged when it is opened, whether the writer
// holds its text or leaves it in the file.
TEST_F(WriterSim, APartThatIsNotXmlOnItsOwnIsADamagedFile) {
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps, true, false);
  const std::string document =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t>abc</w:t></w:r></w:p></w:body></w:document>";
  const std::pair<const char *, zipfile::Member> cases[] = {
      {"closes what it did not open",
       {"word/settings.xml", "<x/></pkg:xmlData></pkg:part><pkg:part pkg:name=\"/y\">"}},
      {"two roots", {"word/settings.xml", "<x/><y/>"}},
      {"custom data left in the file", {"customXml/item1.xml", "<items><item></items>"}},
      {"an undeclared prefix", {"word/styles.xml", "<pkg:part pkg:name=\"/word/document.xml\"/>"}},
      {"not in the encoding it names",
       {"word/styles.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s>\xe9</s>"}},
      {"in an encoding no converter knows",
       {"word/styles.xml", "<?xml version=\"1.0\" encoding=\"x-none\"?><s>e</s>"}},
  };
  int n = 0;
  for (const auto &[what, part] : cases) {
    SCOPED_TRACE(what);
    const fs::path file =
        fs::path(officesim::documents_dir()) / ("damaged" + std::to_string(n++) + ".docx");
    zipfile::write(file.string(), {{"word/document.xml", document}, part});
    try {
      w->open(file.string());
      ADD_FAILURE() << "opened";
    } catch (const errors::ComError &e) {
      EXPECT_NE(std::string(e.what()).find("文件已损坏："), std::string::npos) << e.what();
    }
  }
  // A part that is well-formed on its own opens, in the encoding its declaration names too.
  const fs::path good = fs::path(officesim::documents_dir()) / "good.docx";
  zipfile::write(
      good.string(),
      {{"word/document.xml", document},
       {"word/settings.xml", "<?xml version=\"1.0\"?>\n<x><!-- c --></x>"},
       {"word/styles.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s>\xe9</s>"}});
  EXPECT_EQ(w->open(good.string()).text(), "abc\r");
}

} // namespace

// A real document with a nested table, a field, pictures, header and footer, read through the
// members the document mirror calls.
TEST_F(WriterSim, TablesFieldsPagesAndTheFlatPackageOfARealDocument) {
  fs::copy_file(fs::path(QBL_SOURCE_DIR) / "docmirror/tests/fixtures/mirror.docx",
                fs::path(officesim::documents_dir()) / "mirror.docx");
  auto w = officesim::SimWriter::start(officesim::WriterKind::Wps);
  auto d = w->document("mirror.docx");
  Object doc = d.object();
  // Seven body paragraphs, seven cell paragraphs, four row ends, the one after the table.
  Object paras = doc.get("Paragraphs").as_object();
  EXPECT_EQ(paras.get("Count").as_int(), 19);
  com::Enumerator walk(paras);
  std::vector<std::string> texts;
  for (Object p = walk.next(); p; p = walk.next())
    texts.push_back(p.get("Range").as_object().get("Text").as_text());
  ASSERT_EQ(texts.size(), 19u);
  EXPECT_EQ(texts[7], "A1\r\a");
  EXPECT_EQ(texts[9], "n1\r\a");
  EXPECT_EQ(texts[10], "\r\a"); // the first row of the nested table ends
  // The EQ field takes positions that Text does not show.
  Object field = doc.get("Fields").as_object().item(1);
  EXPECT_EQ(field.get("Code").as_object().get("Text").as_text(), " EQ \\f(a,b) ");
  EXPECT_EQ(field.get("Result").as_object().get("Text").as_text(), "ab");
  Object fpara = paras.item(7).get("Range").as_object();
  EXPECT_EQ(fpara.get("Text").as_text(), "分式 ab 完\r");
  EXPECT_GT(fpara.get("End").as_int() - fpara.get("Start").as_int(), 8);
  EXPECT_EQ(doc.get("InlineShapes").as_object().get("Count").as_int(), 1); // not the floating one
  // Layout: one page, the first line at the top margin.
  EXPECT_EQ(doc.call("ComputeStatistics", {2}).as_int(), 1);
  EXPECT_DOUBLE_EQ(paras.item(1).get("Range").as_object().call("Information", {6}).as_double(),
                   72.0);
  // The flat package holds the parts of the file and the document as it stands.
  std::string flat = doc.get("Content").as_object().get("WordOpenXML").as_text();
  for (const char *part : {"/word/header1.xml", "/word/footer1.xml", "/word/media/red.png", "w:tbl",
                           "fldCharType=\"begin\"", "wp:anchor", "Heading1"})
    EXPECT_NE(flat.find(part), std::string::npos) << part;
  // Saved back with its tables intact.
  d.insert_omml(0, OMATH);
  std::string saved = read_member(d.full_name(), "word/document.xml");
  EXPECT_EQ(saved.find("<w:tc/>"), std::string::npos);
  size_t tables = 0;
  for (size_t at = saved.find("<w:tbl>"); at != std::string::npos;
       at = saved.find("<w:tbl>", at + 1))
    ++tables;
  EXPECT_EQ(tables, 2u);
}

// A comment's reference mark in a run is one position, which the text shows as U+0005 and the
// frame draws as nothing (the comment stands in the margin).
TEST_F(WriterSim, ACommentsMarkIsOnePositionTheTextShowsAndTheFrameLeavesOut) {
  auto w = start_visible_wps();
  auto d = w->add();
  d.object().get("Content").as_object().call(
      "InsertXML", {flat_opc("<w:r><w:t>甲</w:t></w:r><w:r><w:commentReference w:id=\"0\"/>"
                             "</w:r><w:r><w:t>乙</w:t></w:r>")});
  Object para = d.object().get("Paragraphs").as_object().item(1).get("Range").as_object();
  EXPECT_EQ(para.get("Text").as_text(), "甲\x05乙\r");
  EXPECT_EQ(para.get("End").as_int() - para.get("Start").as_int(), 4);
  auto page = w->shown_page(d.frame_hwnd(), 5);
  ASSERT_TRUE(page && !page->lines.empty());
  std::u32string drawn;
  for (const auto &cell : page->lines.front())
    drawn += cell.ch;
  EXPECT_EQ(drawn, U"甲乙\r");
}
