#pragma once
// A MathML element tree of our own, light enough to build for every formula: what the LaTeX
// converter hands to the normalisation and to eqforge in place of a libxml2 document. Names,
// values and texts are views; text the tree makes itself is kept by the tree.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::mathtree {

struct Attr {
  std::string_view name, value;
  Attr *next = nullptr;
};

// An element (local name, whether it is in the MathML namespace, attributes without a namespace)
// or, with `is_text`, character data. The root's parent is null.
struct Node {
  std::string_view name;
  std::string_view text;
  bool is_text = false;
  bool mathml = false;
  Attr *attrs = nullptr;
  Node *parent = nullptr, *first = nullptr, *last = nullptr, *prev = nullptr, *next = nullptr;

  const Attr *find(std::string_view attr_name) const {
    for (const Attr *a = attrs; a; a = a->next)
      if (a->name == attr_name)
        return a;
    return nullptr;
  }
};

// Items made in blocks that never move; reset() keeps the blocks (and what the items hold) for
// the next use, up to a bound.
template <class T> class Arena {
public:
  T &make() {
    if (used_ == blocks_.size() * BLOCK)
      blocks_.push_back(std::make_unique<T[]>(BLOCK));
    T &t = blocks_[used_ / BLOCK][used_ % BLOCK];
    ++used_;
    return t;
  }
  size_t size() const { return used_; }
  void reset() {
    used_ = 0;
    if (blocks_.size() > KEEP_BLOCKS)
      blocks_.resize(KEEP_BLOCKS);
  }

private:
  static constexpr size_t BLOCK = 64, KEEP_BLOCKS = 64;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t used_ = 0;
};

// Owns the nodes and the texts of one tree; reset() keeps the storage for the next tree.
class Tree {
public:
  Node *element(std::string_view name, bool mathml = true) {
    Node &n = nodes_.make();
    n = Node{};
    n.name = name;
    n.mathml = mathml;
    return &n;
  }
  Node *text(std::string_view text) {
    Node &n = nodes_.make();
    n = Node{};
    n.text = text;
    n.is_text = true;
    return &n;
  }
  // A copy of the text that lives as long as the tree.
  std::string_view keep(std::string_view text) { return texts_.make().assign(text); }

  static void append(Node *parent, Node *kid) { insert(parent, kid, nullptr); }
  // Places kid among parent's children before `at` (at the end when at is null).
  static void insert(Node *parent, Node *kid, Node *at) {
    kid->parent = parent;
    kid->next = at;
    kid->prev = at ? at->prev : parent->last;
    (kid->prev ? kid->prev->next : parent->first) = kid;
    (at ? at->prev : parent->last) = kid;
  }
  static void remove(Node *kid) {
    Node *p = kid->parent;
    (kid->prev ? kid->prev->next : p->first) = kid->next;
    (kid->next ? kid->next->prev : p->last) = kid->prev;
    kid->parent = kid->prev = kid->next = nullptr;
  }
  void set_attr(Node *el, std::string_view name, std::string_view value) {
    for (Attr *a = el->attrs; a; a = a->next)
      if (a->name == name) {
        a->value = value;
        return;
      }
    Attr &a = attrs_.make();
    a = Attr{};
    a.name = name;
    a.value = value;
    Attr **tail = &el->attrs;
    while (*tail)
      tail = &(*tail)->next;
    *tail = &a;
  }
  static void unset_attr(Node *el, std::string_view name) {
    for (Attr **a = &el->attrs; *a; a = &(*a)->next)
      if ((*a)->name == name) {
        *a = (*a)->next;
        return;
      }
  }
  void reset() {
    nodes_.reset();
    attrs_.reset();
    texts_.reset();
  }

private:
  Arena<Node> nodes_;
  Arena<Attr> attrs_;
  Arena<std::string> texts_;
};

// The calling thread's T (a Tree, a pool) for one conversion at a time: reused, so a conversion
// like the last ones allocates next to nothing; a nested use gets one of its own. T::reset()
// readies it for the next use.
template <class T> class Lease {
public:
  Lease() {
    static thread_local T kept;
    static thread_local bool lent = false;
    if (lent) {
      own_ = std::make_unique<T>();
      t_ = own_.get();
      return;
    }
    lent_ = &lent;
    lent = true;
    t_ = &kept;
  }
  ~Lease() {
    t_->reset();
    if (lent_)
      *lent_ = false;
  }
  Lease(const Lease &) = delete;
  Lease &operator=(const Lease &) = delete;
  T &get() { return *t_; }

private:
  std::unique_ptr<T> own_;
  T *t_ = nullptr;
  bool *lent_ = nullptr;
};

} // namespace qbl::mathtree
