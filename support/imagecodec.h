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

// The image in a PNG, JPEG or other file OpenCV reads; an empty image when it cannot be read.
cv::Mat decode(std::string_view bytes, Pixels pixels);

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
