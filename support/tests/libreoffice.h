#pragma once
// LibreOffice converting a saved file, for the checks that read back what the program wrote as
// another office program sees it. Each conversion gets a home and a profile of its own (several
// run at once on a busy machine), its output is kept, and a failure says what LibreOffice did.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace qbl::testing_support {

inline bool has_libreoffice() { return std::system("command -v soffice >/dev/null 2>&1") == 0; }

struct Conversion {
  std::filesystem::path out; // the converted file; empty when no attempt made it
  std::string log;           // every attempt: its command, exit code and output
};

// Converts file to format ("pdf", "fodt") into work/out, with work/home as HOME and
// work/profile as the profile. A first start on a fresh profile can end (or be ended) before it
// converts anything, as it did on a machine's very first run: a second attempt, on the
// profile the first one wrote, is made before the conversion counts as failed.
inline Conversion libreoffice_convert(const std::filesystem::path &file, const std::string &format,
                                      const std::filesystem::path &work) {
  namespace fs = std::filesystem;
  const fs::path out_dir = work / "out";
  fs::create_directories(out_dir);
  fs::create_directories(work / "home");
  const fs::path want = out_dir / (file.stem().string() + "." + format);
  Conversion c;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    process::Spec spec;
    spec.argv = {"soffice",      "-env:UserInstallation=file://" + (work / "profile").string(),
                 "--headless",   "--norestore",
                 "--convert-to", format,
                 "--outdir",     out_dir.string(),
                 file.string()};
    spec.env = {{"HOME", (work / "home").string()}};
    spec.timeout = 300; // a fresh profile's first start takes minutes on a busy machine
    const process::Result r = process::run(spec);
    c.log += "attempt " + std::to_string(attempt) + ": soffice --convert-to " + format + " " +
             file.string() + " -> exit " + std::to_string(r.returncode) +
             (r.timed_out ? " (timed out after 300 s)" : "") + "\nstdout: " + r.out +
             "\nstderr: " + r.err + "\n";
    if (r.returncode == 0 && fs::exists(want) && fs::file_size(want) > 0) {
      c.out = want;
      return c;
    }
    c.log += fs::exists(want) ? "the output is empty\n" : "no output was written\n";
  }
  return c;
}

} // namespace qbl::testing_support
