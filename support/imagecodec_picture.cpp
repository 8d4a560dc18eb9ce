// Pictures of documents and slides: only the formats a document holds, each read by its own
// library straight into an image of the size it is shown at. No picture reaches OpenCV's codec
// library, whose other decoders (medical, geographic, HDR files ...) abort the process on a
// bad stream, and none is held at its full size when it is shown smaller.
#include "support/imagecodec.h"
#include "support/imagecodec_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <opencv2/imgproc.hpp>
#include <png.h>
#include <tiffio.h>

namespace qbl::imagecodec {
namespace {

using namespace detail;

// The reduced image is never larger than this, whatever a caller asks: the accumulators of
// a reduction cost 4 bytes a channel of it.
constexpr long long MAX_SHOWN_PIXELS = 4LL << 20;
// Blocks wider or taller than this could overflow a 32-bit sum of 8-bit values.
constexpr int MAX_FACTOR = 4096;
// Memory a JPEG decoder may take for a picture stored in several scans (its coefficients),
// and the scans it may hold: more is a crafted file, not a photo.
constexpr long JPEG_MAX_MEMORY = 192L << 20;
constexpr int JPEG_MAX_SCANS = 500;
// What one TIFF allocation (a strip or a tile) may take, and the band of rows read at once.
constexpr long TIFF_MAX_ALLOC = 128L << 20;
constexpr long TIFF_BAND_BYTES = 16L << 20;

unsigned be16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }

// Rows are read one at a time, so a side is bounded as well as the area.
constexpr long long MAX_SIDE = 1 << 16;

// What a read takes: pixels in all and along a side.
struct Bound {
  long long pixels, side;
};
constexpr Bound PICTURE_BOUND{PICTURE_MAX_PIXELS, MAX_SIDE};
// A photo reduced as it is read holds a row at a time, however long: OpenCV's own bounds.
constexpr Bound REDUCED_BOUND{REDUCED_MAX_PIXELS, 1 << 20};

bool within_budget(long long w, long long h, Bound bound = PICTURE_BOUND) {
  return w > 0 && h > 0 && w <= bound.side && h <= bound.side && w * h <= bound.pixels;
}

// ---- Reduction as rows arrive --------------------------------------------------------------

// Averages the pixels of an in_w x in_h picture over the blocks of the shown size as they
// arrive, in any order (interlaced files give their rows in passes); a pixel that never
// arrives counts as 0.
class Reducer {
public:
  Reducer(int in_w, int in_h, int channels, cv::Size shown)
      : in_w_(in_w), in_h_(in_h), c_(channels) {
    // Never enlarged: capped at the picture's own size first, so that a squeeze below keeps
    // the shape of what is shown.
    long long sw = std::min<long long>(std::max(1, shown.width), in_w);
    long long sh = std::min<long long>(std::max(1, shown.height), in_h);
    if (sw * sh > MAX_SHOWN_PIXELS) {
      const double k = std::sqrt(double(MAX_SHOWN_PIXELS) / double(sw * sh));
      sw = std::max(1LL, (long long)(double(sw) * k));
      sh = std::max(1LL, (long long)(double(sh) * k));
    }
    want_ = {int(std::min<long long>(sw, in_w)), int(std::min<long long>(sh, in_h))};
    out_w_ = int(std::clamp<long long>(sw, (in_w + MAX_FACTOR - 1) / MAX_FACTOR, in_w));
    out_h_ = int(std::clamp<long long>(sh, (in_h + MAX_FACTOR - 1) / MAX_FACTOR, in_h));
    out_ = cv::Mat(out_h_, out_w_, CV_MAKETYPE(CV_8U, c_), cv::Scalar::all(0));
    if (out_w_ == in_w && out_h_ == in_h)
      return;
    sums_.assign(size_t(out_w_) * size_t(out_h_) * size_t(c_), 0);
    col_.resize(size_t(in_w));
    cols_in_.assign(size_t(out_w_), 0);
    col_start_.assign(size_t(out_w_) + 1, in_w);
    for (int x = in_w - 1; x >= 0; --x) {
      const int bx = col_[size_t(x)] = int((long long)x * out_w_ / in_w);
      ++cols_in_[size_t(bx)];
      col_start_[size_t(bx)] = x;
    }
    rows_in_.assign(size_t(out_h_), 0);
    row_start_.assign(size_t(out_h_) + 1, in_h);
    for (int y = in_h - 1; y >= 0; --y) {
      const size_t by = band(y);
      ++rows_in_[by];
      row_start_[by] = y;
    }
  }

