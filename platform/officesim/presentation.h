#pragma once
// The simulated presentation programs (WPS Presentation and PowerPoint): automation objects over
// real PresentationML slides (a libxml2 DOM for each slide in use), a frame window with a slide
// view whose native object is the DocumentWindow, paste of a copied shape, slide export as PNG, and
// save-back to the .pptx file. The quirks the insertion code guards against can be switched on.
#include "platform/com/com.h"
#include "platform/com/sim.h"
#include "platform/win/win.h"
#include "support/clock.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qbl::officesim {

enum class PresentationKind { Wps, PowerPoint };

struct PresentationFaults {
  bool goto_slide_fails = false;    // View.GotoSlide raises E_FAIL, the focus left in thumbnails
  bool focus_in_thumbnails = false; // View.Paste raises until a pane is activated
  bool refuse_paste = false;        // View.Paste raises E_FAIL
  bool paste_elsewhere = false;     // the pasted shape lands on another slide, the pasted text
                                    // at the start of the text box
  bool late_paste = false;          // a paste arrives at deliver_late_pastes(), or late_paste_ms
                                    // after the call when that is set
  double late_paste_ms = 0;
  std::u32string paste_adds;             // a text paste brings this after it ("\r" or "\v")
  bool paste_alters_text = false;        // the pasted shape or text arrives with other text
  std::u32string user_types;             // the user types this at the end of the text box
                                         // while a text paste lands
  bool paste_adds_foreign_shape = false; // another party adds a shape while a shape is pasted
  bool view_fails_in_show = false;       // DocumentWindow.View raises while a slide show runs
  bool show_ends_on_previous = false;    // the user ends the show as it steps back
  double export_delay_ms = 0;            // each Slide.Export takes this long
  int pastes_before_full_disk = -1;      // this many more shapes are pasted onto slides, then
                                         // the disk is full: every save fails as on a full
                                         // disk, until this is set to -1 again
};

class SimPresentationApp {
public:
  // Starts the program: its process, frame window and Application, registered in the
  // running-object table under the kind's prog ids when rot.
  static std::shared_ptr<SimPresentationApp> start(PresentationKind kind, bool rot = true);

  com::Object application() const;
  std::shared_ptr<com::sim::Server> server() const;
  win::DWORD pid() const;
  win::HWND frame() const;
  PresentationFaults &faults();

  // Opens a .pptx, with a window (shown in the frame) or hidden; returns its Name. An untitled
  // one is a new presentation made from the file: never saved, its FullName only a name.
  std::string open(const std::string &path, bool with_window = true, bool untitled = false);
  // The clock late pastes and export delays go by (the real one by default).
  void set_clock(clock::Clock *clock);
  // Animation effects of a slide (TimeLine.MainSequence.Count).
  void set_animations(const std::string &name, int slide, int count);
  // Exports wait while held; exports_waiting() counts those waiting.
  void hold_exports();
  void release_exports();
  int exports_waiting() const;
  int exports_done() const;
  // How many of its slides the program holds as trees now, over all its presentations.
  int slide_trees() const;
  // False while the slide show displays a slide changed since it was entered.
  bool show_is_current() const;
  bool show_running() const;
  // Text of a shape (1-based) of a slide, as the program's TextRange gives it.
  std::string shape_text(const std::string &name, int slide, int shape) const;
  // The XML of a slide (1-based) of an open presentation, and its shapes' names in Z order.
  std::string slide_xml(const std::string &name, int slide) const;
  std::vector<std::string> shape_names(const std::string &name, int slide) const;
  void deliver_late_pastes();
  // The Names of the presentations open in a window, in the order they were opened.
  std::vector<std::string> windowed_names() const;
  // Makes the window of the presentation of that Name the active one, as a click on it does;
  // false when no window shows it.
  bool activate(const std::string &name);
  // The active window's presentation runs as a slide show from that slide, until ended.
  void start_slide_show(int slide = 1);
  void end_slide_show();
  void quit();

  struct Impl;
  explicit SimPresentationApp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
  friend std::function<std::string()> read_document(const std::string &path, bool front);
  friend std::vector<std::string> close_gone_documents();
  std::shared_ptr<Impl> impl_;
};

// The bytes a program holds its slides' trees in, a tree counted at 35 times its text: the
// trees used least lately are dropped to make room, unless an object still holds a node of one.
inline constexpr std::size_t SLIDE_TREES_BUDGET = 64u << 20;

// Clipboard format of a copied slide shape (its XML with the namespaces it uses).
inline constexpr const char *SHAPE_FORMAT = "Quorbel Slide Shape";

// Makes the presentation prog ids startable (every start is a new program).
void install_presentation();

// The presentation program the suite runs for the user's own files (open_document starts
// it), null while none runs.
std::shared_ptr<SimPresentationApp> documents_presentation();
// The .pptx files of the suite's folder that it does not hold open yet.
std::vector<std::string> unopened_documents();
// Opens one more file in that program, starting it when none runs; returns its Name. With front,
// the program's window comes to the front and takes the foreground, as for a file the user
// opens on the desktop.
std::string open_document(const std::string &path, bool front = false);
// open_document in two steps: the file is read now, on the calling thread, as the program reads
// a file it was asked to open; the step given back (to run where calls into the program run)
// puts it into the program and answers its Name, or raises what the reading raised.
std::function<std::string()> read_document(const std::string &path, bool front);
// Closes every deck of the suite's folder whose file has left it, as close_gone_writer_documents
// closes documents; its memory goes with it. Where calls into the program run. The full names
// of those closed.
std::vector<std::string> close_gone_documents();
// Whether a deck opened from the folder has lost its file, or a call closed one as it found
// its file gone, asked from any thread: only then is close_gone_documents worth a call into the
// program.
bool any_gone_documents();

} // namespace qbl::officesim
