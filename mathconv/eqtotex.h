#pragma once
// Native Office equations (OMML) to one line of LaTeX, through the MathML of eqlift.
#include <libxml/tree.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qbl::eqtotex {

// Availability of the conversion: it is built in, so `xsl` is always null and `ok` true.
struct ProbeRecord {
  std::optional<std::string> xsl;
  bool ok = true;
  nlohmann::ordered_json to_json() const;
};

// LaTeX of the OMML text (an m:oMath, an m:oMathPara or an element holding them).
// errors::BadValueError "OMML 为空" for blank input; xml::XmlError for malformed XML;
// eqlift::TooDeepError for nesting past the bound.
std::string eqtotex(std::string_view omml_xml);
// The same for an element of a parsed document, read in place: its siblings and ancestors are
// not looked at. errors::BadValueError "OMML 里没有公式" when it holds no equation.
std::string eqtotex(const xmlNode *omml);

ProbeRecord probe();

namespace detail {
// LaTeX of a MathML element tree, cleaned up as the entry returns it.
std::string mathml_to_latex(const xmlNode *math);
} // namespace detail

} // namespace qbl::eqtotex
