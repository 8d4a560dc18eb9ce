/*
 * Stands in for opening files and addresses and for starting Explorer: a request that passes its
 * checks is recorded, and nothing is launched. ShellExecuteW reports failure by its return value,
 * CreateProcessW by throwing. Accepted requests go through record, which keeps them in memory and
 * appends them to the log file. list2cmdline is separate and only builds command line text.
 */
#include "platform/win/shell.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/win/named.h"
#include "platform/win/state.h"
#include "support/errors.h"
#include "support/json.h"
#include "support/qbl_paths.h"

namespace qbl::win {
namespace {

struct Log {
  std::mutex mu;
  std::vector<ShellRequest> requests;
};
Log &shell_log() {
  static Log *l = new Log(); // kept to the end: requests may come from exiting threads
  return *l;
}

void record(ShellRequest r) {
  auto &l = shell_log();
  // One lock covers the file and the vector, so both list this process's requests in the same
  // order.
  std::lock_guard lock(l.mu);
  json::Json line{
      {"call", r.call}, {"operation", r.operation}, {"file", r.file}, {"parameters", r.parameters}};
  std::ofstream(shell_log_path(), std::ios::app) << json::dumps(line) << "\n";
  l.requests.push_back(std::move(r));
}

bool has_scheme(std::string_view file) {
  auto colon = file.find("://");
  return colon != std::string_view::npos && colon > 1;
}

// The program of a command line: its first argument, quoted or not.
std::string program_of(const std::string &command_line) {
  // Without a closing quote the length becomes huge and substr returns the rest of the line.
  if (!command_line.empty() && command_line.front() == '"')
    return command_line.substr(1, command_line.find('"', 1) - 1);
  return command_line.substr(0, command_line.find(' '));
}

} // namespace

std::uintptr_t ShellExecuteW(HWND, std::string_view operation, std::string_view file,
                             std::string_view parameters, std::string_view, int) {
  if (detail::enter("ShellExecuteW", 0))
    return SE_ERR_FNF;
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as not found.
  if (!has_scheme(file) && !std::filesystem::exists(std::string(file), ec))
    return SE_ERR_FNF;
  record({"ShellExecuteW", std::string(operation), std::string(file), std::string(parameters)});
  return 42;
}

void CreateProcessW(const std::string &command_line, DWORD) {
  if (detail::enter("CreateProcessW", 0))
    throw errors::OsError(EACCES, "CreateProcessW: access denied");
  auto program = program_of(command_line);
  // The name is compared whole, so a full path ending in explorer.exe is refused as well.
  if (program != "explorer" && program != "explorer.exe")
    throw errors::FileNotFoundError(ENOENT, "系统找不到指定的文件。: " + program, program);
  record({"CreateProcessW", "", program, command_line});
}

std::string list2cmdline(const std::vector<std::string> &argv) {
  std::string out;
  for (const auto &arg : argv) {
    // An empty first argument still adds a pair of quotes to out, so the separator after it is not
    // lost.
    if (!out.empty())
      out += ' ';
    // An empty argument must be quoted, or it would vanish from the command line.
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote)
      out += '"';
    std::size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        // Backslashes are special only before a quote: each is doubled and one more escapes the
        // quote, so one backslash and a quote become three backslashes and a quote.
        out.append(slashes * 2 + 1, '\\');
        out += '"';
      } else {
        out.append(slashes, '\\');
        out += c;
      }
      slashes = 0;
    }
    out.append(quote ? slashes * 2 : slashes, '\\');
    if (quote)
      out += '"';
  }
  return out;
}

std::vector<ShellRequest> shell_requests() {
  auto &l = shell_log();
  std::lock_guard lock(l.mu);
  return l.requests;
}

std::string shell_log_path() { return qbl_paths::runtime_dir() + "/shell.jsonl"; }

} // namespace qbl::win
