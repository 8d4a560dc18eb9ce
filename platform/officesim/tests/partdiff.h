#pragma once
// What a save changed in a user's package: the members it holds, and the one stretch of a
// part's text that differs, taken at whole tags.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/zipfile.h"

namespace qbl::partdiff {

struct Change {
  std::string before, after; // the differing stretch of each text
  std::size_t at = 0;        // where it starts
};

inline Change between(const std::string &a, const std::string &b) {
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p])
    ++p;
  if (p < a.size() || p < b.size()) {
    const std::size_t tag_end = a.rfind('>', p == 0 ? 0 : p - 1);
    p = tag_end == std::string::npos || tag_end >= p ? 0 : tag_end + 1;
  }
  std::size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s])
    ++s;
  const std::size_t tag = a.find('<', a.size() - s);
  s = tag == std::string::npos ? 0 : a.size() - tag;
  return {a.substr(p, a.size() - p - s), b.substr(p, b.size() - p - s), p};
}

inline std::vector<zipfile::Member> members(const std::filesystem::path &p) {
  return zipfile::Reader(p.string()).read_all();
}

inline std::string member(const std::vector<zipfile::Member> &ms, const std::string &name) {
  for (const auto &m : ms)
    if (m.name == name)
      return m.data;
  return {};
}

// Expects the saved package to hold the original's members in their order, each byte for byte
// but the named one; returns that member of both.
inline std::pair<std::string, std::string> all_but(const std::filesystem::path &original,
                                                   const std::filesystem::path &saved,
                                                   const std::string &changed) {
  const auto a = members(original), b = members(saved);
  EXPECT_EQ(a.size(), b.size()) << saved;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name) << saved;
    if (a[i].name != changed) {
      EXPECT_TRUE(a[i].data == b[i].data) << a[i].name << " of " << saved << " changed";
    }
  }
  return {member(a, changed), member(b, changed)};
}

} // namespace qbl::partdiff
