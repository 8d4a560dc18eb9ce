/*
 * Lets the user drag a rectangle on a translucent Tk overlay, grabs that part of the screen and
 * puts it on the clipboard as a bitmap, then reports the outcome as an exit status. main() builds
 * the window and binds its events to the Tcl command qbl_event; event_cmd() passes them to the
 * handlers, which share one Overlay through g. A press fixes the first corner, drags redraw the
 * selection, and the release runs grab, encode and clipboard in finish(). Mouse positions arrive
 * in screen coordinates and become canvas coordinates by subtracting vx and vy.
 */
#include "shell/snipper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <tcl.h>
#include <tk.h>

#include "platform/win/clipopen.h"
#include "support/errors.h"

namespace qbl::snipper {
namespace {

// Writes the lowest byte first: 54 in four bytes gives 36 00 00 00 in hex.
void put_le(std::string &out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Everything the handlers share; they run one at a time on the event loop's thread.
struct Overlay {
  Tcl_Interp *interp = nullptr;
  Seams seams;
  int vx = 0, vy = 0, vw = 0, vh = 0;
  bool pressed = false;
  int st_x = 0, st_y = 0;
};

// Points to the Overlay in main()'s frame and is null until main() runs, which _to_clipboard()
// allows for.
Overlay *g = nullptr;

// Throws when the script fails. In a handler event_cmd() catches that; during set-up it leaves
// main().
void eval(const std::string &script) {
  if (Tcl_Eval(g->interp, script.c_str()) != TCL_OK)
    throw std::runtime_error(std::string("Tk: ") + Tcl_GetStringResult(g->interp));
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string quoted(const std::string &s) {
  std::string out = "{";
  for (char c : s) {
    if (c == '{' || c == '}' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "}";
}

// Later items lie on top of earlier ones, so the order of the list matters.
void draw(const std::vector<Item> &items) {
  for (const auto &it : items) {
    std::string cmd = ".c create ";
    switch (it.kind) {
    case Item::Line:
      cmd += "line " + num(it.x1) + " " + num(it.y1) + " " + num(it.x2) + " " + num(it.y2) +
             " -fill " + it.fill + " -width " + std::to_string(it.width);
      break;
    case Item::Rect:
      // The braces keep an empty colour as a word of its own, which Tk reads as no fill or no
      // outline.
      cmd += "rectangle " + num(it.x1) + " " + num(it.y1) + " " + num(it.x2) + " " + num(it.y2) +
             " -fill {" + it.fill + "} -outline {" + it.outline + "} -width " +
             std::to_string(it.width);
      break;
    case Item::Text:
      cmd += "text " + num(it.x1) + " " + num(it.y1) + " -text " + quoted(it.text) + " -fill " +
             it.fill + " -font " + quoted("{" + it.font + "} " + std::to_string(it.size));
      break;
    }
    eval(cmd + " -tags " + it.tag);
  }
}

void clear(const char *tag) { eval(std::string(".c delete ") + tag); }

void draw_cross(double cx, double cy) {
  clear("cross");
  draw(cross_items(cx, cy));
}

void draw_selection(int sx1, int sy1, int sx2, int sy2) {
  clear("sel");
  draw(selection_items(sx1, sy1, sx2, sy2, g->vx, g->vy));
}

// Takes the window down before the status is handed over; the catch lets this pass when the window
// is already gone.
[[noreturn]] void end(int status) {
  Tcl_Eval(g->interp, "catch {destroy .}");
  g->seams.exit(status);
  std::abort(); // the exit seam never returns
}

void on_motion(int x, int y) {
  if (g->pressed)
    return;
  draw_cross(x - g->vx, y - g->vy);
}

void on_press(int x, int y) {
  g->pressed = true;
  g->st_x = x;
  g->st_y = y;
  clear("cross");
  eval(".c itemconfigure hint -state hidden");
}

void on_drag(int x, int y) {
  if (!g->pressed)
    return;
  draw_selection(g->st_x, g->st_y, x, y);
  draw_cross(x - g->vx, y - g->vy);
}

void finish(int x, int y) {
  // A release without a press on the overlay, as when the button was already down when it
  // appeared, takes nothing.
  if (!g->pressed)
    end(SNIP_CANCELLED);
  // The drag may go in any direction; from (300, 200) to (100, 50) gives left 100, top 50, right
  // 300, bottom 200.
  int left = std::min(g->st_x, x), top = std::min(g->st_y, y);
  int right = std::max(g->st_x, x), bottom = std::max(g->st_y, y);
  // The overlay must be off the screen before the grab or it would be in the picture: it is
  // withdrawn, Tk handles what is pending, and the pause gives the desktop time to redraw.
  eval("wm withdraw .");
  eval("update idletasks; update");
  g->seams.sleep(0.12);
  // Under three pixels either way counts as a click and not a selection: 2 by 50 is cancelled, 3
  // by 3 is taken.
  if (right - left < 3 || bottom - top < 3)
    end(SNIP_CANCELLED);
  win::screen::Image img;
  try {
    img = win::screen::grab(left, top, right, bottom);
  } catch (...) {
    end(SNIP_CANCELLED); // nothing was taken; waiting for the time-out would only linger
  }
  try {
    _to_clipboard(img);
  } catch (const errors::Win32Error &) {
    end(SNIP_CLIPBOARD_FAILED);
  } catch (...) {
    end(SNIP_CANCELLED); // the encode failed before the clipboard was touched
  }
  end(SNIP_OK);
}

void cancel() { end(SNIP_CANCELLED); }

// Tcl entry of every handler: "qbl_event <name> ?X Y?".
int event_cmd(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
  std::string name = argc > 1 ? argv[1] : "";
  // Coordinates are read only when both are there; cancel comes without them, and an unknown name
  // also cancels.
  int x = argc > 3 ? std::atoi(argv[2]) : 0;
  int y = argc > 3 ? std::atoi(argv[3]) : 0;
  try {
    if (name == "motion")
      on_motion(x, y);
    else if (name == "press")
      on_press(x, y);
    else if (name == "drag")
      on_drag(x, y);
    else if (name == "finish")
      finish(x, y);
    else
      cancel();
  } catch (const std::exception &e) {
    // TCL_VOLATILE makes Tcl copy the message, which dies with the exception.
    Tcl_SetResult(interp, const_cast<char *>(e.what()), TCL_VOLATILE);
    return TCL_ERROR;
  }
  return TCL_OK;
}

} // namespace

std::vector<Item> cross_items(double cx, double cy) {
  auto line = [](double x1, double y1, double x2, double y2) {
    return Item{Item::Line, x1, y1, x2, y2, CROSS, "", 2, "", "", 0, "cross"};
  };
  // Four arms of ten pixels with a gap around the centre that leaves the target in view: at cx 100
  // the horizontal ones run from 87 to 97 and from 103 to 113.
  return {line(cx - 13, cy, cx - 3, cy), line(cx + 3, cy, cx + 13, cy),
          line(cx, cy - 13, cx, cy - 3), line(cx, cy + 3, cx, cy + 13)};
}

std::vector<Item> selection_items(double sx1, double sy1, double sx2, double sy2, int vx, int vy) {
  // Sorts the corners and moves them to canvas coordinates: with vx at -1920, a screen x of -1900
  // becomes 20.
  double x1 = std::min(sx1, sx2) - vx, y1 = std::min(sy1, sy2) - vy;
  double x2 = std::max(sx1, sx2) - vx, y2 = std::max(sy1, sy2) - vy;
  auto rect = [](double a, double b, double c, double d, std::string fill, std::string outline,
                 int width) {
    return Item{Item::Rect,         a,     b,  c,  d, std::move(fill),
                std::move(outline), width, "", "", 0, "sel"};
  };
  std::vector<Item> items;
  // Filled with the colour key, this cuts the clear hole in the overlay. It comes first so that
  // the frame, handles and label lie on top.
  items.push_back(rect(x1, y1, x2, y2, TRANSP, "", 0));
  items.push_back(rect(x1, y1, x2, y2, "", LINE, 2));
  double mx = (x1 + x2) / 2, my = (y1 + y2) / 2;
  const double handles[8][2] = {{x1, y1}, {mx, y1}, {x2, y1}, {x1, my},
                                {x2, my}, {x1, y2}, {mx, y2}, {x2, y2}};
  for (const auto &h : handles)
    items.push_back(rect(h[0] - 4, h[1] - 4, h[0] + 4, h[1] + 4, HANDLE, LINE, 1));
  auto w = static_cast<long>(x2 - x1), h = static_cast<long>(y2 - y1);
  // The size label sits 24 pixels above the selection, or just inside it near the upper edge: y1
  // of 30 gives 6, while y1 of 10 gives 16.
  double ty = y1 - 24 > 0 ? y1 - 24 : y1 + 6;
  double tx = x1 + 2;
  items.push_back(rect(tx, ty - 9, tx + 92, ty + 9, "#11151c", "", 0));
  items.push_back(Item{Item::Text, tx + 46, ty, 0, 0, "#eaf2ff", "", 0,
                       std::to_string(w) + " × " + std::to_string(h), "Consolas", 10, "sel"});
  return items;
}

// Builds a 24-bit BMP file in memory and returns it without the 14-byte file header, because
// CF_DIB data starts at the BITMAPINFOHEADER. The pixel buffer must hold exactly three bytes per
// pixel, or it throws.
std::string dib_of(const win::screen::Image &img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<size_t>(img.width) * img.height * 3)
    throw errors::BadValueError("image size does not match its pixels");
  // BMP rows are padded to a multiple of four bytes: five pixels take 15 bytes, and 15 + 3 with
  // the low two bits cleared gives 16.
  const std::uint32_t stride = (static_cast<std::uint32_t>(img.width) * 3 + 3) & ~3u;
  const std::uint32_t pixels = stride * static_cast<std::uint32_t>(img.height);
  std::string bmp;
  bmp.reserve(54 + pixels);
  bmp += "BM";
  put_le(bmp, 54 + pixels, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 54, 4);
  put_le(bmp, 40, 4); // BITMAPINFOHEADER
  put_le(bmp, static_cast<std::uint32_t>(img.width), 4);
  put_le(bmp, static_cast<std::uint32_t>(img.height), 4); // bottom-up rows
  put_le(bmp, 1, 2);
  put_le(bmp, 24, 2);
  put_le(bmp, 0, 4); // BI_RGB
  put_le(bmp, pixels, 4);
  put_le(bmp, 2835, 4); // 72 dpi
  put_le(bmp, 2835, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 0, 4);
  // A positive height means that the bottom row comes first, so the rows are walked backwards.
  for (int y = img.height - 1; y >= 0; --y) {
    const auto *row = img.rgb.data() + static_cast<size_t>(y) * img.width * 3;
    for (int x = 0; x < img.width; ++x) {
      // The source is red, green, blue; a BMP stores blue first.
      bmp.push_back(static_cast<char>(row[x * 3 + 2]));
      bmp.push_back(static_cast<char>(row[x * 3 + 1]));
      bmp.push_back(static_cast<char>(row[x * 3]));
    }
    bmp.append(stride - static_cast<std::uint32_t>(img.width) * 3, '\0');
  }
  return bmp.substr(14);
}

void _to_clipboard(const win::screen::Image &img) {
  // Encoded before the clipboard is opened, so a failure here leaves the old contents in place.
  // finish() relies on this to tell the two kinds of failure apart.
  auto data = dib_of(img);
  auto sleep = g && g->seams.sleep ? g->seams.sleep : [](double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  };
  for (int attempt = 0; attempt < _CLIP_RETRIES; ++attempt) {
    if (!win::OpenClipboard(0)) {
      // The last attempt throws at once instead of sleeping again; earlier ones wait, since
      // another program may hold the clipboard for a moment.
      if (attempt == _CLIP_RETRIES - 1)
        throw errors::Win32Error(win::GetLastError(), "OpenClipboard", "剪贴板被占用");
      sleep(_CLIP_RETRY_DELAY);
      continue;
    }
    std::exception_ptr failure;
    try {
      win::EmptyClipboard();
      if (!win::SetClipboardData(win::CF_DIB, data))
        throw errors::Win32Error(win::GetLastError(), "SetClipboardData", "写剪贴板失败");
    } catch (...) {
      // Held back until the clipboard is closed; left open, it would stay blocked for other
      // programs.
      failure = std::current_exception();
    }
    bool closed = win::CloseClipboard();
    if (failure)
      std::rethrow_exception(failure);
    if (!closed)
      throw errors::Win32Error(win::GetLastError(), "CloseClipboard", "关闭剪贴板失败");
    return;
  }
}

void _set_dpi_aware() {
  // Already declared awareness is not a failure; the result is not checked.
  win::SetProcessDpiAwareness(2);
}

void main(const Seams &given) {
  Overlay overlay;
  overlay.seams = given;
  if (!overlay.seams.exit)
    overlay.seams.exit = [](int code) { std::exit(code); };
  if (!overlay.seams.sleep)
    overlay.seams.sleep = [](double s) {
      std::this_thread::sleep_for(std::chrono::duration<double>(s));
    };
  g = &overlay;

  // Must come before the metrics are read, so that they and the mouse positions are in physical
  // pixels.
  _set_dpi_aware();
  // The virtual screen spans all monitors; its origin is negative when one lies left of or above
  // the primary.
  overlay.vx = win::screen::virtual_metric(win::SM_XVIRTUALSCREEN);
  overlay.vy = win::screen::virtual_metric(win::SM_YVIRTUALSCREEN);
  overlay.vw = win::screen::virtual_metric(win::SM_CXVIRTUALSCREEN);
  overlay.vh = win::screen::virtual_metric(win::SM_CYVIRTUALSCREEN);

  overlay.interp = Tcl_CreateInterp();
  // No screen to draw on (no display): nothing was taken, so the snip ends as cancelled with
  // the reason said, not as a crash outside the tool's exit codes.
  if (Tcl_Init(overlay.interp) != TCL_OK || Tk_Init(overlay.interp) != TCL_OK) {
    std::fprintf(stderr, "截图工具打不开屏幕：%s\n", Tcl_GetStringResult(overlay.interp));
    // An exit seam that returns ends main() here, before any window is set up.
    overlay.seams.exit(SNIP_CANCELLED);
    return;
  }
  // Registered before the bindings below, which call it by name.
  Tcl_CreateCommand(overlay.interp, "qbl_event", event_cmd, nullptr, nullptr);

  auto sign = [](int v) { return v < 0 ? std::to_string(v) : "+" + std::to_string(v); };
  eval("wm overrideredirect . 1");
  eval("wm geometry . " + std::to_string(overlay.vw) + "x" + std::to_string(overlay.vh) +
       sign(overlay.vx) + sign(overlay.vy));
  eval("wm attributes . -topmost 1 -alpha 0.45");
  // The colour key is a Windows feature; without it the cut-out is drawn in TRANSP as is.
  Tcl_Eval(overlay.interp, (std::string("wm attributes . -transparentcolor ") + TRANSP).c_str());
  eval(". configure -background #0a0c10 -cursor none");
  eval("canvas .c -background #0a0c10 -highlightthickness 0 -borderwidth 0");
  eval("pack .c -fill both -expand 1");
  eval(".c create text " + std::to_string(overlay.vw / 2) + " 34 -text " + quoted(HINT) +
       " -fill #dbe6f5 -font {{Microsoft YaHei} 12} -tags hint");
  overlay.pressed = false;
  // %X and %Y are screen coordinates, which the grab needs. During a drag the more specific
  // B1-Motion binding runs in place of this one.
  eval("bind .c <Motion> {qbl_event motion %X %Y}");
  eval("bind .c <ButtonPress-1> {qbl_event press %X %Y}");
  eval("bind .c <B1-Motion> {qbl_event drag %X %Y}");
  eval("bind .c <ButtonRelease-1> {qbl_event finish %X %Y}");
  eval("bind . <Escape> {qbl_event cancel}");
  eval("bind . <ButtonPress-3> {qbl_event cancel}");
  // A window with overrideredirect is not given the focus by the window manager, so without this
  // Escape might not reach it.
  eval("focus -force .");
  // The grab may be refused, for instance while the window is not yet viewable; the overlay then
  // goes on without it.
  Tcl_Eval(overlay.interp, "catch {grab set .}");
  // Counts from set-up and is not put off by mouse activity, so it can also end a drag under way.
  eval("after " + std::to_string(overlay.seams.timeout_ms) + " {qbl_event cancel}");
  if (!overlay.seams.script.empty()) {
    // Synthetic input reaches the overlay only once it is mapped; the script is Tcl as given.
    eval("bind .c <Map> {bind .c <Map> {}; after idle {if {[catch {" + overlay.seams.script +
         "} e]} {puts stderr \"snip script: $e\"}}}");
  }
  // Returns once the last window is gone.
  Tk_MainLoop();
  // The loop ended without one of the tool's exits (the window was closed from outside):
  // nothing was taken, so the caller must not read the clipboard.
  g->seams.exit(SNIP_CANCELLED);
}

} // namespace qbl::snipper
