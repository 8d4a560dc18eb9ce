#pragma once
// Where a module that the program opens on first use (with dlopen) is found.
#include <string>

namespace qbl::ondemand {

// `file` beside the library or program that holds `anchor`, or in the "lib" folder beside that
// one's folder (a program in bin/); else `file` alone, for the loader's own search path.
std::string module_path(const void *anchor, const char *file);

} // namespace qbl::ondemand
