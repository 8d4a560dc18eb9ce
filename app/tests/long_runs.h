#pragma once
// Documents and batches whose work grows with their length inside the program: an equation
// whose normal-text run is nothing but em spaces, a picture whose VML style repeats "pt", and a
// batch of photo formulas. Shared by linear_work_program_test and bench_growth_loops.
#include "app/tests/formula_inputs.h"
#include "app/tests/picturedocs.h"
#include "support/tests/bilevel_png.h"

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace qbl::longruns {

// word/document.xml of one paragraph whose equation is one normal-text run of `spaces` em
// spaces (U+2003): each becomes \quad, each pair \qquad.
inline std::string em_space_document(std::size_t spaces) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><w:body>"
         "<w:p><w:r><w:t>间隔：</w:t></w:r><m:oMath><m:r><m:rPr><m:nor/></m:rPr>"
         "<m:t xml:space=\"preserve\">" +
         formulainputs::repeat("\u2003", spaces) +
         "</m:t></m:r></m:oMath></w:p></w:body></w:document>";
}

// word/document.xml of `equations` paragraphs, each an equation of `runs` runs of one letter.
inline std::string many_runs_document(std::size_t equations, std::size_t runs) {
  const std::string eq =
      "<m:oMath>" + formulainputs::repeat("<m:r><m:t>x</m:t></m:r>", runs) + "</m:oMath>";
  std::string body;
  for (std::size_t i = 0; i < equations; ++i)
    body += "<w:p><w:r><w:t>第" + std::to_string(i + 1) + "个</w:t></w:r>" + eq + "</w:p>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><w:body>" +
         body + "</w:body></w:document>";
}

// A .docx of one floating VML picture whose style values begin with `pts` times "pt" before
// their numbers: 36 points from the left, 100 x 50 points.
inline void pt_style_docx(const std::filesystem::path &file, std::size_t pts) {
  const std::string pt = formulainputs::repeat("pt", pts);
  const std::string run = "<w:r><w:pict xmlns:v=\"urn:schemas-microsoft-com:vml\"><v:shape "
                          "style=\"position:absolute;margin-left:" +
                          pt + "36pt;margin-top:" + pt + "10pt;width:" + pt + "100pt;height:" + pt +
                          "50pt\"><v:imagedata r:id=\"rIdV\"/></v:shape></w:pict></w:r>";
  testdocs::pictures_docx(file, run, {{"rIdV", testpng::bilevel_png(8, 8)}});
}

// The body of /api/photo/insert for `count` formulas, each a different one.
inline std::string photo_batch(const std::string &target, std::size_t count) {
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i)
    items.push_back({{"latex", "x^{" + std::to_string(i) + "}+y_{" + std::to_string(i) + "}"}});
  return nlohmann::json{{"target", target}, {"items", items}}.dump();
}

} // namespace qbl::longruns
