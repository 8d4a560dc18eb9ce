/*
 * Turns PNG, JPEG, BMP, TIFF and WebP bytes into OpenCV matrices, and matrices back into PNG or
 * JPEG bytes. decode picks a path from the leading bytes: libpng, libjpeg or a small bitmap reader
 * handles the common cases, and the rest goes to decode_picture or to a separately loaded OpenCV
 * module. The paths written out here check the size from the headers against a budget before the
 * pixel buffer is made. Library errors jump back to a setjmp in a helper, while the caller owns
 * everything that must be freed. Failures mostly come back as an empty matrix or false, though
 * failed reservations and libpng setup throw.
 */
#include "support/imagecodec.h"
#include "support/imagecodec_internal.h"

#include "support/imagecodec_cv.h"
#include "support/memaccount.h"
#include "support/ondemand.h"
#include "support/thread.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>

#include <jpeglib.h>
#include <opencv2/imgproc.hpp>
#include <png.h>

namespace qbl::imagecodec {
namespace {

using namespace detail;

// The longest side OpenCV's codecs take.
constexpr long long MAX_SIDE = 1 << 20;

// The one check of a decoded image's size: w x h pixels of an OpenCV type, in bytes, `copies`
// times over. Within the bound, the bytes are reserved from the memory account before any
// buffer is made, in the thread's job, which holds them until it ends (without one, the room
// is only checked): memaccount::OverShareError past the job's share, AccountFullError when no
// room came in time.
bool within_budget(long long w, long long h, int type, int copies = 1) {
  // The side limit is tested before the product, which keeps w * h at 2^40 or less, so it cannot
  // overflow. Dividing the bound by the element size avoids a second multiplication. Zero and
  // negative sides are refused here, so later code can rely on at least one pixel.
  if (!(w > 0 && h > 0 && w <= MAX_SIDE && h <= MAX_SIDE &&
        w * h <= DECODE_MAX_BYTES / (long long)CV_ELEM_SIZE(type)))
    return false;
  // The bound above applies to one copy, the reservation to all of them: 1000 x 500 of CV_8UC3
  // with two copies reserves 3,000,000 bytes.
  const std::size_t bytes = std::size_t(w) * std::size_t(h) * CV_ELEM_SIZE(type) * copies;
  if (memaccount::Job *job = memaccount::Scope::current()) {
    job->reserve(bytes);
  } else {
    memaccount::Job own;
    own.reserve(bytes);
  }
  return true;
}

// A WebP file's canvas, from its first chunk; 0 x 0 when it gives none.
std::pair<long long, long long> webp_size(std::string_view bytes) {
  const unsigned char *p = ubytes(bytes);
  // The furthest byte read below is p[29], so 30 bytes cover all three layouts.
  if (bytes.size() < 30)
    return {0, 0};
  const std::string_view chunk = bytes.substr(12, 4);
  // VP8X stores each side less one in 24 little-endian bits: 7F 07 00 is 1919, so the width is
  // 1920.
  if (chunk == "VP8X")
    return {1 + (p[24] | p[25] << 8 | p[26] << 16), 1 + (p[27] | p[28] << 8 | p[29] << 16)};
  if (chunk == "VP8L" && p[20] == 0x2F) {
    // VP8L packs both sides, each less one, into 14-bit fields of one word, width lowest.
    const std::uint32_t v = le32(p + 21);
    return {1 + (v & 0x3FFF), 1 + ((v >> 14) & 0x3FFF)};
  }
  // Plain VP8 stores the sides themselves in 14 bits; the mask drops the two scaling bits above
  // them.
  if (chunk == "VP8 ")
    return {le16(p + 26) & 0x3FFF, le16(p + 28) & 0x3FFF};
  return {0, 0};
}

// Whether a file handed to OpenCV's codecs fits the budget as the widest image they make of it
// (four 16-bit channels); a file whose headers give no size is left to their own bounds.
bool opencv_within_budget(std::string_view bytes) {
  PictureHead head = picture_head(bytes);
  // Only 0 x 0 counts as an unknown size. If just one side is zero, the file goes on to
  // within_budget and is refused there.
  if (head.width == 0 && head.height == 0) {
    auto [w, h] = webp_size(bytes);
    head.width = w, head.height = h;
  }
  if (head.width == 0 && head.height == 0)
    return true;
  // The library's image and the copy taken of it.
  return within_budget(head.width, head.height, CV_16UC4, 2);
}

// substr shortens to what there is, so input shorter than the magic compares unequal and needs no
// length check of its own.
bool has_prefix(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

// ---- OpenCV's codec library, for what is not read here ---------------------------------

const char *const CV_MODULE_FILE = "libqbl_imagecodec_cv.so";

// decode is written only inside the call_once on `once`, and stays null when the module could not
// be used.
struct CvCodecs {
  std::once_flag once;
  decltype(&qbl_imagecodec_cv_decode) decode = nullptr;
};

CvCodecs &cv_codecs() {
  static thread::NoDestructor<CvCodecs> c;
  return c.get();
}

// Callback through which the module hands over its pixels. The Mat here only wraps the given
// buffer; copyTo makes the deep copy into the caller's matrix, so the result does not depend on
// that buffer afterwards.
void take_pixels(void *ctx, int rows, int cols, int type, const unsigned char *data, size_t step) {
  cv::Mat(rows, cols, type, const_cast<unsigned char *>(data), step)
      .copyTo(*static_cast<cv::Mat *>(ctx));
}

// Decodes through the module, loading it on first use. The budget is checked first because the
// module's decoder makes its own buffers. Over budget, no usable module and a failed decode all
// give an empty matrix.
cv::Mat decode_with_opencv(std::string_view bytes, Pixels pixels) {
  if (!opencv_within_budget(bytes))
    return {};
  CvCodecs &c = cv_codecs();
  std::call_once(c.once, [&] {
    // Opened once and kept for the life of the process.
    void *h = dlopen(
        ondemand::module_path(reinterpret_cast<const void *>(&decode), CV_MODULE_FILE).c_str(),
        RTLD_NOW | RTLD_LOCAL);
    if (!h)
      return;
    auto abi =
        reinterpret_cast<decltype(&qbl_imagecodec_cv_abi)>(dlsym(h, "qbl_imagecodec_cv_abi"));
    auto decode =
        reinterpret_cast<decltype(&qbl_imagecodec_cv_decode)>(dlsym(h, "qbl_imagecodec_cv_decode"));
    // The ABI number must match before the decode pointer is kept, since a mismatched signature
    // would only show when called. If any test fails, the once flag is still spent, so later calls
    // return empty without trying again.
    if (abi && decode && abi() == QBL_IMAGECODEC_CV_ABI)
      c.decode = decode;
  });
  cv::Mat out;
  if (!c.decode ||
      c.decode(ubytes(bytes), bytes.size(), pixels == Pixels::Bgr, take_pixels, &out) != 0)
    return {};
  return out;
}

// ---- PNG ---------------------------------------------------------------------------------

// Whether an eXIf chunk precedes the end: its orientation turns a BGR read.
bool png_has_exif(std::string_view bytes) { return png_exif(bytes).has_value(); }

// Owns the libpng read structs. The constructor cannot report a failed allocation, so decode_png
// tests all three pointers before use; the destructor copes with null ones.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr, end = nullptr;
  PngReader() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png) {
      info = png_create_info_struct(png);
      end = png_create_info_struct(png);
    }
  }
  ~PngReader() { png_destroy_read_struct(&png, &info, &end); }
};

