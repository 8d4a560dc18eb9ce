#pragma once
// .docx files of pictures a test or benchmark makes itself: a paragraph of text and inline
// pictures, each naming a media part of its own, and PNGs far larger than they are shown.
#include <zlib.h>

#include <cstdint>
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

// A .docx of one paragraph: text, then `runs` (picture_run), over the media parts given as
// (relationship id, bytes), each word/media/<id>.png.
inline void pictures_docx(const std::filesystem::path &file, const std::string &runs,
                          const std::vector<std::pair<std::string, std::string>> &media) {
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
  for (const auto &[rid, bytes] : media) {
    rels += "<Relationship Id=\"" + rid +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "image\" Target=\"media/" +
            rid + ".png\"/>";
    members.push_back({"word/media/" + rid + ".png", bytes});
  }
  members.push_back({"word/_rels/document.xml.rels", rels + "</Relationships>"});
  zipfile::write(file.string(), members);
}

// A 1-bit grey PNG of w x h pixels, all black, its rows deflated as they are made.
inline std::string huge_png(std::uint32_t w, std::uint32_t h) {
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

} // namespace qbl::testdocs
