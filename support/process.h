#pragma once
// Child processes started from an argument list (never through a shell).
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qbl::process {

// Where the child's standard output and error go.
enum class Output { Capture, Discard, Inherit, File };

struct Spec {
  std::vector<std::string> argv{}; // argv[0] is looked up on PATH unless it holds a "/"
  std::string cwd{};               // working directory; "" keeps the current one
  std::vector<std::pair<std::string, std::string>> env{}; // added to (or replacing) ours
  Output output = Output::Capture;
  std::string output_file{}; // Output::File: both streams appended to this file
  std::string input{};       // written to standard input, which is then closed
  double timeout = 0;        // seconds, 0 = none; on expiry the child's group is killed
  // Output::Capture: at most this many bytes of out and err together are kept (0 = no bound);
  // past them the child's group is killed and Result::cut is set.
  std::size_t max_output = 0;
};

struct Result {
  int returncode = 0;     // exit code, or minus the signal that ended the child
  bool timed_out = false; // killed because the time-out ran out
  std::string out, err;   // captured output (Output::Capture only)
  bool cut = false;       // the output passed Spec::max_output: what was kept is its start
};

// The start time (clock ticks since boot, as text) of process pid while it runs; "" when no
// such process runs, also when it ended and only its exit status waits to be collected (a
// zombie still answers kill(pid, 0)).
std::string running_start_time(long pid);
// When process pid started, in wall-clock seconds since 1970 (to about a second), while it
// runs; 0 when no such process runs.
double running_since(long pid);

// Runs the child to its end. Throws errors::FileNotFoundError when the program is not found,
// errors::OsError when it cannot be started.
Result run(const Spec &spec);

// A child that runs while the caller goes on; killed and reaped when the owner goes away.
class Child {
public:
  // Starts it; Output::Capture and input are not available here (use run). Throws like run.
  explicit Child(const Spec &spec);
  ~Child();
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  int pid() const { return pid_; }
  // The return code once it has ended, nullopt while it runs.
  std::optional<int> poll();
  // Waits up to timeout seconds (negative: no limit); the return code, or nullopt on time-out.
  std::optional<int> wait(double timeout = -1);
  // SIGTERM / SIGKILL to the child's process group; harmless once it has ended.
  void terminate();
  void kill();

private:
  void release();
  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> code_;
};

} // namespace qbl::process