// The image's OpenCV type as stored, as OpenCV's reader gives it.
int png_stored_type(png_structp png, png_infop info) {
  const int bits = png_get_bit_depth(png, info);
  const int colour = png_get_color_type(png, info);
  int channels = 1;
  if (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_PALETTE) {
    png_bytep trans = nullptr;
    int num_trans = 0;
    png_color_16p values = nullptr;
    // png_get_tRNS leaves num_trans alone when the file has no such chunk, so its starting zero
    // means opaque. A palette or RGB image with transparency therefore becomes four channels,
    // without it three.
    png_get_tRNS(png, info, &trans, &num_trans, &values);
    channels = num_trans > 0 ? 4 : 3;
  } else if (colour == PNG_COLOR_TYPE_GRAY_ALPHA || colour == PNG_COLOR_TYPE_RGB_ALPHA) {
    // Grey with alpha also becomes four channels, as the reader expands the grey to three equal
    // ones.
    channels = 4;
  }
  return CV_MAKETYPE(bits == 16 ? CV_16U : CV_8U, channels);
}

// The transformations in the order OpenCV's reader sets them; the rows land in `m`.
bool png_read_pixels(PngReader &r, PngSource &src, Pixels pixels, cv::Mat &m,
                     std::vector<png_bytep> &rows) {
  // libpng reports errors by jumping here, so this must precede the first call that can fail. A
  // jump skips destructors, so no local below may own memory; the matrix and row list belong to
  // decode_png.
  if (setjmp(png_jmpbuf(r.png)))
    return false;
  png_set_read_fn(r.png, &src, png_read_bytes);
  png_read_info(r.png, r.info);
  png_uint_32 w = 0, h = 0;
  int bits = 0, colour = 0;
  png_get_IHDR(r.png, r.info, &w, &h, &bits, &colour, nullptr, nullptr, nullptr);
  // A BGR read is 8-bit with three channels whatever the file holds. The transformations below
  // must make libpng's rows exactly this wide.
  const int type = pixels == Pixels::Bgr ? CV_8UC3 : png_stored_type(r.png, r.info);
  if (!within_budget(w, h, type))
    return false;
  m.create(int(h), int(w), type);
  const bool colour_out = m.channels() > 1;
  // 16-bit samples are either cut to 8 bits or swapped from PNG's big-endian order; the swap does
  // nothing to 8-bit samples.
  if (m.depth() == CV_8U && bits == 16)
    png_set_strip_16(r.png);
  else
    png_set_swap(r.png);
  // Alpha must go when the matrix has no room for it: four values per pixel written into
  // three-channel rows would run past them.
  if (m.channels() < 4)
    png_set_strip_alpha(r.png);
  else
    png_set_tRNS_to_alpha(r.png);
  if (colour == PNG_COLOR_TYPE_PALETTE)
    png_set_palette_to_rgb(r.png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0 && bits < 8)
    png_set_expand_gray_1_2_4_to_8(r.png);
  if ((colour & PNG_COLOR_MASK_COLOR) && colour_out)
    png_set_bgr(r.png);
  else if (colour_out)
    png_set_gray_to_rgb(r.png);
  else
    png_set_rgb_to_gray(r.png, 1, 0.299, 0.587);
  png_set_interlace_handling(r.png);
  // Applies the transformations requested above, so it has to follow all of them and precede the
  // first row.
  png_read_update_info(r.png, r.info);
  // An interlaced image is filled in several passes over the same rows, so libpng gets pointers to
  // all of them at once.
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y)
    rows[y] = m.ptr<png_byte>(int(y));
  png_read_image(r.png, rows.data());
  png_read_end(r.png, r.end);
  return true;
}

