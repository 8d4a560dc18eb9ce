#pragma once
// What a deck's main part (ppt/presentation.xml) gives the rest of the deck, read without its
// tree: a main part holds the list of every slide and whatever extension data its program kept,
// and its tree takes some thirty times its text, while the deck needs only its slide size and the
// text defaults its slides inherit. Internal to the simulated suite.
#include "support/xml.h"

#include <optional>
#include <string>
#include <string_view>

namespace qbl::officesim::deckmain {

// The slide size's attributes as the part gives them, each absent when it gives none.
struct SlideSize {
  std::optional<std::string> cx, cy;
};

// The part's p:sldSz, read through the whole part as a strict parse reads it: xml::XmlError
// when it is no well-formed XML.
SlideSize slide_size(std::string_view part);

// A tree of the part's root element holding only its p:defaultTextStyle (none when it has
// none), with the root's own namespaces and attributes; null when the part is no well-formed
// XML.
xml::DocPtr text_defaults(std::string_view part);

} // namespace qbl::officesim::deckmain