  // n pixels of row y, at columns x0, x0 + dx, ..., c_ bytes each.
  void pixels(int y, int x0, int dx, const unsigned char *px, int n) {
    if (y < 0 || y >= in_h_)
      return;
    if (sums_.empty()) {
      unsigned char *row = out_.ptr<unsigned char>(y);
      for (int i = 0, x = x0; i < n && x < in_w_; ++i, x += dx)
        std::memcpy(row + size_t(x) * size_t(c_), px + size_t(i) * size_t(c_), size_t(c_));
      return;
    }
    std::uint32_t *sums = sums_.data() + band(y) * size_t(out_w_) * size_t(c_);
    for (int i = 0, x = x0; i < n && x < in_w_; ++i, x += dx) {
      std::uint32_t *s = sums + size_t(col_[size_t(x)]) * size_t(c_);
      const unsigned char *p = px + size_t(i) * size_t(c_);
      for (int k = 0; k < c_; ++k)
        s[k] += p[k];
    }
  }
  void row(int y, const unsigned char *px) { pixels(y, 0, 1, px, in_w_); }

  // Columns x0 to x1 - 1 of rows y0 to y0 + n - 1, all of one colour (c_ bytes): reduced, at
  // the cost of the blocks they cover rather than of their pixels, so that a file of a few
  // bytes that stands for a large plain area costs little to read.
  void fill(int y0, int n, int x0, int x1, const unsigned char *colour) {
    const int y1 = std::min(in_h_, y0 + n);
    y0 = std::max(0, y0), x0 = std::max(0, x0), x1 = std::min(in_w_, x1);
    if (y0 >= y1 || x0 >= x1)
      return;
    if (sums_.empty()) {
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
          std::memcpy(out_.ptr<unsigned char>(y) + size_t(x) * size_t(c_), colour, size_t(c_));
      return;
    }
    for (int y = y0; y < y1;) {
      const size_t by = band(y);
      const int rows = std::min(y1, row_start_[by + 1]) - y;
      std::uint32_t *sums = sums_.data() + by * size_t(out_w_) * size_t(c_);
      for (int bx = col_[size_t(x0)]; bx <= col_[size_t(x1 - 1)]; ++bx) {
        const int from = std::max(x0, col_start_[size_t(bx)]);
        const int to = std::min(x1, col_start_[size_t(bx) + 1]);
        // At most a block's pixels, so within what a block's sum holds.
        const auto k = std::uint32_t(to - from) * std::uint32_t(rows);
        std::uint32_t *s = sums + size_t(bx) * size_t(c_);
        for (int i = 0; i < c_; ++i)
          s[i] += colour[i] * k;
      }
      y += rows;
    }
  }

  cv::Mat finish() {
    if (sums_.empty())
      return out_;
    const std::uint32_t *s = sums_.data();
    for (int by = 0; by < out_h_; ++by) {
      unsigned char *dst = out_.ptr<unsigned char>(by);
      for (int bx = 0; bx < out_w_; ++bx) {
        const std::uint32_t n = rows_in_[size_t(by)] * cols_in_[size_t(bx)];
        for (int k = 0; k < c_; ++k, ++s, ++dst)
          *dst = static_cast<unsigned char>((*s + n / 2) / n);
      }
    }
    sums_.clear();
    // Blocks are bounded to keep the sums in range: a picture thousands of times wider than
    // shown takes one more, small, step.
    if (out_.size() != want_) {
      cv::Mat fit;
      cv::resize(out_, fit, want_, 0, 0, cv::INTER_AREA);
      return fit;
    }
    return out_;
  }

private:
  int in_w_, in_h_, c_;
  int out_w_ = 0, out_h_ = 0;
  cv::Size want_;
  cv::Mat out_;
  std::vector<std::uint32_t> sums_;
  std::vector<int> col_, col_start_, row_start_; // a block's first column and row
  std::vector<std::uint32_t> cols_in_, rows_in_;

  size_t band(int y) const { return size_t((long long)y * out_h_ / in_h_); }
};

// ---- PNG -----------------------------------------------------------------------------------

void png_quiet(png_structp, png_const_charp) {}
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (png)
      info = png_create_info_struct(png);
  }
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

