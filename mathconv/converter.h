#pragma once
// LaTeX to OMML: our LaTeX-to-MathML converter, three fixes of its MathML (accents and bars,
// upright CJK text, visible spaces), then eqforge. Pure and thread-safe.
#include <libxml/tree.h>

#include <string>
#include <string_view>

#include "mathconv/eqforge.h"

namespace qbl::converter {

inline constexpr std::string_view MML_NS = eqforge::MML_NS;

// The OMML text (one m:oMath or m:oMathPara element) of one LaTeX formula. Blank LaTeX throws
// errors::BadValueError("LaTeX 为空"); LaTeX the converter rejects throws its
// errors::LatexSyntaxError unchanged.
std::string latex_to_omml(std::string_view latex);

// MathML text of LaTeX, exactly as the LaTeX-to-MathML converter writes it.
std::string latex_to_mathml(std::string_view latex);

// Applies the accent, CJK and space fixes to the tree in place and returns the same root.
xmlNode *normalize_mathml_tree(xmlNode *root);

namespace detail {
// The pipeline after the LaTeX stage: parse MathML text strictly, normalise, convert.
std::string mathml_text_to_omml(std::string_view mathml);
} // namespace detail

} // namespace qbl::converter
