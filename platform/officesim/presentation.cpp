#include "platform/officesim/presentation.h"

#include "platform/com/callrun.h"
#include "platform/officesim/deckmain.h"
#include "platform/officesim/keptxml.h"
#include "platform/officesim/packageread.h"
#include "platform/officesim/slidedraw.h"
#include "platform/officesim/slidefit.h"
#include "platform/officesim/slidetext.h"
#include "platform/officesim/suite.h"
#include "platform/win/clipboard.h"
#include "platform/win/desktop.h"
#include "platform/win/input.h"
#include "support/errors.h"
#include "support/freespot.h"
#include "support/memaccount.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/xml.h"
#include "support/zipfile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libxml/tree.h>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace qbl::officesim {
namespace fs = std::filesystem;
using com::Args;
using com::Object;
using com::Variant;
using win::HWND;

namespace {

constexpr std::string_view P = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view A = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr std::string_view M = "http://schemas.openxmlformats.org/officeDocument/2006/math";
constexpr double EMU_PER_POINT = 12700.0;
const win::RECT FRAME_RECT{0, 0, 1280, 800};
const win::RECT VIEW_RECT{200, 100, 1180, 650};
const win::RECT NOTICE_RECT{200, 70, 1180, 100};

[[noreturn]] void fail(const std::string &what) { throw errors::ComError(com::E_FAIL, what); }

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

Tree &Trees::of(const SlideM &s) {
  std::lock_guard lock(mu_);
  if (s.tree) {
    used_.splice(used_.begin(), used_, s.in_use);
    trim(0); // trees held past the budget go once they are let go
    return *s.tree;
  }
  const zipfile::Member *m = s.member_data();
  std::string text = m ? m->data : std::string();
  const std::size_t need = text.size() * BYTES_PER_TEXT_BYTE;
  trim(need); // room first, so the new tree never stands beside the old ones it replaces
  s.tree = std::make_shared<Tree>(keptxml::Part::parse(std::move(text)));
  s.tree_bytes = need;
  bytes_ += need;
  used_.push_front(&s);
  s.in_use = used_.begin();
  return *s.tree;
}

// Drops the trees used least lately that no object holds, and never the one used last, until
// `need` more bytes fit.
void Trees::trim(std::size_t need) {
  for (auto it = used_.end(); it != used_.begin() && bytes_ + need > SLIDE_TREES_BUDGET;) {
    const SlideM *old = *--it;
    if (old->tree.use_count() > 1 || (need == 0 && it == used_.begin()))
      continue;
    ++it;
    drop(*old);
  }
}

void Trees::drop(const SlideM &s) {
  if (zipfile::Member *m = s.member_data()) {
    std::string text = s.tree->part.text();
    if (text != m->data)
      *m = zipfile::Member{m->name, std::move(text), m->stored};
  }
  bytes_ -= s.tree_bytes;
  used_.erase(s.in_use);
  s.tree.reset();
}

void Trees::forget(const SlideM &s) {
  std::lock_guard lock(mu_);
  if (!s.tree)
    return;
  bytes_ -= s.tree_bytes;
  used_.erase(s.in_use);
  s.tree.reset();
}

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
  HWND view = 0;
  int slide = 1;
  bool thumbnails_focused = false;
  xmlNode *caret_shape = nullptr; // a text caret selected through Characters(...).Select
  TreeP caret_tree;               // the tree caret_shape stands in
  long caret = 0;                 // characters before the caret
  std::shared_ptr<com::sim::SimObject> obj;
};

xmlNode *core(xmlNode *n);

// The number of a slide part ("ppt/slides/slide12.xml"), 0 for any other part. A number no
// deck could count to is a damaged file, never an error of the reading.
int slide_number(const zipfile::Reader &package, std::string_view member) {
  constexpr std::string_view pre = "ppt/slides/slide";
  if (member.substr(0, pre.size()) != pre || member.size() < pre.size() + 5 ||
      member.substr(member.size() - 4) != ".xml")
    return 0;
  auto digits = member.substr(pre.size(), member.size() - pre.size() - 4);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit))
    return 0;
  const auto n = numbers::try_parse_int(digits);
  if (!n || *n > std::numeric_limits<int>::max())
    throw zipfile::BadPackage(package.path(), std::string(member) + " is no slide number");
  return static_cast<int>(*n);
}

// A slide side as the file format allows it, in EMU: 1 in to 56 in.
constexpr std::int64_t MIN_SLIDE_SIDE = 914400, MAX_SLIDE_SIDE = 51206400;

std::shared_ptr<PresM> load_pptx(const std::string &path) {
  auto p = std::make_shared<PresM>();
  p->path = fs::absolute(path).lexically_normal().string();
  p->name = fs::path(path).filename().string();
  p->disk = stamp_of(path); // before reading: a change while it reads is seen next time
  memaccount::Scope scope(*p->job);
  try {
    zipfile::Reader z(path);
    packageread::check_names(z);
    std::vector<std::pair<int, size_t>> order;
    for (std::size_t i = 0; i < z.size(); ++i) {
      std::string original;
      p->job->reserve(z.inflated_size(i)); // before it inflates; a part read as UTF-8 below
      zipfile::Member m = packageread::read(
          z, i, packageread::is_xml(z.name(i)) ? packageread::XML_PART_BYTES : UINT64_MAX,
          &original, &p->strict);
      if (!original.empty()) {
        const std::size_t both = original.size() + m.data.size();
        if (both > z.inflated_size(i))
          p->job->reserve(both - z.inflated_size(i));
        p->recoded[m.name] = std::move(original);
      }
      if (int n = slide_number(z, m.name))
        order.emplace_back(n, p->members.size());
      p->members.push_back(std::move(m));
    }
    std::sort(order.begin(), order.end());
    // Every slide is read through here, so a damaged one is refused now, though its tree is
    // only made once it is used.
    for (auto [n, idx] : order) {
      xml::check_strict(p->members[idx].data);
      SlideM &slide = p->slides.emplace_back();
      slide.member = p->members[idx].name;
      slide.members = &p->members;
      slide.job = p->job.get();
    }
    // A package without the deck's main part (a document renamed .pptx) is no deck.
    auto main = std::find_if(p->members.begin(), p->members.end(), [](const zipfile::Member &m) {
      return m.name == "ppt/presentation.xml";
    });
    if (main == p->members.end())
      fail("文件已损坏：" + path);
    {
      // read through without its tree, which may be many times the rest of the deck
      const deckmain::SlideSize sz = deckmain::slide_size(main->data);
      // A side no slide can have is a damaged file, never a picture that cannot be made.
      auto side = [&](const std::optional<std::string> &given, std::int64_t fallback) {
        const auto v = numbers::try_parse_int(given.value_or(std::to_string(fallback)));
        if (!v || *v < MIN_SLIDE_SIDE || *v > MAX_SLIDE_SIDE)
          fail("文件已损坏：" + path);
        return static_cast<double>(*v) / EMU_PER_POINT;
      };
      p->width = side(sz.cx, 12192000);
      p->height = side(sz.cy, 6858000);
    }
  } catch (const zipfile::TooLarge &) {
    fail("文件太大，无法打开：" + path);
  } catch (const memaccount::OverShareError &) {
    fail("文件太大，无法打开：" + path);
  } catch (const memaccount::AccountFullError &e) {
    throw NoRoomError(path, e.needed());
  } catch (const zipfile::BadPackage &e) {
    fail(std::string("文件已损坏：") + e.what());
  } catch (const xml::XmlError &e) {
    fail(std::string("文件已损坏：") + e.what());
  } catch (const errors::OsError &) {
    fail("打不开文件 " + path);
  }
  return p;
}

// Writes the package beside its file and renames it over, so a failed save loses nothing.
// Throws errors::OsError naming the file (a full disk among them), and errors::Error when
// another program changed the file since it was read or the user made it read-only.
void save_pptx(PresM &p) {
  if (p.read_only || p.untitled)
    return;
  // Another program's version of the file is never overwritten by what the program held.
  if (auto now = stamp_of(p.path); now && p.disk && *now != *p.disk)
    throw errors::Error("这个演示文稿刚在别处被改过，这次没有保存，文件里是别处改过的内容。"
                        "请再插入一次");
  if (read_only_file(p.path))
    throw errors::Error("这个演示文稿是只读的，没有保存，文件保持原样。请去掉它的只读属性，或在 "
                        "WPS 里另存为新文件后再插入");
  std::map<std::string, const SlideM *> slides;
  for (auto &s : p.slides)
    slides[s.member] = &s;
  // What is written differs from what is held in a few parts only: those are swapped into the
  // package while it is written and back after, so the deck is never copied whole.
  struct Swapped {
    std::size_t at;
    std::string data;
    std::optional<std::time_t> mtime;
  };
  std::vector<Swapped> swapped;
  for (std::size_t i = 0; i < p.members.size(); ++i) {
    const zipfile::Member &m = p.members[i];
    if (slides.count(m.name) && slides[m.name]->tree) { // one without a tree is as it reads
      std::string text = slides[m.name]->tree->part.text();
      if (text != m.data) {
        swapped.push_back(
            {i, p.strict ? packageread::as_strict(text) : std::move(text), std::nullopt});
        continue;
      }
    }
    if (auto own = p.recoded.find(m.name);
        own != p.recoded.end() && packageread::as_held(own->second) == m.data)
      swapped.push_back({i, own->second, m.mtime});
    else if (p.strict && packageread::is_xml(m.name)) {
      if (std::string own_form = packageread::as_strict(m.data); own_form != m.data)
        swapped.push_back({i, std::move(own_form), std::nullopt});
    }
  }
  auto swap_all = [&] {
    for (Swapped &w : swapped) {
      std::swap(p.members[w.at].data, w.data);
      std::swap(p.members[w.at].mtime, w.mtime);
    }
  };
  swap_all();
  struct SwapBack {
    const decltype(swap_all) &back;
    ~SwapBack() { back(); }
  } swap_back{swap_all};
  try {
    zipfile::write(save_target(p.path), p.members);
  } catch (const errors::OsError &e) {
    throw errors::OsError(e.errnum, "保存失败：" + p.path + "：" + e.what(), p.path);
  }
  p.disk = stamp_of(p.path);
}

