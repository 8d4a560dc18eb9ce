#pragma once
// The user's documents in the simulated office programs: every .docx and .pptx of the suite's
// folder opens after the program is up, as a separate program opens its files, and a file
// dropped there later opens within a second or two.
#include <functional>
#include <string>
#include <vector>

namespace qbl::docwatch {

// The files of one program's kind that it does not hold yet, and how one is opened (its Name).
struct Kind {
  std::function<std::vector<std::string>()> unopened;
  std::function<std::string(const std::string &)> open;
};

// Opens every unopened file of the kind; a file that fails is skipped (one warning) and tried
// again once it changes. The number opened.
int open_new(const Kind &kind);
// Remembers the kind's unopened files as refused without trying them: the program has just
// tried them itself.
void skip_present(const Kind &kind);
// On a daemon thread: has the writer started with the suite open the folder's documents, opens
// the presentations and brings the document opened last to the front, then watches the folder
// for both, and scene.json for the document the user names to the front. Returns at once.
void start();

} // namespace qbl::docwatch
