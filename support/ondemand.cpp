/*
 * Asks the dynamic linker which loaded file holds the address, then returns the first existing
 * candidate near it: for /opt/q/bin/app, /opt/q/bin and then /opt/q/lib.
 */
#include "support/ondemand.h"

#include <dlfcn.h>

#include <filesystem>

namespace qbl::ondemand {

std::string module_path(const void *anchor, const char *file) {
  Dl_info info{};
  if (dladdr(anchor, &info) && info.dli_fname) {
    const auto dir = std::filesystem::path(info.dli_fname).parent_path();
    for (const auto &candidate : {dir / file, dir.parent_path() / "lib" / file}) {
      std::error_code ec;
      if (std::filesystem::exists(candidate, ec))
        return candidate.string();
    }
  }
  return file;
}

} // namespace qbl::ondemand
