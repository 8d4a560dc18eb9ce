#pragma once
// LibreOffice converting a saved file, for the checks that read back what the program wrote as
// another office program sees it. Each conversion gets a home and a profile of its own (several
// run at once on a busy machine), its output is kept, and a failure says what LibreOffice did.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Updates every index of file (its tables of contents among them) as LibreOffice's Tools >
// Update does, and saves the result as .docx to work/out/<stem>.docx, through a Basic macro put
// in a profile of its own. The profile is made by a first start, which writes the default
// macro library over any given before it.
inline Conversion libreoffice_update_indexes(const std::filesystem::path &file,
                                             const std::filesystem::path &work) {
  namespace fs = std::filesystem;
  const fs::path out_dir = work / "out";
  fs::create_directories(out_dir);
  fs::create_directories(work / "home");
  const fs::path want = out_dir / (file.stem().string() + ".docx");
  Conversion c;
  auto soffice = [&](const std::vector<std::string> &args) {
    process::Spec spec;
    spec.argv = {"soffice", "-env:UserInstallation=file://" + (work / "profile").string(),
                 "--headless", "--norestore"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {{"HOME", (work / "home").string()}};
    spec.timeout = 300;
    const process::Result r = process::run(spec);
    c.log += "soffice " + args.front() + " -> exit " + std::to_string(r.returncode) +
             (r.timed_out ? " (timed out after 300 s)" : "") + "\nstdout: " + r.out +
             "\nstderr: " + r.err + "\n";
  };
  const fs::path module = work / "profile" / "user" / "basic" / "Standard" / "Module1.xba";
  for (int attempt = 1; attempt <= 2 && !fs::exists(module); ++attempt)
    soffice({"--terminate_after_init"});
  if (!fs::exists(module)) {
    c.log += "the profile has no macro library\n";
    return c;
  }
  std::ofstream(module, std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE script:module PUBLIC "
         "\"-//OpenOffice.org//DTD OfficeDocument 1.0//EN\" \"module.dtd\">\n<script:module "
         "xmlns:script=\"http://openoffice.org/2000/script\" script:name=\"Module1\" "
         "script:language=\"StarBasic\">\n"
         "Sub UpdateIndexes(src As String, dst As String)\n"
         "  Dim load(0) As New com.sun.star.beans.PropertyValue\n"
         "  load(0).Name = &quot;Hidden&quot;\n"
         "  load(0).Value = True\n"
         "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(src), &quot;_blank&quot;, 0, "
         "load())\n"
         "  indexes = doc.getDocumentIndexes()\n"
         "  For i = 0 To indexes.getCount() - 1\n"
         "    indexes.getByIndex(i).update()\n"
         "  Next i\n"
         "  Dim save(0) As New com.sun.star.beans.PropertyValue\n"
         "  save(0).Name = &quot;FilterName&quot;\n"
         "  save(0).Value = &quot;MS Word 2007 XML&quot;\n"
         "  doc.storeToURL(ConvertToURL(dst), save())\n"
         "  doc.close(True)\n"
         "End Sub\n"
         "</script:module>\n";
  soffice({"macro:///Standard.Module1.UpdateIndexes(\"" + file.string() + "\",\"" + want.string() +
           "\")"});
  if (fs::exists(want) && fs::file_size(want) > 0)
    c.out = want;
  else
    c.log += "no output was written\n";
  return c;
}

} // namespace qbl::testing_support
