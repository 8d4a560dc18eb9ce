/*
 * Builds PresentationML as plain strings and packs it into a .pptx with libzip. Each shape helper
 * returns one p:sp element, placed in points that emu converts; slide_xml wraps the shapes of one
 * slide, and write_deck calls it for each slide. write_deck also copies the template's other parts
 * and writes anew the three parts that list the slides: the presentation, its relationships and
 * the content types. Nothing is escaped on the way, so shape names and text must already be valid
 * XML. No state is kept between calls.
 */
#pragma once
// A user's deck for the slide tests: the shipped template's master, layout and theme with
// slides of our own, a real .pptx that the simulated program and LibreOffice both open.
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qbl::deckfixture {

// OOXML lengths are whole EMUs, 12700 to the point, so 960 points give 12192000 and half a point
// gives 6350. The cast cuts any remaining fraction toward zero.
inline std::string emu(double points) {
  return std::to_string(static_cast<long long>(points * 12700));
}

// A text box: one paragraph per line, all at one font size.
inline std::string text_box(int id, const std::string &name, double l, double t, double w, double h,
                            const std::vector<std::string> &lines, double size = 20) {
  // Font sizes are written in hundredths of a point: 20 becomes 2000 and 10.5 becomes 1050. Pass
  // at least one line, because the schema wants a paragraph in every text body.
  std::string paras;
  for (const auto &line : lines)
    paras += "<a:p><a:r><a:rPr lang=\"zh-CN\" sz=\"" + std::to_string(int(size * 100)) +
             "\"/><a:t>" + line + "</a:t></a:r></a:p>";
  // The id has to be unique within its slide, and 1 is taken by the root group in slide_xml, so
  // shapes count from 2.
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + name +
         "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"" + emu(l) +
         "\" y=\"" + emu(t) + "\"/><a:ext cx=\"" + emu(w) + "\" cy=\"" + emu(h) +
         "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody>"
         "<a:bodyPr wrap=\"square\"/><a:lstStyle/>" +
         paras + "</p:txBody></p:sp>";
}

// The same box as a click in the program draws it: it grows with its line and does not wrap.
inline std::string growing(std::string box) {
  // Must match the body properties written by text_box byte for byte. If the two drift apart,
  // nothing is found and the box silently keeps wrapping at a fixed size.
  const std::string square = "<a:bodyPr wrap=\"square\"/>";
  const auto at = box.find(square);
  // A shape without this element, such as one from rect, comes back unchanged.
  if (at != std::string::npos)
    box.replace(at, square.size(),
                "<a:bodyPr wrap=\"none\" rtlCol=\"0\"><a:spAutoFit/></a:bodyPr>");
  return box;
}

// A filled rectangle without text.
inline std::string rect(int id, const std::string &name, double l, double t, double w, double h) {
  // Has no text body at all, unlike a text box with empty text. The fill stands after the geometry
  // because the schema fixes the order of the children of p:spPr.
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + name +
         "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"" + emu(l) + "\" y=\"" +
         emu(t) + "\"/><a:ext cx=\"" + emu(w) + "\" cy=\"" + emu(h) +
         "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:solidFill><a:srgbClr "
         "val=\"DDDDDD\"/></a:solidFill></p:spPr></p:sp>";
}

inline std::string slide_xml(const std::vector<std::string> &shapes) {
  // The order of the shapes is their stacking order, the last one in front. An empty list still
  // gives a valid blank slide.
  std::string body;
  for (const auto &s : shapes)
    body += s;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sld "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree>"
         "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
         "<p:grpSpPr/>" +
         body + "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

// Writes the deck: template's master, layout and theme, then these slides (960 x 540 points
// unless given).
inline void write_deck(const std::string &template_path, const std::string &path,
                       const std::vector<std::vector<std::string>> &slides, double width = 960,
                       double height = 540) {
  // The template is opened read-only, so building a deck can't alter the file that other tests
  // share.
  int err = 0;
  zip_t *in = zip_open(template_path.c_str(), ZIP_RDONLY, &err);
  if (!in)
    throw std::runtime_error("template missing: " + template_path);
  // Truncating drops whatever an earlier deck at this path held, so none of its slides survive
  // into the new one.
  zip_t *out = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // libzip reads a source only when the archive is closed, long after the caller's string is gone,
  // so each part gets its own copy. The last argument of 1 hands the buffer to libzip, which
  // releases it with free; it must therefore come from malloc. The extra byte avoids a zero-sized
  // allocation for an empty part.
  auto add = [&](const std::string &name, const std::string &data) {
    void *buf = std::malloc(data.size() + 1);
    std::memcpy(buf, data.data(), data.size());
    zip_file_add(out, name.c_str(), zip_source_buffer(out, buf, data.size(), 1), ZIP_FL_OVERWRITE);
  };
  // Ends in a slash, so a relationship type is formed by appending its last word.
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  for (zip_int64_t i = 0; i < zip_get_num_entries(in, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(in, i, 0, &st);
    std::string name = st.name;
    // These parts are written anew below. The prefix also covers the slides' own relationship
    // files, but not slideLayouts or slideMasters, since the slash must follow "slides" directly.
    if (name.rfind("ppt/slides/", 0) == 0 || name == "ppt/presentation.xml" ||
        name == "ppt/_rels/presentation.xml.rels" || name == "[Content_Types].xml")
      continue;
    std::string data(st.size, '\0');
    zip_file_t *f = zip_fopen_index(in, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    add(name, data);
  }
  // The template can be closed already, as add has copied each part into memory of its own.
  zip_discard(in);
  std::string ids, rels, types;
  for (size_t i = 0; i < slides.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // The format requires slide ids of 256 or more, and the relationship ids start at 10 to stay
    // clear of rId1 and rId3, used below for master and theme. The second slide gets id 257, rId11
    // and slide2.xml; the same rId must appear in ids and rels.
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + std::to_string(10 + i) +
           "\"/>";
    rels += "<Relationship Id=\"rId" + std::to_string(10 + i) + "\" Type=\"" + rel +
            "slide\" Target=\"slides/slide" + n + ".xml\"/>";
    types += "<Override PartName=\"/ppt/slides/slide" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml."
             "slide+xml\"/>";
    add("ppt/slides/slide" + n + ".xml", slide_xml(slides[i]));
    // Targets resolve from the folder of the slide, hence the step up. Every slide uses the
    // template's first layout.
    add("ppt/slides/_rels/slide" + n + ".xml.rels",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" Type=\"" +
            rel + "slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/></Relationships>");
  }
  // The r namespace is the relationship prefix without its trailing slash. The master list has to
  // precede the slide list, and the slide size follows both.
  add("ppt/presentation.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:presentation "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" +
          rel.substr(0, rel.size() - 1) +
          "\" xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\">"
          "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
          "<p:sldIdLst>" +
          ids + "</p:sldIdLst><p:sldSz cx=\"" + emu(width) + "\" cy=\"" + emu(height) +
          "\"/><p:notesSz cx=\"6858000\" "
          "cy=\"9144000\"/></p:presentation>");
  add("ppt/_rels/presentation.xml.rels",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Id=\"rId1\" Type=\"" +
          rel +
          "slideMaster\" Target=\"slideMasters/slideMaster1.xml\"/><Relationship Id=\"rId3\" "
          "Type=\"" +
          rel + "theme\" Target=\"theme/theme1.xml\"/>" + rels + "</Relationships>");
  // The xml default is only a generic type, so the presentation, master, layout, theme and each
  // slide need an override of their own.
  add("[Content_Types].xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
      "Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override "
      "PartName=\"/ppt/presentation.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.presentation."
      "main+xml\"/><Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml\""
      "/><Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml\""
      "/><Override PartName=\"/ppt/theme/theme1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>" +
          types + "</Types>");
  // libzip does the actual writing here, so an unwritable folder or a full disk shows up only now.
  if (zip_close(out) != 0)
    throw std::runtime_error("deck not written: " + path);
}

} // namespace qbl::deckfixture
