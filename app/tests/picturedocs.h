#pragma once
// .docx files of pictures a test or benchmark makes itself: a paragraph of text and inline
// pictures, each naming a media part of its own.
#include <filesystem>
#include <string>
#include <vector>

#include "support/zipfile.h"

namespace qbl::testdocs {

// One inline picture of the part that relationship rid names, with its crop element if any.
inline std::string picture_run(const std::string &rid, const std::string &crop = {}) {
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"914400\"/><wp:docPr id=\"1\" "
         "name=\"p\"/><a:graphic><a:graphicData "
         "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
         "<pic:blipFill><a:blip r:embed=\"" +
         rid + "\"/>" + crop +
         "</pic:blipFill><pic:spPr/></pic:pic></a:graphicData></a:graphic></wp:inline>"
         "</w:drawing></w:r>";
}

// A media part and the relationship that names it; its part is word/media/<rid>.png unless named.
struct Media {
  std::string rid, bytes, part = {};
};

// A .docx of one paragraph: text, then `runs` (picture_run), over the media parts given.
inline void pictures_docx(const std::filesystem::path &file, const std::string &runs,
                          const std::vector<Media> &media) {
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<w:body><w:p><w:r><w:t>收到的文档</w:t></w:r>" +
      runs + "</w:p></w:body></w:document>";
  std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                     "<Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<zipfile::Member> members{{"word/document.xml", document}};
  for (const Media &m : media) {
    const std::string part = m.part.empty() ? "media/" + m.rid + ".png" : m.part;
    rels += "<Relationship Id=\"" + m.rid +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "image\" Target=\"" +
            part + "\"/>";
    members.push_back({"word/" + part, m.bytes});
  }
  members.push_back({"word/_rels/document.xml.rels", rels + "</Relationships>"});
  zipfile::write(file.string(), members);
}

} // namespace qbl::testdocs
