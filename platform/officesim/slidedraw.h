#pragma once
// The picture of a slide, as the simulated presentation program exports it: shapes where their
// own geometry or their placeholder's puts them, text in the sizes, bullets and alignment of
// the slide's styles with a font chain that covers Chinese, equations laid out as equations,
// and PNG pictures. Internal to the simulated suite.
#include "support/zipfile.h"

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <vector>

namespace qbl::officesim::slidedraw {

// The package a slide belongs to: its members (layouts, masters, pictures) and its page size.
struct Package {
  const std::vector<zipfile::Member> &members;
  double width_pt, height_pt;
};

// A shape's box in points.
struct Box {
  double left, top, width, height;
};
// The box a shape of the slide `member` shows: its own, else that of the placeholder it takes
// its place from on the slide's layout or master; nullopt when there is none.
std::optional<Box> shape_box(const xmlNode *shape, const std::string &member,
                             const Package &package);

// Draws the slide (the tree of the package's member `member`) in width x height pixels and
// writes it as PNG to path; false when the file could not be written.
bool export_png(const xmlDoc *slide, const std::string &member, const Package &package,
                const std::string &path, int width, int height);

} // namespace qbl::officesim::slidedraw
