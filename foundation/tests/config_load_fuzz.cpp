/*
 * Writes the input bytes to config.json, loads it, and traps when the record differs from the
 * defaults in size, has a version other than 2 or holds an engine that is not a string. The
 * directory is made on the first call and shared by later inputs.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "foundation/config.h"

// Any bytes in config.json: load answers a whole record and never throws.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A private QBL_HOME, removed when the run ends.
  static const struct Home {
    std::string dir;
    Home() {
      const auto d =
          std::filesystem::temp_directory_path() / ("qbl_fuzz_config_" + std::to_string(getpid()));
      std::filesystem::create_directories(d);
      setenv("QBL_HOME", d.c_str(), 1);
      dir = d.string();
    }
    ~Home() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } home;
  {
    // The inner block closes the stream, so the bytes are on disk before load opens the file.
    std::ofstream out(home.dir + "/config.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
  }
  const auto record = qbl::config::load();
  if (record.size() != qbl::config::_DEFAULTS().size() || record["version"] != 2)
    __builtin_trap();
  const auto &engine = record["engine"];
  if (!engine.is_string())
    __builtin_trap();
  (void)qbl::config::_has_own_key(record);
  return 0;
}
