// Metafile pictures through GDI: recognition, size from the placeable header, playback into a
// memory bitmap with retries when GDI draws nothing, and the crop to the ink.
#include "docmirror/metafile.h"

#include <algorithm>
#include <cmath>

#include "docmirror/metafile_detail.h"
#include "foundation/logsetup.h"
#include "support/errors.h"
#include "support/text.h"

namespace qbl::metafile {
namespace detail {
namespace {

// Compared with the first four bytes read little-endian, so a placeable file starts with D7 CD C6
// 9A.
constexpr std::uint32_t PLACEABLE_KEY = 0x9AC6CDD7;
constexpr std::string_view EMF_SIGNATURE = " EMF";
constexpr std::int64_t PLACEABLE_SIZE = 22;
constexpr double DEFAULT_W = 600, DEFAULT_H = 200; // pixels at scale 1 when nothing says
// This limit is below CONTENT_UP_TO, so greys from 240 to 245 widen the crop but do not count as
// ink. A picture with nothing darker is cropped, then treated as blank by render_on and tried
// again.
constexpr int INK_BELOW = 240;
constexpr int CONTENT_UP_TO = 245;

void log_debug(std::string_view message, const std::exception_ptr &failure = nullptr) {
  logsetup::get("qbl.metafile").text(logsetup::Level::DEBUG, message, failure);
}

// Reads little-endian without a bounds check, so callers test the size first. The top byte is
// widened to unsigned before the shift, since a value of 0x80 or more would not fit a signed int.
std::uint32_t u32(std::string_view d, size_t at) {
  return static_cast<std::uint8_t>(d[at]) | static_cast<std::uint8_t>(d[at + 1]) << 8 |
         static_cast<std::uint8_t>(d[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 3])) << 24;
}
std::uint16_t u16(std::string_view d, size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(d[at]) |
                                    static_cast<std::uint8_t>(d[at + 1]) << 8);
}
std::int16_t i16(std::string_view d, size_t at) { return static_cast<std::int16_t>(u16(d, at)); }

bool is_emf(std::string_view data) {
  // The signature takes bytes 40 to 43, so the size test has to come before the substr and
  // compare.
  return data.size() > 44 && data.substr(40, 4) == EMF_SIGNATURE;
}
bool is_placeable(std::string_view data) {
  return data.size() >= 4 && u32(data, 0) == PLACEABLE_KEY;
}

// Rounds to the nearest whole number, halves to the even neighbour, in 64 bits.
std::int64_t round_even(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

// Pixels of a side in 0.01 mm at 96 px per inch times the scale.
double pixels(double hundredths_mm, double scale) {
  // 2540 is 25.4 mm or one inch, so at scale 3 it gives 288 pixels.
  return std::nearbyint(hundredths_mm / 100.0 / 25.4 * 96.0 * scale);
}

// GDI takes byte counts in 32 bits. The throw keeps a larger size from being cut short silently,
// and _render_once turns it into a failed try.
std::uint32_t fit_u32(size_t n) {
  if (n > 0xFFFFFFFFu)
    throw errors::BadValueError("metafile larger than GDI takes");
  return static_cast<std::uint32_t>(n);
}

// The weights add up to 1000 and the 500 rounds to nearest, so white stays 255 and pure red gives
// 76.
int grey(const std::uint8_t *p) { return (299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000; }

// The error kinds that count as a failed GDI step.
template <class F> bool gdi_step(F &&step) {
  // Only the listed kinds become false. Anything else, such as std::bad_alloc, passes through to
  // the caller.
  try {
    step();
    return true;
  } catch (const errors::Win32Error &) {
  } catch (const gdi::DcError &) {
  } catch (const errors::BadValueError &) {
  } catch (const errors::OsError &) {
  } catch (const errors::WrongTypeError &) {
  }
  return false;
}

} // namespace

Size _placeable_extent(std::string_view data) {
  if (data.size() < 16)
    return {0, 0};
  // The corners are signed 16-bit values, and holding them in 64 bits keeps right - left from
  // overflowing.
  const std::int64_t left = i16(data, 6), top = i16(data, 8), right = i16(data, 10),
                     bottom = i16(data, 12);
  double inch = u16(data, 14);
  // Avoids dividing by zero. 1440 units per inch makes each unit a twip.
  if (inch == 0)
    inch = 1440;
  // The absolute value accepts boxes whose corners are swapped. A width of 2880 units at 1440 per
  // inch is 2 inches, which is returned as 5080.
  const double w = std::abs(static_cast<double>(right - left)) / inch;
  const double h = std::abs(static_cast<double>(bottom - top)) / inch;
  return {round_even(w * 2540), round_even(h * 2540)};
}

std::pair<gdi::HENHMETAFILE, Size> _emf_handle_from_bytes(std::string_view data) {
  if (is_emf(data)) {
    const auto h = gdi::SetEnhMetaFileBits(fit_u32(data.size()),
                                           reinterpret_cast<const std::uint8_t *>(data.data()));
    // The size stays unknown here, which makes _render_once read it from the EMF header instead.
    return {h, {0, 0}};
  }
  Size size{0, 0};
  std::string_view records = data;
  if (static_cast<std::int64_t>(data.size()) > PLACEABLE_SIZE && is_placeable(data)) {
    size = _placeable_extent(data);
    // GDI wants the plain WMF records, so the 22 bytes of placeable header are cut off once the
    // size has been read from them.
    records = data.substr(PLACEABLE_SIZE);
  }
  auto try_with = [&](std::int64_t x, std::int64_t y) {
    gdi::METAFILEPICT pict{gdi::MM_ANISOTROPIC, static_cast<std::int32_t>(x),
                           static_cast<std::int32_t>(y), 0};
    return gdi::SetWinMetaFileBits(
        fit_u32(records.size()), reinterpret_cast<const std::uint8_t *>(records.data()), 0, &pict);
  };
  // Header extents fit 32 bits: at most 65535 units at 1 unit per inch is 166 m.
  if (auto h = try_with(size.first, size.second))
    return {h, size};
  // The second attempt gives GDI no extents but still returns the size from the header, so the
  // bitmap keeps its proportions. The handle may be 0 here, and the caller has to check it.
  return {try_with(0, 0), size};
}

std::int64_t _ink_count(const Image &img) {
  // A buffer that does not match its dimensions counts as having ink. The early return also keeps
  // the loop from reading past the end.
  if (img.rgb.size() != static_cast<size_t>(img.width) * img.height * 3)
    return 1;
  std::int64_t n = 0;
  for (size_t i = 0; i < img.rgb.size(); i += 3)
    n += grey(&img.rgb[i]) < INK_BELOW;
  return n;
}

std::optional<Image> _autocrop(const Image &img, int margin) {
  // The box starts inside out, and right and bottom are exclusive. right therefore stays at -1
  // exactly when no pixel counts as content.
  int left = img.width, top = img.height, right = -1, bottom = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (grey(&img.rgb[(static_cast<size_t>(y) * img.width + x) * 3]) <= CONTENT_UP_TO) {
        left = std::min(left, x), right = std::max(right, x + 1);
        top = std::min(top, y), bottom = std::max(bottom, y + 1);
      }
  if (right < 0)
    return std::nullopt;
  // One dark pixel at x = 50 in a wide image gives 50 to 51, and a margin of 6 widens that to 44
  // to 57. The clamps keep the box inside the image.
  left = std::max(0, left - margin), top = std::max(0, top - margin);
  right = std::min(img.width, right + margin), bottom = std::min(img.height, bottom + margin);
  if (right - left < 2 || bottom - top < 2)
    return img;
  Image out{right - left, bottom - top, {}};
  out.rgb.reserve(static_cast<size_t>(out.width) * out.height * 3);
  for (int y = top; y < bottom; ++y) {
    const auto *row = &img.rgb[(static_cast<size_t>(y) * img.width + left) * 3];
    out.rgb.insert(out.rgb.end(), row, row + static_cast<size_t>(out.width) * 3);
  }
  return out;
}

std::optional<Image> _render_once(std::string_view data, double scale, int max_px) {
  gdi::HENHMETAFILE handle = 0;
  gdi::HDC screen = 0, mem = 0;
  gdi::HBITMAP bitmap = 0, previous = 0;
  // False only while the new bitmap is selected into mem, which tells cleanup whether it must put
  // the old one back.
  bool restored = true;
  std::optional<Image> result;

  auto cleanup = [&] {
    if (mem && !restored && !gdi_step([&] { gdi::SelectObject(mem, previous); }))
      log_debug("还原位图选择失败");
    // A bitmap still selected into the DC cannot be deleted before the DC is gone.
    bool bitmap_left = bitmap && !gdi_step([&] { gdi::DeleteObject(bitmap); });
    bool dc_left = mem && !gdi_step([&] { gdi::DeleteDC(mem); });
    // With the DC gone nothing holds the bitmap any more, so a delete that failed before gets a
    // second chance.
    if (bitmap_left && !dc_left)
      bitmap_left = !gdi_step([&] { gdi::DeleteObject(bitmap); });
    if (bitmap_left || dc_left)
      log_debug("释放 GDI 对象失败");
    if (screen && !gdi_step([&] { gdi::ReleaseDC(0, screen); }))
      log_debug("ReleaseDC 失败");
    if (handle && !gdi_step([&] {
          // This call reports failure by its return value, so it is turned into an exception that
          // gdi_step can count.
          if (!gdi::DeleteEnhMetaFile(handle))
            throw errors::Win32Error(6, std::string("DeleteEnhMetaFile"), "The handle is invalid.");
        }))
      log_debug("DeleteEnhMetaFile 失败");
  };

  auto once = [&] {
    Size size;
    std::tie(handle, size) = _emf_handle_from_bytes(data);
    if (!handle)
      return;
    double w = 0, h = 0;
    if (size.first > 0 && size.second > 0)
      w = pixels(size.first, scale), h = pixels(size.second, scale);
    // Sizes are tried in order: placeable header, EMF frame, EMF bounds, then the default. A side
    // of one pixel or less counts as unknown and moves on to the next source.
    if (w <= 1 || h <= 1) {
      gdi::ENHMETAHEADER header;
      header.nSize = 88;
      if (gdi::GetEnhMetaFileHeader(handle, 88, &header) != 0) {
        const auto &f = header.rclFrame;
        w = pixels(static_cast<double>(f.right) - f.left, scale);
        h = pixels(static_cast<double>(f.bottom) - f.top, scale);
        if (w <= 1 || h <= 1) {
          const auto &b = header.rclBounds;
          // The bounds are already in device pixels, so only the scale applies and not the
          // conversion from millimetres.
          w = std::trunc((static_cast<double>(b.right) - b.left) * scale);
          h = std::trunc((static_cast<double>(b.bottom) - b.top) * scale);
        }
      }
    }
    if (w <= 1 || h <= 1)
      w = std::trunc(DEFAULT_W * scale), h = std::trunc(DEFAULT_H * scale);
    if (w > max_px || h > max_px) {
      // One factor for both sides keeps the proportions: 4000 x 1000 with max_px 2000 becomes 2000
      // x 500. The lower limit of 1 saves a very thin side from being truncated to 0.
      const double k = static_cast<double>(max_px) / std::max(w, h);
      w = std::max(1.0, std::trunc(w * k));
      h = std::max(1.0, std::trunc(h * k));
    }
    // A scale or max_px that leaves no sane size is a bad value, not a picture.
    if (!(w >= 1 && h >= 1 && w <= 32767 && h <= 32767))
      throw errors::BadValueError("图元文件位图尺寸无效");
    // The negated test above also rejects NaN, so both values are in range for the cast.
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);

    screen = gdi::GetDC(0);
    mem = gdi::CreateCompatibleDC(screen);
    bitmap = gdi::CreateCompatibleBitmap(screen, iw, ih);
    previous = gdi::SelectObject(mem, bitmap);
    restored = false;
    // A new bitmap has no defined content, and the crop and the ink count both take white as
    // background.
    gdi::FillSolidRect(mem, {0, 0, iw, ih}, 0xFFFFFF);
    const gdi::RECTL dest{0, 0, iw, ih};
    gdi::PlayEnhMetaFile(mem, handle, &dest);
    // GDI may batch drawing calls, so they are flushed before the pixels are read.
    gdi::GdiFlush();
    // The bitmap is taken out of the DC before its bits are read and before cleanup deletes it.
    gdi::SelectObject(mem, previous);
    restored = true;
    const gdi::BITMAP info = gdi::GetBitmapInfo(bitmap);
    const std::vector<std::uint8_t> bits = gdi::GetBitmapBits(bitmap);
    const std::int64_t pixels_n = static_cast<std::int64_t>(info.bmWidth) * info.bmHeight;
    // The copy below relies on four bytes a pixel, so any other layout counts as a failed try.
    if (info.bmWidth <= 0 || info.bmHeight <= 0 ||
        static_cast<std::int64_t>(bits.size()) != pixels_n * 4)
      throw errors::BadValueError("位图字节数与尺寸不符");
    Image img{info.bmWidth, info.bmHeight,
              std::vector<std::uint8_t>(static_cast<size_t>(pixels_n) * 3)};
    for (std::int64_t i = 0; i < pixels_n; ++i) {
      // GDI stores blue first, so bytes 0 and 2 change places and the fourth byte is dropped.
      img.rgb[3 * i] = bits[4 * i + 2];
      img.rgb[3 * i + 1] = bits[4 * i + 1];
      img.rgb[3 * i + 2] = bits[4 * i];
    }
    result = _autocrop(img);
  };

  try {
    // The inner handlers turn known failures into an empty result. The outer one exists so that
    // cleanup also runs before an unexpected exception leaves.
    try {
      once();
    } catch (const errors::Win32Error &) {
      log_debug("图元文件渲染这一次失败", std::current_exception()), result.reset();
    } catch (const gdi::DcError &) {
      log_debug("图元文件渲染这一次失败", std::current_exception()), result.reset();
    } catch (const errors::BadValueError &) {
      log_debug("图元文件渲染这一次失败", std::current_exception()), result.reset();
    } catch (const errors::OsError &) {
      log_debug("图元文件渲染这一次失败", std::current_exception()), result.reset();
    } catch (const errors::WrongTypeError &) {
      log_debug("图元文件渲染这一次失败", std::current_exception()), result.reset();
    }
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return result;
}

std::optional<Image> render_on(clock::Clock &clock, std::string_view data, double scale, int max_px,
                               int tries) {
  const int n = std::max(1, tries);
  for (int t = 0; t < n; ++t) {
    auto img = _render_once(data, scale, max_px);
    if (img && _ink_count(*img) > 0)
      return img;
    // Pauses grow with each try and none follows the last: four tries wait 0.02, 0.04 and 0.06.
    // With tries at 0 or less there is one try and no pause.
    if (t + 1 < tries)
      clock.sleep(0.02 * (t + 1));
  }
  return std::nullopt;
}

} // namespace detail

bool looks_like_metafile(std::string_view name, std::string_view data) {
  const std::string lower = text::ascii_lower(name);
  auto ends = [&](std::string_view s) {
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  // A matching name is enough by itself, even when data is empty or holds something else.
  if (ends(".wmf") || ends(".emf"))
    return true;
  if (data.empty())
    return false;
  if (detail::is_placeable(data))
    return true;
  return detail::is_emf(data);
}

std::optional<Image> render(std::string_view data, double scale, int max_px, int tries) {
  return detail::render_on(clock::real(), data, scale, max_px, tries);
}

} // namespace qbl::metafile
