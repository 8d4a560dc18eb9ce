#pragma once
// PNG and JPEG files to OpenCV images and back, byte for byte as OpenCV's own codecs write and
// read them, through libpng and libjpeg directly: OpenCV's codec library drags about ninety
// more libraries into the process, so it is opened only for a file this module does not read
// itself (another format, a CMYK JPEG, an EXIF-turned picture asked for as BGR).
#include <opencv2/core.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace qbl::imagecodec {

// What decode gives: the channels and depth as stored (grey, BGR or BGRA; 8 or 16 bits), or
// 8-bit BGR with the EXIF orientation applied.
enum class Pixels { AsStored, Bgr };

// The most a decoded image may take: pixels x channels x bytes a sample, told from the file's
// headers before any pixel buffer is made.
constexpr long long DECODE_MAX_BYTES = 512LL << 20;

// The image in a PNG, JPEG, BMP, TIFF or WebP file; an empty image for any other file (OpenCV's
// other decoders are never handed one), for one that cannot be read and for one past
// DECODE_MAX_BYTES.
cv::Mat decode(std::string_view bytes, Pixels pixels);

// More pixels than a photo reduced while it is read may have (OpenCV's own bound): its work
// grows with them, its memory does not.
constexpr long long REDUCED_MAX_PIXELS = 1LL << 30;

// The image of a photo at most max_edge pixels on its longer side. One no larger is decode's,
// as stored; a larger one is reduced while it is read (libjpeg's scaling, rows averaged as
// they arrive) to 8-bit BGR, or BGRA with transparency, so it never exists whole. A file whose
// headers give no size (WebP) is decode's, whole. Empty as decode's, or past
// REDUCED_MAX_PIXELS.
cv::Mat decode_reduced(std::string_view bytes, int max_edge);

// The eXIf chunk of a PNG file, if it has one (the bare TIFF-headed EXIF block).
std::optional<std::string_view> png_exif(std::string_view bytes);

// ---- Pictures of documents and slides -------------------------------------------------------

// The formats a document or a slide holds a picture in, told by the file's leading bytes.
enum class Format { Unknown, Png, Jpeg, Gif, Bmp, Tiff, Wmf, Emf };
Format sniff(std::string_view bytes);

// More pixels than any real document picture has (a 16384 x 16384 scan): a picture declaring
// more, or a side longer than 65536, is not read.
constexpr long long PICTURE_MAX_PIXELS = 1LL << 28;

// The format and the size a picture declares, from its headers alone; 0 x 0 when they give
// none (a metafile, damaged headers).
struct PictureHead {
  Format format = Format::Unknown;
  long long width = 0, height = 0;
  // A declared size past what decode_picture reads.
  bool too_large() const;
};
PictureHead picture_head(std::string_view bytes);

// A PNG, JPEG, GIF, BMP or TIFF picture read at about the size it is shown at: reduced while
// it is read (libjpeg's scaled decoding, rows averaged as they arrive) to at most `shown`
// pixels each way, never enlarged; 8-bit BGR, or BGRA when it has transparency. Empty for any
// other file, a damaged one, or one past PICTURE_MAX_PIXELS; nothing full-size is held.
cv::Mat decode_picture(std::string_view bytes, cv::Size shown);

// PNG of an 8- or 16-bit grey, BGR or BGRA image. Without a compression level (0 to 9) the
// file is made for speed (level 1, the Sub filter, run-length strategy). False when the image
// has another channel count.
bool encode_png(const cv::Mat &img, std::vector<unsigned char> &out,
                std::optional<int> compression = std::nullopt);

// Baseline JPEG of an 8-bit grey, BGR or BGRA image at quality 0 to 100 (4:2:0, as libjpeg's
// defaults), with optimised Huffman tables when asked. False when it cannot be written.
bool encode_jpeg(const cv::Mat &img, std::vector<unsigned char> &out, int quality = 95,
                 bool optimize = false);

} // namespace qbl::imagecodec
