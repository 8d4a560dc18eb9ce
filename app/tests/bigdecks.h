/*
 * Builds .pptx files at sizes the caller picks, so that the weight can sit either in the slides or
 * in the parts the slides depend on. One builder only makes lists of shapes and leaves the package
 * to the deck fixture, which starts from the template. The other writes every part of the package
 * itself as a name and its XML, gathers them in one list and zips that list through libzip at the
 * end. In that one the ids and relationship names must agree between parts, so the loops over
 * slides and layouts collect the entries that the master, the presentation and the content types
 * need later.
 */
#pragma once
// Decks a test or benchmark makes itself: the shipped template with slides of many text boxes,
// a small file whose slides inflate to megabytes each, beside a plain deck of the same pages.
#include "office/tests/deck_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qbl::testdecks {

// QBL_SOURCE_DIR has to be defined by the build as a string. Being inline, this is one object
// however many sources include the header.
inline const std::string TEMPLATE = std::string(QBL_SOURCE_DIR) + "/web/template.pptx";

// A deck of `slides` pages, each of text boxes until its XML holds about slide_bytes (one box
// at the least); page n says which it is in its first box.
inline void text_boxes_deck(const std::filesystem::path &file, int slides,
                            std::size_t slide_bytes) {
  namespace df = deckfixture;
  std::vector<std::vector<std::string>> pages;
  for (int n = 1; n <= slides; ++n) {
    std::vector<std::string> shapes{
        df::text_box(2, "页码", 40, 20, 400, 60, {"第 " + std::to_string(n) + " 页"}, 28)};
    // Counts the XML of the shapes alone, not the slide around them, and the box that crosses
    // slide_bytes is kept, so a page ends up somewhat over the figure asked for.
    std::size_t bytes = shapes.front().size();
    // Ids go on from 3 because the page's first box has 2. The remainders keep the boxes in a
    // bounded grid however many there are: id 45 gives 40 + 5 * 20 = 140 and 100 + 5 * 20 = 200,
    // and positions repeat every 40 ids.
    for (int id = 3; bytes < slide_bytes; ++id) {
      shapes.push_back(df::text_box(id, "文字", 40 + id % 40 * 20, 100 + id % 20 * 20, 200, 40,
                                    {"很多形状的一页"}, 18));
      bytes += shapes.back().size();
    }
    pages.push_back(std::move(shapes));
  }
  df::write_deck(TEMPLATE, file.string(), pages);
}

