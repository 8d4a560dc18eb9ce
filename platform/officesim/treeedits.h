#pragma once
// Edits of a libxml2 tree kept as steps that can be taken back and made again, node for node: a
// node an edit takes out stays alive while a step refers to it, so taking the step back puts the
// very node back where it stood, and a kept part writes it byte for byte as it was read. A step
// costs what it changed, not what the tree holds.
#include <libxml/tree.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qbl::officesim::treeedits {

class History {
public:
  History() = default;
  History(History &&other) noexcept;
  History &operator=(History &&other) noexcept;
  History(const History &) = delete;
  History &operator=(const History &) = delete;
  // Frees the nodes only its steps keep alive: call it (or release()) before the tree goes.
  ~History();
  void release();

  // ---- the edits, each made at once and recorded in the open step ----
  // Puts node (out of the tree) before `before` in parent, or at parent's end. Unlike libxml2's
  // own, it never merges a text node into its neighbour, so the node stays the one recorded.
  void link(xmlNode *node, xmlNode *parent, xmlNode *before);
  // Takes node out of the tree; it lives on while a step refers to it.
  void unlink(xmlNode *node);
  // Sets an attribute (removes it when value is null), keeping its place among the others.
  void set_attr(xmlNode *node, xmlNs *ns, const char *name, const char *value);

  // ---- steps ----
  // Opens a step; a nested call joins the open one. Lets go of what the last undo took back.
  void begin();
  // Ends the step begun by the outermost begin(): kept for undo, or (not undoable) kept to be
  // taken back with the undoable step before it, or let go when there is none.
  void end(bool undoable);
  // Takes back the edits of the open step (the outermost) and lets it go.
  void roll_back();
  bool open() const { return depth_ > 0; }
  // Keeps at most max_steps undoable steps and about max_bytes of what they keep alive (always
  // the newest step), letting the oldest go.
  void limit(long max_steps, std::size_t max_bytes);

  // Undoable steps kept.
  long undoable() const { return undoable_; }
  // Takes back the newest n undoable steps and every step after them.
  void undo(long n);
  // Makes again what the last undo took back (its save failed).
  void redo();
  // Lets go of what the last undo took back.
  void forget_undone();
  // Lets every step go, as done.
  void clear();

  // ---- a hold: changes kept in memory and written out together ----
  // From now on every step stays (none is let go nor limited, undoable or not), so that
  // take_back_held() can take back all that was made since; a nested call changes nothing.
  void hold();
  bool holding() const { return holding_; }
  // The steps held stand as any other.
  void release_hold();
  // Takes back every step made since hold() and ends the hold; false, with nothing taken back,
  // when an undo or clear() since then reached the steps from before it.
  bool take_back_held();

private:
  struct Op {
    enum class Kind : unsigned char { Link, Unlink, Attr };
    Kind kind = Kind::Link;
    xmlNode *node = nullptr;
    xmlNode *parent = nullptr, *next = nullptr; // where the node stands while it is in
    xmlNs *ns = nullptr;
    std::string name;
    std::optional<std::string> value; // Attr: the value it does not hold now
  };
  struct Step {
    std::vector<Op> ops;
    bool undoable = false;
    std::size_t bytes = 0;
  };
  void record(Op op);
  void toggle(Op &op, bool forward);
  void take_back(Step &s);
  void make_again(Step &s);
  // Lets a step go; the nodes no other step refers to and that stand out of the tree are freed.
  void discard(Step &s);
  std::size_t weigh(const Step &s) const;

  std::vector<Step> steps_;  // oldest first
  std::vector<Step> undone_; // what the last undo took back, newest first
  Step open_;
  int depth_ = 0;
  long undoable_ = 0;
  std::size_t bytes_ = 0;
  bool holding_ = false, hold_broken_ = false;
  std::size_t held_from_ = 0;                    // the steps_ before the hold
  std::unordered_map<xmlNode *, unsigned> refs_; // ops of living steps that name each node
};

} // namespace qbl::officesim::treeedits
