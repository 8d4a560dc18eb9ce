// Device contexts, bitmaps and metafile handles of the GDI stand-in, with its control side.
#include "platform/gdi/gdi.h"

#include <cairo.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/gdi/control.h"
#include "platform/gdi/metaplay.h"
#include "platform/gdi/picturecache.h"
#include "platform/gdi/winpaint.h"
#include "platform/win/win.h"

namespace qbl::gdi {
namespace {

// Handles are dealt from 0x1000 upwards, so a created object can't get this number. It has no
// entry in the bitmap map, which is how drawing calls know there is no surface to touch.
constexpr HBITMAP STOCK_BITMAP = 0x0F00; // the 1 x 1 bitmap a new memory DC holds
// 2^26 pixels, for instance 8192 x 8192, which comes to 256 MB at Cairo's four bytes a pixel.
constexpr std::int64_t MAX_BITMAP_PIXELS = 1ll << 26;
constexpr unsigned long ERROR_INVALID_HANDLE = 6;
constexpr unsigned long ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr unsigned long ERROR_INVALID_PARAMETER = 87;
constexpr unsigned long ERROR_INVALID_WINDOW_HANDLE = 1400;

// The surface is shared so that a call can draw on it or read it after dropping the lock, even if
// another thread deletes the bitmap meanwhile.
struct Bitmap {
  int width = 0, height = 0;
  std::shared_ptr<cairo_surface_t> surface;
};
struct Dc {
  bool screen = false; // a screen or window DC: given back with ReleaseDC, never deleted
  // GetDC and GetWindowDC put 0 here instead. That is not in the bitmap map either, so a fill on a
  // screen DC succeeds and shows nothing.
  HBITMAP selected = STOCK_BITMAP;
  // ReleaseDC must name this same window; it stays 0 for a DC from GetDC.
  HWND window = 0;
};
struct ActiveFault {
  control::Fault fault;
};

// The fields are read and written under `mu`, which is not recursive. Calls into the window layer,
// the painters and the record player are therefore made with it released, on copies taken
// beforehand.
struct State {
  std::mutex mu;
  // One counter serves DCs, bitmaps and metafiles, so a handle of one kind is not found in the map
  // of another. A reset leaves it running, which keeps handles from before the reset invalid.
  std::uintptr_t next = 0x1000;
  std::map<HDC, Dc> dcs;
  std::map<HBITMAP, Bitmap> bitmaps;
  std::map<HENHMETAFILE, std::shared_ptr<const detail::Picture>> pictures;
  std::vector<control::Fault> faults;
  std::vector<std::string> calls;
  std::vector<control::Painter> painters;
  int blank = 0;
  int blank_prints = 0;
  int bits = 32;
};
State &state() {
  static State s;
  return s;
}

// Win32 and Dc faults throw, so their callers can ignore the answer of fault(). With Quiet the
// caller must test it and return its own 0.
enum class FailAs { Win32, Dc, Quiet };

// Records the call; true when an injected fault says it fails quietly (null or 0). Raising
// faults throw from here. Called with the lock held.
bool fault(State &s, std::string_view name, FailAs how) {
  // Recorded before the arguments are looked at, so a call that fails is listed too.
  s.calls.emplace_back(name);
  for (auto &f : s.faults) {
    if (f.call != name || f.times == 0)
      continue;
    // With skip 2 and times 1, the first two calls bring skip to 0 and pass, the third fails and
    // the fourth passes. A skipping fault doesn't end the loop, so a later fault of the same name
    // can still fire on this call.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    // A negative count is left alone and so doesn't run out. A spent fault stays in the list with
    // 0 until reset.
    if (f.times > 0)
      --f.times;
    if (f.raise)
      std::rethrow_exception(f.raise);
    if (how == FailAs::Quiet)
      return true;
    if (how == FailAs::Dc)
      throw DcError(std::string(name) + " failed");
    throw errors::Win32Error(ERROR_INVALID_PARAMETER, std::string(name),
                             "The parameter is incorrect.");
  }
  return false;
}

[[noreturn]] void win32(std::string_view name, unsigned long code, const char *text) {
  throw errors::Win32Error(code, std::string(name), text);
}

Dc &dc_of(State &s, HDC hdc, std::string_view name) {
  auto it = s.dcs.find(hdc);
  if (it == s.dcs.end())
    win32(name, ERROR_INVALID_HANDLE, "The handle is invalid.");
  return it->second;
}
Bitmap &bitmap_of(State &s, HBITMAP h, std::string_view name) {
  auto it = s.bitmaps.find(h);
  if (it == s.bitmaps.end())
    win32(name, ERROR_INVALID_HANDLE, "The handle is invalid.");
  return it->second;
}

} // namespace

HDC GetDC(HWND hwnd) {
  State &s = state();
  std::lock_guard lock(s.mu);
  fault(s, "GetDC", FailAs::Win32);
  // Only the whole screen, window 0, has a DC here; window DCs come from GetWindowDC.
  if (hwnd != 0)
    win32("GetDC", ERROR_INVALID_HANDLE, "Invalid window handle.");
  const HDC h = s.next++;
  s.dcs[h] = Dc{true, 0, 0};
  return h;
}

HDC GetWindowDC(HWND hwnd) {
  {
    State &s = state();
    std::lock_guard lock(s.mu);
    fault(s, "GetWindowDC", FailAs::Win32);
  }
  // The window is looked up with the lock released; it is taken again just to register the new DC.
  if (!win::IsWindow(hwnd))
    win32("GetWindowDC", ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle.");
  State &s = state();
  std::lock_guard lock(s.mu);
  const HDC h = s.next++;
  s.dcs[h] = Dc{true, 0, hwnd};
  return h;
}

BOOL PrintWindow(HWND hwnd, HDC hdc, std::uint32_t flags) {
  State &s = state();
  {
    std::lock_guard lock(s.mu);
    // The DC is checked before the message goes out, so a bad handle fails without waiting for the
    // window.
    if (fault(s, "PrintWindow", FailAs::Quiet) || !s.dcs.count(hdc))
      return 0;
  }
  // The window paints on its own thread: a hung one holds the caller here.
  if (!win::IsWindow(hwnd) || win::SendMessageW(hwnd, win::WM_PRINT, hdc, flags) == 0)
    return 0;
  win::RECT r;
  try {
    // The window may go away after it has answered; the error then becomes the plain 0 this call
    // promises.
    r = win::GetWindowRect(hwnd);
  } catch (const errors::Win32Error &) {
    return 0;
  }
  std::shared_ptr<cairo_surface_t> surface;
  std::vector<control::Painter> painters;
  {
    std::lock_guard lock(s.mu);
    // Looked up afresh, because another thread may have deleted the DC while the lock was free.
    auto dc = s.dcs.find(hdc);
    if (dc == s.dcs.end())
      return 0;
    // Counted down only here, so a print that the window refused doesn't use up a blank one.
    if (s.blank_prints > 0) {
      --s.blank_prints;
      return 1;
    }
    auto bm = s.bitmaps.find(dc->second.selected);
    if (bm == s.bitmaps.end())
      return 1;
    surface = bm->second.surface;
    painters = s.painters;
  }
  // Painters are asked in the order they were added and the first to answer wins. If none knows
  // the window, the bitmap is unchanged and the call still succeeds.
  for (const auto &painter : painters)
    if (auto paint = painter(hwnd, r.right - r.left, r.bottom - r.top)) {
      detail::paint_window(surface.get(), *paint);
      break;
    }
  return 1;
}

HDC CreateCompatibleDC(HDC hdc) {
  State &s = state();
  std::lock_guard lock(s.mu);
  fault(s, "CreateCompatibleDC", FailAs::Win32);
  // 0 is accepted as "the display"; another handle must be alive, though nothing is copied from
  // it.
  if (hdc != 0)
    dc_of(s, hdc, "CreateCompatibleDC");
  const HDC h = s.next++;
  s.dcs[h] = Dc{};
  return h;
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height) {
  State &s = state();
  std::lock_guard lock(s.mu);
  fault(s, "CreateCompatibleBitmap", FailAs::Win32);
  dc_of(s, hdc, "CreateCompatibleBitmap");
  if (width <= 0 || height <= 0)
    win32("CreateCompatibleBitmap", ERROR_INVALID_PARAMETER, "The parameter is incorrect.");
  // The product is taken in 64 bits. 32767 x 2048 is 67,106,816 pixels and passes; one more row
  // goes over the limit.
  if (width > 32767 || height > 32767 ||
      static_cast<std::int64_t>(width) * height > MAX_BITMAP_PIXELS)
    win32("CreateCompatibleBitmap", ERROR_NOT_ENOUGH_MEMORY,
          "Not enough memory resources are available to process this command.");
  // RGB24 keeps each pixel in 32 bits whatever the display depth, which is applied only when the
  // bits are read out. A new surface is all zero, so black.
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // Cairo reports failure through an error surface, not a null pointer, and that surface still has
  // to be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    win32("CreateCompatibleBitmap", ERROR_NOT_ENOUGH_MEMORY,
          "Not enough memory resources are available to process this command.");
  }
  const HBITMAP h = s.next++;
  s.bitmaps[h] =
      Bitmap{width, height, std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy)};
  return h;
}

