#pragma once
// Formulas recognised in a photographed page, put into the document in one office task: onto the
// slide the user sees (stacked into free space or laid out as in the photo), or at the writer's
// caret, one per line. Runs on the COM worker.
#include "photo/slotplan.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qbl::shotplace {

using J = nlohmann::ordered_json;

// The formulas of a batch, each made as it is inserted: a batch holds one formula's markup
// at a time however many it has.
struct Formulas {
  std::size_t count = 0;
  std::function<std::string(std::size_t)> omml; // the OMML of formula i, from 0
};
// The formulas of a list.
Formulas listed(const std::vector<std::string> &ommls);

// Pastes every formula onto the current slide and places them; {"slide", "count", "shapes",
// "crowded", "size"}. A failure takes back the formulas pasted so far before it passes up;
// when some cannot be taken back it carries how many stay (BatchFailed), the last of them
// being the last insertion then.
struct Progress;
J insert_ppt(const Formulas &formulas, const std::string &layout = "stack",
             const std::vector<slotplan::NormBox> &boxes = {}, double photo_aspect = 1.0,
             std::optional<double> size = std::nullopt, Progress *progress = nullptr);
inline J insert_ppt(const std::vector<std::string> &ommls, const std::string &layout = "stack",
                    const std::vector<slotplan::NormBox> &boxes = {}, double photo_aspect = 1.0,
                    std::optional<double> size = std::nullopt, Progress *progress = nullptr) {
  return insert_ppt(listed(ommls), layout, boxes, photo_aspect, size, progress);
}

// Refuses, as the insertion would, when the program a batch of `count` formulas goes into
// (target "word" or "ppt") has no window or slide to take it; on the COM worker, before the
// formulas are converted.
void require_target(const std::string &target, std::size_t count);

// Inserts the formulas at the writer's caret with a paragraph break between two; {"count"}.
// A failure after the first formula carries the count inserted so far (BatchFailed); when the
// document's file cannot take them, the writer takes them all back and no count is carried.
J insert_word(const Formulas &formulas, Progress *progress = nullptr);
inline J insert_word(const std::vector<std::string> &ommls, Progress *progress = nullptr) {
  return insert_word(listed(ommls), progress);
}

// A batch as its caller sees it while it runs: the formulas inserted so far, and a request to
// stop before the next one (a stopped batch fails with errors::TimeoutError).
struct Progress {
  std::atomic<int> inserted{0};
  std::atomic<bool> stop{false};
};

// A failure in the middle of a batch: the cause, and how many formulas stay inserted.
class BatchFailed : public std::exception {
public:
  BatchFailed(std::exception_ptr cause, int inserted)
      : cause(std::move(cause)), inserted(inserted) {}
  const char *what() const noexcept override { return "writer batch failed"; }
  std::exception_ptr cause;
  int inserted;
};

} // namespace qbl::shotplace
