#include "platform/officesim/presentation.h"

#include "platform/officesim/suite.h"
#include "platform/win/clipboard.h"
#include "platform/win/desktop.h"
#include "platform/win/input.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/xml.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libxml/tree.h>
#include <map>
#include <zip.h>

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

[[noreturn]] void fail(const std::string &what) { throw errors::ComError(com::E_FAIL, what); }

struct SlideM {
  std::string member;
  xml::DocPtr doc;
};

struct PresM {
  std::string path;
  std::string name;
  std::vector<std::pair<std::string, std::string>> members;
  std::vector<SlideM> slides;
  double width = 960, height = 540; // points
  bool windowed = false;
  bool closed = false;
  std::shared_ptr<com::sim::SimObject> obj;
};

struct WinM {
  std::shared_ptr<PresM> pres;
  HWND view = 0;
  int slide = 1;
  bool thumbnails_focused = false;
  xmlNode *caret_shape = nullptr; // a text caret selected through Characters(...).Select
  long caret = 0;                 // characters before the caret
  std::shared_ptr<com::sim::SimObject> obj;
};

xmlNode *core(xmlNode *n);

// Inserts text at a character position of the shape's text: into the run that holds it, or a
// new run of the last paragraph when the position is at the end.
void insert_text(xmlNode *shape, long pos, const std::string &add) {
  long seen = 0;
  xmlNode *body = xml::first_child(core(shape), P, "txBody");
  if (!body)
    fail("这个形状没有文本框");
  auto paras = xml::children(body, A, "p");
  for (size_t i = 0; i < paras.size(); ++i) {
    for (xmlNode *t : xml::descendants(paras[i], A, "t")) {
      std::u32string cps = text::decode(xml::text(t));
      if (pos - seen <= static_cast<long>(cps.size())) {
        cps.insert(pos - seen, text::decode(add));
        xmlNodeSetContent(t, nullptr);
        xmlNodeAddContent(t, BAD_CAST text::encode(cps).c_str());
        return;
      }
      seen += static_cast<long>(cps.size());
    }
    if (i + 1 < paras.size())
      ++seen; // the paragraph mark
  }
  xmlNode *para = paras.empty() ? xmlNewChild(body, body->ns, BAD_CAST "p", nullptr) : paras.back();
  xmlNs *a_ns = para->ns;
  xmlNode *r = xmlNewNode(a_ns, BAD_CAST "r");
  xmlNode *t = xmlNewNode(a_ns, BAD_CAST "t");
  xmlNodeAddContent(t, BAD_CAST add.c_str());
  xmlAddChild(r, t);
  if (xmlNode *end = xml::first_child(para, A, "endParaRPr"))
    xmlAddPrevSibling(end, r);
  else
    xmlAddChild(para, r);
}

std::string read_member(zip_t *z, zip_int64_t i, std::string &name) {
  zip_stat_t st;
  if (zip_stat_index(z, i, 0, &st) != 0)
    fail("bad package");
  name = st.name;
  std::string data(st.size, '\0');
  zip_file_t *f = zip_fopen_index(z, i, 0);
  if (!f)
    fail("bad package member");
  if (st.size && zip_fread(f, data.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
    zip_fclose(f);
    fail("bad package member");
  }
  zip_fclose(f);
  return data;
}

int slide_number(std::string_view member) {
  constexpr std::string_view pre = "ppt/slides/slide";
  if (member.substr(0, pre.size()) != pre || member.size() < pre.size() + 5 ||
      member.substr(member.size() - 4) != ".xml")
    return 0;
  auto digits = member.substr(pre.size(), member.size() - pre.size() - 4);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit))
    return 0;
  return std::stoi(std::string(digits));
}

std::shared_ptr<PresM> load_pptx(const std::string &path) {
  int err = 0;
  zip_t *z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z)
    fail("打不开文件 " + path);
  auto p = std::make_shared<PresM>();
  p->path = fs::absolute(path).lexically_normal().string();
  p->name = fs::path(path).filename().string();
  try {
    std::vector<std::pair<int, size_t>> order;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      std::string name;
      std::string data = read_member(z, i, name);
      if (int n = slide_number(name))
        order.emplace_back(n, p->members.size());
      p->members.emplace_back(name, std::move(data));
    }
    std::sort(order.begin(), order.end());
    for (auto [n, idx] : order)
      p->slides.push_back({p->members[idx].first, xml::parse_strict(p->members[idx].second)});
    for (auto &[name, data] : p->members) {
      if (name != "ppt/presentation.xml")
        continue;
      auto doc = xml::parse_strict(data);
      if (auto *sz = xml::first_child(xmlDocGetRootElement(doc.get()), P, "sldSz")) {
        p->width = std::stod(xml::attr(sz, "cx").value_or("12192000")) / EMU_PER_POINT;
        p->height = std::stod(xml::attr(sz, "cy").value_or("6858000")) / EMU_PER_POINT;
      }
    }
  } catch (const xml::XmlError &e) {
    zip_discard(z);
    fail(std::string("文件已损坏：") + e.what());
  } catch (...) {
    zip_discard(z);
    throw;
  }
  zip_discard(z);
  return p;
}

