#include "platform/officesim/treeedits.h"

#include <cstring>
#include <utility>

namespace qbl::officesim::treeedits {

namespace {

void attach(xmlNode *node, xmlNode *parent, xmlNode *next) {
  node->parent = parent;
  node->next = next;
  node->prev = next ? next->prev : parent->last;
  if (node->prev)
    node->prev->next = node;
  else
    parent->children = node;
  if (next)
    next->prev = node;
  else
    parent->last = node;
}

std::optional<std::string> attr_of(xmlNode *node, const xmlNs *ns, const char *name) {
  xmlAttr *a = xmlHasNsProp(node, BAD_CAST name, ns ? ns->href : nullptr);
  if (!a)
    return std::nullopt;
  xmlChar *v = xmlNodeGetContent(reinterpret_cast<xmlNode *>(a));
  std::string out = v ? reinterpret_cast<const char *>(v) : "";
  xmlFree(v);
  return out;
}

void put_attr(xmlNode *node, xmlNs *ns, const char *name, const std::optional<std::string> &v) {
  if (v)
    xmlSetNsProp(node, ns, BAD_CAST name, BAD_CAST v->c_str());
  else
    xmlUnsetNsProp(node, ns, BAD_CAST name);
}

// About what a subtree out of the tree takes: its nodes, their texts and attributes.
std::size_t subtree_bytes(const xmlNode *n) {
  std::size_t bytes = 0;
  for (const xmlNode *c = n; c;) {
    bytes += sizeof(xmlNode) + 16;
    if (c->content)
      bytes += std::strlen(reinterpret_cast<const char *>(c->content));
    for (const xmlAttr *a = c->type == XML_ELEMENT_NODE ? c->properties : nullptr; a; a = a->next)
      bytes += sizeof(xmlAttr) + sizeof(xmlNode) + 32;
    // depth first, within n
    if (c->type == XML_ELEMENT_NODE && c->children) {
      c = c->children;
      continue;
    }
    while (c != n && !c->next)
      c = c->parent;
    if (c == n)
      break;
    c = c->next;
  }
  return bytes;
}

} // namespace

History::History(History &&other) noexcept
    : steps_(std::move(other.steps_)), undone_(std::move(other.undone_)),
      open_(std::move(other.open_)), depth_(std::exchange(other.depth_, 0)),
      undoable_(std::exchange(other.undoable_, 0)), bytes_(std::exchange(other.bytes_, 0)),
      holding_(std::exchange(other.holding_, false)),
      hold_broken_(std::exchange(other.hold_broken_, false)),
      held_from_(std::exchange(other.held_from_, 0)), refs_(std::move(other.refs_)) {
  other.steps_.clear();
  other.undone_.clear();
  other.open_ = {};
  other.refs_.clear();
}

History &History::operator=(History &&other) noexcept {
  if (this != &other) {
    release();
    steps_ = std::move(other.steps_);
    undone_ = std::move(other.undone_);
    open_ = std::move(other.open_);
    depth_ = std::exchange(other.depth_, 0);
    undoable_ = std::exchange(other.undoable_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
    holding_ = std::exchange(other.holding_, false);
    hold_broken_ = std::exchange(other.hold_broken_, false);
    held_from_ = std::exchange(other.held_from_, 0);
    refs_ = std::move(other.refs_);
    other.steps_.clear();
    other.undone_.clear();
    other.open_ = {};
    other.refs_.clear();
  }
  return *this;
}

History::~History() { release(); }

void History::release() {
  // Nodes out of the tree are freed as roots: what they hold goes with them.
  std::vector<xmlNode *> roots;
  for (const auto &[node, n] : refs_)
    if (!node->parent)
      roots.push_back(node);
  for (xmlNode *r : roots)
    xmlFreeNode(r);
  refs_.clear();
  steps_.clear();
  undone_.clear();
  open_ = {};
  depth_ = 0;
  undoable_ = 0;
  bytes_ = 0;
  holding_ = hold_broken_ = false;
  held_from_ = 0;
}

void History::record(Op op) {
  ++refs_[op.node];
  open_.ops.push_back(std::move(op));
}

void History::link(xmlNode *node, xmlNode *parent, xmlNode *before) {
  if (node->parent)
    unlink(node);
  // A node made without a document (xmlNewNode) joins the tree's: without it, a lookup of the
  // XML namespace from it declares that namespace on it once more each time.
  if (node->doc != parent->doc)
    xmlSetTreeDoc(node, parent->doc);
  attach(node, parent, before);
  Op op;
  op.node = node;
  op.parent = parent;
  op.next = before;
  record(std::move(op));
}

void History::unlink(xmlNode *node) {
  xmlNode *parent = node->parent, *next = node->next;
  if (!parent)
    return;
  xmlUnlinkNode(node);
  Op op;
  op.kind = Op::Kind::Unlink;
  op.node = node;
  op.parent = parent;
  op.next = next;
  record(std::move(op));
}

void History::set_attr(xmlNode *node, xmlNs *ns, const char *name, const char *value) {
  Op op;
  op.kind = Op::Kind::Attr;
  op.node = node;
  op.ns = ns;
  op.name = name;
  op.value = attr_of(node, ns, name);
  if (value)
    xmlSetNsProp(node, ns, BAD_CAST name, BAD_CAST value);
  else
    xmlUnsetNsProp(node, ns, BAD_CAST name);
  record(std::move(op));
}

// Forward makes the op as it was made; backward takes it back. The tree is then as it was just
// after (before) the op, so the neighbour it was recorded beside stands where it stood.
void History::toggle(Op &op, bool forward) {
  switch (op.kind) {
  case Op::Kind::Link:
  case Op::Kind::Unlink:
    if ((op.kind == Op::Kind::Link) == forward)
      attach(op.node, op.parent, op.next);
    else
      xmlUnlinkNode(op.node);
    return;
  case Op::Kind::Attr: {
    std::optional<std::string> now = attr_of(op.node, op.ns, op.name.c_str());
    put_attr(op.node, op.ns, op.name.c_str(), op.value);
    op.value = std::move(now);
    return;
  }
  }
}

void History::take_back(Step &s) {
  for (auto it = s.ops.rbegin(); it != s.ops.rend(); ++it)
    toggle(*it, false);
}

void History::make_again(Step &s) {
  for (Op &op : s.ops)
    toggle(op, true);
}

void History::discard(Step &s) {
  std::vector<xmlNode *> roots;
  for (const Op &op : s.ops) {
    auto it = refs_.find(op.node);
    if (it == refs_.end() || --it->second > 0)
      continue;
    refs_.erase(it);
    if (!op.node->parent)
      roots.push_back(op.node);
  }
  for (xmlNode *r : roots)
    xmlFreeNode(r);
  s.ops.clear();
}

std::size_t History::weigh(const Step &s) const {
  std::size_t bytes = s.ops.size() * sizeof(Op);
  for (const Op &op : s.ops) {
    if (op.kind == Op::Kind::Attr)
      bytes += op.name.size() + (op.value ? op.value->size() : 0);
    else if (op.kind == Op::Kind::Unlink && !op.node->parent)
      bytes += subtree_bytes(op.node);
  }
  return bytes;
}

void History::begin() {
  if (depth_++ == 0)
    forget_undone();
}

void History::end(bool undoable) {
  if (depth_ == 0 || --depth_ > 0)
    return;
  Step s = std::exchange(open_, {});
  if (s.ops.empty())
    return;
  s.undoable = undoable;
  // A change no undo can reach (nothing undoable before it) is kept by nobody, but a hold.
  if (!undoable && undoable_ == 0 && !holding_) {
    discard(s);
    return;
  }
  s.bytes = weigh(s);
  bytes_ += s.bytes;
  undoable_ += undoable ? 1 : 0;
  steps_.push_back(std::move(s));
}

void History::roll_back() {
  if (depth_ == 0)
    return;
  depth_ = 0;
  Step s = std::exchange(open_, {});
  take_back(s);
  // What the step linked is out again, and is freed when no other step names it.
  discard(s);
}

void History::limit(long max_steps, std::size_t max_bytes) {
  if (holding_)
    return; // the first change after the hold limits them
  std::size_t first = 0;
  // The newest undoable step always stays.
  while (undoable_ > 1 && (undoable_ > max_steps || bytes_ > max_bytes)) {
    // The oldest undoable step goes, and the changes after it up to the next undoable one,
    // which no undo could reach without it.
    do {
      Step &s = steps_[first++];
      undoable_ -= s.undoable ? 1 : 0;
      bytes_ -= s.bytes;
      discard(s);
    } while (first < steps_.size() && !steps_[first].undoable);
  }
  steps_.erase(steps_.begin(), steps_.begin() + static_cast<long>(first));
}

void History::undo(long n) {
  forget_undone();
  while (n > 0 && !steps_.empty()) {
    Step s = std::move(steps_.back());
    steps_.pop_back();
    take_back(s);
    bytes_ -= s.bytes;
    if (s.undoable) {
      --undoable_;
      --n;
    }
    undone_.push_back(std::move(s));
  }
  if (holding_ && steps_.size() < held_from_)
    hold_broken_ = true;
  // Changes left before the oldest undoable step could never be taken back.
  if (undoable_ == 0 && !holding_)
    clear();
}

void History::redo() {
  while (!undone_.empty()) {
    Step s = std::move(undone_.back());
    undone_.pop_back();
    make_again(s);
    bytes_ += s.bytes;
    undoable_ += s.undoable ? 1 : 0;
    steps_.push_back(std::move(s));
  }
}

void History::forget_undone() {
  for (Step &s : undone_)
    discard(s);
  undone_.clear();
}

void History::clear() {
  if (holding_ && held_from_ > 0)
    hold_broken_ = true;
  held_from_ = 0;
  for (Step &s : steps_)
    discard(s);
  steps_.clear();
  undoable_ = 0;
  bytes_ = 0;
}

void History::hold() {
  if (holding_)
    return;
  holding_ = true;
  hold_broken_ = false;
  held_from_ = steps_.size();
}

void History::release_hold() {
  holding_ = hold_broken_ = false;
  held_from_ = 0;
  if (undoable_ == 0)
    clear(); // what the hold kept that no undo can reach
}

bool History::take_back_held() {
  if (!holding_)
    return false;
  const bool whole = !hold_broken_ && depth_ == 0;
  if (whole) {
    while (steps_.size() > held_from_) {
      Step s = std::move(steps_.back());
      steps_.pop_back();
      take_back(s);
      bytes_ -= s.bytes;
      undoable_ -= s.undoable ? 1 : 0;
      discard(s);
    }
    forget_undone(); // what an undo in the hold took back is out of the tree already
  }
  release_hold();
  return whole;
}

} // namespace qbl::officesim::treeedits