HBITMAP SelectObject(HDC hdc, HBITMAP bitmap) {
  State &s = state();
  std::lock_guard lock(s.mu);
  fault(s, "SelectObject", FailAs::Win32);
  Dc &dc = dc_of(s, hdc, "SelectObject");
  if (dc.screen || (bitmap != STOCK_BITMAP && !s.bitmaps.count(bitmap)))
    win32("SelectObject", ERROR_INVALID_HANDLE, "The handle is invalid.");
  // The caller needs the old handle to put it back later, since DeleteObject refuses a bitmap that
  // is still selected.
  return std::exchange(dc.selected, bitmap);
}

void FillSolidRect(HDC hdc, const RECTL &rect, std::uint32_t color) {
  State &s = state();
  std::shared_ptr<cairo_surface_t> surface;
  {
    std::lock_guard lock(s.mu);
    fault(s, "FillSolidRect", FailAs::Dc);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end())
      throw DcError("FillSolidRect: no such device context");
    auto bm = s.bitmaps.find(it->second.selected);
    if (bm == s.bitmaps.end())
      return; // the stock bitmap takes the fill and shows nothing
    surface = bm->second.surface;
  }
  cairo_t *cr = cairo_create(surface.get());
  // Red sits in the low byte: 0x0000FF gives (1, 0, 0).
  cairo_set_source_rgb(cr, (color & 0xff) / 255.0, (color >> 8 & 0xff) / 255.0,
                       (color >> 16 & 0xff) / 255.0);
  // The sides are worked out in double, so corners at the ends of the 32-bit range can't overflow.
  cairo_rectangle(cr, rect.left, rect.top, double(rect.right) - rect.left,
                  double(rect.bottom) - rect.top);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
}