cv::Mat decode_png(std::string_view bytes, Pixels pixels) {
  PngReader r;
  if (!r.png || !r.info || !r.end)
    throw std::bad_alloc();
  PngSource src{bytes};
  cv::Mat m;
  std::vector<png_bytep> rows; // outside the jump's reach, as everything it must free
  if (!png_read_pixels(r, src, pixels, m, rows))
    return {};
  return m;
}

// libpng delivers the file in consecutive pieces; each is appended to the vector registered with
// png_set_write_fn.
void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto *out = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void png_flush_nothing(png_structp) {}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngWriter() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png)
      info = png_create_info_struct(png);
  }
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// Writes the rows, which must already point into img, to out. On false, out may hold part of a
// file, which encode_png discards.
bool png_write_pixels(PngWriter &w, const cv::Mat &img, std::vector<png_bytep> &rows,
                      std::vector<unsigned char> &out, std::optional<int> compression) {
  if (setjmp(png_jmpbuf(w.png)))
    return false;
  png_set_write_fn(w.png, &out, png_write_bytes, png_flush_nothing);
  int strategy = 3; // Z_RLE
  if (compression) {
    png_set_compression_level(w.png, std::clamp(*compression, 0, 9));
    strategy = 0; // Z_DEFAULT_STRATEGY
  } else {
    // The fast default: the Sub filter stores each byte's difference from the pixel to its left,
    // so a flat 10, 10, 10 becomes 10, 0, 0, and run-length matching at level 1 packs the zeros
    // well.
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(w.png, 1);
  }
  png_set_compression_strategy(w.png, strategy);
  const int channels = img.channels();
  png_set_IHDR(w.png, w.info, png_uint_32(img.cols), png_uint_32(img.rows),
               img.depth() == CV_16U ? 16 : 8,
               channels == 1   ? PNG_COLOR_TYPE_GRAY
               : channels == 3 ? PNG_COLOR_TYPE_RGB
                               : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  // Set after the header is written and before the first row: they reorder BGR samples to RGB and
  // 16-bit samples to big-endian on the way out, leaving img untouched.
  png_set_bgr(w.png);
  png_set_swap(w.png);
  png_write_image(w.png, rows.data());
  png_write_end(w.png, w.info);
  return true;
}

// ---- JPEG --------------------------------------------------------------------------------

// Whether an APP1 "Exif" segment comes before the image data.
bool jpeg_has_exif(std::string_view bytes) {
  // Starts past the two-byte start marker. A segment's length counts its own two bytes but not the
  // marker, so one at 2 with length 16 leads to the next at 20.
  size_t at = 2;
  while (at + 4 <= bytes.size() && ubytes(bytes)[at] == 0xFF) {
    const unsigned char marker = ubytes(bytes)[at + 1];
    if (marker == 0xDA || marker == 0xD9) // start of scan, end of image
      return false;
    const size_t len = size_t(ubytes(bytes)[at + 2]) << 8 | ubytes(bytes)[at + 3];
    if (marker == 0xE1 && bytes.substr(at + 4, 6) == std::string_view("Exif\0\0", 6))
      return true;
    at += 2 + len;
  }
  return false;
}

// Failed ends the decode with an empty matrix; NotMine sends the same bytes on to OpenCV.
enum class JpegRead { Ok, Failed, NotMine };

// cinfo starts zeroed so that the destructor can run even if jpeg_create_decompress never
// completed. The error handler is set here because creation itself may already report an error.
struct JpegDecoder {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  JpegDecoder() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_fail;
  }
  ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); }
};