bool png_reduced(PngReader &r, PngSource &src, cv::Size shown, Bound bound,
                 std::unique_ptr<Reducer> &red, std::vector<png_byte> &row) {
  if (setjmp(png_jmpbuf(r.png)))
    return false;
  png_set_read_fn(r.png, &src, png_read_bytes);
  png_read_info(r.png, r.info);
  png_uint_32 w = 0, h = 0;
  int bits = 0, colour = 0, interlace = 0;
  png_get_IHDR(r.png, r.info, &w, &h, &bits, &colour, &interlace, nullptr, nullptr);
  if (!within_budget(w, h, bound))
    return false;
  const bool alpha =
      (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  png_set_strip_16(r.png);
  png_set_packing(r.png);
  if (colour == PNG_COLOR_TYPE_PALETTE)
    png_set_palette_to_rgb(r.png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0 && bits < 8)
    png_set_expand_gray_1_2_4_to_8(r.png);
  if (png_get_valid(r.png, r.info, PNG_INFO_tRNS))
    png_set_tRNS_to_alpha(r.png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0)
    png_set_gray_to_rgb(r.png);
  png_set_bgr(r.png);
  png_read_update_info(r.png, r.info);
  const int channels = alpha ? 4 : 3;
  if (png_get_channels(r.png, r.info) != channels)
    return false;
  red = std::make_unique<Reducer>(int(w), int(h), channels, shown);
  row.resize(png_get_rowbytes(r.png, r.info));
  // Without libpng's interlace handling each pass comes as its own small image: its pixels
  // go where the pass puts them, so no full-size image is ever held.
  const int passes = interlace == PNG_INTERLACE_ADAM7 ? 7 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const png_uint_32 rows = passes == 1 ? h : PNG_PASS_ROWS(h, pass);
    const png_uint_32 cols = passes == 1 ? w : PNG_PASS_COLS(w, pass);
    if (rows == 0 || cols == 0)
      continue;
    for (png_uint_32 i = 0; i < rows; ++i) {
      png_read_row(r.png, row.data(), nullptr);
      if (passes == 1)
        red->row(int(i), row.data());
      else
        red->pixels(int(PNG_ROW_FROM_PASS_ROW(i, pass)), int(PNG_PASS_START_COL(pass)),
                    1 << PNG_PASS_COL_SHIFT(pass), row.data(), int(cols));
    }
  }
  return true;
}

cv::Mat png_picture(std::string_view bytes, cv::Size shown, Bound bound) {
  PngReader r;
  if (!r.png || !r.info)
    throw std::bad_alloc();
  PngSource src{bytes};
  std::unique_ptr<Reducer> red; // outside the jump's reach, as everything it must free
  std::vector<png_byte> row;
  if (!png_reduced(r, src, shown, bound, red, row))
    return {};
  return red->finish();
}

// ---- JPEG ----------------------------------------------------------------------------------

void jpeg_quiet(j_common_ptr) {}
void jpeg_scan_limit(j_common_ptr cinfo) {
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > JPEG_MAX_SCANS)
    jpeg_fail(cinfo);
}

struct JpegDecoder {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  jpeg_progress_mgr progress{};
  JpegDecoder() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_fail;
    err.pub.output_message = jpeg_quiet;
    progress.progress_monitor = jpeg_scan_limit;
  }
  ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); }
};

// CMYK as Adobe's programs store it (inverted) or plain, to BGR.
void cmyk_to_bgr(const unsigned char *in, unsigned char *out, int n, bool inverted) {
  for (int i = 0; i < n; ++i, in += 4, out += 3) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    }
    out[0] = static_cast<unsigned char>((y * k + 127) / 255);
    out[1] = static_cast<unsigned char>((m * k + 127) / 255);
    out[2] = static_cast<unsigned char>((c * k + 127) / 255);
  }
}

