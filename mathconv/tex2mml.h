#pragma once
// Our LaTeX-to-MathML converter: the first stage of every equation the program inserts.
#include <cstddef>
#include <string>
#include <string_view>

#include "mathconv/mathtree.h"
#include "support/errors.h"
#include "support/xml.h"

namespace qbl::tex2mml {

// Longest formula accepted, in characters, and deepest nesting of groups and arguments.
inline constexpr size_t MAX_INPUT_CHARS = 20000;
inline constexpr int MAX_DEPTH = 100;

// MathML presentation markup for one LaTeX formula: a single `math` element in the MathML
// namespace (display "block" when asked, else "inline"), UTF-8, no XML declaration.
// Throws errors::LatexSyntaxError whose text names the problem and its position.
// Pure and thread-safe.
std::string latex_to_mathml(std::string_view latex, bool display = false);
// The same markup as a document, built from the converter's tree without writing and reading
// text: what parsing latex_to_mathml's text strictly gives.
xml::DocPtr latex_to_mathml_doc(std::string_view latex, bool display = false);
// The same markup as a light tree made in `tree`, its math root returned; null (nothing thrown)
// for the rare formula whose tree must be read from the text after all (latex_to_mathml_doc).
mathtree::Node *latex_to_mathml_tree(std::string_view latex, mathtree::Tree &tree,
                                     bool display = false);
// Throws the converter's error for a formula longer than MAX_INPUT_CHARS: routes that only
// copy or store a formula take no longer one than those that convert it.
void check_length(std::string_view latex);

} // namespace qbl::tex2mml
