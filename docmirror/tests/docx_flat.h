#pragma once
// A .docx file turned into the flat-OPC text the writer hands out: XML parts as pkg:xmlData,
// every other part as base64 pkg:binaryData.
#include <string>

namespace qbl::flowreader::testing {

std::string docx_to_flat_opc(const std::string &path);

} // namespace qbl::flowreader::testing