// Writes the package beside its file and renames it over, so a failed save loses nothing.
void save_pptx(const PresM &p) {
  const std::string tmp = p.path + ".saving";
  fs::remove(tmp);
  int err = 0;
  zip_t *z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z)
    fail("保存失败：" + p.path);
  std::map<std::string, const SlideM *> slides;
  for (auto &s : p.slides)
    slides[s.member] = &s;
  for (auto &[name, data] : p.members) {
    std::string bytes = slides.count(name) ? xml::serialize_doc(slides[name]->doc.get()) : data;
    void *buf = bytes.empty() ? nullptr : std::malloc(bytes.size());
    if (buf)
      std::memcpy(buf, bytes.data(), bytes.size());
    zip_source_t *src = zip_source_buffer(z, buf, bytes.size(), 1);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src)
        zip_source_free(src);
      zip_discard(z);
      fs::remove(tmp);
      fail("保存失败：" + p.path);
    }
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    fs::remove(tmp);
    fail("保存失败：" + p.path);
  }
  fs::rename(tmp, p.path);
}

xmlNode *sp_tree(const SlideM &s) {
  auto trees = xml::descendants(xmlDocGetRootElement(s.doc.get()), P, "spTree");
  if (trees.empty())
    fail("幻灯片没有形状树");
  return trees.front();
}

std::vector<xmlNode *> shape_nodes(const SlideM &s) {
  std::vector<xmlNode *> out;
  for (xmlNode *c : xml::children(sp_tree(s))) {
    auto local = xml::local_name(c);
    if (local == "nvGrpSpPr" || local == "grpSpPr" || local == "extLst")
      continue;
    out.push_back(c);
  }
  return out;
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

std::string text_of_shape(xmlNode *shape) {
  std::string out;
  auto *body = first_desc(core(shape), "txBody");
  if (!body)
    return out;
  bool first = true;
  for (xmlNode *para : xml::children(body, A, "p")) {
    if (!first)
      out += "\r";
    first = false;
    std::vector<xmlNode *> stack{para};
    std::string line;
    std::function<void(xmlNode *)> walk = [&](xmlNode *n) {
      for (xmlNode *c = n->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
          continue;
        if ((xml::is(c, A, "t") || xml::is(c, M, "t")))
          line += xml::text(c);
        else
          walk(c);
      }
    };
    walk(para);
    out += line;
  }
  return out;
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

double font_size(xmlNode *shape) {
  for (auto local : {"rPr", "endParaRPr"})
    if (auto *r = first_desc(core(shape), local))
      if (auto sz = xml::attr(r, "sz"))
        return std::stod(*sz) / 100.0;
  return 18.0;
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
  int best = 1;
  for (xmlNode *n : xml::descendants(xmlDocGetRootElement(s.doc.get()), P, "cNvPr"))
    best = std::max(best, std::atoi(xml::attr(n, "id").value_or("0").c_str()));
  return best;
}

void render_png(const PresM &p, const SlideM &s, const std::string &path, int w, int h) {
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t *cr = cairo_create(surface);
  std::unique_ptr<cairo_t, void (*)(cairo_t *)> cr_owner(cr, cairo_destroy);
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t *)> surf_owner(surface,
                                                                           cairo_surface_destroy);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const double sx = w / p.width, sy = h / p.height;
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (xmlNode *shape : shape_nodes(s)) {
    Geometry g = geometry(shape);
    xmlNode *sp_pr = first_desc(core(shape), "spPr");
    if (sp_pr && (first_desc(sp_pr, "ln") || first_desc(sp_pr, "solidFill"))) {
      cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
      cairo_set_line_width(cr, 1);
      cairo_rectangle(cr, g.left * sx, g.top * sy, g.width * sx, g.height * sy);
      cairo_stroke(cr);
    }
    std::string text = text_of_shape(shape);
    if (text.empty())
      continue;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, font_size(shape) * sy);
    double y = (g.top + font_size(shape)) * sy;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\r', start);
      std::string line =
          text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      cairo_move_to(cr, g.left * sx, y);
      cairo_show_text(cr, line.c_str());
      y += font_size(shape) * 1.2 * sy;
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
  }
  cairo_surface_flush(surface);
  if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS)
    fail("导出失败：" + path);
}

} // namespace