xmlNode *sp_tree(const SlideM &s) {
  // where a slide keeps it, found without walking the slide: every shape call asks for it
  xmlNode *root = xmlDocGetRootElement(s.doc());
  if (xmlNode *c_sld = xml::first_child(root, P, "cSld"))
    if (xmlNode *tree = xml::first_child(c_sld, P, "spTree"))
      return tree;
  auto trees = xml::descendants(root, P, "spTree");
  if (trees.empty())
    fail("幻灯片没有形状树");
  return trees.front();
}

const std::vector<xmlNode *> &shape_nodes(const SlideM &s) {
  Tree &tree = s.get();
  if (tree.shapes_known)
    return tree.shapes;
  std::vector<xmlNode *> out;
  for (xmlNode *c : xml::children(sp_tree(s))) {
    auto local = xml::local_name(c);
    if (local == "nvGrpSpPr" || local == "grpSpPr" || local == "extLst")
      continue;
    out.push_back(c);
  }
  tree.shapes = std::move(out);
  tree.shapes_known = true;
  return tree.shapes;
}

// A shape added at the end of the slide's shape tree.
void add_shape(const SlideM &s, xmlNode *shape) {
  xmlAddChild(sp_tree(s), shape);
  s.get().shapes_known = false;
}

// The shape element itself: the chosen branch of an alternate-content wrapper.
xmlNode *core(xmlNode *n) {
  if (!xml::is(n, MC, "AlternateContent"))
    return n;
  if (auto *choice = xml::first_child(n, MC, "Choice"))
    if (auto kids = xml::children(choice); !kids.empty())
      return kids.front();
  return n;
}

xmlNode *first_desc(xmlNode *n, std::string_view local) {
  if (!n)
    return nullptr;
  for (xmlNode *c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE)
      continue;
    if (xml::local_name(c) == local)
      return c;
    if (auto *f = first_desc(c, local))
      return f;
  }
  return nullptr;
}

xmlNode *body_of(xmlNode *shape) { return first_desc(core(shape), "txBody"); }

std::string text_of_shape(xmlNode *shape) {
  xmlNode *body = body_of(shape);
  return body ? text::encode(slidetext::text(body)) : std::string();
}

struct Geometry {
  double left = 0, top = 0, width = 0, height = 0;
};

xmlNode *xfrm_of(xmlNode *shape) { return first_desc(core(shape), "xfrm"); }

Geometry geometry(xmlNode *shape) {
  Geometry g;
  xmlNode *x = xfrm_of(shape);
  if (!x)
    return g;
  if (auto *off = xml::first_child(x, A, "off")) {
    g.left = std::stod(xml::attr(off, "x").value_or("0")) / EMU_PER_POINT;
    g.top = std::stod(xml::attr(off, "y").value_or("0")) / EMU_PER_POINT;
  }
  if (auto *ext = xml::first_child(x, A, "ext")) {
    g.width = std::stod(xml::attr(ext, "cx").value_or("0")) / EMU_PER_POINT;
    g.height = std::stod(xml::attr(ext, "cy").value_or("0")) / EMU_PER_POINT;
  }
  return g;
}

// Sets one of the four numbers in every branch of the shape, so both branches stay in step.
void set_geometry(xmlNode *shape, const char *child, const char *attr_name, double points) {
  std::vector<xmlNode *> xfrms = xml::descendants(shape, A, "xfrm");
  const std::string value = std::to_string(std::llround(points * EMU_PER_POINT));
  for (xmlNode *x : xfrms)
    if (auto *c = xml::first_child(x, A, child))
      xmlSetProp(c, BAD_CAST attr_name, BAD_CAST value.c_str());
}

// The font size of the character at pos of a shape's text, its own or what it inherits from the
// slide's layout, master and the presentation's defaults, as the program reports it.
double text_size(const PresM &p, xmlNode *shape, long pos) {
  xmlNode *body = body_of(shape);
  if (!body)
    return 18.0;
  const SlideM *slide = p.slide_of(shape);
  return slidetext::size_at(body, pos, [&](xmlNode *para) {
    return slide ? p.styles_of(*slide)->paragraph_size(shape, para) : 18.0;
  });
}

// The shape as a standalone XML text carrying the namespaces it uses.
std::string standalone(xmlNode *shape) {
  xml::DocPtr doc = xml::new_doc();
  xmlNode *copy = xmlDocCopyNode(shape, doc.get(), 1);
  xmlDocSetRootElement(doc.get(), copy);
  xmlReconciliateNs(doc.get(), copy);
  return xml::serialize(copy);
}

int max_id(const SlideM &s) {
  // Every paste asks: the walk skips the shapes' text, where no shape's properties stand and
  // an equation's many nodes do.
  int best = 1;
  std::vector<xmlNode *> stack{xmlDocGetRootElement(s.doc())};
  while (!stack.empty()) {
    xmlNode *n = stack.back();
    stack.pop_back();
    if (xml::is(n, P, "cNvPr"))
      best = std::max(best, std::atoi(xml::attr(n, "id").value_or("0").c_str()));
    if (xml::is(n, P, "txBody"))
      continue;
    for (xmlNode *c = n->last; c; c = c->prev)
      if (c->type == XML_ELEMENT_NODE)
        stack.push_back(c);
  }
  return best;
}

// The Ids of a relationships part; what cannot be read holds none.
std::set<std::string> relationship_ids(const std::string &rels) {
  std::set<std::string> ids;
  if (auto doc = xml::parse_recover(rels))
    if (xmlNode *root = xmlDocGetRootElement(doc.get()))
      for (xmlNode *r : xml::children(root))
        if (auto id = xml::attr(r, "Id"))
          ids.insert(*id);
  return ids;
}

// Adds one relationship at the end of the part, an empty one written as a single tag among them.
void add_relationship(std::string &rels, const std::string &rel) {
  if (auto end = rels.rfind("</Relationships>"); end != std::string::npos) {
    rels.insert(end, rel);
    return;
  }
  const auto open = rels.find("<Relationships");
  const auto close = open == std::string::npos ? open : rels.find("/>", open);
  if (close == std::string::npos)
    fail("幻灯片的关系部件已损坏");
  rels.replace(close, 2, ">" + rel + "</Relationships>");
}

constexpr std::string_view OFFICE_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The relationship ids the elements of the subtree name (r:embed, r:link, r:id ...).
std::set<std::string> relationship_refs(const xmlNode *top) {
  std::set<std::string> refs;
  std::vector<const xmlNode *> todo{top};
  while (!todo.empty()) {
    const xmlNode *n = todo.back();
    todo.pop_back();
    for (const xmlAttr *a = n->properties; a; a = a->next)
      if (a->ns && a->ns->href && OFFICE_REL == reinterpret_cast<const char *>(a->ns->href))
        if (xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1)) {
          refs.insert(reinterpret_cast<const char *>(v));
          xmlFree(v);
        }
    for (const xmlNode *c = n->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE)
        todo.push_back(c);
  }
  return refs;
}

// The part a relationship of the relationships part rels_name points at.
std::string rel_target(const std::string &rels_name, const std::string &target) {
  if (!target.empty() && target[0] == '/')
    return target.substr(1);
  // "dir/_rels/name.rels" relates the parts of "dir"
  const fs::path source = fs::path(rels_name).parent_path().parent_path();
  return (source / target).lexically_normal().generic_string();
}

