#include "photo/imageprep.h"

#include "foundation/userfaults.h"
#include "photo/imageprep_internal.h"
#include "support/base64.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/url.h"

#include <libexif/exif-data.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace qbl::imageprep {
namespace {

using userfaults::BadInput;

const char *const BAD_PARAMS_HINT = "把平板 App 更新到和电脑端匹配的版本";
const char *const PHOTO_HINT = "重新拍一张再试";
constexpr int MIN_CROP_PIXELS = 8;
constexpr int JPEG_QUALITY = 92;
constexpr int PNG_COMPRESSION = 9;

// ---- action text -------------------------------------------------------------------------

// An optionally signed decimal integer with white space around it, or none.
std::optional<long long> read_int(std::string_view raw) {
  std::optional<std::int64_t> v = numbers::try_parse_int(raw);
  if (!v)
    return std::nullopt;
  return static_cast<long long>(*v);
}

// A decimal number; the words for infinity and not-a-number read as such.
std::optional<double> read_float(std::string_view raw) {
  return numbers::try_parse_float(raw, numbers::FloatSyntax{.special = true});
}

BadInput _bad(const std::string &msg) { return BadInput(msg, BAD_PARAMS_HINT, "bad_photo_params"); }

// ---- decoding ----------------------------------------------------------------------------

BadInput unreadable() { return BadInput("收到的不是能打开的图片", PHOTO_HINT, "bad_image"); }

unsigned be16(const std::uint8_t *p) { return (p[0] << 8) | p[1]; }
unsigned long be32(const std::uint8_t *p) {
  return (static_cast<unsigned long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
unsigned le16(const std::uint8_t *p) { return p[0] | (p[1] << 8); }
unsigned long le24(const std::uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
long le32s(const std::uint8_t *p) {
  return static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24));
}

bool starts_with(std::span<const std::uint8_t> d, std::string_view magic, size_t at = 0) {
  return d.size() >= at + magic.size() &&
         std::equal(magic.begin(), magic.end(), d.begin() + static_cast<long>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

struct JpegLayout {
  std::optional<std::pair<long long, long long>> size;
  bool complete = false; // an end-of-image marker follows the first scan
};

// Walks the JPEG markers up to the first scan; libjpeg pads a cut-off file silently, so the
// end-of-image marker is looked for here.
JpegLayout jpeg_layout(std::span<const std::uint8_t> d) {
  JpegLayout out;
  size_t i = 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF)
      return out;
    std::uint8_t m = d[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    size_t len = be16(&d[i + 2]);
    if (len < 2 || i + 2 + len > d.size())
      return out;
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof && len >= 7)
      out.size = std::pair<long long, long long>{be16(&d[i + 7]), be16(&d[i + 5])};
    if (m == 0xDA) {
      for (size_t j = i + 2 + len; j + 1 < d.size(); ++j)
        if (d[j] == 0xFF && d[j + 1] == 0xD9) {
          out.complete = true;
          break;
        }
      return out;
    }
    i += 2 + len;
  }
  return out;
}

std::optional<std::pair<long long, long long>> webp_size(std::span<const std::uint8_t> d) {
  if (d.size() < 30)
    return std::nullopt;
  if (starts_with(d, "VP8X", 12))
    return std::pair<long long, long long>{le24(&d[24]) + 1, le24(&d[27]) + 1};
  if (starts_with(d, "VP8L", 12) && d[20] == 0x2F) {
    unsigned long bits = static_cast<unsigned long>(le32s(&d[21]));
    return std::pair<long long, long long>{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (starts_with(d, "VP8 ", 12))
    return std::pair<long long, long long>{le16(&d[26]) & 0x3FFF, le16(&d[28]) & 0x3FFF};
  return std::nullopt;
}

// EXIF orientation of a JPEG (1 when there is none or it is not 1..8).
int exif_orientation(std::span<const std::uint8_t> data) {
  std::unique_ptr<ExifData, decltype(&exif_data_unref)> ed(
      exif_data_new_from_data(data.data(), static_cast<unsigned>(data.size())), exif_data_unref);
  if (!ed)
    return 1;
  ExifEntry *entry = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || !entry->data)
    return 1;
  int v = exif_get_short(entry->data, exif_data_get_byte_order(ed.get()));
  return v >= 1 && v <= 8 ? v : 1;
}

// Grey stays grey; alpha is dropped, deeper channels are brought to 8 bits.
cv::Mat to_rgb_or_grey(cv::Mat m) {
  if (m.depth() == CV_16U)
    m.convertTo(m, CV_8U, 1.0 / 257.0);
  else if (m.depth() != CV_8U)
    m.convertTo(m, CV_8U);
  switch (m.channels()) {
  case 1:
  case 3:
    return m;
  case 4: {
    cv::Mat out;
    cv::cvtColor(m, out, cv::COLOR_BGRA2BGR);
    return out;
  }
  case 2: {
    std::vector<cv::Mat> planes;
    cv::split(m, planes);
    cv::Mat out;
    cv::cvtColor(planes[0], out, cv::COLOR_GRAY2BGR);
    return out;
  }
  default:
    throw unreadable();
  }
}

// ---- scan --------------------------------------------------------------------------------

// Weighted sums of source rows, one output row at a time.
template <typename T> void shrink_rows_into(const cv::Mat &a, int n, cv::Mat &out) {
  const int L = a.rows;
  const int cols = a.cols;
  const double s = static_cast<double>(L) / n;
  const int passes = static_cast<int>(std::ceil(s)) + 1;
  for (int m = 0; m < n; ++m) {
    const double t0 = m * s, t1 = (m + 1) * s;
    const long long first = static_cast<long long>(std::floor(t0));
    float *dst = out.ptr<float>(m);
    for (int j = 0; j < passes; ++j) {
      const long long p = first + j;
      const double cover =
          std::min(static_cast<double>(p + 1), t1) - std::max(static_cast<double>(p), t0);
      if (!(cover > 0.001) || p >= L)
        continue;
      const float w = static_cast<float>(cover / s);
      const T *src = a.ptr<T>(static_cast<int>(p));
      for (int x = 0; x < cols; ++x)
        dst[x] += static_cast<float>(src[x]) * w;
    }
  }
}

// Scan level of every (grey, background) pair: lighting division, then tone levels.
const std::array<std::uint8_t, 256 * 256> &scan_table();

cv::Mat to_grey(const cv::Mat &img) {
  if (img.channels() == 1)
    return img;
  cv::Mat g;
  cv::cvtColor(img, g, cv::COLOR_BGR2GRAY);
  return g;
}

std::vector<std::uint8_t> encode(const cv::Mat &img, const char *ext, std::vector<int> params) {
  std::vector<std::uint8_t> out;
  if (!cv::imencode(ext, img, out, params))
    throw std::runtime_error(std::string("encoding ") + ext + " failed");
  return out;
}

} // namespace

// ---- action text -------------------------------------------------------------------------

ParsedAction parse_action(std::optional<std::string_view> action) {
  std::string whole = text::strip(action.value_or(""));
  size_t q = whole.find('?');
  std::string head = whole.substr(0, q);
  std::string query = q == std::string::npos ? std::string{} : whole.substr(q + 1);
  ParsedAction out{text::ascii_lower(head), std::nullopt};
  if (std::find(PHOTO_ACTIONS.begin(), PHOTO_ACTIONS.end(), out.name) == PHOTO_ACTIONS.end())
    return out;

  PhotoParams p;
  const url::Fields fields = url::parse_form(query);
  std::string rot_text = url::last_value(fields, "rot").value_or("0");
  long long rot = rot_text.empty() ? 0 : read_int(rot_text).value_or(-1);
  if (rot != 0 && rot != 90 && rot != 180 && rot != 270)
    throw _bad("旋转角度不对");
  p.rot = static_cast<int>(rot);

  std::string crop_text = url::last_value(fields, "crop").value_or("");
  if (!crop_text.empty()) {
    std::vector<double> parts;
    size_t start = 0;
    while (true) {
      size_t comma = crop_text.find(',', start);
      std::optional<double> v = read_float(std::string_view(crop_text).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!v)
        throw _bad("裁剪框格式不对");
      parts.push_back(*v);
      if (comma == std::string::npos)
        break;
      start = comma + 1;
    }
    if (parts.size() != 4)
      throw _bad("裁剪框格式不对");
    auto [x0, y0, x1, y1] = std::array<double, 4>{parts[0], parts[1], parts[2], parts[3]};
    if (!(0 <= x0 && x0 < x1 && x1 <= 1 && 0 <= y0 && y0 < y1 && y1 <= 1))
      throw _bad("裁剪框超出照片范围");
    if (x1 - x0 < MIN_CROP || y1 - y0 < MIN_CROP)
      throw _bad("裁剪框太小了");
    p.crop = Crop{x0, y0, x1, y1};
  }
  p.scan = url::last_value(fields, "scan").value_or("") == "1";
  out.params = p;
  return out;
}

// ---- decoding ----------------------------------------------------------------------------

Photo decode(std::span<const std::uint8_t> data) {
  if (data.empty())
    throw BadInput("没有收到照片", PHOTO_HINT, "no_image");
  bool jpeg = data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
  if (jpeg && !jpeg_layout(data).complete)
    throw unreadable();
  // The size is checked against the header first, so a decompression bomb is never allocated.
  auto size = detail::_probe_size(data);
  // Divided, not multiplied: two 32-bit sides overflow the product and would pass the bound.
  if (!size || size->first <= 0 || size->second <= 0 || size->first > MAX_PIXELS / size->second)
    throw unreadable();
  cv::Mat m;
  try {
    // Unchanged reading never applies the EXIF orientation; upright() does that.
    m = cv::imdecode(cv::_InputArray(data.data(), static_cast<int>(data.size())),
                     cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception &) {
    throw unreadable();
  }
  if (m.empty())
    throw unreadable();
  return Photo{to_rgb_or_grey(std::move(m)), jpeg ? exif_orientation(data) : 1};
}

cv::Mat upright(const Photo &photo) {
  // Each EXIF orientation as a transpose (or none) followed by a flip.
  enum Flip { NONE = -2, BOTH = -1, VERTICAL = 0, HORIZONTAL = 1 };
  struct Fix {
    int orientation;
    bool transpose;
    Flip flip;
  };
  static constexpr Fix FIXES[] = {
      {2, false, HORIZONTAL}, {3, false, BOTH}, {4, false, VERTICAL}, {5, true, NONE},
      {6, true, HORIZONTAL},  {7, true, BOTH},  {8, true, VERTICAL}};
  for (const Fix &f : FIXES) {
    if (f.orientation != photo.orientation)
      continue;
    cv::Mat turned;
    if (f.transpose)
      cv::transpose(photo.pixels, turned);
    if (f.flip == NONE)
      return turned;
    cv::Mat out; // never flipped in place: the caller's pixels stay as they are
    cv::flip(f.transpose ? turned : photo.pixels, out, f.flip);
    return out;
  }
  return photo.pixels;
}

cv::Mat load(std::span<const std::uint8_t> data) { return upright(decode(data)); }

cv::Mat rotate_crop(const cv::Mat &img, int rot, const std::optional<Crop> &crop) {
  struct Turn {
    int rot;
    int code;
  };
  static constexpr Turn ROTATE[] = {
      {90, cv::ROTATE_90_CLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_COUNTERCLOCKWISE}};
  cv::Mat out = img;
  for (const Turn &t : ROTATE)
    if (t.rot == rot) {
      cv::Mat turned;
      cv::rotate(img, turned, t.code);
      out = turned;
    }
  if (!crop)
    return out;
  const double w = out.cols, h = out.rows;
  auto px = [](double v) { return static_cast<int>(std::nearbyint(v)); };
  int left = px((*crop)[0] * w), top = px((*crop)[1] * h);
  int right = px((*crop)[2] * w), bottom = px((*crop)[3] * h);
  // Fractions arrive validated; clamping only guards callers that skipped the check.
  left = std::clamp(left, 0, out.cols);
  right = std::clamp(right, 0, out.cols);
  top = std::clamp(top, 0, out.rows);
  bottom = std::clamp(bottom, 0, out.rows);
  if (right - left < MIN_CROP_PIXELS || bottom - top < MIN_CROP_PIXELS)
    return out;
  return out(cv::Rect(left, top, right - left, bottom - top)).clone();
}

// ---- scan --------------------------------------------------------------------------------

namespace detail {

cv::Mat _shrink_rows(const cv::Mat &a, int n) {
  cv::Mat out = cv::Mat::zeros(n, a.cols, CV_32F);
  if (a.depth() == CV_8U)
    shrink_rows_into<std::uint8_t>(a, n, out);
  else
    shrink_rows_into<float>(a, n, out);
  return out;
}

cv::Mat _shrink_area(const cv::Mat &gray, int sw, int sh) {
  cv::Mat tall = _shrink_rows(gray, sh);
  cv::Mat across;
  cv::transpose(tall, across);
  cv::Mat narrow = _shrink_rows(across, sw);
  cv::Mat back;
  cv::transpose(narrow, back);
  cv::Mat out;
  back.convertTo(out, CV_8U); // rounds half to even and saturates
  return out;
}

std::vector<int> _ellipse_half_widths(int k) {
  int r = k / 2;
  if (r == 0)
    return std::vector<int>(k, 0);
  double inv_r2 = 1.0 / (r * r);
  std::vector<int> d(k);
  for (int i = 0; i < k; ++i) {
    double dy = i - r;
    d[i] = static_cast<int>(std::nearbyint(r * std::sqrt((r * r - dy * dy) * inv_r2)));
  }
  return d;
}

cv::Mat _morph_ellipse(const cv::Mat &a, int k, MorphOp op) {
  std::vector<int> d = _ellipse_half_widths(k);
  cv::Mat kernel = cv::Mat::zeros(k, k, CV_8U);
  int r = k / 2;
  for (int i = 0; i < k; ++i)
    kernel.row(i).colRange(r - d[i], r + d[i] + 1).setTo(1);
  cv::Mat out;
  // The default border makes outside pixels lose under either operation.
  if (op == MorphOp::Max)
    cv::dilate(a, out, kernel);
  else
    cv::erode(a, out, kernel);
  return out;
}

cv::Mat _median5(const cv::Mat &a) {
  cv::Mat out;
  cv::medianBlur(a, out, 5);
  return out;
}

int _kernel_size(int sw, int sh) { return std::max((std::min(sh, sw) / 25) | 1, 7); }

int _normalise(int g, int b) {
  float q = static_cast<float>(g) * 255.0f / static_cast<float>(std::max(b, 1));
  return static_cast<int>(std::min(255.0f, std::nearbyint(q)));
}

int _level(int norm) {
  // The factor is worked out in double and applied in single precision, then cut, not rounded.
  static const float factor = static_cast<float>(255.0 / (BW_WHITE - BW_BLACK));
  float v = (static_cast<float>(norm) - static_cast<float>(BW_BLACK)) * factor;
  return static_cast<int>(std::clamp(v, 0.0f, 255.0f));
}

std::optional<std::pair<long long, long long>> _probe_size(std::span<const std::uint8_t> d) {
  if (d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
    return jpeg_layout(d).size;
  if (starts_with(d, "\x89PNG\r\n\x1a\n") && d.size() >= 24 && starts_with(d, "IHDR", 12))
    return std::pair<long long, long long>{be32(&d[16]), be32(&d[20])};
  if (starts_with(d, "BM") && d.size() >= 26) {
    if (le32s(&d[14]) == 12)
      return std::pair<long long, long long>{le16(&d[18]), le16(&d[20])};
    return std::pair<long long, long long>{std::llabs(le32s(&d[18])), std::llabs(le32s(&d[22]))};
  }
  if (starts_with(d, "RIFF") && starts_with(d, "WEBP", 8))
    return webp_size(d);
  return std::nullopt;
}

} // namespace detail

namespace {
const std::array<std::uint8_t, 256 * 256> &scan_table() {
  static const auto table = [] {
    std::array<std::uint8_t, 256 * 256> t{};
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b)
        t[g * 256 + b] = static_cast<std::uint8_t>(detail::_level(detail::_normalise(g, b)));
    return t;
  }();
  return table;
}
} // namespace

namespace detail {

cv::Size _working_size(int w, int h, int max_side) {
  int sw = std::max(w / 4, 1), sh = std::max(h / 4, 1);
  const int side = std::max(sw, sh);
  if (side > max_side) {
    const double f = static_cast<double>(max_side) / side;
    sw = std::max(static_cast<int>(std::lround(sw * f)), 1);
    sh = std::max(static_cast<int>(std::lround(sh * f)), 1);
  }
  return {sw, sh};
}

cv::Mat _background(const cv::Mat &gray, int max_side) {
  const cv::Size work = _working_size(gray.cols, gray.rows, max_side);
  cv::Mat small = _shrink_area(gray, work.width, work.height);
  const int k = _kernel_size(work.width, work.height);
  cv::Mat bg = _morph_ellipse(small, k, MorphOp::Max);
  bg = _morph_ellipse(bg, k, MorphOp::Min);
  bg = _median5(bg);
  cv::Mat full;
  cv::resize(bg, full, gray.size(), 0, 0, cv::INTER_LINEAR);
  return full;
}

} // namespace detail

cv::Mat scan_bw(const cv::Mat &img) {
  cv::Mat gray = to_grey(img);
  const int H = gray.rows, W = gray.cols;
  const cv::Mat full = detail::_background(gray, detail::BACKGROUND_MAX_SIDE);

  const auto &table = scan_table();
  cv::Mat out(H, W, CV_8U);
  for (int y = 0; y < H; ++y) {
    const std::uint8_t *g = gray.ptr<std::uint8_t>(y);
    const std::uint8_t *b = full.ptr<std::uint8_t>(y);
    std::uint8_t *o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < W; ++x)
      o[x] = table[g[x] * 256 + b[x]];
  }
  return out;
}

// ---- output ------------------------------------------------------------------------------

std::vector<std::uint8_t> process(std::span<const std::uint8_t> data, int rot,
                                  const std::optional<Crop> &crop, bool scan) {
  cv::Mat img = rotate_crop(load(data), rot, crop);
  if (scan)
    // PNG, because JPEG leaves ringing around black strokes on white paper.
    return encode(scan_bw(img), ".png", {cv::IMWRITE_PNG_COMPRESSION, PNG_COMPRESSION});
  return encode(img, ".jpg", {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY});
}

std::string preview_data_url(std::span<const std::uint8_t> data, int rot,
                             const std::optional<Crop> &crop) {
  cv::Mat img = rotate_crop(load(data), rot, crop);
  int longer = std::max(img.cols, img.rows);
  if (longer > PREVIEW_MAX_EDGE) {
    double f = static_cast<double>(PREVIEW_MAX_EDGE) / longer;
    int w = std::max(1, static_cast<int>(std::lround(img.cols * f)));
    int h = std::max(1, static_cast<int>(std::lround(img.rows * f)));
    if (img.cols >= img.rows)
      w = PREVIEW_MAX_EDGE;
    else
      h = PREVIEW_MAX_EDGE;
    cv::Mat shrunk;
    cv::resize(img, shrunk, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    img = shrunk;
  }
  auto png = encode(scan_bw(img), ".png", {cv::IMWRITE_PNG_COMPRESSION, PNG_COMPRESSION});
  return "data:image/png;base64," +
         base64::encode(std::string_view(reinterpret_cast<const char *>(png.data()), png.size()));
}

} // namespace qbl::imageprep
