#pragma once
// MathML presentation markup to OMML (Office Math), reproducing the office suite's own
// transformation for the MathML our LaTeX converter writes. Pure: no I/O, no state.
#include <libxml/tree.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "mathconv/mathtree.h"
#include "support/errors.h"
#include "support/xml.h"

namespace qbl::eqforge {

// The W3C MathML namespace; only elements in it are MathML here.
inline constexpr std::string_view MML_NS = "http://www.w3.org/1998/Math/MathML";
// The ECMA-376 Office Math namespace, written with the prefix "m".
inline constexpr std::string_view M_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/math";

// Input that cannot be converted: not MathML at all, or nested too deeply.
class MathmlError : public errors::BadValueError {
public:
  using errors::BadValueError::BadValueError;
};

// Most cells the tables of one equation may hold, counting the empty cells that fill up the
// shorter rows of a matrix. Past it the conversion throws errors::LatexTooLongError.
inline constexpr size_t MAX_CELLS = 65536;

// OMML text of a MathML element (normally the math root): one m:oMathPara (display "block")
// or m:oMath element declaring its namespaces. The MathML tree is only read.
std::string mathml_to_omml(const xmlNode *el);
// The same for our light tree (its root normally math, in the MathML namespace).
std::string mathml_to_omml(const mathtree::Node *el);
// The same for a parsed MathML document (its root must be math) and for MathML text (UTF-8,
// parsed strictly).
std::string mathml_to_omml(const xmlDoc *doc);
std::string mathml_to_omml(std::string_view mathml);

} // namespace qbl::eqforge
