#pragma once
// The user's documents in the simulated writer: a .docx dropped into the suite's folder while
// the program runs opens within a second or two, on the COM worker.
#include <functional>
#include <string>

namespace qbl::writerdocs {

// Opens every file the writer does not hold yet with open (which returns its Name); files
// that fail are tried again once they change. The number opened.
int open_documents(const std::function<std::string(const std::string &)> &open);
// Watches the folder on a daemon thread of its own.
void start_watch();

} // namespace qbl::writerdocs
