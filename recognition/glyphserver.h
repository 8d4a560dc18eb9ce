#pragma once
// The local model server's side of the program. So far: where the model files and the server
// program lie, and the kill-on-close job that ties the server processes to this process.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qbl::glyphserver {

inline constexpr const char *MODEL_NAME = "GLM-OCR-Q8_0.gguf";
inline constexpr const char *MMPROJ_NAME = "mmproj-GLM-OCR-Q8_0.gguf";
inline constexpr const char *LLAMA_BUILD = "b11181";
inline constexpr const char *ENV_LLAMA_SERVER = "QBL_LLAMA_SERVER";

// Model path and projector path, in one directory.
using ModelFilePair = std::pair<std::string, std::string>;

// Where the model download writes: the installation's model folder when it can be written,
// else the user data folder.
std::string model_dir_for_download();
// The first folder that holds both model files, or nullopt.
std::optional<ModelFilePair> model_files();
// The server program to start, or nullopt when no copy is found.
std::optional<std::string> server_binary();

std::string _legacy_download_dir();
bool _writable_dir(const std::string &path);
std::vector<std::string> _model_dirs();
// Overrides the installed-program flag (tests); nullopt restores it.
void _set_frozen(std::optional<bool> frozen);

// Children started through the job get SIGKILL when this process ends (the death signal is
// tied to the job's own long-lived thread, which lives as long as the process).
class _JobKillOnClose {
public:
  _JobKillOnClose();
  _JobKillOnClose(const _JobKillOnClose &) = delete;
  _JobKillOnClose &operator=(const _JobKillOnClose &) = delete;
  ~_JobKillOnClose();
  // False when the job could not be set up; children then run outside it.
  bool handle() const { return handle_; }
  // Starts argv[0] (a path) with argv, output appended to log_file ("" discards it). Returns
  // the pid. Throws errors::OsError when the program cannot be started.
  int spawn(const std::vector<std::string> &argv, const std::string &log_file);
  // Whether pid was started through this job (a process cannot join it afterwards here).
  bool assign(int pid) const;

private:
  struct Impl;
  Impl *impl_ = nullptr; // lives for the process: the thread behind it must never end
  bool handle_ = false;
};

// The process's one job, made at the first call.
_JobKillOnClose &_job_for_children();
// Makes the next creation of a job fail (tests of the fall-back).
void _fail_job_creation(bool fail);

} // namespace qbl::glyphserver
