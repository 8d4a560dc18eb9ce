#pragma once
// The simulated office suite: its document folder, the prog ids it can start, the processes it
// runs. The writer (writer.h) and the presentation program plug into it.
#include "platform/com/com.h"
#include "platform/win/win.h"
#include "support/errors.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::officesim {

// <data directory>/officesim, created: the suite's documents live and are saved here.
std::string documents_dir();
// The regular files of the documents folder with that extension (".docx"), in name order. A
// name that cannot be examined (a symlink loop, a link to nowhere) is left out, as any other
// file that is not a document is.
std::vector<std::string> folder_files(std::string_view extension);
// The file a save of path writes: through a symlink, the file it leads to, so the link stays a
// link and the document it names gets the change; path itself otherwise.
std::string save_target(const std::string &path);
// A file as a program last saw it on disk: another program that saves over it or renames a
// file over it changes one of these.
struct FileStamp {
  unsigned long long dev = 0, ino = 0, size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileStamp &) const = default;
};
// The file's stamp now, following a symlink; none when there is no regular file to examine.
std::optional<FileStamp> stamp_of(const std::string &path);
// Whether the file of a document of the suite's folder has left it (deleted, or renamed away):
// nothing stands at its path any more. Its program closes it and never writes it back.
bool left_folder(const std::string &path);
// A change to a document whose file has left the folder: refused, nothing written.
class FileLeftError : public errors::Error {
public:
  using Error::Error;
};
// What forgets what was shown of a document (deck) closed because its file left the folder:
// called by the program at the close itself, before the call that found the file gone answers.
// Handed by the composition root; nothing by default.
struct ClosedAsLeft {
  std::function<void()> document;
  std::function<void()> deck;
};
void on_closed_as_left(ClosedAsLeft hooks);
namespace detail {
ClosedAsLeft closed_as_left();
}
// Whether the user protected the file at path (through a symlink, the file it leads to): no
// one may write it. A save over it is refused, as the office programs refuse it.
bool read_only_file(const std::string &path);
// Opens every file of the documents folder with that extension (".docx"), in name order and
// leaving out office lock files ("~$..."); a file that open throws for is skipped with one
// warning naming it, so one damaged document never keeps the others (or the program) from
// starting.
void open_documents(std::string_view extension,
                    const std::function<void(const std::string &)> &open);
// A file a program could not open for want of memory: it opens once `needed` bytes are free.
class NoRoomError : public errors::ComError {
public:
  NoRoomError(const std::string &path, std::size_t needed)
      : ComError(com::E_FAIL, "内存不足，暂时无法打开文件：" + path), needed(needed) {}
  std::size_t needed;
};
// The .docx files the writers started by install could not open, and why.
struct StartRefusal {
  std::string path;
  std::exception_ptr why;
};
// A fresh process id for a simulated program, registered with the desktop under its exe name.
win::DWORD spawn_process(std::string_view exe_name);
// Makes prog_id startable by CoCreateInstanceEx; start returns the new Application, which the
// program registers in the running-object table itself.
void register_program(std::string prog_id, std::function<com::Object()> start);
// How the user left the desktop, from the optional scene.json beside the documents: "windows"
// lists groups of document names, each open in a WPS Writer window (process) of its own,
// started in that order; "front" names the document whose window is in front. A missing or
// unreadable file is an empty scene.
// A larger scene file is unreadable: a scene names a few documents.
inline constexpr std::size_t SCENE_MAX_BYTES = 1 << 20;
struct Scene {
  std::vector<std::vector<std::string>> windows;
  std::string front;
  unsigned writer_delay_ms = 0; // a busy machine: each call into the writer answers this late
  bool readable = false;        // the file is there and holds a JSON object
};
Scene read_scene();
// Starts the suite as on a desktop: every prog id startable, and when the folder holds .docx
// files, the writer (one per window of the scene) that opens them.
void install();
// The writers started by install open the folder's .docx files, as the scene places them; the
// Names of those that opened. Once: a later call opens nothing. They open behind: a file that
// finds no room is refused at once (NoRoomError) and named in `refused`, as any it cannot open.
std::vector<std::string> open_start_documents(std::vector<StartRefusal> *refused = nullptr);
// Forgets every running program, registration and setting.
void reset();

} // namespace qbl::officesim
