#pragma once
// The picture of a slide, as the simulated presentation program exports it: shapes where their
// own geometry or their placeholder's puts them, text in the sizes, bullets and alignment of
// the slide's styles with a font chain that covers Chinese, bullets of symbol fonts as the signs
// they stand for, equations laid out as equations, and PNG pictures. Internal to the simulated
// suite.
#include "support/memaccount.h"
#include "support/zipfile.h"

#include <libxml/tree.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qbl::officesim::slidedraw {

// The tree of one part of a package, shared by all that read it.
using SharedTree = std::shared_ptr<xmlDoc>;

// The package a slide belongs to: its members (layouts, masters, pictures) and its page size;
// and where the trees of its layouts, masters and presentation part come from, so every reader
// of one part shares its tree (null: each reader parses its own).
struct Package {
  const std::vector<zipfile::Member> &members;
  double width_pt, height_pt;
  std::function<SharedTree(const std::string &name)> tree = nullptr;
};

// The part's tree, parsed from the package's members; null for a part it does not hold.
SharedTree part_tree(const Package &package, const std::string &name);

// The layout part the slide member takes its looks from, "" when it names none.
std::string layout_of(const std::string &member, const Package &package);

// What the text of one slide inherits: the placeholders of its layout and master, the master's
// text styles and the presentation's defaults. Read from the package once; it keeps no
// reference into it, so a program holds one per slide while the package changes.
class Styles {
public:
  Styles(const std::string &member, const Package &package);
  ~Styles();
  Styles(const Styles &) = delete;
  Styles &operator=(const Styles &) = delete;

  // The size in points of a run of the paragraph p (an a:p of the shape's text) that sets none
  // of its own: the paragraph's level in the shape, its layout's and master's placeholders, the
  // master's text styles, then the presentation's defaults.
  double paragraph_size(const xmlNode *shape, const xmlNode *p) const;

  struct Impl;
  const Impl &impl() const { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

// A shape's box in points.
struct Box {
  double left, top, width, height;
};
// The box a shape of the slide shows: its own, else that of the placeholder it takes its place
// from on the slide's layout or master; nullopt when there is none.
std::optional<Box> shape_box(const xmlNode *shape, const Styles &styles);

// The room a shape's text takes as the slide picture lays it out, in points: its widest line
// and the height of all its lines, inside the text frame's insets (which come apart). Given the
// shape's width, its lines wrap inside that less the insets; else only at their breaks.
struct TextExtent {
  double width, height;
  double left_inset, top_inset, right_inset, bottom_inset;
};
TextExtent text_extent(const xmlNode *shape, const Styles &styles, std::optional<double> box_width);

// Where the slide picture draws a shape's text, in points on the slide, by the positions of
// the text as the presentation program counts them (slidetext): its lines as they are laid out,
// wrapped and aligned, and the left and width of each character. A character the picture does
// not draw (a break, a paragraph mark, spaces a line starts with) takes no width; the position
// after the last character is where the text ends.
struct TextPlaces {
  struct Line {
    long start = 0, length = 0; // its positions, with the break or paragraph mark that ends it
    double top = 0, height = 0;
  };
  std::vector<Line> lines;
  std::vector<double> left, width; // one more than the text has characters
  // their bytes, held in the job they were laid out for as long as they are kept
  memaccount::Hold room;
};
TextPlaces text_places(const xmlNode *shape, const Styles &styles);

// Draws the slide (the tree of the package's member `member`) in width x height pixels and
// writes it as PNG to path; false when the file could not be written.
bool export_png(const xmlDoc *slide, const std::string &member, const Package &package,
                const std::string &path, int width, int height);
bool export_png(const xmlDoc *slide, const std::string &member, const Package &package,
                const Styles &styles, const std::string &path, int width, int height);

} // namespace qbl::officesim::slidedraw