struct SimPresentationApp::Impl : std::enable_shared_from_this<SimPresentationApp::Impl> {
  PresentationKind kind = PresentationKind::Wps;
  std::shared_ptr<com::sim::Server> server = std::make_shared<com::sim::Server>();
  std::shared_ptr<com::sim::SimObject> app;
  win::DWORD pid = 0;
  HWND frame = 0;
  PresentationFaults faults;
  std::vector<std::shared_ptr<PresM>> presentations;
  std::vector<std::shared_ptr<WinM>> windows;
  std::shared_ptr<WinM> active;
  std::vector<std::function<void()>> late;
  std::vector<std::string> prog_ids;
  std::shared_ptr<PresM> show_pres; // the presentation in slide show, if any
  int show_slide = 1;
  int key_listener = 0;
  bool ctrl_down = false;
  bool quit = false;

  std::shared_ptr<com::sim::SimObject> obj() { return com::sim::make_object(server); }

  void check() const {
    if (quit)
      throw errors::ComError(static_cast<com::HRESULT>(0x800706BA), "RPC 服务器不可用");
  }

  void changed(PresM &p) {
    if (p.windowed && !p.closed)
      save_pptx(p);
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
    int target = slide_index;
    if (faults.paste_elsewhere)
      target = static_cast<int>(p->slides.size()) > 1 ? (slide_index == 1 ? 2 : 1) : 0;
    auto self = shared_from_this();
    auto deliver = [self, p, target, xml_text = *data] {
      if (target == 0 || p->closed)
        return; // landed nowhere the user can see
      SlideM &s = self->slide_at(*p, target);
      auto doc = xml::parse_strict(xml_text);
      xmlNode *copy = xmlDocCopyNode(xmlDocGetRootElement(doc.get()), s.doc.get(), 1);
      xmlAddChild(sp_tree(s), copy);
      xmlReconciliateNs(s.doc.get(), copy);
      const std::string id = std::to_string(max_id(s) + 1);
      for (xmlNode *n : xml::descendants(copy, P, "cNvPr"))
        xmlSetProp(n, BAD_CAST "id", BAD_CAST id.c_str());
      self->changed(*p);
    };
    if (faults.late_paste) {
      late.push_back(deliver);
      return;
    }
    deliver();
  }

  Object shape_object(const std::shared_ptr<PresM> &p, int slide_index, xmlNode *node) {
    auto self = shared_from_this();
    auto o = obj();
    auto cnv = [node] { return first_desc(core(node), "cNvPr"); };
    o->property("Id",
                [cnv] { return Variant(std::atoi(xml::attr(cnv(), "id").value_or("0").c_str())); });
    o->property(
        "Name", [cnv] { return Variant(xml::attr(cnv(), "name").value_or("")); },
        [node](const Variant &v) {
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
          f.name, [node, &f] { return Variant(geometry(node).*f.field); },
          [self, p, node, &f](const Variant &v) {
            set_geometry(node, f.child, f.attr, v.as_double());
            self->changed(*p);
          });
    }
    o->property("ZOrderPosition", [self, p, slide_index, node] {
      auto shapes = shape_nodes(self->slide_at(*p, slide_index));
      return Variant(static_cast<long long>(std::find(shapes.begin(), shapes.end(), node) -
                                            shapes.begin() + 1));
    });
    o->property("HasTextFrame",
                [node] { return Variant(first_desc(core(node), "txBody") != nullptr); });
    o->property("TextFrame", [self, node] {
      if (!first_desc(core(node), "txBody"))
        fail("这个形状没有文本框");
      auto tf = self->obj();
      auto text = [node] { return text_of_shape(node); };
      tf->property("HasText", [text] { return Variant(!text().empty()); });
      tf->value("WordWrap", -1).value("AutoSize", 1);
      tf->property("TextRange", [self, node] { return Variant(self->text_range(node, 1, -1)); });
      return Variant(tf->object());
    });
    o->method("Copy", [node](const Args &) {
      win::SetClipboardContent({{win::RegisterClipboardFormatW(SHAPE_FORMAT), standalone(node)},
                                {win::CF_UNICODETEXT, text_of_shape(node)}});
      return Variant();
    });
    o->method("Delete", [self, p, node](const Args &) {
      xmlUnlinkNode(node);
      xmlFreeNode(node);
      self->changed(*p);
      return Variant();
    });
    return o->object();
  }

