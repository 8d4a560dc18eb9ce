#pragma once
// The user's documents in the simulated office programs: every .docx and .pptx of the suite's
// folder opens after the program is up, as a separate program opens its files, and a file
// dropped there later opens within a second or two.
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::docwatch {

// The files of one program's kind that it does not hold yet, and how one is opened (its Name):
// in front (a file the user put there, brought to the front) or behind (one the program opens
// of its own, which takes only room nobody else asks for).
struct Kind {
  std::function<std::vector<std::string>()> unopened;
  std::function<std::string(const std::string &path, bool behind)> open;
};

// Opens every unopened file of the kind; a file that fails is skipped (one warning) and tried
// again once it changes, or, refused for want of memory, once that much is free. The number
// opened.
int open_new(const Kind &kind);
// Remembers the files the program has just tried itself and could not open: each is tried
// again as open_new tries a file it could not open, behind.
void set_refused(const std::string &path, const std::exception_ptr &why);

// What the watch is doing with the folder's documents.
enum class State {
  Idle,       // every document it could open is open
  Opening,    // the documents found at start are still opening
  WaitingRoom // some wait for memory to be free
};
// From here on the start's documents count as opening: called before the ready line, so no
// request answered after it misses that they are still to come.
void expect_start();
// Of the files of that extension (".docx"; all by default).
State state(std::string_view extension = {});
// Returns once the start's documents are open (or set aside), or after `seconds`.
void wait_started(double seconds);

// The real cause of a refusal that found no document (no_writer, unreachable_window) or deck
// (no_pres, no_ppt) to work on, from what the office programs are doing and say: the folder's
// files of that kind still opening at start, or one refused (too large, damaged, waiting for
// room) or closed as its file left. The error given when there is none to name.
std::exception_ptr named_cause(const std::exception_ptr &error);

// On a thread of its own: has the writer started with the suite open the folder's documents,
// opens the presentations and brings the document opened last to the front, then watches the
// folder for both (a file that left it closes its document), and scene.json for the document
// the user names to the front. Returns at once.
void start();
// For the exit: asks the watch to end (at the next document or within a second, whichever
// comes first; a document being read is read to its end), and no one waits for the documents
// any more; then waits up to `seconds` for its thread, true once it has ended.
void stop();
bool join(double seconds);

} // namespace qbl::docwatch
