#pragma once
// The simulated presentation programs (WPS Presentation and PowerPoint): automation objects over
// real PresentationML slides (one libxml2 DOM per slide), a frame window with a slide view whose
// native object is the DocumentWindow, paste of a copied shape, slide export as PNG, and
// save-back to the .pptx file. The quirks the insertion code guards against can be switched on.
#include "platform/com/com.h"
#include "platform/com/sim.h"
#include "platform/win/win.h"

#include <memory>
#include <string>
#include <vector>

namespace qbl::officesim {

enum class PresentationKind { Wps, PowerPoint };

struct PresentationFaults {
  bool goto_slide_fails = false;    // View.GotoSlide raises E_FAIL
  bool focus_in_thumbnails = false; // View.Paste raises until a pane is activated
  bool refuse_paste = false;        // View.Paste raises E_FAIL
  bool paste_elsewhere = false;     // the pasted shape lands on another slide
  bool late_paste = false;          // the pasted shape arrives at deliver_late_pastes()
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

  // Opens a .pptx, with a window (shown in the frame) or hidden; returns its Name.
  std::string open(const std::string &path, bool with_window = true);
  // The XML of a slide (1-based) of an open presentation, and its shapes' names in Z order.
  std::string slide_xml(const std::string &name, int slide) const;
  std::vector<std::string> shape_names(const std::string &name, int slide) const;
  void deliver_late_pastes();
  // The active window's presentation runs as a slide show from that slide, until ended.
  void start_slide_show(int slide = 1);
  void end_slide_show();
  void quit();

  struct Impl;
  explicit SimPresentationApp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
  std::shared_ptr<Impl> impl_;
};

// Clipboard format of a copied slide shape (its XML with the namespaces it uses).
inline constexpr const char *SHAPE_FORMAT = "Quorbel Slide Shape";

// Makes the presentation prog ids startable (every start is a new program).
void install_presentation();

} // namespace qbl::officesim