  // Characters start..start+length-1 (1-based; length -1: to the end) of the shape's text, laid
  // out in fixed-width characters of half the font size on lines of 1.2 times it.
  Object text_range(xmlNode *node, long start, long length) {
    auto self = shared_from_this();
    auto tr = obj();
    auto all = [node] { return text::decode(text_of_shape(node)); };
    auto span = [all, start, length] {
      auto cps = all();
      long from = std::clamp(start - 1, 0L, static_cast<long>(cps.size()));
      long n = length < 0 ? static_cast<long>(cps.size()) - from
                          : std::min(length, static_cast<long>(cps.size()) - from);
      return std::pair{from, n};
    };
    tr->property("Text", [all, span] {
      auto [from, n] = span();
      return Variant(text::encode(all().substr(from, n)));
    });
    tr->property("Start", [span] { return Variant(static_cast<long long>(span().first + 1)); });
    tr->property("Length", [span] { return Variant(static_cast<long long>(span().second)); });
    auto place = [node, all](long pos) { // top-left of the character at pos
      auto cps = all();
      long line = 0, col = 0;
      for (long i = 0; i < pos && i < static_cast<long>(cps.size()); ++i) {
        if (cps[i] == U'\r') {
          ++line;
          col = 0;
        } else {
          ++col;
        }
      }
      Geometry g = geometry(node);
      double size = font_size(node);
      return std::pair{g.left + col * size * 0.5, g.top + line * size * 1.2};
    };
    tr->property("BoundLeft", [place, span] { return Variant(place(span().first).first); });
    tr->property("BoundTop", [place, span] { return Variant(place(span().first).second); });
    tr->property("BoundWidth",
                 [node, span] { return Variant(span().second * font_size(node) * 0.5); });
    tr->property("BoundHeight", [node] { return Variant(font_size(node) * 1.2); });
    auto font = obj();
    font->property("Size", [node] { return Variant(font_size(node)); });
    tr->value("Font", font->object(), false);
    tr->method("Characters", [self, node, span](const Args &a) {
      auto [from, n] = span();
      long s = a.find(0, "Start") ? a.find(0, "Start")->as_int() : 1;
      long len = a.find(1, "Length") ? a.find(1, "Length")->as_int() : 1;
      (void)n;
      return Variant(self->text_range(node, from + s, len));
    });
    tr->method("Lines", [self, node, all](const Args &a) {
      long s = a.find(0, "Start") ? a.find(0, "Start")->as_int() : 1;
      long count = a.find(1, "Length") ? a.find(1, "Length")->as_int() : 1;
      auto cps = all();
      long line = 1, from = 0;
      for (long i = 0; i < static_cast<long>(cps.size()) && line < s; ++i)
        if (cps[i] == U'\r') {
          ++line;
          from = i + 1;
        }
      long to = from;
      for (long seen = 0; to < static_cast<long>(cps.size()); ++to)
        if (cps[to] == U'\r' && ++seen == count)
          break;
      return Variant(self->text_range(node, from + 1, to - from));
    });
    tr->method("Select", [self, node, span](const Args &) {
      if (!self->active)
        fail("没有活动窗口");
      self->active->caret_shape = node;
      self->active->caret = span().first;
      return Variant();
    });
    tr->method("Delete", [self, node, span](const Args &) {
      auto [from, n] = span();
      auto cps = text::decode(text_of_shape(node));
      cps.erase(from, n);
      // rewrite the text as one run per paragraph; formatting of the first run kept
      xmlNode *body = xml::first_child(core(node), P, "txBody");
      auto paras = xml::children(body, A, "p");
      std::vector<std::u32string> lines{{}};
      for (char32_t c : cps) {
        if (c == U'\r')
          lines.emplace_back();
        else
          lines.back().push_back(c);
      }
      for (size_t i = 0; i < paras.size(); ++i) {
        auto ts = xml::descendants(paras[i], A, "t");
        for (size_t k = 0; k < ts.size(); ++k) {
          xmlNodeSetContent(ts[k], nullptr);
          if (k == 0 && i < lines.size())
            xmlNodeAddContent(ts[k], BAD_CAST text::encode(lines[i]).c_str());
        }
      }
      return Variant();
    });
    tr->method("Copy", [self, node, span](const Args &) {
      auto [from, n] = span();
      win::SetClipboardContent(
          {{win::CF_UNICODETEXT, text::encode(text::decode(text_of_shape(node)).substr(from, n))}});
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
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0)
      fail("不是 PNG 图片：" + file->as_text());
    auto be32 = [&](size_t at) {
      return (static_cast<unsigned char>(bytes[at]) << 24) |
             (static_cast<unsigned char>(bytes[at + 1]) << 16) |
             (static_cast<unsigned char>(bytes[at + 2]) << 8) |
             static_cast<unsigned char>(bytes[at + 3]);
    };
    auto number = [&](size_t pos, const char *name, double fallback) {
      const Variant *v = a.find(pos, name);
      if (!v || v->is_empty())
        return fallback;
      double d = v->as_double();
      return d < 0 ? fallback : d;
    };
    const double left = number(3, "Left", 0), top = number(4, "Top", 0);
    const double width = number(5, "Width", be32(16) * 0.75),
                 height = number(6, "Height", be32(20) * 0.75);

    SlideM &slide = slide_at(*p, index);
    int n = 1;
    auto has_member = [&](const std::string &m) {
      return std::any_of(p->members.begin(), p->members.end(),
                         [&](auto &e) { return e.first == m; });
    };
    while (has_member("ppt/media/qbl_image" + std::to_string(n) + ".png"))
      ++n;
    const std::string media = "qbl_image" + std::to_string(n) + ".png";
    p->members.emplace_back("ppt/media/" + media, bytes);
    const std::string rid = "rIdQbl" + std::to_string(n);
    const std::string base = slide.member.substr(slide.member.rfind('/') + 1);
    const std::string rels_name = "ppt/slides/_rels/" + base + ".rels";
    const std::string rel =
        "<Relationship Id=\"" + rid +
        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
        "Target=\"../media/" +
        media + "\"/>";
    bool rels_found = false;
    for (auto &[name, data] : p->members) {
      if (name == rels_name) {
        rels_found = true;
        data.insert(data.rfind("</Relationships>"), rel);
      }
      if (name == "[Content_Types].xml" && data.find("Extension=\"png\"") == std::string::npos) {
        auto at = data.find('>', data.find("<Types"));
        data.insert(at + 1, "<Default Extension=\"png\" ContentType=\"image/png\"/>");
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
    xmlNode *copy = xmlDocCopyNode(xmlDocGetRootElement(doc.get()), slide.doc.get(), 1);
    xmlAddChild(sp_tree(slide), copy);
    xmlReconciliateNs(slide.doc.get(), copy);
    changed(*p);
    return shape_object(p, index, copy);
  }

  Object slide_object(const std::shared_ptr<PresM> &p, int index) {
    auto self = shared_from_this();
    auto o = obj();
    o->value("SlideIndex", index, false);
    o->property("Shapes", [self, p, index] {
      auto coll = com::sim::make_collection(
          [self, p, index] {
            std::vector<Object> out;
            for (xmlNode *n : shape_nodes(self->slide_at(*p, index)))
              out.push_back(self->shape_object(p, index, n));
            return out;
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
      render_png(*p, self->slide_at(*p, index), path->as_text(), width, height);
      return Variant();
    });
    auto seq = obj();
    seq->value("Count", 0, false);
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
    o->property("FullName", [p] { return Variant(p->path); });
    o->property("Slides", [self, p] {
      auto coll = com::sim::make_collection(
          [self, p] {
            std::vector<Object> out;
            for (size_t i = 0; i < p->slides.size(); ++i)
              out.push_back(self->slide_object(p, static_cast<int>(i + 1)));
            return out;
          },
          self->server);
      return Variant(coll->object());
    });
    auto setup = obj();
    setup->property("SlideWidth", [p] { return Variant(p->width); });
    setup->property("SlideHeight", [p] { return Variant(p->height); });
    o->value("PageSetup", setup->object(), false);
    o->method("Save", [p](const Args &) {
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
    o->property("Presentation",
                [self, raw] { return Variant(self->presentation_object(raw->pres)); });
    auto view = obj();
    view->property("Slide",
                   [self, raw] { return Variant(self->slide_object(raw->pres, raw->slide)); });
    view->method("GotoSlide", [self, raw](const Args &a) {
      if (self->faults.goto_slide_fails)
        fail("GotoSlide 失败");
      auto i = a.positional.at(0).as_int();
      self->slide_at(*raw->pres, i);
      raw->slide = static_cast<int>(i);
      return Variant();
    });
    view->method("Paste", [self, raw](const Args &) {
      if (self->faults.refuse_paste)
        fail("粘贴失败");
      if (raw->thumbnails_focused)
        fail("焦点在缩略图窗格，不能粘贴");
      if (raw->caret_shape) {
        auto text = win::GetClipboardData(win::CF_UNICODETEXT);
        if (!text)
          fail("剪贴板里没有可粘贴的文字");
        insert_text(raw->caret_shape, raw->caret, *text);
        raw->caret += static_cast<long>(text::length(*text));
        self->changed(*raw->pres);
        return Variant();
      }
      self->paste_into(raw->pres, raw->slide);
      return Variant();
    });
    o->value("View", view->object(), false);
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
    o->method("Activate", [self, w](const Args &) {
      self->show(w);
      return Variant();
    });
    w->obj = o;
    com::sim::set_native_object(w->view, o->object());
    windows.push_back(w);
    show(w);
    return w;
  }

  std::shared_ptr<PresM> open(const std::string &path, bool with_window) {
    auto p = load_pptx(path);
    p->windowed = with_window;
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
      const Variant *with = a.find(3, "WithWindow");
      auto p = self->open(path->as_text(), with ? with->as_bool() : true);
      return Variant(self->presentation_object(p));
    });
    app->value("Presentations", presentations_coll->object(), false);
    app->property("ActivePresentation", [self] {
      if (!self->active)
        fail("没有活动的演示文稿");
      return Variant(self->presentation_object(self->active->pres));
    });
    app->property("ActiveWindow", [self] {
      if (!self->active)
        fail("没有活动窗口");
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
              self->show_slide = std::clamp(self->show_slide + by, 1,
                                            static_cast<int>(self->show_pres->slides.size()));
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

std::string SimPresentationApp::open(const std::string &path, bool with_window) {
  return impl_->open(path, with_window)->name;
}

static const PresM &find_pres(const SimPresentationApp::Impl &impl, const std::string &name) {
  for (auto &p : impl.presentations)
    if (p->name == name)
      return *p;
  throw errors::BadValueError("no open presentation " + name);
}

std::string SimPresentationApp::slide_xml(const std::string &name, int slide) const {
  const PresM &p = find_pres(*impl_, name);
  return xml::serialize_doc(p.slides.at(slide - 1).doc.get());
}

std::vector<std::string> SimPresentationApp::shape_names(const std::string &name, int slide) const {
  const PresM &p = find_pres(*impl_, name);
  std::vector<std::string> out;
  for (xmlNode *n : shape_nodes(p.slides.at(slide - 1)))
    out.push_back(xml::attr(first_desc(core(n), "cNvPr"), "name").value_or(""));
  return out;
}

void SimPresentationApp::start_slide_show(int slide) {
  if (!impl_->active)
    throw errors::BadValueError("no presentation window to show");
  impl_->show_pres = impl_->active->pres;
  impl_->show_slide = slide;
}

void SimPresentationApp::end_slide_show() { impl_->show_pres.reset(); }

void SimPresentationApp::deliver_late_pastes() {
  auto pending = std::move(impl_->late);
  impl_->late.clear();
  for (auto &fn : pending)
    fn();
}

void SimPresentationApp::quit() {
  impl_->quit = true;
  win::input::remove_listener(impl_->key_listener);
  for (auto &id : impl_->prog_ids)
    com::sim::revoke_active(id);
  for (auto &w : impl_->windows)
    win::desktop::destroy_window(w->view);
  impl_->windows.clear();
  win::desktop::destroy_window(impl_->frame);
}

void install_presentation() {
  for (auto [id, kind] : {std::pair{"kwpp.Application", PresentationKind::Wps},
                          std::pair{"wpp.Application", PresentationKind::Wps},
                          std::pair{"PowerPoint.Application", PresentationKind::PowerPoint}}) {
    PresentationKind k = kind;
    register_program(id, [k] {
      static std::vector<std::shared_ptr<SimPresentationApp>> running;
      running.push_back(SimPresentationApp::start(k));
      return running.back()->application();
    });
  }
}

} // namespace qbl::officesim