BITMAP GetBitmapInfo(HBITMAP bitmap) {
  State &s = state();
  std::lock_guard lock(s.mu);
  fault(s, "GetObject", FailAs::Win32);
  Bitmap &bm = bitmap_of(s, bitmap, "GetObject");
  BITMAP out;
  out.bmWidth = bm.width;
  out.bmHeight = bm.height;
  // This is the display depth now, not the one at creation: set_display_bits changes what existing
  // bitmaps report as well.
  out.bmBitsPixel = static_cast<std::uint16_t>(s.bits);
  // Rounds a row up to whole 16-bit words: 3 pixels of 24 bits are 72 bits, (72 + 15) / 16 = 5
  // words, so 10 bytes for 9 bytes of colour.
  out.bmWidthBytes = (bm.width * s.bits + 15) / 16 * 2;
  return out;
}

std::vector<std::uint8_t> GetBitmapBits(HBITMAP bitmap) {
  State &s = state();
  std::shared_ptr<cairo_surface_t> surface;
  int w, h, bits;
  {
    std::lock_guard lock(s.mu);
    fault(s, "GetBitmapBits", FailAs::Win32);
    Bitmap &bm = bitmap_of(s, bitmap, "GetBitmapBits");
    surface = bm.surface, w = bm.width, h = bm.height, bits = s.bits;
  }
  cairo_surface_flush(surface.get());
  const unsigned char *data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // Must stay the same formula as bmWidthBytes in GetBitmapInfo. Cairo's stride is its own, hence
  // the separate steps for source and target rows.
  const size_t row_bytes = static_cast<size_t>((w * bits + 15) / 16 * 2);
  std::vector<std::uint8_t> out(row_bytes * h, 0);
  for (int y = 0; y < h; ++y) {
    const auto *src =
        reinterpret_cast<const std::uint32_t *>(data + static_cast<size_t>(y) * stride);
    std::uint8_t *dst = &out[row_bytes * y];
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = src[x];
      const std::uint8_t r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
      if (bits == 32) {
        dst[4 * x] = b, dst[4 * x + 1] = g, dst[4 * x + 2] = r, dst[4 * x + 3] = 0;
      } else if (bits == 24) {
        dst[3 * x] = b, dst[3 * x + 1] = g, dst[3 * x + 2] = r;
      } else {
        // Packs 5-6-5 bits, low byte first: r 255, g 128, b 0 gives 0xF800 | 0x0400 = 0xFC00,
        // stored as 00 FC.
        const std::uint16_t v =
            static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
        dst[2 * x] = v & 0xff, dst[2 * x + 1] = v >> 8;
      }
    }
  }
  return out;
}

