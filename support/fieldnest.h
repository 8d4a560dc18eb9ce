#pragma once
// Which text of a paragraph shows among its fields, as the writer shows a document with field
// codes hidden. The flow reader walks a paragraph's runs with it, the position search the
// field marks the writer reports, and the simulated writer the runs it lays out and paints, so
// all count the same characters: a field's marks and code never show, nor does anything
// nested in a code (the PAGE inside an IF's condition); a field's result shows unless the
// field stands for one object (an equation field, as the tablet counts it), and fields nested
// in a shown result (a table of contents' links and page numbers) show their own.
#include <cstddef>
#include <vector>

namespace qbl::fieldnest {

class FieldNest {
public:
  // A field's begin mark: its code follows.
  void begin() { open_.push_back({true, false}); }
  // The innermost field's separator: its result follows, shown unless hidden.
  void separate(bool hidden) {
    if (!open_.empty() && open_.back().code)
      open_.back() = {false, hidden};
  }
  // The innermost field's end mark.
  void end() {
    if (!open_.empty())
      open_.pop_back();
  }
  // Whether text at this place shows.
  bool shows() const { return shows_from(0); }
  // Whether the innermost field's code runs here.
  bool in_code() const { return !open_.empty() && open_.back().code; }
  // Whether the innermost field stands where text shows, so the tablet sees it at all.
  bool field_shows() const { return !open_.empty() && shows_below(open_.size() - 1); }
  // The field (0 the outermost) whose code holds the result text at this place, which is part
  // of that code as the writer evaluates it; -1 when the text stands in no code.
  int code_owner() const {
    for (std::size_t i = open_.size(); i-- > 0;)
      if (open_[i].code)
        return i + 1 < open_.size() && shows_from(i + 1) ? static_cast<int>(i) : -1;
    return -1;
  }
  std::size_t depth() const { return open_.size(); }
  bool operator==(const FieldNest &) const = default;

private:
  struct Open {
    bool code;   // between begin and separator
    bool hidden; // a result that stands for an object
    bool operator==(const Open &) const = default;
  };
  bool shows_from(std::size_t i) const {
    for (; i < open_.size(); ++i)
      if (open_[i].code || open_[i].hidden)
        return false;
    return true;
  }
  bool shows_below(std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i)
      if (open_[i].code || open_[i].hidden)
        return false;
    return true;
  }
  std::vector<Open> open_;
};

} // namespace qbl::fieldnest