bool jpeg_reduced(JpegDecoder &d, std::string_view bytes, cv::Size shown, Bound bound,
                  std::unique_ptr<Reducer> &red, std::vector<unsigned char> &row,
                  std::vector<unsigned char> &bgr) {
  if (setjmp(d.err.jump))
    return false;
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.mem->max_memory_to_use = JPEG_MAX_MEMORY;
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, ubytes(bytes), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK)
    return false;
  const long long w = d.cinfo.image_width, h = d.cinfo.image_height;
  if (!within_budget(w, h, bound))
    return false;
  const bool cmyk = d.cinfo.num_components == 4;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  // libjpeg reads at M/8 of the size, the smallest that still covers what is shown.
  const double need = std::max(double(std::max(1, shown.width)) / double(w),
                               double(std::max(1, shown.height)) / double(h));
  d.cinfo.scale_num = unsigned(std::clamp(int(std::ceil(need * 8 - 1e-9)), 1, 8));
  d.cinfo.scale_denom = 8;
  jpeg_start_decompress(&d.cinfo);
  const int ow = int(d.cinfo.output_width), oh = int(d.cinfo.output_height);
  red = std::make_unique<Reducer>(ow, oh, 3, shown);
  row.resize(size_t(ow) * size_t(d.cinfo.output_components));
  if (cmyk)
    bgr.resize(size_t(ow) * 3);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const int y = int(d.cinfo.output_scanline);
    JSAMPROW p = row.data();
    if (jpeg_read_scanlines(&d.cinfo, &p, 1) != 1)
      return false;
    if (cmyk) {
      cmyk_to_bgr(row.data(), bgr.data(), ow, d.cinfo.saw_Adobe_marker);
      red->row(y, bgr.data());
    } else {
      red->row(y, row.data());
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

cv::Mat jpeg_picture(std::string_view bytes, cv::Size shown, Bound bound) {
  JpegDecoder d;
  std::unique_ptr<Reducer> red;
  std::vector<unsigned char> row, bgr;
  if (!jpeg_reduced(d, bytes, shown, bound, red, row, bgr))
    return {};
  return red->finish();
}

// ---- GIF -----------------------------------------------------------------------------------

struct GifSource {
  std::string_view bytes;
  size_t at = 0;
};

int gif_read(GifFileType *gif, GifByteType *out, int n) {
  auto *src = static_cast<GifSource *>(gif->UserData);
  const size_t take = std::min(size_t(std::max(n, 0)), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, take);
  src->at += take;
  return int(take);
}

struct GifClose {
  void operator()(GifFileType *g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// The first frame on its screen; the screen outside the frame is transparent.
cv::Mat gif_picture(std::string_view bytes, cv::Size shown, Bound bound) {
  GifSource src{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&src, gif_read, &err));
  if (!gif)
    return {};
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) != GIF_OK)
      return {};
    if (type == TERMINATE_RECORD_TYPE)
      return {};
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType *ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) != GIF_OK)
        return {};
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK)
          transparent = gcb.TransparentColor;
      }
      while (ext)
        if (DGifGetExtensionNext(gif.get(), &ext) != GIF_OK)
          return {};
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE)
      continue;
    if (DGifGetImageDesc(gif.get()) != GIF_OK)
      return {};
    const GifImageDesc &desc = gif->Image;
    const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    const long long fw = desc.Width, fh = desc.Height;
    long long sw = gif->SWidth, sh = gif->SHeight;
    if (!map || !within_budget(fw, fh, bound))
      return {};
    if (!within_budget(sw, sh, bound)) {
      if (sw > 0 && sh > 0)
        return {};
      sw = fw, sh = fh; // no screen: the frame is the picture
    }
    const bool covers = desc.Left == 0 && desc.Top == 0 && fw >= sw && fh >= sh;
    const int channels = transparent != NO_TRANSPARENT_COLOR || !covers ? 4 : 3;
    Reducer red(int(sw), int(sh), channels, shown);
    std::vector<GifPixelType> line(static_cast<size_t>(fw));
    std::vector<unsigned char> px(size_t(fw) * size_t(channels));
    static const int START[] = {0, 4, 2, 1}, STEP[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass)
      for (long long fy = desc.Interlace ? START[pass] : 0; fy < fh;
           fy += desc.Interlace ? STEP[pass] : 1) {
        if (DGifGetLine(gif.get(), line.data(), int(fw)) != GIF_OK)
          return {};
        for (long long x = 0; x < fw; ++x) {
          unsigned char *p = px.data() + size_t(x) * size_t(channels);
          const int index = line[size_t(x)];
          const GifColorType c = index < map->ColorCount ? map->Colors[index] : GifColorType{};
          p[0] = c.Blue, p[1] = c.Green, p[2] = c.Red;
          if (channels == 4)
            p[3] = index == transparent ? 0 : 255;
        }
        const long long y = desc.Top + fy;
        if (desc.Left < sw)
          red.pixels(int(y), desc.Left, 1, px.data(), int(std::min(fw, sw - desc.Left)));
      }
    return red.finish();
  }
}

