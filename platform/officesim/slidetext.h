#pragma once
// Character-level editing of a slide shape's text body (p:txBody) as the presentation program
// sees it: paragraphs joined by "\r", line breaks as "\v", runs, fields and inline equations
// (a14:m) in order. Positions are 0-based code points of that text.
#include <libxml/tree.h>

#include <functional>
#include <string>
#include <string_view>

namespace qbl::officesim::slidetext {

// Clipboard format of copied text with its inline equations (an a:p holding the copied items).
inline constexpr const char *TEXT_FORMAT = "Quorbel Slide Text";

std::u32string text(xmlNode *body);
// Plain text at pos, in a run formatted like its neighbour.
void insert_text(xmlNode *body, long pos, std::u32string_view add);
// The items of a TEXT_FORMAT fragment at pos; a display equation arrives inline.
void insert_fragment(xmlNode *body, long pos, const std::string &fragment);
// A paragraph break ('\r') or a line break ('\v') at pos.
void insert_break(xmlNode *body, long pos, char32_t kind);
void erase(xmlNode *body, long from, long n);
void set_size(xmlNode *body, long from, long n, double points);
// Font size of the character at pos (of the paragraph's end when there is none): its own, else
// what its paragraph inherits (inherited(the a:p)).
double size_at(xmlNode *body, long pos, const std::function<double(xmlNode *)> &inherited);
// The items overlapping [from, from + n) as a TEXT_FORMAT fragment.
std::string copy_fragment(xmlNode *body, long from, long n);

} // namespace qbl::officesim::slidetext
