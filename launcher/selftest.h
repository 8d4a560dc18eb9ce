#pragma once
// The hidden self-test: loads the components a manifest names and checks the GUI toolkit,
// writing the verdict to a JSON file.
#include <string>
#include <vector>

namespace qbl::launcher {

// Runs the self-test on the arguments after the switch; always returns 0.
int selftest(const std::vector<std::string> &args, const std::string &lib_dir);

} // namespace qbl::launcher
