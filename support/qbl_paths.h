#pragma once
// The program's directories and temporary files. With QBL_HOME set, the log, data and temporary
// directories (and so the settings file) all live under it; it is read on every call.
#include <string>
#include <string_view>
#include <vector>

namespace qbl::qbl_paths {

// True in the installed program, false in a run from the build tree.
extern const bool FROZEN;

// Log directory: $QBL_HOME/logs; else <project>/logs in a development run, else
// $XDG_STATE_HOME/quorbel (~/.local/state/quorbel). Not created here (logsetup does).
std::string log_dir();
// Per-user data directory, created: $QBL_HOME; else the project directory in a development
// run, else $XDG_DATA_HOME/quorbel (~/.local/share/quorbel).
std::string data_dir();
// Installation directory (the source tree in a development run).
std::string app_dir();
// Directory of the shipped resources (web pages, icon, presentation template).
std::string resource_dir();
// Path of a shipped file or folder: "templates" (the page templates: the resource directory
// itself), "static", "icon.ico", "template.pptx", ...
std::string resource(const std::string &name);
// Full path of config.json in the data directory.
std::string config_path();

// Where the named objects shared by this session's processes live (locks, FIFOs, the
// clipboard), created (mode 0700): $QBL_HOME/run, else $XDG_RUNTIME_DIR/quorbel, else
// /tmp/quorbel-<uid>.
std::string runtime_dir();
// The file of a named object such as "Local\Quorbel.Singleton" in runtime_dir: each
// backslash or slash of the name becomes "_", then the suffix.
std::string runtime_file(std::string_view name, std::string_view suffix = {});

// This process's own temporary directory, created (mode 0700) and used by no other process:
// <root>/run-<pid>-<start time>, root being $QBL_HOME/tmp or $TMPDIR/quorbel-<uid>.
std::string temp_dir();
// Path of a file inside temp_dir; the caller writes it.
std::string temp_file(const std::string &name);
// Removes the temporary directories of processes that have ended and the half-written files
// their saves left in the data directory, its office documents' folder and the runtime
// directory; the paths removed. A path that cannot be removed is skipped.
std::vector<std::string> cleanup_stale_temp();
// Moves data of older versions to the current places; one text per log line.
std::vector<std::string> migrate_legacy();
// Removes this process's temporary directory and what it holds; failures are ignored.
void remove_temp_dir();

} // namespace qbl::qbl_paths