// The pictures a deleted shape alone showed: their relationships leave the slide's part, and a
// picture part no relationship of the package names any more leaves the package, as the
// programs drop them when they save.
void drop_unused_pictures(PresM &p, const SlideM &slide, const std::set<std::string> &refs) {
  const std::set<std::string> still = relationship_refs(xmlDocGetRootElement(slide.doc()));
  const std::string base = slide.member.substr(slide.member.rfind('/') + 1);
  const std::string rels_name =
      slide.member.substr(0, slide.member.rfind('/') + 1) + "_rels/" + base + ".rels";
  auto rels = std::find_if(p.members.begin(), p.members.end(),
                           [&](const zipfile::Member &m) { return m.name == rels_name; });
  if (rels == p.members.end())
    return;
  std::set<std::string> unused;
  std::set<std::string> targets;
  if (auto doc = xml::parse_recover(rels->data))
    if (xmlNode *root = xmlDocGetRootElement(doc.get()))
      for (xmlNode *r : xml::children(root)) {
        const std::string id = xml::attr(r, "Id").value_or("");
        if (!refs.count(id) || still.count(id) ||
            !xml::attr(r, "Type").value_or("").ends_with("/image") ||
            xml::attr(r, "TargetMode").value_or("") == "External")
          continue;
        unused.insert(id);
        targets.insert(rel_target(rels_name, xml::attr(r, "Target").value_or("")));
      }
  if (unused.empty())
    return;
  // The relationship elements go from the text itself: the rest of the part stays as it was.
  std::string &text = rels->data;
  std::string kept;
  std::size_t from = 0;
  for (std::size_t at = text.find("<Relationship", from); at != std::string::npos;
       at = text.find("<Relationship", from)) {
    const std::size_t head_end = text.find('>', at);
    if (head_end == std::string::npos)
      break;
    if (text.compare(at, 14, "<Relationships") == 0) {
      kept.append(text, from, head_end + 1 - from);
      from = head_end + 1;
      continue;
    }
    std::size_t end = head_end + 1;
    if (text[head_end - 1] != '/')
      if (const std::size_t close = text.find("</Relationship>", head_end);
          close != std::string::npos)
        end = close + 15;
    const std::string element = text.substr(at, head_end + 1 - at);
    bool drop = false;
    for (const std::string &id : unused)
      drop = drop || element.find("Id=\"" + id + "\"") != std::string::npos ||
             element.find("Id='" + id + "'") != std::string::npos;
    kept.append(text, from, (drop ? at : end) - from);
    from = end;
  }
  kept.append(text, from, std::string::npos);
  text = std::move(kept);
  for (const zipfile::Member &m : p.members) {
    if (!m.name.ends_with(".rels") || targets.empty())
      continue;
    if (auto doc = xml::parse_recover(m.data))
      if (xmlNode *root = xmlDocGetRootElement(doc.get()))
        for (xmlNode *r : xml::children(root))
          if (xml::attr(r, "TargetMode").value_or("") != "External")
            targets.erase(rel_target(m.name, xml::attr(r, "Target").value_or("")));
  }
  std::erase_if(p.members, [&](const zipfile::Member &m) { return targets.count(m.name) > 0; });
}

// A pasted shape that would land exactly where a shape of the slide already stands goes beside
// it, one step down and right, as the programs place repeated pastes, so that the copies stay
// readable, and whole on the slide; the steps go on from its top-left corner once they would
// pass its right edge.
void cascade(const SlideM &s, xmlNode *pasted, double slide_width, double slide_height) {
  if (!xfrm_of(pasted))
    return;
  Geometry g;
  freespot::Taken taken;
  try {
    g = geometry(pasted);
    for (xmlNode *n : shape_nodes(s))
      if (n != pasted && xfrm_of(n)) {
        const Geometry o = geometry(n);
        taken.add(o.left, o.top);
      }
  } catch (const std::exception &) {
    return; // a shape of unreadable geometry stands nowhere to step aside from
  }
  const auto [left, top] =
      freespot::place(g.left, g.top, g.width, g.height, slide_width, slide_height, taken);
  if (left == g.left && top == g.top)
    return;
  set_geometry(pasted, "off", "x", left);
  set_geometry(pasted, "off", "y", top);
}

// Where the slide picture draws the shape's text, laid out again once the shape has changed;
// nothing for a shape no slide holds.
const slidedraw::TextPlaces &places_of(const PresM &p, xmlNode *shape) {
  static const slidedraw::TextPlaces none;
  const SlideM *slide = p.slide_of(shape);
  if (!slide)
    return none;
  memaccount::Scope scope(*p.job);
  std::string now = xml::serialize(shape);
  auto &[laid_from, places] = slide->tree->places[shape];
  if (laid_from != now || laid_from.empty()) {
    places = slidedraw::text_places(shape, *p.styles_of(*slide));
    laid_from = std::move(now);
  }
  return places;
}

struct Bounds {
  double left, top, width, height;
};

// The box of the characters [from, from + n) of a text placed as places says, as high as their
// lines; an empty range is where its caret stands. A text that places nothing is at the box's
// corner.
Bounds bounds_of(const slidedraw::TextPlaces &places, long from, long n, const Geometry &box) {
  if (places.lines.empty())
    return {box.left, box.top, 0, 0};
  auto line_of = [&](long at) -> const slidedraw::TextPlaces::Line & {
    auto it = std::upper_bound(places.lines.begin(), places.lines.end(), at,
                               [](long v, const auto &l) { return v < l.start; });
    return it == places.lines.begin() ? *it : *std::prev(it);
  };
  const long last = static_cast<long>(places.left.size()) - 1; // the text's end
  from = std::clamp(from, 0L, last);
  const long to = std::clamp(from + n, from, last);
  auto at = [&](long i) { return static_cast<std::size_t>(i); };
  double left = places.left[at(from)], right = left;
  for (long i = from; i < to; ++i) {
    left = std::min(left, places.left[at(i)]);
    right = std::max(right, places.left[at(i)] + places.width[at(i)]);
  }
  const auto &top = line_of(from), &bottom = line_of(std::max(from, to - 1));
  return {left, top.top, right - left, bottom.top + bottom.height - top.top};
}

void render_png(const PresM &p, const SlideM &s, const std::string &path, int w, int h) {
  memaccount::Scope scope(*p.job); // the page's pixels and its text laid out are the deck's
  if (!slidedraw::export_png(s.doc(), s.member, {p.members, p.width, p.height}, *p.styles_of(s),
                             path, w, h))
    fail("导出失败：" + path);
}

} // namespace

struct SimPresentationApp::Impl : std::enable_shared_from_this<SimPresentationApp::Impl> {
  PresentationKind kind = PresentationKind::Wps;
  std::shared_ptr<com::sim::Server> server = std::make_shared<com::sim::Server>();
  std::shared_ptr<com::sim::SimObject> app;
  win::DWORD pid = 0;
  HWND frame = 0;
  HWND notice = 0; // the frame's line about a file it did not open
  PresentationFaults faults;
  bool full_disk = false; // since faults.pastes_before_full_disk ran out
  std::vector<std::shared_ptr<PresM>> presentations;
  std::vector<std::shared_ptr<WinM>> windows;
  std::shared_ptr<WinM> active;
  struct Late {
    double due; // monotonic seconds; < 0: only deliver_late_pastes() brings it
    std::function<void()> deliver;
  };
  std::vector<Late> late;
  std::vector<std::string> prog_ids;
  std::shared_ptr<PresM> show_pres; // the presentation in slide show, if any
  int show_slide = 1;
  bool show_stale = false; // the show displays a slide changed since it was entered
  int key_listener = 0;
  bool ctrl_down = false;
  bool quit = false;
  int untitled_count = 0;
  clock::Clock *clk = &clock::real();
  std::shared_ptr<Trees> trees = std::make_shared<Trees>();
  mutable std::mutex export_mu;
  std::condition_variable export_cv;
  bool exports_held = false;
  int exports_waiting = 0;
  int exports_done = 0;

  // Late pastes whose time has come land before the next read that could see them.
  void tick() {
    const double now = clk->monotonic();
    std::vector<std::function<void()>> due;
    for (auto it = late.begin(); it != late.end();) {
      if (it->due >= 0 && it->due <= now) {
        due.push_back(std::move(it->deliver));
        it = late.erase(it);
      } else {
        ++it;
      }
    }
    for (auto &fn : due)
      fn();
  }

  void defer(std::function<void()> deliver) {
    const double due =
        faults.late_paste_ms > 0 ? clk->monotonic() + faults.late_paste_ms / 1000.0 : -1;
    late.push_back({due, std::move(deliver)});
  }

  std::shared_ptr<com::sim::SimObject> obj() { return com::sim::make_object(server); }

  void check() const {
    if (quit)
      throw errors::ComError(static_cast<com::HRESULT>(0x800706BA), "RPC 服务器不可用");
  }

  void changed(PresM &p) {
    if (show_pres && show_pres.get() == &p)
      show_stale = true;
    if (!p.windowed || p.closed)
      return;
    // In a run the file is written once, at its end; with a full disk armed every change is
    // written (and refused) at once, as the faults count them.
    if (com::sim::in_run() && faults.pastes_before_full_disk < 0 && !full_disk) {
      std::shared_ptr<PresM> held;
      for (const auto &q : presentations)
        if (q.get() == &p)
          held = q;
      if (held) {
        com::sim::write_at_run_end(held.get(), [self = shared_from_this(), held] {
          if (!held->closed)
            self->write(*held);
        });
        return;
      }
    }
    write(p);
  }

  void write(PresM &p) {
    try {
      if (disk_full() && !p.read_only && !p.untitled)
        throw errors::OsError(ENOSPC, "保存失败：" + p.path + "：磁盘已满", p.path);
      save_pptx(p);
    } catch (const errors::Error &) { // the file refused the change: it is dropped
      reread(p);
      throw;
    }
  }

  bool disk_full() {
    if (faults.pastes_before_full_disk != 0)
      full_disk = false;
    return full_disk;
  }

  // A change its file could not take is dropped: the presentation is again what the file
  // holds, and the objects of what was dropped fail as deleted ones do.
  void reread(PresM &p) {
    std::shared_ptr<PresM> again;
    try {
      again = load_pptx(p.path);
    } catch (const errors::Error &) {
      return;
    }
    take_file(p, *again);
  }

