#pragma once
// The presentation program's model of an open deck: its package, the slides' trees made as they
// are used, and the shape helpers the automation objects are built on.
#include "platform/com/com.h"
#include "platform/com/sim.h"
#include "platform/officesim/keptxml.h"
#include "platform/officesim/slidedraw.h"
#include "platform/officesim/suite.h"
#include "platform/win/win.h"
#include "support/errors.h"
#include "support/memaccount.h"
#include "support/zipfile.h"

#include <cstddef>
#include <libxml/tree.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::officesim::deckmodel {

inline constexpr std::string_view P = "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr std::string_view A = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view MC =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";
inline constexpr std::string_view M = "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr double EMU_PER_POINT = 12700.0;

[[noreturn]] inline void fail(const std::string &what) {
  throw errors::ComError(com::E_FAIL, what);
}

struct SlideM;

// A slide's tree and what hangs on its nodes. Every object of the program that holds a node of
// it (a shape, a text range, the caret, a paste on its way) holds the tree too, so it lives as
// long as they do.
struct Tree {
  // written back with what no call changed byte for byte
  keptxml::Part part;
  // unlinked shapes, kept so stale objects fail instead of crashing; freed before the tree
  std::set<const xmlNode *> deleted;
  std::vector<xmlNode *> buried;
  // dropped by a failed save: the slide is read again, and every node of this one is gone
  bool retired = false;
  // where the slide picture draws a shape's text, with the shape's XML it was laid out from:
  // one tap asks where many characters of one text are
  std::map<const xmlNode *, std::pair<std::string, slidedraw::TextPlaces>> places;
  // the slide's shapes in their order, read once and again after a shape came or went: a
  // slide of many shapes is asked for them one item at a time
  std::vector<xmlNode *> shapes;
  bool shapes_known = false;

  explicit Tree(keptxml::Part p) : part(std::move(p)) {}
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;
  ~Tree() {
    for (xmlNode *n : buried)
      xmlFreeNode(n);
  }
  void alive(const xmlNode *node) const {
    if (retired || deleted.count(node))
      throw errors::ComError(com::E_FAIL, "对象已被删除");
  }
  void bury(xmlNode *node) {
    shapes_known = false;
    xmlUnlinkNode(node);
    deleted.insert(node);
    buried.push_back(node);
  }
};
using TreeP = std::shared_ptr<Tree>;

// A node of a slide's tree with the tree it stands in: what an object keeps of a shape.
struct Held {
  TreeP tree;
  xmlNode *node = nullptr;
  operator xmlNode *() const { return node; }
  void alive() const { tree->alive(node); }
};

// The slides' trees a program holds, within a budget of bytes over all its presentations. A
// tree is made when its slide is used and not held; the trees used least recently make room
// for it first, unless an object still holds one. A dropped tree leaves its text, changes and
// all, in its presentation's package, and is made from there again when the slide is next used.
class Trees {
public:
  // What the budget counts a tree at, by its text: libxml2's nodes with the spans kept beside
  // them take some twenty to thirty-five times the text they were read from.
  static constexpr std::size_t BYTES_PER_TEXT_BYTE = 35;

  Tree &of(const SlideM &s);
  // The slide is going away with its presentation, or read again from its file.
  void forget(const SlideM &s);
  int held() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(used_.size());
  }

private:
  void trim(std::size_t need);
  void drop(const SlideM &s);

  mutable std::mutex mu_;
  std::list<const SlideM *> used_; // most recently used first
  std::size_t bytes_ = 0;
};

// A slide, read as a tree when it is used: a deck of thousands of slides holds the text of
// those not shown, which the package holds anyway, and a tree only of those shown lately.
struct SlideM {
  std::string member;
  std::vector<zipfile::Member> *members = nullptr; // its presentation's, which hold its text
  int animations = 0;
  std::shared_ptr<Trees> trees;   // its program's; none for a package only read
  memaccount::Job *job = nullptr; // its deck's, which its tree is reserved from
  mutable TreeP tree;             // none until the slide is used, and once it is dropped
  mutable std::size_t tree_bytes = 0;
  mutable std::list<const SlideM *>::iterator in_use;

