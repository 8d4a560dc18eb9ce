#pragma once
// The user's documents in the simulated office programs: every .docx and .pptx of the suite's
// folder is open once the program has started, and a file dropped there later opens within a
// second or two, on the COM worker like every other call into the programs.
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
// Opens the presentations now (the writer opened its own documents when it started) and brings
// the document opened last to the front, then watches the folder for both, and scene.json for
// the document the user names to the front, on a daemon thread.
void start();

} // namespace qbl::docwatch