  // Reads the presentation again when another program changed its file (saved over it,
  // renamed one over it), as a program that reloads does, before anything reads or changes
  // it; one that does not read is kept as it is, and a save then refuses to overwrite it.
  void reread_if_changed(PresM &p) {
    if (!p.windowed || p.closed || p.untitled || p.path.empty())
      return;
    const auto now = stamp_of(p.path);
    // A file gone is written again by the next save; one that did not read is not read again.
    if (!now || now == p.disk || now == p.unreadable)
      return;
    std::shared_ptr<PresM> again;
    try {
      again = load_pptx(p.path);
    } catch (const errors::Error &) {
      p.unreadable = now;
      return;
    }
    take_file(p, *again);
  }

  // The presentation becomes what was read from its file: every slide's tree goes (its
  // objects fail as deleted ones do), windows keep to the slides there are, and a caret in a
  // text box that is gone is dropped.
  void take_file(PresM &p, PresM &again) {
    for (const SlideM &slide : p.slides) {
      if (!slide.tree)
        continue;
      slide.tree->retired = true;
      trees->forget(slide);
    }
    p.members = std::move(again.members);
    p.job = std::move(again.job);
    p.recoded = std::move(again.recoded);
    p.strict = again.strict;
    p.slides = std::move(again.slides);
    for (SlideM &slide : p.slides) {
      slide.members = &p.members;
      slide.trees = trees;
      slide.job = p.job.get();
    }
    p.width = again.width;
    p.height = again.height;
    p.styles.reset();
    p.styles_layout.clear();
    p.part_trees.clear();
    p.layouts.clear();
    p.disk = again.disk;
    p.unreadable.reset();
    const int last = std::max(1, static_cast<int>(p.slides.size()));
    for (auto &w : windows)
      if (w->pres.get() == &p) {
        w->slide = std::min(w->slide, last);
        w->caret_shape = nullptr;
        w->caret_tree.reset();
      }
    if (show_pres.get() == &p) {
      show_slide = std::min(show_slide, last);
      show_stale = true;
    }
  }

  // The box a shape shows: its own, else its placeholder's on the slide's layout or master.
  Geometry box_of(const PresM &p, xmlNode *shape) const {
    if (xfrm_of(shape))
      return geometry(shape);
    if (const SlideM *s = p.slide_of(shape))
      if (auto b = slidedraw::shape_box(shape, *p.styles_of(*s)))
        return {b->left, b->top, b->width, b->height};
    return geometry(shape);
  }

  // A placeholder placed by its layout gets a place of its own (in every branch of it) before
  // it moves or changes size, so the numbers it is given have something to set.
  void own_place(const PresM &p, xmlNode *shape) {
    if (xfrm_of(shape))
      return;
    const Geometry g = box_of(p, shape);
    auto emu = [](double pt) { return std::to_string(std::llround(pt * EMU_PER_POINT)); };
    for (xmlNode *sp_pr : xml::descendants(shape, P, "spPr")) {
      xmlNs *a = xmlSearchNsByHref(sp_pr->doc, sp_pr, BAD_CAST std::string(A).c_str());
      if (!a)
        a = xmlNewNs(sp_pr, BAD_CAST std::string(A).c_str(), BAD_CAST "a");
      xmlNode *x = xmlNewNode(a, BAD_CAST "xfrm");
      xmlNode *off = xmlNewChild(x, a, BAD_CAST "off", nullptr);
      xmlSetProp(off, BAD_CAST "x", BAD_CAST emu(g.left).c_str());
      xmlSetProp(off, BAD_CAST "y", BAD_CAST emu(g.top).c_str());
      xmlNode *ext = xmlNewChild(x, a, BAD_CAST "ext", nullptr);
      xmlSetProp(ext, BAD_CAST "cx", BAD_CAST emu(g.width).c_str());
      xmlSetProp(ext, BAD_CAST "cy", BAD_CAST emu(g.height).c_str());
      if (sp_pr->children)
        xmlAddPrevSibling(sp_pr->children, x);
      else
        xmlAddChild(sp_pr, x);
    }
  }

  // A shape sized to its text follows it, as the slide picture lays the text out: an equation
  // by its drawn formula at its font size, text by its lines; a shape that wraps its text keeps
  // its width and takes the height of the wrapped lines.
  void autofit(const PresM &p, xmlNode *shape) {
    xmlNode *body = body_of(shape);
    if (!body)
      return;
    xmlNode *pr = first_desc(body, "bodyPr");
    if (!pr || !first_desc(pr, "spAutoFit"))
      return;
    const SlideM *slide = p.slide_of(shape);
    if (!slide)
      return;
    const bool wrap = xml::attr(pr, "wrap").value_or("square") != "none";
    memaccount::Scope scope(*p.job);
    const auto styles = p.styles_of(*slide);
    const auto e = slidedraw::text_extent(
        shape, *styles, wrap ? std::optional<double>(box_of(p, shape).width) : std::nullopt);
    own_place(p, shape);
    if (wrap) {
      set_geometry(shape, "ext", "cy", e.height + e.top_inset + e.bottom_inset);
      return;
    }
    const double line = e.width + e.left_inset + e.right_inset;
    // Grown past the slide's right edge, it moves left, and wraps when the line is wider than
    // the slide; in a group its place is the group's, and is left alone.
    const double left = box_of(p, shape).left;
    bool grouped = false;
    for (const xmlNode *a = shape->parent; a && !grouped; a = a->parent)
      grouped = xml::is(a, P, "grpSp");
    const slidefit::Across across =
        grouped ? slidefit::Across{left, line, false} : slidefit::within_slide(left, line, p.width);
    set_geometry(shape, "ext", "cx", across.width);
    if (across.left != left)
      set_geometry(shape, "off", "x", across.left);
    if (!across.wraps) {
      set_geometry(shape, "ext", "cy", e.height + e.top_inset + e.bottom_inset);
      return;
    }
    xmlSetProp(pr, BAD_CAST "wrap", BAD_CAST "square");
    const auto wrapped = slidedraw::text_extent(shape, *styles, across.width);
    set_geometry(shape, "ext", "cy", wrapped.height + wrapped.top_inset + wrapped.bottom_inset);
  }

  void show(const std::shared_ptr<WinM> &w) {
    active = w;
    for (auto &o : windows)
      win::desktop::update_window(o->view,
                                  [&](win::desktop::WindowSpec &s) { s.visible = o == w; });
    const std::string suffix = kind == PresentationKind::Wps ? " - WPS 演示" : " - PowerPoint";
    win::desktop::update_window(frame, [&](win::desktop::WindowSpec &s) {
      s.title = (w ? w->pres->name : std::string()) + suffix;
    });
  }

  SlideM &slide_at(PresM &p, std::int64_t index) {
    if (index < 1 || index > static_cast<std::int64_t>(p.slides.size()))
      throw errors::ComError(com::DISP_E_BADINDEX, "幻灯片序号越界");
    return p.slides[index - 1];
  }

  void paste_into(const std::shared_ptr<PresM> &p, int slide_index) {
    auto data = win::GetClipboardData(win::RegisterClipboardFormatW(SHAPE_FORMAT));
    if (!data)
      fail("剪贴板里没有可粘贴的对象");
    if (faults.pastes_before_full_disk == 0)
      full_disk = true;
    else if (faults.pastes_before_full_disk > 0)
      --faults.pastes_before_full_disk;
    int target = slide_index;
    if (faults.paste_elsewhere)
      target = static_cast<int>(p->slides.size()) > 1 ? (slide_index == 1 ? 2 : 1) : 0;
    auto self = shared_from_this();
    auto deliver = [self, p, target, xml_text = *data] {
      if (target == 0 || p->closed)
        return; // landed nowhere the user can see
      SlideM &s = self->slide_at(*p, target);
      auto doc = xml::parse_strict(xml_text);
      xmlNode *copy = xmlDocCopyNode(xmlDocGetRootElement(doc.get()), s.doc(), 1);
      add_shape(s, copy);
      xmlReconciliateNs(s.doc(), copy);
      keptxml::drop_repeated_namespaces(copy);
      const std::string id = std::to_string(max_id(s) + 1);
      for (xmlNode *n : xml::descendants(copy, P, "cNvPr"))
        xmlSetProp(n, BAD_CAST "id", BAD_CAST id.c_str());
      cascade(s, copy, p->width, p->height);
      if (self->faults.paste_alters_text)
        if (xmlNode *body = body_of(copy))
          slidetext::insert_text(body, 0, U"另");
      self->changed(*p);
    };
    if (faults.paste_adds_foreign_shape) {
      SlideM &s = slide_at(*p, slide_index);
      const std::string id = std::to_string(max_id(s) + 1);
      auto doc = xml::parse_strict(
          "<p:sp xmlns:p=\"" + std::string(P) + "\" xmlns:a=\"" + std::string(A) +
          "\"><p:nvSpPr><p:cNvPr id=\"" + id + "\" name=\"别人的形状 " + id +
          "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
          "<a:ext cx=\"127000\" cy=\"127000\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/><a:p>"
          "<a:r><a:t>别人的</a:t></a:r></a:p></p:txBody></p:sp>");
      xmlNode *copy = xmlDocCopyNode(xmlDocGetRootElement(doc.get()), s.doc(), 1);
      add_shape(s, copy);
      xmlReconciliateNs(s.doc(), copy);
    }
    if (faults.late_paste) {
      defer(deliver);
      return;
    }
    deliver();
  }