// A deck whose looks are large where its slides are small: `slides` pages of one text box each,
// page n on layout (n - 1) % layouts + 1, every layout on the one master; each layout, the master
// and ppt/presentation.xml padded with shapes (or, in the presentation part, extension data)
// until its XML holds about the bytes given.
inline void styled_deck(const std::filesystem::path &file, int slides, int layouts,
                        std::size_t layout_bytes, std::size_t master_bytes,
                        std::size_t presentation_bytes) {
  namespace df = deckfixture;
  const std::string NS = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships\" "
                         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
  // Ends in a slash so that the kind of relationship can be appended directly; TYPE below ends in
  // a dot for the same reason.
  const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string RELS =
      HEAD +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  const std::string TYPE = "application/vnd.openxmlformats-officedocument.presentationml.";
  // Ids start at 2 since the tree's own group takes 1. With bytes 0 the result is empty, which
  // leaves a valid part without shapes.
  auto shapes = [&](std::size_t bytes) {
    std::string out;
    for (int id = 2; out.size() < bytes; ++id)
      out += df::text_box(id, "样式", 40 + id % 40 * 20, 100 + id % 20 * 20, 200, 40,
                          {"版式里的文字"}, 18);
    return out;
  };
  auto tree = [&](const std::string &body) {
    return "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
           "</p:nvGrpSpPr><p:grpSpPr/>" +
           body + "</p:spTree></p:cSld>";
  };
  std::vector<std::pair<std::string, std::string>> m;
  std::string types = HEAD +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                      "content-types\"><Default Extension=\"rels\" ContentType=\"application/"
                      "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
                      "ContentType=\"application/xml\"/><Override PartName=\"/ppt/"
                      "presentation.xml\" ContentType=\"" +
                      TYPE +
                      "presentation.main+xml\"/><Override PartName=\"/ppt/slideMasters/"
                      "slideMaster1.xml\" ContentType=\"" +
                      TYPE + "slideMaster+xml\"/>";
  m.push_back({"_rels/.rels", RELS + "<Relationship Id=\"rId1\" Type=\"" + REL +
                                  "officeDocument\" Target=\"ppt/presentation.xml\"/>"
                                  "</Relationships>"});
  // Filled by the two loops below and spent only after them, when the master, the presentation and
  // their relationships are written.
  std::string ids, pres_rels, layout_ids, master_rels;
  for (int n = 1; n <= slides; ++n) {
    const std::string s = std::to_string(n);
    // Slide ids start at 256, the lowest the format allows. Relationship ids start at rId10, clear
    // of the rId1 that the presentation uses for its master: slide 1 is id 256 with rId10, and
    // pres_rels must use the same number.
    ids += "<p:sldId id=\"" + std::to_string(255 + n) + "\" r:id=\"rId" + std::to_string(9 + n) +
           "\"/>";
    pres_rels += "<Relationship Id=\"rId" + std::to_string(9 + n) + "\" Type=\"" + REL +
                 "slide\" Target=\"slides/slide" + s + ".xml\"/>";
    types += "<Override PartName=\"/ppt/slides/slide" + s + ".xml\" ContentType=\"" + TYPE +
             "slide+xml\"/>";
    m.push_back(
        {"ppt/slides/slide" + s + ".xml",
         df::slide_xml({df::text_box(2, "页码", 40, 20, 400, 60, {"第 " + s + " 页"}, 28)})});
    // Slides take the layouts in turn: with 3 layouts, slide 5 gets 4 % 3 + 1 = 2. layouts must be
    // at least 1 as soon as there is a slide, since it is the divisor.
    m.push_back({"ppt/slides/_rels/slide" + s + ".xml.rels",
                 RELS + "<Relationship Id=\"rId1\" Type=\"" + REL +
                     "slideLayout\" Target=\"../slideLayouts/slideLayout" +
                     std::to_string((n - 1) % layouts + 1) + ".xml\"/></Relationships>"});
  }
  for (int l = 1; l <= layouts; ++l) {
    const std::string s = std::to_string(l);
    // The master holds 2147483648 itself and layout ids share its number space, so layout 1 gets
    // 2147483649. The LL keeps the sum out of int, which could not hold it.
    layout_ids +=
        "<p:sldLayoutId id=\"" + std::to_string(2147483648LL + l) + "\" r:id=\"rId" + s + "\"/>";
    master_rels += "<Relationship Id=\"rId" + s + "\" Type=\"" + REL +
                   "slideLayout\" Target=\"../slideLayouts/slideLayout" + s + ".xml\"/>";
    types += "<Override PartName=\"/ppt/slideLayouts/slideLayout" + s + ".xml\" ContentType=\"" +
             TYPE + "slideLayout+xml\"/>";
    m.push_back({"ppt/slideLayouts/slideLayout" + s + ".xml",
                 HEAD + "<p:sldLayout " + NS + " type=\"blank\">" + tree(shapes(layout_bytes)) +
                     "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>"});
    m.push_back({"ppt/slideLayouts/_rels/slideLayout" + s + ".xml.rels",
                 RELS + "<Relationship Id=\"rId1\" Type=\"" + REL +
                     "slideMaster\" Target=\"../slideMasters/slideMaster1.xml\"/>"
                     "</Relationships>"});
  }
  m.push_back({"ppt/slideMasters/slideMaster1.xml",
               HEAD + "<p:sldMaster " + NS + ">" + tree(shapes(master_bytes)) +
                   "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" "
                   "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" "
                   "accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
                   "folHlink=\"folHlink\"/><p:sldLayoutIdLst>" +
                   layout_ids + "</p:sldLayoutIdLst></p:sldMaster>"});
  m.push_back(
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels", RELS + master_rels + "</Relationships>"});
  std::string ext;
  // Each element is 12 bytes, so 100 bytes asked for gives nine of them, 108 bytes.
  while (ext.size() < presentation_bytes)
    ext += "<a:x a=\"1\"/>";
  m.push_back({"ppt/presentation.xml",
               HEAD + "<p:presentation " + NS +
                   "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"
                   "</p:sldMasterIdLst><p:sldIdLst>" +
                   ids +
                   "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz "
                   "cx=\"6858000\" cy=\"9144000\"/><p:extLst><p:ext uri=\"{padding}\">" +
                   ext + "</p:ext></p:extLst></p:presentation>"});
  m.push_back({"ppt/_rels/presentation.xml.rels",
               RELS + "<Relationship Id=\"rId1\" Type=\"" + REL +
                   "slideMaster\" Target=\"slideMasters/slideMaster1.xml\"/>" + pres_rels +
                   "</Relationships>"});
  // Goes in last because types is complete only after both loops, but at the front, where packages
  // customarily carry it.
  m.insert(m.begin(), {"[Content_Types].xml", types + "</Types>"});
  int err = 0;
  // ZIP_TRUNCATE drops whatever an existing file held, so no parts of an earlier deck remain.
  zip_t *out = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!out)
    throw std::runtime_error("deck not written: " + file.string());
  for (const auto &[name, data] : m) {
    // The final 1 passed to zip_source_buffer hands the buffer to libzip, which releases it with
    // free(), hence malloc and a copy rather than a pointer into m. The extra byte keeps the
    // request above zero for an empty part.
    void *buf = std::malloc(data.size() + 1);
    std::memcpy(buf, data.data(), data.size());
    zip_file_add(out, name.c_str(), zip_source_buffer(out, buf, data.size(), 1), ZIP_FL_OVERWRITE);
  }
  // libzip reads the buffers, compresses and writes the file only here, so a full disk or an
  // unwritable folder shows up at this call.
  if (zip_close(out) != 0)
    throw std::runtime_error("deck not written: " + file.string());
}

} // namespace qbl::testdecks
