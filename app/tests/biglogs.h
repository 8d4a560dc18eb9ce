#pragma once
// A log folder of large rotated logs (quorbel.log.1 …), as the diagnostics archive meets it
// after weeks of use: lines of ordinary text, no secret among them.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace qbl::biglogs {

// Writes `files` logs of at least `bytes` each under home/logs; the bytes written in all.
inline std::size_t write_logs(const std::filesystem::path &home, std::size_t files,
                              std::size_t bytes) {
  std::filesystem::create_directories(home / "logs");
  std::string line;
  for (int i = 0; line.size() < 200; ++i)
    line += std::to_string(i * 7919 % 100000) + " ";
  line += "\r\n";
  std::string block;
  while (block.size() < (1u << 20))
    block += line;
  std::size_t written = 0;
  for (std::size_t f = 1; f <= files; ++f) {
    std::ofstream out(home / "logs" / ("quorbel.log." + std::to_string(f)), std::ios::binary);
    for (std::size_t n = 0; n < bytes; n += block.size()) {
      out << block;
      written += block.size();
    }
  }
  return written;
}

} // namespace qbl::biglogs
