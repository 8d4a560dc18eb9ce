#pragma once
// A saved file as LibreOffice prints it, read back by pdftotext: what a user of another office
// program sees of what the program wrote.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qbl::testprogram {

// Whether LibreOffice and pdftotext are installed.
inline bool can_print() {
  return std::system(
             "command -v soffice >/dev/null 2>&1 && command -v pdftotext >/dev/null 2>&1") == 0;
}

// Prints file to PDF in home/pdf, with a LibreOffice profile in home, and reads the PDF back with
// pdftotext's flag ("-layout" for the text, "-bbox" for the words' boxes) into home/pdf/out_name.
// The file read back; empty when a step failed.
inline std::filesystem::path print_back(const std::filesystem::path &home,
                                        const std::filesystem::path &file, const std::string &flag,
                                        const std::string &out_name) {
  const std::filesystem::path out = home / "pdf";
  std::filesystem::create_directories(out);
  const std::filesystem::path pdf = out / (file.stem().string() + ".pdf");
  const std::string cmd = "cd '" + out.string() +
                          "' && timeout 240 soffice --headless -env:UserInstallation=file://" +
                          (home / "lo").string() + " --convert-to pdf --outdir '" + out.string() +
                          "' '" + file.string() + "' >/dev/null 2>&1 && pdftotext " + flag + " '" +
                          pdf.string() + "' '" + (out / out_name).string() + "'";
  if (std::system(cmd.c_str()) != 0)
    return {};
  return out / out_name;
}

} // namespace qbl::testprogram