// ---- BMP -----------------------------------------------------------------------------------

struct BmpInfo {
  long long width = 0, height = 0; // height < 0: rows top-down
  unsigned bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t masks[3] = {0, 0, 0};
  std::vector<std::array<unsigned char, 3>> palette; // BGR
  size_t offset = 0;
};

std::optional<BmpInfo> bmp_info(std::string_view bytes, Bound bound = PICTURE_BOUND) {
  const unsigned char *p = ubytes(bytes);
  if (bytes.size() < 26 || bytes.substr(0, 2) != "BM")
    return std::nullopt;
  BmpInfo b;
  b.offset = le32(p + 10);
  const std::uint32_t header = le32(p + 14);
  size_t entry = 4;
  if (header == 12) {
    b.width = le16(p + 18);
    b.height = le16(p + 20);
    b.bits = le16(p + 24);
    entry = 3;
  } else if (header >= 40 && bytes.size() >= 54) {
    b.width = static_cast<std::int32_t>(le32(p + 18));
    b.height = static_cast<std::int32_t>(le32(p + 22));
    b.bits = le16(p + 28);
    b.compression = le32(p + 30);
  } else {
    return std::nullopt;
  }
  const long long rows = b.height < 0 ? -b.height : b.height;
  if (!within_budget(b.width, rows, bound))
    return std::nullopt;
  const size_t after = 14 + size_t(header);
  size_t palette_at = after;
  // Bit fields follow a 40-byte header, or are part of a longer one, at the same place.
  if (header >= 40 && (b.compression == 3 || b.compression == 6)) {
    if (bytes.size() < 66)
      return std::nullopt;
    for (int i = 0; i < 3; ++i)
      b.masks[i] = le32(p + 54 + 4 * size_t(i));
    if (header < 52)
      palette_at += b.compression == 6 ? 16 : 12;
  }
  if (b.bits <= 8) {
    size_t count = 1u << b.bits;
    if (header >= 40 && le32(p + 46) != 0)
      count = std::min<size_t>(count, le32(p + 46));
    for (size_t i = 0; i < count && palette_at + (i + 1) * entry <= bytes.size(); ++i) {
      const unsigned char *e = p + palette_at + i * entry;
      b.palette.push_back({e[0], e[1], e[2]});
    }
    if (b.palette.empty())
      return std::nullopt;
  }
  return b;
}

// A channel of a bit-field pixel, brought to 8 bits.
unsigned char masked(std::uint32_t v, std::uint32_t mask) {
  if (!mask)
    return 0;
  const int shift = __builtin_ctz(mask);
  const std::uint32_t max = mask >> shift;
  return static_cast<unsigned char>((((v & mask) >> shift) * 255 + max / 2) / max);
}