  // The text the package holds for it, empty for none.
  zipfile::Member *member_data() const {
    auto at = std::find_if(members->begin(), members->end(),
                           [&](const zipfile::Member &m) { return m.name == member; });
    return at == members->end() ? nullptr : &*at;
  }
  Tree &get() const {
    std::optional<memaccount::Scope> scope;
    if (job)
      scope.emplace(*job);
    if (trees)
      return trees->of(*this);
    if (!tree) {
      const zipfile::Member *m = member_data();
      tree = std::make_shared<Tree>(keptxml::Part::parse(m ? m->data : std::string()));
    }
    return *tree;
  }
  // The tree, for an object that keeps nodes of it.
  TreeP pin() const {
    get();
    return tree;
  }
  keptxml::Part &part() const { return get().part; }
  xmlDoc *doc() const { return part().doc(); }
};

struct PresM {
  std::string path;
  std::string name;
  std::vector<zipfile::Member> members; // as read, in the package's order
  // The file's own bytes of the parts read from another encoding than UTF-8 or from the strict
  // form, by name: saved as they stand while the part's text is as it was read.
  std::map<std::string, std::string> recoded;
  // The file is in the strict form: every XML part it writes otherwise goes back into that form.
  bool strict = false;
  std::vector<SlideM> slides;
  double width = 960, height = 540; // points
  bool windowed = false;
  bool closed = false;
  // Held while the deck is open: its objects are tied to it, so once it is closed every one a
  // caller kept is disconnected, as a program's proxies are of what it closed.
  std::shared_ptr<const bool> open_mark = std::make_shared<const bool>(true);
  bool read_only = false;
  bool untitled = false;
  // The file as read or last saved, and a replacement that did not read (not tried again).
  std::optional<FileStamp> disk, unreadable;
  std::shared_ptr<com::sim::SimObject> obj;
  // What the text of the slide last asked for inherits, and the layout it is of: a slide of
  // another layout replaces it, so the looks of the layouts left go with them. The trees of
  // the layouts, masters and presentation part are shared by the styles that read them, one
  // tree of a part however many read it; each slide's layout is read once.
  mutable std::shared_ptr<const slidedraw::Styles> styles;
  mutable std::string styles_layout;
  mutable std::map<std::string, std::weak_ptr<xmlDoc>> part_trees;
  mutable std::map<std::string, std::string> layouts;
  // The deck is one job of the memory account: its parts' text, and what is parsed as it is
  // read.
  std::shared_ptr<memaccount::Job> job = std::make_shared<memaccount::Job>();

  PresM() = default;
  PresM(const PresM &) = delete;
  PresM &operator=(const PresM &) = delete;
  ~PresM() {
    for (const SlideM &s : slides)
      if (s.trees)
        s.trees->forget(s);
  }

  std::shared_ptr<const slidedraw::Styles> styles_of(const SlideM &s) const {
    memaccount::Scope scope(*job); // the looks' trees are the deck's
    const slidedraw::Package package{members, width, height,
                                     [this](const std::string &name) { return part_tree(name); }};
    auto layout = layouts.find(s.member);
    if (layout == layouts.end())
      layout = layouts.emplace(s.member, slidedraw::layout_of(s.member, package)).first;
    if (!styles || styles_layout != layout->second) {
      // The last looks go first but for the trees the next may read as well (a master, the
      // main part's defaults): two layouts' trees never stand at once, and a tree both read is
      // not parsed again.
      std::vector<slidedraw::SharedTree> shared;
      for (const auto &[name, tree] : part_trees)
        if (name != styles_layout)
          if (auto t = tree.lock())
            shared.push_back(std::move(t));
      styles.reset();
      styles = std::make_shared<const slidedraw::Styles>(s.member, package);
      styles_layout = layout->second;
      shared.clear();
      std::erase_if(part_trees, [](const auto &t) { return t.second.expired(); });
    }
    return styles;
  }
  slidedraw::SharedTree part_tree(const std::string &name) const {
    memaccount::Scope scope(*job);
    std::weak_ptr<xmlDoc> &known = part_trees[name];
    if (auto tree = known.lock())
      return tree;
    auto tree = slidedraw::part_tree({members, width, height}, name);
    known = tree;
    return tree;
  }
  // The slide a shape of this presentation stands on; null for one no slide holds.
  const SlideM *slide_of(const xmlNode *shape) const {
    for (const SlideM &s : slides)
      if (s.tree && s.tree->part.doc() == shape->doc)
        return &s;
    return nullptr;
  }
};

