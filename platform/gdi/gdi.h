#pragma once
// Stand-in for the GDI calls the metafile renderer makes: device contexts, compatible bitmaps,
// enhanced-metafile handles from EMF bytes or WMF records, their headers, and playback
// stretched onto a rectangle. Playback is our own bounded WMF/EMF record player over Cairo.
// The DC and bitmap calls raise on failure (Win32Error, or DcError for the DC-object layer);
// the metafile calls answer a null handle or 0 as GDI does.
#include <cstdint>
#include <string>
#include <vector>

#include "support/errors.h"

namespace qbl::gdi {

using HWND = std::uintptr_t;
using HDC = std::uintptr_t;
using HBITMAP = std::uintptr_t;
using HENHMETAFILE = std::uintptr_t;
using BOOL = int;

inline constexpr std::int32_t MM_ANISOTROPIC = 8;

struct RECTL {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct METAFILEPICT {
  std::int32_t mm = 0;
  std::int32_t xExt = 0;
  std::int32_t yExt = 0;
  std::uintptr_t hMF = 0;
};

// The leading 88 bytes of an EMF header record.
struct ENHMETAHEADER {
  std::uint32_t iType = 0;
  std::uint32_t nSize = 0;
  RECTL rclBounds;
  RECTL rclFrame;
  std::uint32_t dSignature = 0;
  std::uint32_t nVersion = 0;
  std::uint32_t nBytes = 0;
  std::uint32_t nRecords = 0;
  std::uint16_t nHandles = 0;
  std::uint16_t sReserved = 0;
  std::uint32_t nDescription = 0;
  std::uint32_t offDescription = 0;
  std::uint32_t nPalEntries = 0;
  std::int32_t szlDevice[2] = {0, 0};
  std::int32_t szlMillimeters[2] = {0, 0};
};

struct BITMAP {
  std::int32_t bmType = 0;
  std::int32_t bmWidth = 0;
  std::int32_t bmHeight = 0;
  std::int32_t bmWidthBytes = 0;
  std::uint16_t bmPlanes = 1;
  std::uint16_t bmBitsPixel = 0;
};

// A failure of the device-context and bitmap object layer (FillSolidRect, say).
class DcError : public errors::Error {
public:
  using errors::Error::Error;
};

inline constexpr std::uint32_t PW_RENDERFULLCONTENT = 2;

HDC GetDC(HWND hwnd);
// The DC of the whole window, frame and caption included; give it back with ReleaseDC.
HDC GetWindowDC(HWND hwnd);
// The window paints itself into the bitmap selected into hdc, at its own size, waiting for its
// thread as long as that takes. 0 when the window is gone or refuses.
BOOL PrintWindow(HWND hwnd, HDC hdc, std::uint32_t flags);
HDC CreateCompatibleDC(HDC hdc);
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height);
// Selects a bitmap into a memory DC and returns the one it replaces.
HBITMAP SelectObject(HDC hdc, HBITMAP bitmap);
// An opaque fill of the rectangle in one colour (0x00BBGGRR).
void FillSolidRect(HDC hdc, const RECTL &rect, std::uint32_t color);
BITMAP GetBitmapInfo(HBITMAP bitmap);
// All the bitmap's bits, rows top to bottom, each padded to an even number of bytes.
std::vector<std::uint8_t> GetBitmapBits(HBITMAP bitmap);
void DeleteObject(HBITMAP bitmap);
void DeleteDC(HDC hdc);
void ReleaseDC(HWND hwnd, HDC hdc);

HENHMETAFILE SetEnhMetaFileBits(std::uint32_t size, const std::uint8_t *bytes);
HENHMETAFILE SetWinMetaFileBits(std::uint32_t size, const std::uint8_t *bytes, HDC ref,
                                const METAFILEPICT *pict);
std::uint32_t GetEnhMetaFileHeader(HENHMETAFILE emf, std::uint32_t size, ENHMETAHEADER *header);
BOOL PlayEnhMetaFile(HDC hdc, HENHMETAFILE emf, const RECTL *rect);
BOOL GdiFlush();
BOOL DeleteEnhMetaFile(HENHMETAFILE emf);

} // namespace qbl::gdi