cv::Mat bmp_picture(std::string_view bytes, cv::Size shown, Bound bound) {
  auto info = bmp_info(bytes, bound);
  if (!info || info->offset >= bytes.size())
    return {};
  const BmpInfo &b = *info;
  const int w = int(b.width), rows = int(b.height < 0 ? -b.height : b.height);
  const bool top_down = b.height < 0;
  const unsigned char *data = ubytes(bytes) + b.offset;
  const size_t avail = bytes.size() - b.offset;
  Reducer red(w, rows, 3, shown);
  std::vector<unsigned char> px(size_t(w) * 3);
  auto colour = [&](size_t index, unsigned char *out) {
    const auto &c = b.palette[index < b.palette.size() ? index : 0];
    std::memcpy(out, c.data(), 3);
  };
  if (b.compression == 1 || b.compression == 2) { // run-length encoded 8- or 4-bit indices
    if (top_down || b.bits != (b.compression == 1 ? 8u : 4u))
      return {};
    // Rows come bottom-up, each in pieces left to right: runs, literal pixels, and skipped
    // pixels, which are index 0 as is all the file leaves out. A piece of one colour is
    // filled whole, so the work follows the file, not the size it claims.
    const bool four = b.compression == 2;
    unsigned char zero[3], run[3];
    colour(0, zero);
    int y = 0, x = 0; // y counts rows from the bottom
    size_t at = 0;
    auto line = [&] { return rows - 1 - y; };
    auto end_row = [&] {
      red.fill(line(), 1, x, w, zero);
      ++y;
      x = 0;
    };
    while (y < rows && at + 2 <= avail) {
      const unsigned n = data[at], v = data[at + 1];
      at += 2;
      if (n > 0) {
        const int end = int(std::min<long long>(w, (long long)x + n));
        if (!four || v >> 4 == (v & 15)) {
          colour(four ? v & 15 : v, run);
          red.fill(line(), 1, x, end, run);
        } else {
          for (int i = 0; x + i < end; ++i)
            colour(i % 2 ? v & 15 : v >> 4, px.data() + 3 * size_t(i));
          red.pixels(line(), x, 1, px.data(), end - x);
        }
        x = end;
      } else if (v == 0) {
        end_row();
      } else if (v == 1) {
        break;
      } else if (v == 2) {
        if (at + 2 > avail)
          break;
        const int to = std::min(w, x + data[at]);
        const int dy = data[at + 1];
        at += 2;
        if (dy > 0) {
          end_row();
          const int whole = std::min(dy - 1, rows - y);
          red.fill(line() - whole + 1, whole, 0, w, zero);
          y += whole;
          x = 0;
        }
        red.fill(line(), 1, x, to, zero);
        x = std::max(x, to);
      } else {
        const size_t len = four ? (v + 1) / 2 : v;
        if (at + len > avail)
          break;
        const int end = int(std::min<long long>(w, (long long)x + v));
        for (int i = 0; x + i < end; ++i)
          colour(four ? (i % 2 ? data[at + size_t(i) / 2] & 15 : data[at + size_t(i) / 2] >> 4)
                      : data[at + size_t(i)],
                 px.data() + 3 * size_t(i));
        red.pixels(line(), x, 1, px.data(), end - x);
        x = end;
        at += (len + 1) & ~size_t(1);
      }
    }
    if (y < rows) {
      end_row();
      red.fill(0, rows - y, 0, w, zero);
    }
    return red.finish();
  }
  const bool fields = b.compression == 3 || b.compression == 6;
  if ((b.compression != 0 && !fields) || (fields && b.bits != 16 && b.bits != 32))
    return {};
  if (b.bits != 1 && b.bits != 2 && b.bits != 4 && b.bits != 8 && b.bits != 16 && b.bits != 24 &&
      b.bits != 32)
    return {};
  std::uint32_t masks[3] = {b.masks[0], b.masks[1], b.masks[2]};
  if (!fields && b.bits == 16)
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  const size_t pitch = (size_t(w) * b.bits + 31) / 32 * 4;
  const size_t row_bytes = (size_t(w) * b.bits + 7) / 8;
  if (avail < pitch * size_t(rows - 1) + row_bytes)
    return {};
  for (int i = 0; i < rows; ++i) {
    const unsigned char *src = data + size_t(i) * pitch;
    for (int x = 0; x < w; ++x) {
      unsigned char *out = px.data() + 3 * size_t(x);
      switch (b.bits) {
      case 24:
        std::memcpy(out, src + 3 * size_t(x), 3);
        break;
      case 32:
      case 16: {
        const std::uint32_t v =
            b.bits == 32 ? le32(src + 4 * size_t(x)) : le16(src + 2 * size_t(x));
        if (b.bits == 32 && !fields) {
          std::memcpy(out, src + 4 * size_t(x), 3);
          break;
        }
        out[0] = masked(v, masks[2]), out[1] = masked(v, masks[1]), out[2] = masked(v, masks[0]);
        break;
      }
      default: {
        const size_t bit = size_t(x) * b.bits;
        const unsigned v = (src[bit / 8] >> (8 - b.bits - bit % 8)) & ((1u << b.bits) - 1);
        colour(v, out);
      }
      }
    }
    red.row(top_down ? i : rows - 1 - i, px.data());
  }
  return red.finish();
}

// ---- TIFF ----------------------------------------------------------------------------------

struct TiffSource {
  std::string_view bytes;
  toff_t at = 0;
};

