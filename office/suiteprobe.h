#pragma once
// Which WPS Office or Microsoft Office process, frame, view window and prog id is which: the
// identity table of the two suites, and the window, process and object-model queries on it.
#include "platform/com/com.h"
#include "platform/win/win.h"

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::suiteprobe {

using win::HWND;

struct RegistryKey {
  std::string_view hive; // "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE"
  std::string_view subkey;
};

// One immutable identity record per office suite.
struct OfficeHost {
  std::string_view key;
  std::string_view name;
  std::span<const std::string_view> writer_processes;
  std::span<const std::string_view> presentation_processes;
  std::span<const std::string_view> integrated_processes;
  std::span<const std::string_view> presentation_frame_classes;
  std::span<const std::string_view> non_writer_frame_classes;
  std::span<const std::string_view> writer_prog_ids;
  std::span<const std::string_view> writer_launch_prog_ids;
  std::span<const std::string_view> presentation_prog_ids;
  std::span<const std::string_view> title_brands;
  std::span<const std::string_view> writer_title_words;
  std::span<const std::string_view> presentation_title_words;
  std::span<const RegistryKey> registry_common_keys;
};

extern const OfficeHost WPS;
extern const OfficeHost MICROSOFT;
// WPS first, so WPS is always tried first.
extern const std::array<const OfficeHost *, 2> HOSTS;

using Column = std::span<const std::string_view> OfficeHost::*;
// One column over all rows in HOSTS order, built afresh.
std::vector<std::string> _merged(Column field);

std::vector<std::string> writer_processes();
std::vector<std::string> presentation_processes();
std::vector<std::string> integrated_processes();
std::vector<std::string> writer_prog_ids();
std::vector<std::string> writer_launch_prog_ids();
std::vector<std::string> presentation_prog_ids();
std::vector<std::string> writer_title_words();
std::vector<std::string> presentation_title_words();
// A brand word occurs in the title (case-sensitive); false for an absent or empty title.
bool title_has_brand(std::optional<std::string_view> title);

inline constexpr std::string_view WRITER_VIEW_CLASS = "_WwG";
inline constexpr std::string_view WRITER_DOC_CLASS = "_WwB";
inline constexpr std::string_view PRESENTATION_VIEW_CLASS = "mdiClass";
inline constexpr unsigned RESPONDING_TIMEOUT_MS = 300;
inline constexpr std::string_view _IID_IDISPATCH_STR = "{00020400-0000-0000-C000-000000000046}";

// Lower-case executable file name of a process, or "".
std::string exe_of_pid(win::DWORD pid);
// Lower-case executable file name of a window's process, or "".
std::string process_name(HWND hwnd);
// Class names of the visible descendants.
std::set<std::string> visible_child_classes(HWND hwnd);
// False for a null handle or a thread that does not answer in time; true otherwise.
bool window_responding(HWND hwnd, unsigned timeout_ms = RESPONDING_TIMEOUT_MS);
// Visible writer views; empty for a frame that does not respond; absent when enumeration fails.
std::optional<std::vector<HWND>> writer_views(HWND frame_hwnd);
// Visible writer document children (those found before a failure).
std::vector<HWND> writer_doc_children(HWND frame_hwnd);
// The frame's slide view, visible ones first; absent when none or the frame does not respond.
std::optional<HWND> presentation_view(HWND frame);
// The frame's current tab is not a writer document.
bool shows_non_writer(HWND hwnd);
// The frame's current tab is a presentation.
bool shows_presentation(HWND hwnd);
std::optional<int> _frame_rank(HWND hwnd);
// 0 shows a presentation, 1 a presentation frame showing none, absent no usable frame.
std::optional<int> presentation_frame_rank(HWND hwnd);
// The window belongs to a presentation program (judged by process, never by title).
bool is_presentation_window(HWND hwnd);
// The window's native object-model object; errors::OsError when refused or failed.
com::Object com_object_from_hwnd(HWND hwnd);

// What a frame of a program of these processes says on screen where a document would be, as
// an office program tells why it did not open a file; empty when none says anything.
std::string frame_notice(const std::vector<std::string> &processes);
inline constexpr const char *TOO_LARGE_HINT = "文档太大了，拆成几个小一点的文档再试";
// The same of a deck.
inline constexpr const char *DECK_TOO_LARGE_HINT = "演示文稿太大了，拆成几个小一点的演示文稿再试";
// Why a frame shows no file where one would be, by what its program says there: a file it
// would not open (too large, damaged, or waiting for memory to be free: it opens by itself once
// there is), or one it closed as its file left the folder.
enum class Refusal { TooLarge, Damaged, NoRoom, Gone };
std::optional<Refusal> refusal_in(std::string_view said);
// The reply that names it, in a document's words or a deck's: NotReady "too_large", "bad_xml"
// and "missing_file", Busy "no_room".
[[noreturn]] void refuse_shown(Refusal why, bool deck);

} // namespace qbl::suiteprobe
