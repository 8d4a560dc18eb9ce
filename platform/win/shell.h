#pragma once
// The shell's open (ShellExecute) and the start of Explorer. Nothing is shown on the simulated
// desktop: every request is recorded, in this process and as one JSON line in
// <runtime dir>/shell.jsonl for other processes, and the call answers the way Windows does.
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/win.h"

namespace qbl::win {

inline constexpr std::uintptr_t SE_ERR_FNF = 2; // file not found
inline constexpr std::uintptr_t SE_ERR_PNF = 3; // path not found
inline constexpr int SW_SHOW = 5;

// Above 32 on success. A local path that does not exist answers SE_ERR_FNF; an address with a
// scheme ("https://...") is handed to the default browser. Made to fail by injection.
std::uintptr_t ShellExecuteW(HWND owner, std::string_view operation, std::string_view file,
                             std::string_view parameters, std::string_view directory, int show);
// Starts a program by its command line without waiting (CreateProcess); only "explorer" is
// known here. Throws errors::FileNotFoundError for any other program, and by injection.
void CreateProcessW(const std::string &command_line, DWORD creation_flags);
// The command line of an argument list, each argument quoted by the usual Windows rules.
std::string list2cmdline(const std::vector<std::string> &argv);

// Control side: the requests in the order made (call, operation, file, parameters or the
// command line), and the file other processes read.
struct ShellRequest {
  std::string call;
  std::string operation;
  std::string file;
  std::string parameters;
  bool operator==(const ShellRequest &) const = default;
};
std::vector<ShellRequest> shell_requests();
std::string shell_log_path();

} // namespace qbl::win