  // Paste at a text caret: text with its equations as they were copied, else plain text.
  void paste_text(WinM &w) {
    auto fragment = win::GetClipboardData(win::RegisterClipboardFormatW(slidetext::TEXT_FORMAT));
    auto plain = win::GetClipboardData(win::CF_UNICODETEXT);
    if (!fragment && !plain)
      fail("剪贴板里没有可粘贴的文字");
    xmlNode *shape = w.caret_shape;
    TreeP tree = std::move(w.caret_tree);
    w.caret_shape = nullptr; // the next paste goes onto the slide again
    tree->alive(shape);
    const long pos = faults.paste_elsewhere ? 0 : w.caret;
    auto self = shared_from_this();
    auto pres = w.pres;
    auto deliver = [self, pres, tree, shape, pos, fragment, plain, extra = faults.paste_adds,
                    alter = faults.paste_alters_text, typed = faults.user_types] {
      if (tree->retired || tree->deleted.count(shape) || pres->closed)
        return;
      xmlNode *body = body_of(shape);
      if (!body)
        return;
      if (fragment)
        slidetext::insert_fragment(body, pos, *fragment);
      else
        slidetext::insert_text(body, pos, text::decode(*plain));
      long end = pos + static_cast<long>(text::decode(plain.value_or("")).size());
      if (alter) {
        slidetext::erase(body, pos, 1);
        slidetext::insert_text(body, pos, U"另");
      }
      for (char32_t c : extra) {
        if (c == U'\r' || c == U'\v')
          slidetext::insert_break(body, end, c);
        else
          slidetext::insert_text(body, end, std::u32string(1, c));
        ++end;
      }
      if (!typed.empty())
        slidetext::insert_text(body, static_cast<long>(slidetext::text(body).size()), typed);
      self->autofit(*pres, shape);
      self->changed(*pres);
    };
    if (faults.late_paste) {
      defer(deliver);
      return;
    }
    deliver();
  }

  Object shape_object(const std::shared_ptr<PresM> &p, int slide_index, const Held &node) {
    auto self = shared_from_this();
    auto o = obj();
    auto cnv = [self, node] {
      node.alive();
      return first_desc(core(node), "cNvPr");
    };
    o->property("Id",
                [cnv] { return Variant(std::atoi(xml::attr(cnv(), "id").value_or("0").c_str())); });
    o->property(
        "Name", [cnv] { return Variant(xml::attr(cnv(), "name").value_or("")); },
        [self, node](const Variant &v) {
          node.alive();
          for (xmlNode *n : xml::descendants(node, P, "cNvPr"))
            xmlSetProp(n, BAD_CAST "name", BAD_CAST v.as_text().c_str());
        });
    o->property("Type", [node] {
      xmlNode *c = core(node);
      if (xml::local_name(c) == "pic")
        return Variant(13);
      if (first_desc(c, "ph"))
        return Variant(14);
      if (auto *sp = first_desc(c, "cNvSpPr"); sp && xml::attr(sp, "txBox") == "1")
        return Variant(17);
      return Variant(1);
    });
    struct G {
      const char *name, *child, *attr;
      double Geometry::*field;
    };
    static const G fields[] = {{"Left", "off", "x", &Geometry::left},
                               {"Top", "off", "y", &Geometry::top},
                               {"Width", "ext", "cx", &Geometry::width},
                               {"Height", "ext", "cy", &Geometry::height}};
    for (const auto &f : fields) {
      o->property(
          f.name,
          [self, p, node, &f] {
            node.alive();
            return Variant(self->box_of(*p, node).*f.field);
          },
          [self, p, node, &f](const Variant &v) {
            node.alive();
            self->own_place(*p, node);
            set_geometry(node, f.child, f.attr, v.as_double());
            self->changed(*p);
          });
    }
    o->property("ZOrderPosition", [self, p, slide_index, node] {
      const auto &shapes = shape_nodes(self->slide_at(*p, slide_index));
      return Variant(static_cast<long long>(std::find(shapes.begin(), shapes.end(), node) -
                                            shapes.begin() + 1));
    });
    o->property("HasTextFrame",
                [node] { return Variant(first_desc(core(node), "txBody") != nullptr); });
    o->property("TextFrame", [self, p, node] {
      node.alive();
      if (!first_desc(core(node), "txBody"))
        fail("这个形状没有文本框");
      auto tf = self->obj();
      auto text = [node] { return text_of_shape(node); };
      tf->property("HasText", [text] { return Variant(!text().empty()); });
      auto body_pr = [node] {
        xmlNode *pr = first_desc(body_of(node), "bodyPr");
        if (!pr)
          fail("文本框没有格式");
        return pr;
      };
      tf->property(
          "WordWrap",
          [body_pr] { return Variant(xml::attr(body_pr(), "wrap") == "none" ? 0 : -1); },
          [self, p, node, body_pr](const Variant &v) {
            for (xmlNode *pr : xml::descendants(node, A, "bodyPr"))
              xmlSetProp(pr, BAD_CAST "wrap", BAD_CAST(v.as_int() ? "square" : "none"));
            (void)body_pr;
            self->changed(*p);
          });
      tf->property(
          "AutoSize", [body_pr] { return Variant(first_desc(body_pr(), "spAutoFit") ? 1 : 0); },
          [self, p, node](const Variant &v) {
            const bool on = v.as_int() == 1;
            for (xmlNode *pr : xml::descendants(node, A, "bodyPr")) {
              for (xmlNode *c : xml::children(pr)) {
                xmlUnlinkNode(c);
                xmlFreeNode(c);
              }
              if (on)
                xmlNewChild(pr, pr->ns, BAD_CAST "spAutoFit", nullptr);
            }
            self->autofit(*p, node);
            self->changed(*p);
          });
      tf->property("TextRange",
                   [self, p, node] { return Variant(self->text_range(p, node, 1, -1)); });
      return Variant(tf->object());
    });
    o->method("Copy", [self, node](const Args &) {
      node.alive();
      win::SetClipboardContent({{win::RegisterClipboardFormatW(SHAPE_FORMAT), standalone(node)},
                                {win::CF_UNICODETEXT, text_of_shape(node)}});
      return Variant();
    });
    o->method("Delete", [self, p, node](const Args &) {
      node.alive();
      const SlideM *slide = p->slide_of(node);
      const std::set<std::string> refs = relationship_refs(node);
      node.tree->bury(node);
      if (slide && !refs.empty())
        drop_unused_pictures(*p, *slide, refs);
      self->changed(*p);
      return Variant();
    });
    return o->object();
  }

  // Characters start..start+length-1 (1-based; length -1: to the end) of the shape's text, where
  // the slide picture draws them.
  Object text_range(const std::shared_ptr<PresM> &p, const Held &node, long start, long length) {
    auto self = shared_from_this();
    auto tr = obj();
    auto all = [self, node] {
      node.alive();
      self->tick();
      return text::decode(text_of_shape(node));
    };
    auto span = [all, start, length] {
      auto cps = all();
      long from = std::clamp(start - 1, 0L, static_cast<long>(cps.size()));
      long n = length < 0 ? static_cast<long>(cps.size()) - from
                          : std::min(length, static_cast<long>(cps.size()) - from);
      return std::pair{from, std::max(n, 0L)};
    };
    auto body = [node] {
      xmlNode *b = body_of(node);
      if (!b)
        fail("这个形状没有文本框");
      return b;
    };
    tr->property("Text", [all, span] {
      auto [from, n] = span();
      return Variant(text::encode(all().substr(from, n)));
    });
    tr->property("Start", [span] { return Variant(static_cast<long long>(span().first + 1)); });
    tr->property("Length", [span] { return Variant(static_cast<long long>(span().second)); });
    // where the slide picture draws the range, asked afresh each time as the text may change
    auto bounds = [self, p, node, span] {
      auto [from, n] = span();
      return bounds_of(places_of(*p, node), from, n, self->box_of(*p, node));
    };
    tr->property("BoundLeft", [bounds] { return Variant(bounds().left); });
    tr->property("BoundTop", [bounds] { return Variant(bounds().top); });
    tr->property("BoundWidth", [bounds] { return Variant(bounds().width); });
    tr->property("BoundHeight", [bounds] { return Variant(bounds().height); });
    auto font = obj();
    font->property(
        "Size",
        [p, node, span, body] {
          body();
          return Variant(text_size(*p, node, span().first));
        },
        [self, p, node, span, body](const Variant &v) {
          const double size = v.as_double();
          if (!(size >= 1 && size <= 4000))
            throw errors::ComError(com::E_INVALIDARG, "字号超出范围");
          auto [from, n] = span();
          slidetext::set_size(body(), from, n, size);
          self->autofit(*p, node);
          self->changed(*p);
        });
    tr->value("Font", font->object(), false);
    tr->method("Characters", [self, p, node, span](const Args &a) {
      auto [from, n] = span();
      long s = a.find(0, "Start") ? a.find(0, "Start")->as_int() : 1;
      long len = a.find(1, "Length") ? a.find(1, "Length")->as_int() : 1;
      (void)n;
      return Variant(self->text_range(p, node, from + s, len));
    });
    // the lines as the slide picture lays them out, each running to and taking in its break, as
    // the presentation program reports them
    tr->method("Lines", [self, p, node, all](const Args &a) {
      all();
      const auto lines = places_of(*p, node).lines;
      if (a.positional.empty() && a.named.empty()) { // every line: the count is what matters
        auto collection = com::sim::make_collection(
            [self, p, node, lines] {
              std::vector<Object> out;
              for (const auto &l : lines)
                out.push_back(self->text_range(p, node, l.start + 1, l.length));
              return out;
            },
            self->server);
        return Variant(collection->object());
      }
      if (lines.empty())
        return Variant(self->text_range(p, node, 1, 0));
      const long last = static_cast<long>(lines.size());
      const long s = std::clamp(a.find(0, "Start") ? a.find(0, "Start")->as_int() : 1L, 1L, last);
      const long count = a.find(1, "Length") ? a.find(1, "Length")->as_int() : 1;
      const auto &first = lines[static_cast<std::size_t>(s - 1)];
      const auto &end =
          lines[static_cast<std::size_t>(std::clamp(s - 1 + count - 1, s - 1, last - 1))];
      return Variant(
          self->text_range(p, node, first.start + 1, end.start + end.length - first.start));
    });
    tr->method("Select", [self, node, span](const Args &) {
      if (!self->active)
        fail("没有活动窗口");
      self->active->caret_shape = node;
      self->active->caret_tree = node.tree;
      self->active->caret = span().first;
      return Variant();
    });
    tr->method("Delete", [self, p, node, span, body](const Args &) {
      auto [from, n] = span();
      slidetext::erase(body(), from, n);
      self->autofit(*p, node);
      self->changed(*p);
      return Variant();
    });
    tr->method("Copy", [self, node, span, body, all](const Args &) {
      auto [from, n] = span();
      win::SetClipboardContent({{win::RegisterClipboardFormatW(slidetext::TEXT_FORMAT),
                                 slidetext::copy_fragment(body(), from, n)},
                                {win::CF_UNICODETEXT, text::encode(all().substr(from, n))}});
      return Variant();
    });
    return tr->object();
  }

