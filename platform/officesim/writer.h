#pragma once
// The simulated writers (WPS Writer and Word): automation objects over real WordprocessingML
// documents, with windows on the simulated desktop, a layout model for screen points and
// scrolling, undo, save-back to the document's file, and the faults real writers show.
#include "platform/com/com.h"
#include "platform/com/sim.h"
#include "platform/win/win.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qbl::officesim {

enum class WriterKind { Wps, Word };

// Writer behaviours the insertion code guards against; each can be switched on or off.
struct WriterFaults {
  bool range_delete_keeps_equations = false; // Range.Delete leaves equations in place
  bool scroll_into_view_inert = false;       // ScrollIntoView answers but does not move
  bool hidden_open_gets_window = false;      // Open(Visible=false) shows a window all the same
  bool insertxml_drops_math = false;         // InsertXML takes the text but no equation
  bool paste_as_picture = false;             // Paste inserts a picture, not an equation
  bool refuse_name_ascii = false;            // Font.NameAscii raises
  bool selection_unreadable = false;         // Window.Selection raises
  bool refuse_open = false;                  // Documents.Open raises (a modal dialog is up)
};

// The layout that maps screen points to characters: fixed-width characters on lines of
// chars_per_line, paragraphs starting new lines, inside the view window's rectangle. An inline
// picture takes the room its size needs at the scale of the lines (line_height pixels for
// line_pt points): as many characters' width, and its line as tall as it is.
struct WriterLayout {
  int chars_per_line = 40;
  int line_height = 20;
  int char_width = 12;
  int margin_left = 60;
  int margin_top = 20;
  double line_pt = 15.6; // a line's height on the page, for pages and Information
};

class SimWriter;

// What a writer frame shows, for painting it: the lines of its view from the top line down,
// the selection, and the pictures' image bytes.
struct ShownPage {
  enum class Mark { Text, Equation, Picture, Paragraph };
  struct Cell {
    char32_t ch = U' ';
    Mark mark = Mark::Text;
    int object = 0;            // the picture's id
    long columns = 1;          // characters' widths it takes
    int width = 0, height = 0; // a picture's size in pixels
  };
  struct Spot {
    long line = 0;   // from the top line of the view; may lie above or below it
    long column = 0; // in characters' widths from the line's start
  };
  bool has_document = false;
  WriterLayout layout;
  win::HWND view = 0; // the window the page is drawn in
  std::vector<std::vector<Cell>> lines;
  std::vector<int> heights;  // of each line, in pixels
  std::vector<long> indents; // of each line, in characters' widths: beside a floating picture
  // A floating picture that reaches the lines shown: x from the text's left edge, y from the
  // top line's top, in pixels.
  struct Float {
    int object = 0;
    long x = 0, y = 0;
    int width = 0, height = 0;
    bool behind = false; // under the text, else over it
  };
  std::vector<Float> floats;
  Spot selection_start, selection_end;
  std::map<int, std::shared_ptr<const std::string>> pictures;
  std::string notice; // why a file did not open, as the frame says it
};

// One open document, seen from the control side.
class SimDocument {
public:
  std::string name() const;
  std::string full_name() const;
  std::string text() const; // as Range.Text of the whole content ("\r" for paragraph marks)
  int omaths() const;
  std::vector<std::string> omml() const; // each equation's m:oMath
  std::vector<std::string> bookmarks() const;
  long bookmark_start(const std::string &name) const; // -1 when absent
  long selection_start() const;
  long selection_end() const;
  void select(long start, long end);
  // Replaces the content with paragraphs of text (split at "\n"), of that font size.
  void set_text(const std::string &text, double size = 10.5);
  void insert_picture(long pos);
  void insert_omml(long pos, const std::string &omath);
  long view_top_line() const;
  long line_of(long pos) const;
  bool visible() const;
  win::HWND frame_hwnd() const;
  win::HWND doc_hwnd() const;  // _WwB
  win::HWND view_hwnd() const; // _WwG
  com::Object object() const;  // the Document
  com::Object window() const;  // its Window
  void activate();             // made the shown document of its frame
  void close();

  struct Impl;
  explicit SimDocument(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
  std::shared_ptr<Impl> impl_;
};

// One running writer program.
class SimWriter {
public:
  // Starts a writer: its process, its Application registered in the running-object table
  // under the kind's prog ids (when rot), and the .docx files of the suite's folder open.
  static std::shared_ptr<SimWriter> start(WriterKind kind, bool rot = true,
                                          bool open_folder = true);

  WriterKind kind() const;
  com::Object application() const;
  std::shared_ptr<com::sim::Server> server() const; // latency and hangs
  win::DWORD pid() const;
  WriterFaults &faults();
  WriterLayout &layout();
  void set_autosave(bool on); // save-back after every change (on by default)
  bool visible() const;

  // Behind: a file opening in the background, which never waits for memory (NoRoomError when
  // there is none) and leaves room for the work in front.
  SimDocument open(const std::string &path, bool visible = true, bool behind = false);
  SimDocument add();
  std::vector<SimDocument> documents() const;
  SimDocument document(const std::string &name) const; // by Name; throws when absent
  // The writer process ends: its windows go, its objects raise on every call.
  void quit();
  // The page the frame shows, at most max_lines lines; nullopt when it is none of this writer's.
  std::optional<ShownPage> shown_page(win::HWND frame, long max_lines) const;
  bool running() const;

  struct Impl;
  explicit SimWriter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
  std::shared_ptr<Impl> impl_;
};

// The writers running now, oldest first.
std::vector<std::shared_ptr<SimWriter>> running_writers();
// The .docx files of the suite's folder that no writer holds open and none opened before.
std::vector<std::string> unopened_writer_documents();
// Opens one more file in the running WPS writer, starting a visible one when none runs;
// returns its Name. With front, its window comes to the front and takes the foreground; behind,
// it opens as SimWriter::open opens behind.
std::string open_writer_document(const std::string &path, bool front = false, bool behind = false);
// Closes every open document of the suite's folder whose file has left it, as the user who
// deletes a file no longer has it open (a program that holds a file open keeps it from being
// deleted); its memory goes with it. The full names of those closed.
std::vector<std::string> close_gone_writer_documents();

} // namespace qbl::officesim