JpegRead jpeg_read_pixels(JpegDecoder &d, std::string_view bytes, Pixels pixels, cv::Mat &m) {
  if (setjmp(d.err.jump))
    return JpegRead::Failed;
  jpeg_create_decompress(&d.cinfo);
  jpeg_mem_src(&d.cinfo, ubytes(bytes), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK)
    return JpegRead::Failed;
  // CMYK goes through OpenCV's own conversion.
  if (d.cinfo.num_components == 4)
    return JpegRead::NotMine;
  // Grey output needs both a one-component file and a caller who did not ask for BGR.
  const bool colour = pixels == Pixels::Bgr || d.cinfo.num_components > 1;
  if (!within_budget(d.cinfo.image_width, d.cinfo.image_height, colour ? CV_8UC3 : CV_8UC1))
    return JpegRead::Failed;
  // jpeg_read_header fills in default output settings, so these overrides belong after it and
  // before jpeg_start_decompress.
  d.cinfo.out_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
  d.cinfo.out_color_components = colour ? 3 : 1;
  m.create(int(d.cinfo.image_height), int(d.cinfo.image_width), colour ? CV_8UC3 : CV_8UC1);
  jpeg_start_decompress(&d.cinfo);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = m.ptr<JSAMPLE>(int(d.cinfo.output_scanline));
    if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1)
      return JpegRead::Failed;
  }
  jpeg_finish_decompress(&d.cinfo);
  return JpegRead::Ok;
}

// jpeg_mem_dest allocates buf with malloc and leaves it to the caller, so it is freed here
// separately from cinfo.
struct JpegEncoder {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  JpegEncoder() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_fail;
  }
  ~JpegEncoder() {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
  }
};