tmsize_t tiff_read(thandle_t h, void *out, tmsize_t n) {
  auto *s = static_cast<TiffSource *>(h);
  if (n <= 0 || s->at >= s->bytes.size())
    return 0;
  const size_t take = std::min(size_t(n), size_t(s->bytes.size() - s->at));
  std::memcpy(out, s->bytes.data() + s->at, take);
  s->at += take;
  return tmsize_t(take);
}
tmsize_t tiff_write(thandle_t, void *, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto *s = static_cast<TiffSource *>(h);
  const toff_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->bytes.size() : 0;
  s->at = base + off;
  return s->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource *>(h)->bytes.size(); }
int tiff_map(thandle_t, void **, toff_t *) { return 0; }
void tiff_unmap(thandle_t, void *, toff_t) {}
int tiff_quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

struct TiffClose {
  void operator()(TIFF *t) const { TIFFClose(t); }
};
struct RgbaEnd {
  TIFFRGBAImage *img;
  ~RgbaEnd() { TIFFRGBAImageEnd(img); }
};

cv::Mat tiff_picture(std::string_view bytes, cv::Size shown, Bound bound) {
  TiffSource src{bytes};
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (!opts)
    throw std::bad_alloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, TIFF_MAX_ALLOC);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
  std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("picture", "rm", &src, tiff_read,
                                                         tiff_write, tiff_seek, tiff_close,
                                                         tiff_size, tiff_map, tiff_unmap, opts));
  TIFFOpenOptionsFree(opts);
  if (!tif)
    return {};
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) || !within_budget(w, h, bound))
    return {};
  char message[1024];
  if (!TIFFRGBAImageOK(tif.get(), message))
    return {};
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, tif.get(), 0, message))
    return {};
  RgbaEnd end{&img};
  // Rows as stored, top first: no flip, so a band of rows lands as it is read.
  img.req_orientation = img.orientation;
  std::uint32_t band = h;
  if (TIFFIsTiled(tif.get()))
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &band);
  else
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &band);
  band = std::clamp<std::uint32_t>(
      band, 1, std::max<std::uint32_t>(1, std::uint32_t(TIFF_BAND_BYTES / (4L * w))));
  const int channels = img.alpha ? 4 : 3;
  Reducer red(int(w), int(h), channels, shown);
  std::vector<std::uint32_t> raster(size_t(band) * w);
  std::vector<unsigned char> px(size_t(w) * size_t(channels));
  for (std::uint32_t y = 0; y < h; y += band) {
    const std::uint32_t n = std::min(band, h - y);
    img.row_offset = int(y);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), w, n))
      return {};
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t *src_row = raster.data() + size_t(i) * w;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t v = src_row[x];
        unsigned char *p = px.data() + size_t(x) * size_t(channels);
        unsigned r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v);
        if (channels == 4) {
          const unsigned a = TIFFGetA(v);
          if (a > 0 && a < 255) // the reader gives colour times alpha
            r = std::min(255u, r * 255 / a), g = std::min(255u, g * 255 / a),
            b = std::min(255u, b * 255 / a);
          p[3] = static_cast<unsigned char>(a);
        }
        p[0] = static_cast<unsigned char>(b), p[1] = static_cast<unsigned char>(g),
        p[2] = static_cast<unsigned char>(r);
      }
      red.row(int(y + i), px.data());
    }
  }
  return red.finish();
}

// ---- Heads ---------------------------------------------------------------------------------

// A JPEG's size from its first start-of-frame marker.
std::pair<long long, long long> jpeg_size(std::string_view bytes) {
  const unsigned char *p = ubytes(bytes);
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (p[at] != 0xFF) {
      ++at;
      continue;
    }
    const unsigned char m = p[at + 1];
    if (m == 0xFF || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      at += m == 0xFF ? 1 : 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA)
      break;
    const size_t len = be16(p + at + 2);
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof && at + 9 <= bytes.size())
      return {be16(p + at + 7), be16(p + at + 5)};
    at += 2 + len;
  }
  return {0, 0};
}