void DeleteObject(HBITMAP bitmap) {
  State &s = state();
  std::lock_guard lock(s.mu);
  fault(s, "DeleteObject", FailAs::Win32);
  bitmap_of(s, bitmap, "DeleteObject");
  // A bitmap in use stays alive and the call raises; select another one into the DC, or delete the
  // DC, first.
  for (const auto &[h, dc] : s.dcs)
    if (dc.selected == bitmap)
      win32("DeleteObject", ERROR_INVALID_PARAMETER,
            "The object is selected into a device context.");
  s.bitmaps.erase(bitmap);
}

void DeleteDC(HDC hdc) {
  State &s = state();
  std::lock_guard lock(s.mu);
  fault(s, "DeleteDC", FailAs::Win32);
  Dc &dc = dc_of(s, hdc, "DeleteDC");
  if (dc.screen)
    win32("DeleteDC", ERROR_INVALID_HANDLE, "The handle is invalid.");
  // The bitmap selected into the DC is not deleted with it and still has to be given to
  // DeleteObject.
  s.dcs.erase(hdc);
}

void ReleaseDC(HWND hwnd, HDC hdc) {
  State &s = state();
  std::lock_guard lock(s.mu);
  fault(s, "ReleaseDC", FailAs::Win32);
  Dc &dc = dc_of(s, hdc, "ReleaseDC");
  if (!dc.screen || hwnd != dc.window)
    win32("ReleaseDC", ERROR_INVALID_HANDLE, "The handle is invalid.");
  s.dcs.erase(hdc);
}

HENHMETAFILE SetEnhMetaFileBits(std::uint32_t size, const std::uint8_t *bytes) {
  State &s = state();
  {
    std::lock_guard lock(s.mu);
    if (fault(s, "SetEnhMetaFileBits", FailAs::Quiet) || !bytes)
      return 0;
  }
  // Parsing runs without the lock. load_emf copies the bytes, so the caller may free its buffer
  // once this returns.
  auto pic = detail::load_emf(std::string_view(reinterpret_cast<const char *>(bytes), size));
  if (!pic)
    return 0;
  std::lock_guard lock(s.mu);
  const HENHMETAFILE h = s.next++;
  s.pictures[h] = std::make_shared<const detail::Picture>(std::move(*pic));
  return h;
}

HENHMETAFILE SetWinMetaFileBits(std::uint32_t size, const std::uint8_t *bytes, HDC,
                                const METAFILEPICT *pict) {
  State &s = state();
  {
    std::lock_guard lock(s.mu);
    if (fault(s, "SetWinMetaFileBits", FailAs::Quiet) || !bytes)
      return 0;
  }
  // The DC argument is not used; the picture's size comes from `pict` or, without usable extents,
  // from the records.
  auto pic = detail::load_wmf(std::string_view(reinterpret_cast<const char *>(bytes), size), pict);
  if (!pic)
    return 0;
  std::lock_guard lock(s.mu);
  const HENHMETAFILE h = s.next++;
  s.pictures[h] = std::make_shared<const detail::Picture>(std::move(*pic));
  return h;
}

