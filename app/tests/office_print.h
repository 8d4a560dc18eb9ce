#pragma once
// A saved file as LibreOffice prints it, read back by pdftotext: what a user of another office
// program sees of what the program wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/tests/libreoffice.h"

namespace qbl::testprogram {

// Whether LibreOffice and pdftotext are installed.
inline bool can_print() {
  return testing_support::has_libreoffice() &&
         std::system("command -v pdftotext >/dev/null 2>&1") == 0;
}

// Prints file to PDF in home/pdf, with a LibreOffice profile in home, and reads the PDF back with
// pdftotext's flag ("-layout" for the text, "-bbox" for the words' boxes) into home/pdf/out_name.
// The file read back; empty, with a failure saying what LibreOffice or pdftotext did, when a
// step failed.
inline std::filesystem::path print_back(const std::filesystem::path &home,
                                        const std::filesystem::path &file, const std::string &flag,
                                        const std::string &out_name) {
  const auto pdf = testing_support::libreoffice_convert(file, "pdf", home / "pdf");
  if (pdf.out.empty()) {
    ADD_FAILURE() << "LibreOffice did not print " << file << ":\n" << pdf.log;
    return {};
  }
  const std::filesystem::path out = home / "pdf" / out_name;
  const auto text = process::run({.argv = {"pdftotext", flag, pdf.out.string(), out.string()}});
  if (text.returncode != 0) {
    ADD_FAILURE() << "pdftotext " << flag << " " << pdf.out << " -> exit " << text.returncode
                  << ": " << text.err;
    return {};
  }
  return out;
}

} // namespace qbl::testprogram
