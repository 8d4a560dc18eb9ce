#pragma once
// The local model server's side of the program: where the model files and the server program
// lie, which GPUs it can use, the kill-on-close job that ties the server processes to this
// process, and the engine that starts the server on demand and stops it when idle.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "support/clock.h"

namespace qbl::glyphserver {

inline constexpr const char *MODEL_NAME = "GLM-OCR-Q8_0.gguf";
inline constexpr const char *MMPROJ_NAME = "mmproj-GLM-OCR-Q8_0.gguf";
inline constexpr const char *LLAMA_BUILD = "b11181";
inline constexpr const char *ENV_LLAMA_SERVER = "QBL_LLAMA_SERVER";

// Whether local recognition runs on this system: off Windows the stand-in server program runs
// here too.
inline constexpr bool SUPPORTED = true;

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

// ---- GPU probe and availability ----

inline constexpr unsigned CREATE_NO_WINDOW = 0x08000000;
// The most of the device listing's output (standard output and error together) that is read.
inline constexpr std::size_t DEVICES_OUTPUT_MAX = 1u << 20;
inline constexpr const char *_DEVICE_LINE = R"(^\s*(Vulkan\d+|CUDA\d+):\s*(.+?)\s*\((\d+)\s*MiB)";

struct GpuDevice {
  std::string name;
  long long mib = 0;
  bool operator==(const GpuDevice &) const = default;
};

// The cached device list; probes once per process, waiting while another thread probes.
std::vector<GpuDevice> gpu_devices();
// A fresh probe: the server program with "--list-devices" (empty list when anything fails).
std::vector<GpuDevice> _probe_devices();
// Devices in the probe's output, in order.
std::vector<GpuDevice> _parse_devices(const std::string &output);
// Why local recognition cannot be used, or nullopt; may wait for the probe.
std::optional<std::string> unavailable_reason();
// The same without ever waiting; starts the background probe and says it is checking.
std::optional<std::string> reason_nowait();
void _probe_in_background();
// Forgets the device list as a new process would; a probe still running keeps its answer.
void _reset_gpu_probe();
// The settings page's record: supported, runtime, model, gpu, reason, running.
nlohmann::ordered_json status();

// ---- the engine ----

inline constexpr const char *PROMPT = "Formula Recognition:";
inline constexpr double START_TIMEOUT = 90;
inline constexpr double INFER_TIMEOUT = 90;
inline constexpr int IDLE_STOP = 600;

class GlmOcrLocal {
public:
  // Starts nothing. The clock drives the health wait and the idle bookkeeping; a real clock
  // also arms real idle timers.
  explicit GlmOcrLocal(clock::Clock &clock = clock::real(), double infer_timeout = INFER_TIMEOUT);
  GlmOcrLocal(const GlmOcrLocal &) = delete;
  GlmOcrLocal &operator=(const GlmOcrLocal &) = delete;
  ~GlmOcrLocal();

  bool alive() const;
  void warm();
  // Within its time in all (infer_timeout), its wait for the lock included; a server start it
  // makes has its own bound and is not counted. Failures are the engine's NotReady.
  std::string recognize(const cv::Mat &image);
  // The same with the image read once the server is up (or found missing).
  std::string recognize_source(const std::function<cv::Mat()> &image);
  // Kills the server (runs under the caller's lock).
  void stop();
  // Runs the idle check now (what the timer calls).
  void _stop_if_idle();
  // Port of the server last started, deadline of the armed idle check (clock seconds).
  std::optional<int> _port() const;
  std::optional<double> _idle_deadline() const;
  std::optional<int> _pid() const;

private:
  void _start();
  bool _healthy(const std::string &url);
  void _arm_idle_stop();

  struct Timers;
  clock::Clock &clock_;
  double infer_timeout_;
  bool real_timers_;
  mutable std::timed_mutex lock_;
  mutable std::mutex proc_mu_; // guards proc_ and exit_ for alive() from other threads
  int proc_ = -1;
  bool exited_ = false;
  std::optional<int> port_;
  double last_used_ = 0.0;
  std::optional<double> idle_deadline_;
  std::shared_ptr<Timers> timers_;
};

int _free_port();
// The process's one engine, made at the first call.
GlmOcrLocal &engine();
// Registers engine() as the recognizer's local engine.
void install_local_provider();

// For the exit: a start of the server stops waiting for it and ends it; join waits up to
// `seconds` for the background adapter probe, true once it has ended (or none was started).
void wind_down();
bool join(double seconds);

} // namespace qbl::glyphserver
