#pragma once
// Background download of the local model files: sources in turn, resumption through ".part"
// files with byte ranges, SHA-256 verification, and a progress record for the settings page.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/json.h"

namespace qbl::weightpull {

struct ModelFile {
  std::string name;
  std::uint64_t size;
  std::string sha256; // lower-case hexadecimal; empty when none is known (the size is checked)
};
struct Source {
  std::string label;
  std::string pattern; // "{name}" stands for the file name
};

// Replace the built-in lists (JSON: [{"name","size","sha256"}] and [{"label","pattern"}]);
// an entry without "sha256" (or with "") has its size checked only.
inline constexpr const char *ENV_FILES = "QBL_MODEL_FILES";
inline constexpr const char *ENV_SOURCES = "QBL_MODEL_SOURCES";
inline constexpr std::uint64_t SPARE = 314572800;
inline constexpr std::size_t CHUNK = 1048576;

std::vector<ModelFile> files();
std::vector<Source> sources();

struct ModelDownloadState {
  std::string state = "idle"; // idle, downloading, verifying, done, cancelled, error
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string source;
  std::string error;
  double speed = 0.0;
  json::Json to_json() const;
};

// Raised by a transfer when a cancel was asked for.
class Cancelled : public errors::Error {
public:
  Cancelled() : errors::Error("cancelled") {}
};

ModelDownloadState state();
// Starts a run unless one is running; empty target_dir: the model folder.
ModelDownloadState start(const std::string &target_dir = {});
void cancel();
// For the exit: a running download stops at its next progress turn (within about a second;
// a digest being computed stops too), quietly, its ".part" file kept for the next run; no run
// starts after it. join waits up to `seconds` for the download thread; true once it has ended.
void wind_down();
bool join(double seconds);

// Seams: the default model folder and the free bytes of a volume.
void set_model_dir_provider(std::function<std::string()> provider);
void set_free_space_probe(std::function<std::uint64_t(const std::string &dir)> probe);

std::string _sha256(const std::string &path);

} // namespace qbl::weightpull
