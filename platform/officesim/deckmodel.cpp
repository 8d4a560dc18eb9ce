#include "platform/officesim/deckmodel.h"

#include "platform/officesim/deckmain.h"
#include "platform/officesim/packageread.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/slidefit.h"
#include "platform/officesim/slidetext.h"
#include "support/freespot.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/xml.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>

namespace qbl::officesim::deckmodel {
namespace fs = std::filesystem;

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
xmlNode *core(xmlNode *n);

namespace {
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
} // namespace

namespace {
// A slide side as the file format allows it, in EMU: 1 in to 56 in.
constexpr std::int64_t MIN_SLIDE_SIDE = 914400, MAX_SLIDE_SIDE = 51206400;
} // namespace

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
  // A save never makes a file the folder no longer has.
  if (p.disk && left_folder(p.path))
    throw FileLeftError(DECK_LEFT);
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

namespace {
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
} // namespace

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

namespace {
constexpr std::string_view OFFICE_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
} // namespace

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

namespace {
// The part a relationship of the relationships part rels_name points at.
std::string rel_target(const std::string &rels_name, const std::string &target) {
  if (!target.empty() && target[0] == '/')
    return target.substr(1);
  // "dir/_rels/name.rels" relates the parts of "dir"
  const fs::path source = fs::path(rels_name).parent_path().parent_path();
  return (source / target).lexically_normal().generic_string();
}
} // namespace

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

} // namespace qbl::officesim::deckmodel
