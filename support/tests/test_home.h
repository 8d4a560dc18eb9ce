#pragma once
// A folder of one test's own: fresh, in the temp directory, and named after the process and the
// running test, so parallel runs and the tests of one binary never share one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qbl::testing_support {

// An empty folder named prefix-<pid>-<test>.
inline std::filesystem::path fresh_dir(const std::string &prefix) {
  std::string name = prefix + "-" + std::to_string(::getpid());
  if (const auto *test = ::testing::UnitTest::GetInstance()->current_test_info())
    name += std::string("-") + test->name();
  std::replace(name.begin(), name.end(), '/', '_'); // a parameterised test's name has one
  const auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// fresh_dir, made the program's home (QBL_HOME) for the modules the test links.
inline std::filesystem::path fresh_home(const std::string &prefix) {
  const auto dir = fresh_dir(prefix);
  ::setenv("QBL_HOME", dir.c_str(), 1);
  return dir;
}

// A whole file's bytes; "" when it cannot be read.
inline std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace qbl::testing_support
