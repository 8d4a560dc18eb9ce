#pragma once
// OMML (Office Math Markup) to MathML presentation markup, in the shapes that Office's own
// OMML-to-MathML conversion gives, so that the LaTeX writer of eqtotex can read them.
#include <libxml/tree.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/errors.h"
#include "support/xml.h"

namespace qbl::eqlift {

inline constexpr std::string_view M_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr std::string_view W_NS =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view MML_NS = "http://www.w3.org/1998/Math/MathML";

// Containers nested deeper than this fail the conversion instead of exhausting the stack.
inline constexpr int MAX_DEPTH = 256;

// An equation nested deeper than MAX_DEPTH.
class TooDeepError : public errors::BadValueError {
public:
  using errors::BadValueError::BadValueError;
};

// Most MathML elements one conversion makes.
inline constexpr size_t MAX_ELEMENTS = 400000;

// An equation that would make more than MAX_ELEMENTS elements.
class TooLargeError : public errors::BadValueError {
public:
  using errors::BadValueError::BadValueError;
};

// The MathML math element (the root of the returned document) for an m:oMath, an m:oMathPara
// or any element holding them.
xml::DocPtr omml_tree_to_mathml(const xmlNode *root);

// The same for OMML text (strict parse; xml::XmlError when malformed) or an element, serialised
// with MathML as the default namespace on math.
std::string omml_to_mathml(std::string_view omml);
std::string omml_to_mathml(const xmlNode *root);
std::string omml_to_mathml(const xmlDoc *doc);

namespace detail {
// Token kind of one character: "mn", "mo" or "mi".
std::string_view char_token(char32_t ch);
// Number of ranges and of characters of the operator set.
size_t mo_range_count();
size_t mo_char_count();
} // namespace detail

} // namespace qbl::eqlift
