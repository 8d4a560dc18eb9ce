#pragma once
// A fresh home folder for one measurement's program, paired with the bench's token; removed
// when the measurement ends.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qbl::benchhome {

struct Home {
  std::filesystem::path dir;
  Home(const std::string &bench, const std::string &what, const std::string &token) {
    dir = std::filesystem::temp_directory_path() /
          ("qbl-bench-" + bench + "-" + what + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json")
        << nlohmann::ordered_json{{"version", 2}, {"pair_token", token}}.dump();
  }
  ~Home() { std::filesystem::remove_all(dir); }
  Home(const Home &) = delete;
  Home &operator=(const Home &) = delete;
};

} // namespace qbl::benchhome