std::uint32_t GetEnhMetaFileHeader(HENHMETAFILE emf, std::uint32_t size, ENHMETAHEADER *header) {
  State &s = state();
  std::lock_guard lock(s.mu);
  if (fault(s, "GetEnhMetaFileHeader", FailAs::Quiet))
    return 0;
  auto it = s.pictures.find(emf);
  if (it == s.pictures.end() || !header || size < sizeof(ENHMETAHEADER))
    return 0;
  *header = it->second->header;
  // The size of ENHMETAHEADER, and so the number of bytes just written.
  return 88;
}

BOOL PlayEnhMetaFile(HDC hdc, HENHMETAFILE emf, const RECTL *rect) {
  State &s = state();
  std::shared_ptr<const detail::Picture> pic;
  std::shared_ptr<cairo_surface_t> surface;
  {
    std::lock_guard lock(s.mu);
    if (fault(s, "PlayEnhMetaFile", FailAs::Quiet))
      return 0;
    auto dc = s.dcs.find(hdc);
    auto p = s.pictures.find(emf);
    if (dc == s.dcs.end() || p == s.pictures.end() || !rect)
      return 0;
    // This test comes before the blank count, so playing onto the stock bitmap doesn't use up a
    // blank play.
    auto bm = s.bitmaps.find(dc->second.selected);
    if (bm == s.bitmaps.end())
      return 1;
    if (s.blank > 0) {
      --s.blank;
      return 1;
    }
    pic = p->second;
    surface = bm->second.surface;
  }
  // The two shared pointers keep picture and surface alive if either handle is deleted during
  // playback.
  detail::play(*pic, surface.get(), *rect);
  return 1;
}

BOOL GdiFlush() {
  State &s = state();
  std::lock_guard lock(s.mu);
  // Drawing calls flush their surface before they return, so there is nothing to do but record the
  // call and apply faults.
  return fault(s, "GdiFlush", FailAs::Quiet) ? 0 : 1;
}

BOOL DeleteEnhMetaFile(HENHMETAFILE emf) {
  State &s = state();
  std::lock_guard lock(s.mu);
  if (fault(s, "DeleteEnhMetaFile", FailAs::Quiet))
    return 0;
  return s.pictures.erase(emf) ? 1 : 0;
}

namespace control {

void inject(Fault f) {
  State &s = state();
  std::lock_guard lock(s.mu);
  // Faults are tried in the order they were injected, and the first that fires hides later ones
  // for that call.
  s.faults.push_back(std::move(f));
}

void add_painter(Painter painter) {
  State &s = state();
  std::lock_guard lock(s.mu);
  s.painters.push_back(std::move(painter));
}

void blank_prints(int n) {
  State &s = state();
  std::lock_guard lock(s.mu);
  s.blank_prints = n;
}

void blank_plays(int n) {
  State &s = state();
  std::lock_guard lock(s.mu);
  s.blank = n;
}

void set_display_bits(int bits) {
  State &s = state();
  std::lock_guard lock(s.mu);
  // An unsupported depth such as 8 falls back to 32, which leaves GetBitmapBits just three pixel
  // layouts to write.
  s.bits = bits == 16 || bits == 24 ? bits : 32;
}

std::vector<std::string> calls() {
  State &s = state();
  std::lock_guard lock(s.mu);
  return s.calls;
}

unsigned live_objects() {
  State &s = state();
  std::lock_guard lock(s.mu);
  return static_cast<unsigned>(s.dcs.size() + s.bitmaps.size() + s.pictures.size());
}

void reset() {
  State &s = state();
  std::lock_guard lock(s.mu);
  s.dcs.clear();
  s.bitmaps.clear();
  s.pictures.clear();
  s.faults.clear();
  s.calls.clear();
  s.blank = 0;
  s.blank_prints = 0;
  s.bits = 32;
  // Runs with the lock held, so it must not come back to the GDI calls. Painters and the handle
  // counter are left as they are.
  detail::forget_reduced();
}

} // namespace control
} // namespace qbl::gdi
