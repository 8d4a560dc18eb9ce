#pragma once
// The local model server's side of the program. So far: the kill-on-close job that ties the
// server processes to this process, so none outlives it however it ends.
#include <string>
#include <vector>

namespace qbl::glyphserver {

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