struct WinM {
  std::shared_ptr<PresM> pres;
  win::HWND view = 0;
  int slide = 1;
  bool thumbnails_focused = false;
  xmlNode *caret_shape = nullptr; // a text caret selected through Characters(...).Select
  TreeP caret_tree;               // the tree caret_shape stands in
  long caret = 0;                 // characters before the caret
  std::shared_ptr<com::sim::SimObject> obj;
};

struct Geometry {
  double left = 0, top = 0, width = 0, height = 0;
};

struct Bounds {
  double left, top, width, height;
};

// What the program says of a change to a deck whose file has left the folder, which it closes.
inline constexpr const char *DECK_LEFT =
    "这个演示文稿的文件已不在文件夹里（被删除或移走了），这次的改动没有保存，WPS 演示已把它关掉";

std::shared_ptr<PresM> load_pptx(const std::string &path);
// Writes the package beside its file and renames it over, so a failed save loses nothing.
// Throws errors::OsError naming the file (a full disk among them), errors::Error when another
// program changed the file since it was read or the user made it read-only, and FileLeftError
// when the file has left the suite's folder.
void save_pptx(PresM &p);
const std::vector<xmlNode *> &shape_nodes(const SlideM &s);
// A shape added at the end of the slide's shape tree.
void add_shape(const SlideM &s, xmlNode *shape);
// The shape element itself: the chosen branch of an alternate-content wrapper.
xmlNode *core(xmlNode *n);
xmlNode *first_desc(xmlNode *n, std::string_view local);
xmlNode *body_of(xmlNode *shape);
std::string text_of_shape(xmlNode *shape);
xmlNode *xfrm_of(xmlNode *shape);
Geometry geometry(xmlNode *shape);
// Sets one of the four numbers in every branch of the shape, so both branches stay in step.
void set_geometry(xmlNode *shape, const char *child, const char *attr_name, double points);
// The font size of the character at pos of a shape's text, its own or what it inherits from the
// slide's layout, master and the presentation's defaults, as the program reports it.
double text_size(const PresM &p, xmlNode *shape, long pos);
// The shape as a standalone XML text carrying the namespaces it uses.
std::string standalone(xmlNode *shape);
int max_id(const SlideM &s);
// The Ids of a relationships part; what cannot be read holds none.
std::set<std::string> relationship_ids(const std::string &rels);
// Adds one relationship at the end of the part, an empty one written as a single tag among them.
void add_relationship(std::string &rels, const std::string &rel);
// The relationship ids the elements of the subtree name (r:embed, r:link, r:id ...).
std::set<std::string> relationship_refs(const xmlNode *top);
// The pictures a deleted shape alone showed: their relationships leave the slide's part, and a
// picture part no relationship of the package names any more leaves the package, as the
// programs drop them when they save.
void drop_unused_pictures(PresM &p, const SlideM &slide, const std::set<std::string> &refs);
// A pasted shape that would land exactly where a shape of the slide already stands goes beside
// it, one step down and right, as the programs place repeated pastes, so that the copies stay
// readable, and whole on the slide; the steps go on from its top-left corner once they would
// pass its right edge.
void cascade(const SlideM &s, xmlNode *pasted, double slide_width, double slide_height);
// Where the slide picture draws the shape's text, laid out again once the shape has changed;
// nothing for a shape no slide holds.
const slidedraw::TextPlaces &places_of(const PresM &p, xmlNode *shape);
// The box of the characters [from, from + n) of a text placed as places says, as high as their
// lines; an empty range is where its caret stands. A text that places nothing is at the box's
// corner.
Bounds bounds_of(const slidedraw::TextPlaces &places, long from, long n, const Geometry &box);
void render_png(const PresM &p, const SlideM &s, const std::string &path, int w, int h);

} // namespace qbl::officesim::deckmodel