bool jpeg_write_pixels(JpegEncoder &e, const cv::Mat &img, int quality, bool optimize) {
  if (setjmp(e.err.jump))
    return false;
  jpeg_create_compress(&e.cinfo);
  jpeg_mem_dest(&e.cinfo, &e.buf, &e.size);
  e.cinfo.image_width = JDIMENSION(img.cols);
  e.cinfo.image_height = JDIMENSION(img.rows);
  const int channels = img.channels();
  e.cinfo.input_components = channels;
  // Must be set before jpeg_set_defaults, which derives the file's colour space from it. JPEG has
  // no alpha, so the fourth channel is skipped as padding.
  e.cinfo.in_color_space = channels == 3   ? JCS_EXT_BGR
                           : channels == 4 ? JCS_EXT_BGRX
                                           : JCS_GRAYSCALE;
  jpeg_set_defaults(&e.cinfo);
  e.cinfo.restart_interval = 0;
  jpeg_set_quality(&e.cinfo, std::clamp(quality, 0, 100), TRUE);
  if (optimize)
    e.cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&e.cinfo, TRUE);
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPLE *>(img.ptr<JSAMPLE>(int(e.cinfo.next_scanline)));
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

// ---- BMP ---------------------------------------------------------------------------------

// Uncompressed 24- and 32-bit bitmaps as BGR, the clipboard's usual form; nullopt for any
// other bitmap.
std::optional<cv::Mat> decode_plain_bmp(std::string_view bytes) {
  // 14 bytes of file header plus the 40-byte info header, which covers every fixed field read
  // below.
  if (bytes.size() < 54)
    return std::nullopt;
  const unsigned char *p = ubytes(bytes);
  const std::uint32_t offset = le32(p + 10), header = le32(p + 14);
  const long long width = static_cast<std::int32_t>(le32(p + 18));
  const long long height = static_cast<std::int32_t>(le32(p + 22));
  const unsigned bits = le16(p + 28);
  const std::uint32_t compression = le32(p + 30);
  if (header < 40 || compression != 0 || (bits != 24 && bits != 32))
    return std::nullopt;
  // A negative height marks rows stored top to bottom.
  const long long rows = height < 0 ? -height : height;
  if (!within_budget(width, rows, CV_8UC3))
    return std::nullopt;
  // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits take 15 bytes, so the pitch
  // is 16. The width is at least 1 here, so the division below never sees a zero pitch.
  const size_t pitch = size_t((width * bits / 8 + 3) & ~3LL);
  // The offset is tested first so that the subtraction cannot wrap; dividing then counts the full
  // rows present without a product that could overflow.
  if (offset > bytes.size() || (bytes.size() - offset) / pitch < size_t(rows))
    return std::nullopt;
  cv::Mat m(int(rows), int(width), CV_8UC3);
  for (long long i = 0; i < rows; ++i) {
    const unsigned char *src = p + offset + size_t(i) * pitch;
    // With a positive height the file's first row is the bottom one: of 3 rows, row 0 goes to
    // matrix row 2.
    unsigned char *dst = m.ptr<unsigned char>(int(height > 0 ? rows - 1 - i : i));
    if (bits == 24) {
      std::memcpy(dst, src, size_t(width) * 3);
      continue;
    }
    // Keeps blue, green and red of each four-byte pixel and drops the fourth byte.
    for (long long x = 0; x < width; ++x, src += 4, dst += 3)
      std::memcpy(dst, src, 3);
  }
  return m;
}

} // namespace

// Walks the chunks, each made of a 4-byte length, a 4-byte type, the data and a 4-byte checksum,
// hence the 12. The result is a view into bytes and lives only as long as they do. A chunk longer
// than the remaining input ends the search with nullopt.
std::optional<std::string_view> png_exif(std::string_view bytes) {
  if (bytes.substr(0, PNG_MAGIC.size()) != PNG_MAGIC)
    return std::nullopt;
  for (size_t at = PNG_MAGIC.size(); at + 12 <= bytes.size();) {
    const std::uint32_t len = be32(ubytes(bytes) + at);
    if (len > bytes.size() - at - 12)
      return std::nullopt;
    const std::string_view type = bytes.substr(at + 4, 4);
    if (type == "eXIf")
      return bytes.substr(at + 8, len);
    if (type == "IEND")
      return std::nullopt;
    at += 12 + size_t(len);
  }
  return std::nullopt;
}

