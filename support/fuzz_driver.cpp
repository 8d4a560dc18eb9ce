// Stand-in main for fuzz targets in the ordinary build: replays the seed files it is given and
// a fixed series of generated and mutated inputs, so every target runs in ctest without clang.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// A directory gives one seed per regular file, a file gives one, and a path that is neither gives
// an empty list, so a missing corpus is no error.
std::vector<std::string> read_seeds(const std::filesystem::path &p) {
  std::vector<std::string> out;
  auto add = [&](const std::filesystem::path &f) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  if (std::filesystem::is_directory(p)) {
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(p))
      if (e.is_regular_file())
        files.push_back(e.path());
    // Directory order is unspecified; sorting keeps each seed at the same index, so equal --seed
    // values pick the same seeds again.
    std::sort(files.begin(), files.end());
    for (const auto &f : files)
      add(f);
  } else if (std::filesystem::is_regular_file(p)) {
    add(p);
  }
  return out;
}

void run(const std::string &s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

} // namespace

int main(int argc, char **argv) {
  long runs = 1000;
  uint64_t seed = 1;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0)
      runs = std::stol(a.substr(7));
    else if (a.rfind("--seed=", 0) == 0)
      seed = std::stoull(a.substr(7));
    else {
      auto more = read_seeds(a);
      seeds.insert(seeds.end(), more.begin(), more.end());
    }
  }
  for (const auto &s : seeds)
    run(s);
  // The empty input runs each time, whatever seeds and run count were given.
  run("");

  std::mt19937_64 rng(seed);
  // Picked one byte at a time, so the multi-byte characters at the end mostly arrive in broken
  // pieces and exercise UTF-8 handling.
  const std::string alphabet = "\\{}[]()^_&$%#~<>/=\"' \t\n0123456789abcxyzABCXYZ.,;:!?-+*|@"
                               "\xe4\xb8\xad\xe6\x96\x87\xc3\xa9\xff\x00";
  for (long i = 0; i < runs; ++i) {
    std::string s;
    // Every sixteenth input may reach 8191 bytes, the others at most 511; a mutated seed ignores
    // this length.
    const size_t len = rng() % (i % 16 == 0 ? 8192 : 512);
    if (!seeds.empty() && rng() % 2 == 0) {
      // Mutate a seed: flips, cuts and splices keep most of its structure.
      s = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 8);
      // Erasing can empty the string, and the modulo below would then divide by zero.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        const size_t at = rng() % s.size();
        switch (rng() % 4) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          // erase stops at the string's end, so a count past it is harmless.
          s.erase(at, rng() % 16);
          break;
        case 2:
          // substr makes a copy first, so the string can be spliced into itself.
          s.insert(at, s.substr(rng() % s.size(), rng() % 32));
          break;
        default:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        }
      }
    } else if (rng() % 2 == 0) {
      for (size_t k = 0; k < len; ++k)
        s.push_back(alphabet[rng() % alphabet.size()]);
    } else {
      for (size_t k = 0; k < len; ++k)
        s.push_back(static_cast<char>(rng()));
    }
    run(s);
  }
  std::printf("fuzz: %ld generated inputs and %zu seeds ran without a crash\n", runs, seeds.size());
  return 0;
}