  // A picture from a PNG file, embedded as a media member with its relationship; a size of -1
  // (or none) takes the image's own pixel size in points.
  Object add_picture(const std::shared_ptr<PresM> &p, int index, const Args &a) {
    const Variant *file = a.find(0, "FileName");
    if (!file)
      fail("缺少文件名");
    std::ifstream in(file->as_text(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
      fail("读不了图片 " + file->as_text());
    auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    auto be16 = [&](size_t at) { return (byte(at) << 8) | byte(at + 1); };
    auto be32 = [&](size_t at) { return (be16(at) << 16) | be16(at + 2); };
    double px_w = 0, px_h = 0;
    std::string ext;
    if (bytes.size() >= 24 && bytes.compare(1, 3, "PNG") == 0) {
      ext = "png";
      px_w = be32(16);
      px_h = be32(20);
    } else if (bytes.size() > 4 && byte(0) == 0xFF && byte(1) == 0xD8) {
      ext = "jpeg";
      for (size_t at = 2; at + 9 < bytes.size() && byte(at) == 0xFF;) {
        const int marker = byte(at + 1);
        if (marker >= 0xC0 && marker <= 0xC3) {
          px_h = be16(at + 5);
          px_w = be16(at + 7);
          break;
        }
        at += 2 + be16(at + 2);
      }
      if (px_w <= 0 || px_h <= 0)
        fail("JPEG 图片没有尺寸：" + file->as_text());
    } else {
      fail("不是 PNG 或 JPEG 图片：" + file->as_text());
    }
    auto number = [&](size_t pos, const char *name, double fallback) {
      const Variant *v = a.find(pos, name);
      if (!v || v->is_empty())
        return fallback;
      double d = v->as_double();
      return d < 0 ? fallback : d;
    };
    const double left = number(3, "Left", 0), top = number(4, "Top", 0);
    const double width = number(5, "Width", px_w * 0.75), height = number(6, "Height", px_h * 0.75);

    SlideM &slide = slide_at(*p, index);
    int n = 1;
    auto has_member = [&](const std::string &m) {
      return std::any_of(p->members.begin(), p->members.end(),
                         [&](auto &e) { return e.name == m; });
    };
    while (has_member("ppt/media/qbl_image" + std::to_string(n) + "." + ext))
      ++n;
    const std::string media = "qbl_image" + std::to_string(n) + "." + ext;
    const std::string base = slide.member.substr(slide.member.rfind('/') + 1);
    const std::string rels_name = "ppt/slides/_rels/" + base + ".rels";
    std::string *rels = nullptr;
    for (auto &m : p->members)
      if (m.name == rels_name)
        rels = &m.data;
    // The id is the part's own: pictures of every kind (and the deck's own relationships)
    // share the one list.
    const std::set<std::string> taken = rels ? relationship_ids(*rels) : std::set<std::string>{};
    int k = 1;
    while (taken.count("rIdQbl" + std::to_string(k)))
      ++k;
    const std::string rid = "rIdQbl" + std::to_string(k);
    const std::string rel =
        "<Relationship Id=\"" + rid +
        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
        "Target=\"../media/" +
        media + "\"/>";
    if (rels)
      add_relationship(*rels, rel);
    p->members.emplace_back("ppt/media/" + media, bytes);
    const bool rels_found = rels != nullptr;
    for (auto &[name, data, stored, mtime] : p->members) {
      if (name == "[Content_Types].xml" &&
          data.find("Extension=\"" + ext + "\"") == std::string::npos) {
        auto at = data.find('>', data.find("<Types"));
        data.insert(at + 1,
                    "<Default Extension=\"" + ext + "\" ContentType=\"image/" + ext + "\"/>");
      }
    }
    if (!rels_found)
      p->members.emplace_back(
          rels_name,
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
              rel + "</Relationships>");
    auto emu = [](double pt) { return std::to_string(std::llround(pt * EMU_PER_POINT)); };
    const std::string id = std::to_string(max_id(slide) + 1);
    const std::string pic =
        "<p:pic xmlns:p=\"" + std::string(P) + "\" xmlns:a=\"" + std::string(A) +
        "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<p:nvPicPr><p:cNvPr id=\"" +
        id + "\" name=\"图片 " + id +
        "\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
        "<p:blipFill><a:blip r:embed=\"" +
        rid +
        "\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>"
        "<p:spPr><a:xfrm><a:off x=\"" +
        emu(left) + "\" y=\"" + emu(top) + "\"/><a:ext cx=\"" + emu(width) + "\" cy=\"" +
        emu(height) +
        "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
    auto doc = xml::parse_strict(pic);
    xmlNode *copy = xmlDocCopyNode(xmlDocGetRootElement(doc.get()), slide.doc(), 1);
    add_shape(slide, copy);
    xmlReconciliateNs(slide.doc(), copy);
    keptxml::drop_repeated_namespaces(copy);
    changed(*p);
    return shape_object(p, index, {slide.pin(), copy});
  }

  // Holds an export while the control side holds exports, then takes the export's own time.
  void export_gate() {
    {
      std::unique_lock lock(export_mu);
      ++exports_waiting;
      export_cv.wait(lock, [&] { return !exports_held; });
      --exports_waiting;
    }
    if (faults.export_delay_ms > 0)
      clk->sleep(faults.export_delay_ms / 1000.0);
  }

  Object slide_object(const std::shared_ptr<PresM> &p, int index) {
    auto self = shared_from_this();
    auto o = obj();
    o->value("SlideIndex", index, false);
    o->property("Shapes", [self, p, index] {
      // a slide may hold thousands of shapes: counting them makes no object of them
      auto coll = com::sim::make_counted_collection(
          [self, p, index] {
            self->tick();
            return shape_nodes(self->slide_at(*p, index)).size();
          },
          [self, p, index](std::size_t i) {
            self->tick();
            const SlideM &slide = self->slide_at(*p, index);
            return self->shape_object(p, index, {slide.pin(), shape_nodes(slide).at(i - 1)});
          },
          self->server);
      coll->method("AddPicture", [self, p, index](const Args &a) {
        return Variant(self->add_picture(p, index, a));
      });
      return Variant(coll->object());
    });
    o->method("Export", [self, p, index](const Args &a) {
      const Variant *path = a.find(0, "FileName");
      const Variant *w = a.find(2, "ScaleWidth");
      const Variant *h = a.find(3, "ScaleHeight");
      if (!path)
        fail("缺少文件名");
      int width = w ? static_cast<int>(w->as_int()) : 1280;
      int height = h ? static_cast<int>(h->as_int())
                     : static_cast<int>(std::lround(width * p->height / p->width));
      self->export_gate();
      render_png(*p, self->slide_at(*p, index), path->as_text(), width, height);
      std::lock_guard lock(self->export_mu);
      ++self->exports_done;
      return Variant();
    });
    o->method("Select", [self, p, index](const Args &) {
      self->slide_at(*p, index);
      if (!self->active || self->active->pres != p)
        fail("这一页不在活动窗口里");
      self->active->slide = index;
      self->active->thumbnails_focused = true; // the slide list now has the focus
      return Variant();
    });
    auto seq = obj();
    seq->property("Count", [self, p, index] {
      return Variant(static_cast<long long>(self->slide_at(*p, index).animations));
    });
    auto timeline = obj();
    timeline->value("MainSequence", seq->object(), false);
    o->value("TimeLine", timeline->object(), false);
    return o->object();
  }

  Object presentation_object(const std::shared_ptr<PresM> &p) {
    if (p->obj)
      return p->obj->object();
    auto self = shared_from_this();
    auto o = obj();
    o->property("Name", [p] { return Variant(p->name); });
    o->property("FullName", [p] { return Variant(p->untitled ? p->name : p->path); });
    o->property("Slides", [self, p] {
      self->reread_if_changed(*p);
      auto coll = com::sim::make_counted_collection(
          [p] { return p->slides.size(); },
          [self, p](std::size_t i) { return self->slide_object(p, static_cast<int>(i)); },
          self->server);
      return Variant(coll->object());
    });
    auto setup = obj();
    setup->property("SlideWidth", [p] { return Variant(p->width); });
    setup->property("SlideHeight", [p] { return Variant(p->height); });
    o->value("PageSetup", setup->object(), false);
    o->method("Save", [self, p](const Args &) {
      if (p->read_only || p->untitled)
        fail(p->untitled ? "这个演示文稿还没有文件名" : "只读打开的演示文稿不能保存");
      self->reread_if_changed(*p);
      save_pptx(*p);
      return Variant();
    });
    o->method("Close", [self, p](const Args &) {
      self->close(p);
      return Variant();
    });
    p->obj = o;
    return o->object();
  }

  void close(const std::shared_ptr<PresM> &p) {
    p->closed = true;
    p->obj.reset(); // its object's methods hold it: the deck goes once no caller holds them
    std::erase(presentations, p);
    for (auto it = windows.begin(); it != windows.end();) {
      if ((*it)->pres != p) {
        ++it;
        continue;
      }
      win::desktop::destroy_window((*it)->view);
      it = windows.erase(it);
    }
    show(windows.empty() ? nullptr : windows.back());
  }

  std::shared_ptr<WinM> add_window(const std::shared_ptr<PresM> &p) {
    auto w = std::make_shared<WinM>();
    w->pres = p;
    w->thumbnails_focused = faults.focus_in_thumbnails;
    w->view = win::desktop::create_window({frame, "mdiClass", "", pid, 0, false, VIEW_RECT});
    auto self = shared_from_this();
    auto o = obj();
    WinM *raw = w.get();
    o->property("Caption", [raw] { return Variant(raw->pres->name); });
    o->value("Application", app->object(), false);
    o->property("Presentation", [self, raw] {
      self->reread_if_changed(*raw->pres);
      return Variant(self->presentation_object(raw->pres));
    });
    auto view = obj();
    view->property("Slide", [self, raw] {
      self->reread_if_changed(*raw->pres);
      self->slide_at(*raw->pres, raw->slide); // a deck without slides shows none
      return Variant(self->slide_object(raw->pres, raw->slide));
    });
    view->method("GotoSlide", [self, raw](const Args &a) {
      if (self->faults.goto_slide_fails) {
        raw->thumbnails_focused = true;
        fail("GotoSlide 失败");
      }
      auto i = a.positional.at(0).as_int();
      self->reread_if_changed(*raw->pres);
      self->slide_at(*raw->pres, i);
      raw->slide = static_cast<int>(i);
      return Variant();
    });
    view->method("Paste", [self, raw](const Args &) {
      if (self->faults.refuse_paste)
        fail("粘贴失败");
      if (raw->thumbnails_focused)
        fail("焦点在缩略图窗格，不能粘贴");
      self->reread_if_changed(*raw->pres); // the paste goes into what the file holds now
      if (raw->caret_shape) {
        self->paste_text(*raw);
        return Variant();
      }
      self->paste_into(raw->pres, raw->slide);
      return Variant();
    });
    o->property("View", [self, view] {
      if (self->faults.view_fails_in_show && self->show_pres)
        fail("放映中取不到编辑视图");
      return Variant(view->object());
    });
    auto pane = [self, raw](int type) {
      auto pn = self->obj();
      pn->value("ViewType", type, false);
      pn->method("Activate", [raw, type](const Args &) {
        raw->thumbnails_focused = type != 1;
        return Variant();
      });
      return pn->object();
    };
    auto panes = com::sim::make_collection(
        [pane] {
          return std::vector<Object>{pane(11), pane(1)};
        },
        server);
    o->value("Panes", panes->object(), false);
    o->property("ActivePane",
                [pane, raw] { return Variant(pane(raw->thumbnails_focused ? 11 : 1)); });
    // The window's own object holds it only weakly: a closed window goes, its deck with it.
    o->method("Activate", [self, weak = std::weak_ptr<WinM>(w)](const Args &) {
      const auto w = weak.lock();
      if (!w)
        throw errors::ComError(static_cast<com::HRESULT>(0x80010108),
                               "被调用的对象已与其客户端断开连接。");
      self->show(w);
      return Variant();
    });
    w->obj = o;
    com::sim::set_native_object(w->view, o->object());
    windows.push_back(w);
    show(w);
    return w;
  }

  // WPS says in its frame why a file did not open, until a presentation opens in a window.
  void say(const std::string &text) {
    if (kind != PresentationKind::Wps || !frame || !win::IsWindow(frame))
      return;
    if (notice && win::IsWindow(notice))
      win::desktop::update_window(notice, [&](auto &s) { s.title = text; });
    else
      notice = win::desktop::create_window({frame, "Static", text, pid, 0, true, NOTICE_RECT});
  }
  void unsay() {
    if (notice && win::IsWindow(notice))
      win::desktop::destroy_window(notice);
    notice = 0;
  }

  std::shared_ptr<PresM> open(const std::string &path, bool with_window, bool read_only = false,
                              bool untitled = false) {
    std::shared_ptr<PresM> p;
    try {
      p = load_pptx(path);
    } catch (const errors::ComError &e) {
      if (with_window)
        say(e.description);
      throw;
    }
    return adopt(p, with_window, read_only, untitled);
  }

  // Takes in a presentation read from its file.
  std::shared_ptr<PresM> adopt(const std::shared_ptr<PresM> &p, bool with_window, bool read_only,
                               bool untitled) {
    if (with_window)
      unsay();
    for (SlideM &slide : p->slides)
      slide.trees = trees;
    p->windowed = with_window;
    p->read_only = read_only;
    p->untitled = untitled;
    if (untitled)
      p->name = (kind == PresentationKind::Wps ? "演示文稿" : "Presentation") +
                std::to_string(++untitled_count);
    presentations.push_back(p);
    if (with_window)
      add_window(p);
    return p;
  }

  void build_app() {
    auto self = shared_from_this();
    app = obj();
    app->value("Name", kind == PresentationKind::Wps ? "WPS Presentation" : "Microsoft PowerPoint",
               false);
    app->value("Visible", -1);
    app->property("HWND", [self] { return Variant(static_cast<long long>(self->frame)); });
    auto presentations_coll = com::sim::make_collection(
        [self] {
          std::vector<Object> out;
          for (auto &p : self->presentations)
            out.push_back(self->presentation_object(p));
          return out;
        },
        server);
    presentations_coll->method("Open", [self](const Args &a) {
      self->check();
      const Variant *path = a.find(0, "FileName");
      if (!path)
        fail("缺少文件名");
      auto flag = [&](size_t at, const char *name, bool fallback) {
        const Variant *v = a.find(at, name);
        return v && !v->is_empty() ? v->as_bool() : fallback;
      };
      auto p = self->open(path->as_text(), flag(3, "WithWindow", true), flag(1, "ReadOnly", false),
                          flag(2, "Untitled", false));
      return Variant(self->presentation_object(p));
    });
    app->value("Presentations", presentations_coll->object(), false);
    app->property("ActivePresentation", [self] {
      if (!self->active)
        fail("没有活动的演示文稿");
      self->reread_if_changed(*self->active->pres);
      return Variant(self->presentation_object(self->active->pres));
    });
    app->property("ActiveWindow", [self] {
      if (!self->active)
        fail("没有活动窗口");
      self->reread_if_changed(*self->active->pres);
      return Variant(self->active->obj->object());
    });
    auto windows_coll = com::sim::make_collection(
        [self] {
          std::vector<Object> out;
          for (auto &w : self->windows)
            out.push_back(w->obj->object());
          return out;
        },
        server);
    app->value("Windows", windows_coll->object(), false);
    auto shows = com::sim::make_collection(
        [self] {
          std::vector<Object> out;
          if (!self->show_pres)
            return out;
          auto w = self->obj();
          auto view = self->obj();
          view->property("Slide", [self] {
            if (!self->show_pres)
              fail("放映已结束");
            return Variant(self->slide_object(self->show_pres, self->show_slide));
          });
          auto step = [self](int by) {
            return [self, by](const Args &) {
              if (!self->show_pres)
                fail("放映已结束");
              if (by < 0 && self->faults.show_ends_on_previous) {
                self->show_pres.reset();
                return Variant();
              }
              const int to = std::clamp(self->show_slide + by, 1,
                                        static_cast<int>(self->show_pres->slides.size()));
              if (to != self->show_slide)
                self->show_stale = false; // entering a slide draws it afresh
              self->show_slide = to;
              return Variant();
            };
          };
          view->method("Next", step(1));
          view->method("Previous", step(-1));
          w->value("View", view->object(), false);
          out.push_back(w->object());
          return out;
        },
        server);
    app->value("SlideShowWindows", shows->object(), false);
  }
};

std::shared_ptr<SimPresentationApp> SimPresentationApp::start(PresentationKind kind, bool rot) {
  auto impl = std::make_shared<Impl>();
  impl->kind = kind;
  impl->pid = spawn_process(kind == PresentationKind::Wps ? "wpp.exe" : "POWERPNT.EXE");
  impl->build_app();
  impl->frame = win::desktop::create_window(
      {0, "PP12FrameClass", kind == PresentationKind::Wps ? "WPS 演示" : "PowerPoint", impl->pid, 0,
       true, FRAME_RECT});
  impl->prog_ids = kind == PresentationKind::Wps
                       ? std::vector<std::string>{"kwpp.Application", "wpp.Application"}
                       : std::vector<std::string>{"PowerPoint.Application"};
  if (rot)
    for (auto &id : impl->prog_ids)
      com::sim::set_active(id, impl->app->object());
  std::weak_ptr<Impl> weak = impl;
  impl->key_listener = win::input::add_listener([weak](const win::input::KeyEvent &e) {
    auto self = weak.lock();
    if (!self || self->quit)
      return;
    const bool up = e.flags & win::KEYEVENTF_KEYUP;
    if (e.vk == win::VK_CONTROL)
      self->ctrl_down = !up;
    if (e.vk == win::VK_V && !up && self->ctrl_down && e.target == self->frame && self->active)
      self->paste_into(self->active->pres, self->active->slide);
  });
  return std::make_shared<SimPresentationApp>(impl);
}

com::Object SimPresentationApp::application() const { return impl_->app->object(); }
std::shared_ptr<com::sim::Server> SimPresentationApp::server() const { return impl_->server; }
win::DWORD SimPresentationApp::pid() const { return impl_->pid; }
win::HWND SimPresentationApp::frame() const { return impl_->frame; }
PresentationFaults &SimPresentationApp::faults() { return impl_->faults; }

std::string SimPresentationApp::open(const std::string &path, bool with_window, bool untitled) {
  return impl_->open(path, with_window, false, untitled)->name;
}

void SimPresentationApp::set_clock(clock::Clock *clock) {
  impl_->clk = clock ? clock : &clock::real();
}

static PresM &find_open(SimPresentationApp::Impl &impl, const std::string &name);

void SimPresentationApp::set_animations(const std::string &name, int slide, int count) {
  find_open(*impl_, name).slides.at(slide - 1).animations = count;
}

void SimPresentationApp::hold_exports() {
  std::lock_guard lock(impl_->export_mu);
  impl_->exports_held = true;
}

void SimPresentationApp::release_exports() {
  {
    std::lock_guard lock(impl_->export_mu);
    impl_->exports_held = false;
  }
  impl_->export_cv.notify_all();
}

int SimPresentationApp::exports_waiting() const {
  std::lock_guard lock(impl_->export_mu);
  return impl_->exports_waiting;
}

int SimPresentationApp::slide_trees() const { return impl_->trees->held(); }

int SimPresentationApp::exports_done() const {
  std::lock_guard lock(impl_->export_mu);
  return impl_->exports_done;
}

bool SimPresentationApp::show_is_current() const { return !impl_->show_stale; }
bool SimPresentationApp::show_running() const { return impl_->show_pres != nullptr; }

static PresM &find_open(SimPresentationApp::Impl &impl, const std::string &name) {
  for (auto &p : impl.presentations)
    if (p->name == name)
      return *p;
  throw errors::BadValueError("no open presentation " + name);
}

static const PresM &find_pres(const SimPresentationApp::Impl &impl, const std::string &name) {
  return find_open(const_cast<SimPresentationApp::Impl &>(impl), name);
}

std::string SimPresentationApp::shape_text(const std::string &name, int slide, int shape) const {
  const PresM &p = find_pres(*impl_, name);
  return text_of_shape(shape_nodes(p.slides.at(slide - 1)).at(shape - 1));
}

std::string SimPresentationApp::slide_xml(const std::string &name, int slide) const {
  const PresM &p = find_pres(*impl_, name);
  return p.slides.at(slide - 1).part().text();
}

std::vector<std::string> SimPresentationApp::shape_names(const std::string &name, int slide) const {
  const PresM &p = find_pres(*impl_, name);
  std::vector<std::string> out;
  for (xmlNode *n : shape_nodes(p.slides.at(slide - 1)))
    out.push_back(xml::attr(first_desc(core(n), "cNvPr"), "name").value_or(""));
  return out;
}

std::vector<std::string> SimPresentationApp::windowed_names() const {
  std::vector<std::string> out;
  for (auto &w : impl_->windows)
    if (std::find(out.begin(), out.end(), w->pres->name) == out.end())
      out.push_back(w->pres->name);
  return out;
}

bool SimPresentationApp::activate(const std::string &name) {
  for (auto &w : impl_->windows)
    if (w->pres->name == name) {
      impl_->show(w);
      return true;
    }
  return false;
}

void SimPresentationApp::start_slide_show(int slide) {
  if (!impl_->active)
    throw errors::BadValueError("no presentation window to show");
  impl_->show_pres = impl_->active->pres;
  impl_->show_slide = slide;
  impl_->show_stale = false;
}

void SimPresentationApp::end_slide_show() { impl_->show_pres.reset(); }

void SimPresentationApp::deliver_late_pastes() {
  auto pending = std::move(impl_->late);
  impl_->late.clear();
  for (auto &l : pending)
    l.deliver();
}

void SimPresentationApp::quit() {
  impl_->quit = true;
  for (auto &p : std::vector(impl_->presentations)) // the decks go with the program
    impl_->close(p);
  win::input::remove_listener(impl_->key_listener);
  for (auto &id : impl_->prog_ids)
    com::sim::revoke_active(id);
  for (auto &w : impl_->windows)
    win::desktop::destroy_window(w->view);
  impl_->windows.clear();
  win::desktop::destroy_window(impl_->frame);
}

namespace {
std::mutex documents_mu;
std::shared_ptr<SimPresentationApp> &documents_app() {
  static auto *app = new std::shared_ptr<SimPresentationApp>();
  return *app;
}
std::set<std::string> &opened_paths() {
  static auto *paths = new std::set<std::string>();
  return *paths;
}
std::string normal(const std::string &path) {
  return fs::absolute(path).lexically_normal().string();
}
} // namespace

std::shared_ptr<SimPresentationApp> documents_presentation() {
  std::lock_guard lock(documents_mu);
  return documents_app();
}

std::vector<std::string> unopened_documents() {
  std::vector<std::string> out;
  std::lock_guard lock(documents_mu);
  for (auto &f : folder_files(".pptx"))
    if (!opened_paths().count(normal(f)))
      out.push_back(std::move(f));
  return out;
}

std::string open_document(const std::string &path, bool front) {
  std::shared_ptr<SimPresentationApp> app;
  {
    std::lock_guard lock(documents_mu);
    if (!documents_app())
      documents_app() = SimPresentationApp::start(PresentationKind::Wps);
    app = documents_app();
  }
  std::string name = app->open(path);
  if (front) {
    win::desktop::bring_to_front(app->frame());
    win::desktop::set_foreground(app->frame());
  }
  std::lock_guard lock(documents_mu);
  opened_paths().insert(normal(path));
  return name;
}

std::function<std::string()> read_document(const std::string &path, bool front) {
  std::shared_ptr<PresM> read;
  std::exception_ptr failed;
  try {
    read = load_pptx(path);
  } catch (const errors::ComError &) {
    failed = std::current_exception();
  }
  return [path, front, read, failed] {
    std::shared_ptr<SimPresentationApp> app;
    {
      std::lock_guard lock(documents_mu);
      if (!documents_app())
        documents_app() = SimPresentationApp::start(PresentationKind::Wps);
      app = documents_app();
    }
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (const errors::ComError &e) {
        app->impl_->say(e.description);
        throw;
      }
    }
    std::string name = app->impl_->adopt(read, true, false, false)->name;
    if (front) {
      win::desktop::bring_to_front(app->frame());
      win::desktop::set_foreground(app->frame());
    }
    std::lock_guard lock(documents_mu);
    opened_paths().insert(normal(path));
    return name;
  };
}

std::vector<std::string> close_gone_documents() {
  const std::shared_ptr<SimPresentationApp> app = documents_presentation();
  std::vector<std::string> closed;
  const fs::path dir = normal(documents_dir());
  for (const auto &p :
       app ? std::vector(app->impl_->presentations) : std::vector<std::shared_ptr<PresM>>()) {
    std::error_code ec;
    if (p->untitled || fs::path(p->path).parent_path() != dir ||
        fs::symlink_status(p->path, ec).type() != fs::file_type::not_found)
      continue;
    app->impl_->close(p);
    closed.push_back(p->path);
  }
  // a file of that name put there later opens anew
  std::lock_guard lock(documents_mu);
  std::erase_if(opened_paths(), [](const std::string &p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
  });
  return closed;
}

bool any_gone_documents() {
  std::lock_guard lock(documents_mu);
  return std::any_of(opened_paths().begin(), opened_paths().end(), [](const std::string &p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
  });
}

void install_presentation() {
  for (auto [id, kind] : {std::pair{"kwpp.Application", PresentationKind::Wps},
                          std::pair{"wpp.Application", PresentationKind::Wps},
                          std::pair{"PowerPoint.Application", PresentationKind::PowerPoint}}) {
    PresentationKind k = kind;
    register_program(id, [k] {
      static auto *running = new std::vector<std::shared_ptr<SimPresentationApp>>();
      running->push_back(SimPresentationApp::start(k));
      return running->back()->application();
    });
  }
}

} // namespace qbl::officesim