// An EXIF block sends a BGR read to OpenCV, which applies the orientation; otherwise PNG and JPEG
// are read here as stored. An unrecognised format gives an empty matrix.
cv::Mat decode(std::string_view bytes, Pixels pixels) {
  if (has_prefix(bytes, PNG_MAGIC)) {
    if (pixels == Pixels::Bgr && png_has_exif(bytes))
      return decode_with_opencv(bytes, pixels);
    return decode_png(bytes, pixels);
  }
  if (has_prefix(bytes, "\xFF\xD8\xFF")) {
    if (pixels == Pixels::Bgr && jpeg_has_exif(bytes))
      return decode_with_opencv(bytes, pixels);
    JpegDecoder d;
    cv::Mat m;
    switch (jpeg_read_pixels(d, bytes, pixels, m)) {
    case JpegRead::Ok:
      return m;
    case JpegRead::Failed:
      return {};
    case JpegRead::NotMine:
      break;
    }
    return decode_with_opencv(bytes, pixels);
  }
  // Only for BGR, since this reader always yields three channels. A bitmap it declines falls
  // through to OpenCV below.
  if (pixels == Pixels::Bgr && has_prefix(bytes, "BM"))
    if (auto m = decode_plain_bmp(bytes))
      return *m;
  // Only the formats a photo or a clipboard bitmap comes in go to OpenCV: its other decoders
  // (medical and geographic files among them) abort the process on a bad stream.
  const bool webp = bytes.size() >= 12 && has_prefix(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP";
  const Format f = sniff(bytes);
  if (f == Format::Tiff) { // 8-bit whatever the samples, as a photo is taken
    cv::Mat m = decode_picture(bytes, {1 << 16, 1 << 16});
    if (pixels == Pixels::Bgr && m.channels() == 4)
      cv::cvtColor(m, m, cv::COLOR_BGRA2BGR);
    return m;
  }
  if (f == Format::Bmp || webp)
    return decode_with_opencv(bytes, pixels);
  return {};
}

// Accepts one, three or four channels and returns false with out empty for anything else or on a
// write error. 8- and 16-bit samples are kept as they are.
bool encode_png(const cv::Mat &src, std::vector<unsigned char> &out,
                std::optional<int> compression) {
  out.clear();
  const int channels = src.channels();
  if (src.empty() || (channels != 1 && channels != 3 && channels != 4))
    return false;
  cv::Mat img = src;
  // Other depths are rounded and clipped to 8 bits without scaling: a float 300.0 becomes 255.
  if (img.depth() != CV_8U && img.depth() != CV_16U)
    src.convertTo(img, CV_8U);
  PngWriter w;
  if (!w.png || !w.info)
    throw std::bad_alloc();
  std::vector<png_bytep> rows(static_cast<size_t>(img.rows));
  for (int y = 0; y < img.rows; ++y)
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(img.ptr<png_byte>(y));
  if (png_write_pixels(w, img, rows, out, compression))
    return true;
  out.clear();
  return false;
}

// Like encode_png, but 16-bit input is brought down to 8 bits too, again by clipping: a sample of
// 1000 becomes 255.
bool encode_jpeg(const cv::Mat &src, std::vector<unsigned char> &out, int quality, bool optimize) {
  out.clear();
  const int channels = src.channels();
  if (src.empty() || (channels != 1 && channels != 3 && channels != 4))
    return false;
  cv::Mat img = src;
  if (img.depth() != CV_8U)
    src.convertTo(img, CV_8U);
  JpegEncoder e;
  if (!jpeg_write_pixels(e, img, quality, optimize))
    return false;
  // buf and size are final only once jpeg_finish_compress has run; the bytes are copied before the
  // encoder frees them.
  out.assign(e.buf, e.buf + e.size);
  return true;
}

} // namespace qbl::imagecodec