std::pair<long long, long long> tiff_size_of(std::string_view bytes) {
  const unsigned char *p = ubytes(bytes);
  const bool le = p[0] == 'I';
  auto u16 = [&](size_t at) { return le ? le16(p + at) : be16(p + at); };
  auto u32 = [&](size_t at) { return le ? le32(p + at) : be32(p + at); };
  const size_t ifd = u32(4);
  if (ifd + 2 > bytes.size())
    return {0, 0};
  long long w = 0, h = 0;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count && ifd + 2 + 12 * (i + 1) <= bytes.size(); ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const unsigned tag = u16(e), type = u16(e + 2);
    const long long v = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 256)
      w = v;
    else if (tag == 257)
      h = v;
  }
  return {w, h};
}

} // namespace

Format sniff(std::string_view b) {
  auto starts = [&](std::string_view m) { return b.substr(0, m.size()) == m; };
  if (starts(PNG_MAGIC))
    return Format::Png;
  if (starts("\xFF\xD8\xFF"))
    return Format::Jpeg;
  if (starts("GIF87a") || starts("GIF89a"))
    return Format::Gif;
  if (starts("BM") && b.size() >= 18)
    return Format::Bmp;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)))
    return Format::Tiff;
  if (starts("\xD7\xCD\xC6\x9A") ||
      (b.size() >= 18 && (starts(std::string_view("\x01\0\x09\0", 4)) ||
                          starts(std::string_view("\x02\0\x09\0", 4)))))
    return Format::Wmf;
  if (b.size() >= 44 && starts(std::string_view("\x01\0\0\0", 4)) && b.substr(40, 4) == " EMF")
    return Format::Emf;
  return Format::Unknown;
}

PictureHead picture_head(std::string_view bytes) {
  PictureHead head{sniff(bytes)};
  const unsigned char *p = ubytes(bytes);
  std::pair<long long, long long> size{0, 0};
  switch (head.format) {
  case Format::Png:
    if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR")
      size = {be32(p + 16), be32(p + 20)};
    break;
  case Format::Jpeg:
    size = jpeg_size(bytes);
    break;
  case Format::Gif:
    if (bytes.size() >= 10)
      size = {le16(p + 6), le16(p + 8)};
    break;
  case Format::Bmp:
    if (auto b = bmp_info(bytes))
      size = {b->width, b->height < 0 ? -b->height : b->height};
    else if (bytes.size() >= 26)
      size = {std::llabs(static_cast<std::int32_t>(le32(p + 18))),
              std::llabs(static_cast<std::int32_t>(le32(p + 22)))};
    break;
  case Format::Tiff:
    if (bytes.size() >= 8)
      size = tiff_size_of(bytes);
    break;
  default:
    break;
  }
  head.width = size.first;
  head.height = size.second;
  return head;
}

bool PictureHead::too_large() const {
  return (width > 0 || height > 0) && !within_budget(std::max(1LL, width), std::max(1LL, height));
}

namespace {

cv::Mat picture_within(std::string_view bytes, cv::Size shown, Bound bound) {
  switch (sniff(bytes)) {
  case Format::Png:
    return png_picture(bytes, shown, bound);
  case Format::Jpeg:
    return jpeg_picture(bytes, shown, bound);
  case Format::Gif:
    return gif_picture(bytes, shown, bound);
  case Format::Bmp:
    return bmp_picture(bytes, shown, bound);
  case Format::Tiff:
    return tiff_picture(bytes, shown, bound);
  default:
    return {};
  }
}

} // namespace

cv::Mat decode_picture(std::string_view bytes, cv::Size shown) {
  return picture_within(bytes, shown, PICTURE_BOUND);
}

cv::Mat decode_reduced(std::string_view bytes, int max_edge) {
  max_edge = std::max(1, max_edge);
  const PictureHead head = picture_head(bytes);
  // The formats decode reads, and no other: a photo is never a GIF or a metafile.
  const bool reducible = head.format == Format::Png || head.format == Format::Jpeg ||
                         head.format == Format::Bmp || head.format == Format::Tiff;
  const long long longer = std::max(head.width, head.height);
  if (reducible && longer > max_edge) {
    // The shape kept, each side at least a pixel; rows are read one at a time, so only the
    // reduced image and a row of the picture are ever held.
    const double k = double(max_edge) / double(longer);
    auto side = [&](long long v) {
      return int(std::clamp<long long>(std::llround(double(v) * k), 1, max_edge));
    };
    return picture_within(bytes, {side(head.width), side(head.height)}, REDUCED_BOUND);
  }
  if (head.format == Format::Gif)
    return {};
  return decode(bytes, Pixels::AsStored);
}

} // namespace qbl::imagecodec
