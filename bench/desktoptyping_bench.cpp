// The desktop page's typing in headless Chromium (bench/desktop_typing.js, playwright-core from
// web/tests): how long one key takes in the page with a long formula in the box.
// Usage: bench_desktoptyping [another build's Quorbel ...]
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

int main(int argc, char **argv) {
  const std::string script = std::string(QBL_SOURCE_DIR) + "/bench/desktop_typing.js";
  int failed = 0;
  for (int i = 0; i < (argc > 1 ? argc - 1 : 1); ++i) {
    std::vector<std::pair<std::string, std::string>> env = {{"QBL_BUILD_DIR", QBL_BINARY_DIR}};
    if (argc > 1)
      env.push_back({"QBL_PROGRAM", argv[i + 1]});
    const auto r = qbl::process::run({.argv = {QBL_NODE, script},
                                      .env = env,
                                      .output = qbl::process::Output::Inherit,
                                      .timeout = 600});
    failed += r.returncode != 0;
  }
  return failed;
}
