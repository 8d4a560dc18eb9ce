#pragma once
// Files the program reads at start, written far larger than it writes them. Shared by
// startfiles_program_test and bench_growth_pictures.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace qbl::startfiles {

// A file of head, `fill` bytes of x, then tail, written in blocks.
inline void write_padded(const std::filesystem::path &file, const std::string &head,
                         std::size_t fill, const std::string &tail) {
  std::ofstream out(file, std::ios::binary);
  out << head;
  const std::string block(1 << 20, 'x');
  for (std::size_t left = fill; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    out.write(block.data(), std::streamsize(n));
    left -= n;
  }
  out << tail;
}

// A history of n entries, ids 1 to n, as the program writes one (newest last).
inline void write_history(const std::filesystem::path &file, std::size_t n) {
  std::ofstream out(file, std::ios::binary);
  out << "{\"next_id\": " << n + 1 << ", \"items\": [";
  for (std::size_t i = 1; i <= n; ++i)
    out << (i > 1 ? ", " : "") << "{\"id\": \"" << i << "\", \"latex\": \"x^{" << i
        << "}\", \"action\": \"insert_ppt\", \"engine\": \"\", \"t\": 1765950000.5}";
  out << "]}";
}

} // namespace qbl::startfiles
