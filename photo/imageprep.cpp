#include "photo/imageprep.h"

#include "foundation/userfaults.h"
#include "photo/imageprep_internal.h"
#include "support/base64.h"
#include "support/imagecodec.h"
#include "support/memaccount.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/thread.h"
#include "support/url.h"

#include <libexif/exif-data.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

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
long le32s(const std::uint8_t *p) {
  return static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24));
}

bool starts_with(std::span<const std::uint8_t> d, std::string_view magic, size_t at = 0) {
  return d.size() >= at + magic.size() &&
         std::equal(magic.begin(), magic.end(), d.begin() + static_cast<long>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Whether an end-of-image marker follows the first scan. libjpeg pads a cut-off file silently,
// so the marker is looked for here.
bool jpeg_complete(std::span<const std::uint8_t> d) {
  size_t i = 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF)
      return false;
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
      return false;
    if (m == 0xDA) {
      for (size_t j = i + 2 + len; j + 1 < d.size(); ++j)
        if (d[j] == 0xFF && d[j + 1] == 0xD9)
          return true;
      return false;
    }
    i += 2 + len;
  }
  return false;
}

// The Orientation tag (1..8) of an EXIF block, a JPEG or "Exif\0\0" and a TIFF header; 1 when
// there is none or it is out of range.
int exif_orientation(const std::uint8_t *data, size_t size) {
  std::unique_ptr<ExifData, decltype(&exif_data_unref)> ed(
      exif_data_new_from_data(data, static_cast<unsigned>(size)), exif_data_unref);
  if (!ed)
    return 1;
  ExifEntry *entry = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || !entry->data)
    return 1;
  int v = exif_get_short(entry->data, exif_data_get_byte_order(ed.get()));
  return v >= 1 && v <= 8 ? v : 1;
}

// A bare TIFF-headed EXIF block, as PNG and WebP carry it, read behind the header libexif
// expects.
int tiff_block_orientation(std::span<const std::uint8_t> block) {
  static constexpr std::string_view HEADER{"Exif\0\0", 6};
  if (starts_with(block, HEADER))
    return exif_orientation(block.data(), block.size());
  std::vector<std::uint8_t> framed(HEADER.begin(), HEADER.end());
  framed.insert(framed.end(), block.begin(), block.end());
  return exif_orientation(framed.data(), framed.size());
}

// The EXIF chunk of a WebP file, if it has one.
std::optional<std::span<const std::uint8_t>> webp_exif(std::span<const std::uint8_t> d) {
  for (size_t i = 12; i + 8 <= d.size();) {
    const unsigned long len = static_cast<std::uint32_t>(le32s(&d[i + 4]));
    if (len > d.size() - i - 8)
      return std::nullopt;
    if (starts_with(d, "EXIF", i))
      return d.subspan(i + 8, len);
    i += 8 + len + (len & 1); // chunks are padded to an even length
  }
  return std::nullopt;
}

// The EXIF orientation a photo file carries, in whichever format it came: 1 when none.
int photo_orientation(std::span<const std::uint8_t> data) {
  if (starts_with(data, "\xFF\xD8\xFF"))
    return exif_orientation(data.data(), data.size());
  std::optional<std::span<const std::uint8_t>> block;
  if (auto png = imagecodec::png_exif({reinterpret_cast<const char *>(data.data()), data.size()}))
    block = std::span(reinterpret_cast<const std::uint8_t *>(png->data()), png->size());
  else if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8))
    block = webp_exif(data);
  return block ? tiff_block_orientation(*block) : 1;
}

} // namespace

BadInput too_large() {
  return BadInput("照片太大，电脑端处理不了", "换一张小一点的照片，或者裁小一些再试", "too_large",
                  413);
}

void reserve_copy(cv::Size size, int type) {
  if (memaccount::Job *job = memaccount::Scope::current())
    job->reserve(std::size_t(size.width) * std::size_t(size.height) * CV_ELEM_SIZE(type));
}

namespace {

// Grey stays grey; alpha is dropped, deeper channels are brought to 8 bits.
cv::Mat to_rgb_or_grey(cv::Mat m) {
  if (m.depth() != CV_8U) {
    reserve_copy(m.size(), CV_MAKETYPE(CV_8U, m.channels()));
    if (m.depth() == CV_16U)
      m.convertTo(m, CV_8U, 1.0 / 257.0);
    else
      m.convertTo(m, CV_8U);
  }
  switch (m.channels()) {
  case 1:
  case 3:
    return m;
  case 4: {
    reserve_copy(m.size(), CV_8UC3);
    cv::Mat out;
    cv::cvtColor(m, out, cv::COLOR_BGRA2BGR);
    return out;
  }
  case 2: {
    reserve_copy(m.size(), CV_8UC2);
    reserve_copy(m.size(), CV_8UC3);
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

// The source rows that each output row of an area reduction of L rows to n covers, with their
// weights, in the order they are added.
struct Taps {
  struct Tap {
    int src;
    float w;
  };
  std::vector<Tap> taps;
  std::vector<int> start; // output row m uses taps[start[m]] .. taps[start[m + 1] - 1]
};

Taps area_taps(int L, int n) {
  Taps out;
  const double s = static_cast<double>(L) / n;
  const int passes = static_cast<int>(std::ceil(s)) + 1;
  out.start.reserve(n + 1);
  for (int m = 0; m < n; ++m) {
    out.start.push_back(static_cast<int>(out.taps.size()));
    const double t0 = m * s, t1 = (m + 1) * s;
    const long long first = static_cast<long long>(std::floor(t0));
    for (int j = 0; j < passes; ++j) {
      const long long p = first + j;
      const double cover =
          std::min(static_cast<double>(p + 1), t1) - std::max(static_cast<double>(p), t0);
      if (!(cover > 0.001) || p >= L)
        continue;
      out.taps.push_back({static_cast<int>(p), static_cast<float>(cover / s)});
    }
  }
  out.start.push_back(static_cast<int>(out.taps.size()));
  return out;
}

// Output row m of a row reduction added into dst, source rows fetched by row(p).
template <typename T, typename RowOf>
void add_rows(const Taps &t, int m, int cols, RowOf row, float *dst) {
  for (int i = t.start[m]; i < t.start[m + 1]; ++i) {
    const T *src = row(t.taps[i].src);
    const float w = t.taps[i].w;
    for (int x = 0; x < cols; ++x)
      dst[x] += static_cast<float>(src[x]) * w;
  }
}

// Bilinear enlargement with pixel centres aligned, one output row at a time, so that a
// full-size copy of the background is never held. Weights are in 1/2048 and the sums are
// rounded as the image library's vector code for its linear resize rounds them, so the result
// is that of its resize but for a pixel or so of rounding.
class Enlarger {
public:
  Enlarger(const cv::Mat &small, cv::Size size)
      : small_(small), xs_(axis(small.cols, size.width)), ys_(axis(small.rows, size.height)) {
    for (auto &r : rows_)
      r.resize(static_cast<size_t>(size.width));
  }

  void row(int y, std::uint8_t *dst) {
    const auto at = static_cast<size_t>(y);
    hold(ys_.lo[at], ys_.hi[at]);
    const auto b1 = static_cast<std::int16_t>(ys_.w[at]);
    const auto b0 = static_cast<std::int16_t>(ONE - b1);
    const std::int16_t *r0 = rows_[0].data(), *r1 = rows_[1].data();
    const int n = static_cast<int>(rows_[0].size());
    for (int x = 0; x < n; ++x) {
      // High halves of 16-bit products, which vector code forms in one step.
      const auto h0 = static_cast<std::int16_t>(r0[x] * b0 >> 16);
      const auto h1 = static_cast<std::int16_t>(r1[x] * b1 >> 16);
      dst[x] = static_cast<std::uint8_t>((h0 + h1 + 2) >> 2);
    }
  }

private:
  static constexpr int ONE = 1 << 11;

  // For each output position, the source pixels either side and the weight of the second.
  struct Axis {
    std::vector<int> lo, hi, w;
  };

  static Axis axis(int from, int to) {
    Axis a;
    const double scale = static_cast<double>(from) / to;
    for (int d = 0; d < to; ++d) {
      float f = static_cast<float>((d + 0.5) * scale - 0.5);
      int s = static_cast<int>(std::floor(f));
      f -= static_cast<float>(s);
      if (s < 0 || s >= from - 1) { // before the first or past the last centre: the edge pixel
        s = std::clamp(s, 0, from - 1);
        f = 0;
      }
      a.lo.push_back(s);
      a.hi.push_back(std::min(s + 1, from - 1));
      a.w.push_back(static_cast<int>(std::lrint(f * ONE)));
    }
    return a;
  }

  // Source rows lo and hi widened in rows_[0] and rows_[1]; going down reuses the lower one.
  void hold(int lo, int hi) {
    if (held_[1] == lo && held_[0] != lo) {
      std::swap(rows_[0], rows_[1]);
      std::swap(held_[0], held_[1]);
    }
    if (held_[0] != lo)
      widen(lo, 0);
    if (held_[1] != hi)
      widen(hi, 1);
  }

  // Kept in 1/128 so that the vertical blend works on 16-bit products.
  void widen(int sy, size_t slot) {
    const std::uint8_t *s = small_.ptr<std::uint8_t>(sy);
    std::int16_t *d = rows_[slot].data();
    const int n = static_cast<int>(rows_[slot].size());
    for (int x = 0; x < n; ++x) {
      const auto i = static_cast<size_t>(x);
      const int w = xs_.w[i];
      d[x] = static_cast<std::int16_t>((s[xs_.lo[i]] * (ONE - w) + s[xs_.hi[i]] * w) >> 4);
    }
    held_[slot] = sy;
  }

  cv::Mat small_; // shares the caller's pixels
  Axis xs_, ys_;
  std::array<std::vector<std::int16_t>, 2> rows_;
  std::array<int, 2> held_{-1, -1};
};

// Scan level of every (grey, background) pair: lighting division, then tone levels.
const std::array<std::uint8_t, 256 * 256> &scan_table();

std::vector<std::uint8_t> encode_png(const cv::Mat &img) {
  std::vector<std::uint8_t> out;
  if (!imagecodec::encode_png(img, out, PNG_COMPRESSION))
    throw std::runtime_error("encoding .png failed");
  return out;
}

std::vector<std::uint8_t> encode_jpeg(const cv::Mat &img) {
  std::vector<std::uint8_t> out;
  if (!imagecodec::encode_jpeg(img, out, JPEG_QUALITY))
    throw std::runtime_error("encoding .jpg failed");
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

namespace {

// Photo bytes checked and decoded by `read`, which gives the pixels.
Photo decode_with(std::span<const std::uint8_t> data,
                  cv::Mat (*read)(std::string_view bytes, int max_edge), int max_edge) {
  if (data.empty())
    throw BadInput("没有收到照片", PHOTO_HINT, "no_image");
  bool jpeg = data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
  if (jpeg && !jpeg_complete(data))
    throw unreadable();
  const std::string_view bytes(reinterpret_cast<const char *>(data.data()), data.size());
  cv::Mat m;
  try {
    // Unchanged reading never applies the EXIF orientation; upright() does that.
    m = read(bytes, max_edge);
  } catch (const cv::Exception &) {
    throw unreadable();
  }
  if (m.empty())
    throw unreadable();
  Photo photo{to_rgb_or_grey(std::move(m)), photo_orientation(data)};
  const imagecodec::PictureHead head = imagecodec::picture_head(bytes);
  photo.stored = head.width > 0 && head.height > 0 ? cv::Size(int(head.width), int(head.height))
                                                   : photo.pixels.size();
  // A file whose headers tell no size was read whole, within the decode budget.
  const int longer = std::max(photo.pixels.cols, photo.pixels.rows);
  if (max_edge > 0 && longer > max_edge) {
    const double k = double(max_edge) / longer;
    cv::Mat small;
    cv::resize(photo.pixels, small,
               {std::clamp(int(std::lround(photo.pixels.cols * k)), 1, max_edge),
                std::clamp(int(std::lround(photo.pixels.rows * k)), 1, max_edge)},
               0, 0, cv::INTER_AREA);
    photo.pixels = small;
  }
  return photo;
}

cv::Mat read_whole(std::string_view bytes, int) {
  return imagecodec::decode(bytes, imagecodec::Pixels::AsStored);
}

} // namespace

Photo decode(std::span<const std::uint8_t> data) { return decode_with(data, read_whole, 0); }

Photo decode(std::span<const std::uint8_t> data, int max_edge) {
  return decode_with(data, imagecodec::decode_reduced, max_edge);
}

cv::Size upright_size(const Photo &photo) {
  const cv::Size s = photo.stored.area() > 0 ? photo.stored : photo.pixels.size();
  const bool turned = photo.orientation >= 5 && photo.orientation <= 8;
  return turned ? cv::Size(s.height, s.width) : s;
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
    reserve_copy(photo.pixels.size(), photo.pixels.type());
    if (f.transpose && f.flip != NONE)
      reserve_copy(photo.pixels.size(), photo.pixels.type());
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
      reserve_copy(img.size(), img.type());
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
  reserve_copy({right - left, bottom - top}, out.type());
  return out(cv::Rect(left, top, right - left, bottom - top)).clone();
}

// ---- scan --------------------------------------------------------------------------------

namespace detail {

cv::Mat _shrink_rows(const cv::Mat &a, int n) {
  cv::Mat out = cv::Mat::zeros(n, a.cols, CV_32F);
  const Taps taps = area_taps(a.rows, n);
  for (int m = 0; m < n; ++m) {
    if (a.depth() == CV_8U)
      add_rows<std::uint8_t>(
          taps, m, a.cols, [&](int p) { return a.ptr<std::uint8_t>(p); }, out.ptr<float>(m));
    else
      add_rows<float>(
          taps, m, a.cols, [&](int p) { return a.ptr<float>(p); }, out.ptr<float>(m));
  }
  return out;
}

// Height first, then width, each output pixel summed in the same order as by _shrink_rows on
// the rows and then on the transposed columns; one row of sums at a time keeps it in cache.
cv::Mat _shrink_area(const cv::Mat &gray, int sw, int sh) {
  const Taps down = area_taps(gray.rows, sh), across = area_taps(gray.cols, sw);
  cv::Mat out(sh, sw, CV_8U);
  std::vector<float> tall(static_cast<size_t>(gray.cols));
  for (int m = 0; m < sh; ++m) {
    std::fill(tall.begin(), tall.end(), 0.0f);
    add_rows<std::uint8_t>(
        down, m, gray.cols, [&](int p) { return gray.ptr<std::uint8_t>(p); }, tall.data());
    std::uint8_t *o = out.ptr<std::uint8_t>(m);
    for (int n = 0; n < sw; ++n) {
      float sum = 0.0f;
      for (int i = across.start[n]; i < across.start[n + 1]; ++i)
        sum += tall[static_cast<size_t>(across.taps[i].src)] * across.taps[i].w;
      o[n] = cv::saturate_cast<std::uint8_t>(sum); // rounds half to even
    }
  }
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

namespace {

// The elliptical element as a stack of horizontal bars: each source row is widened one column
// at a time into the bar of every half-width, and each output row takes op over the bars of
// the rows the element covers. Only the last k source rows' bars are kept, so they stay in
// cache; the general kernel of the image library visits every point of the element instead.
// fill never wins under op, so outside pixels take no part.
template <typename Op> cv::Mat morph_bars(const cv::Mat &a, int k, Op op, std::uint8_t fill) {
  const std::vector<int> d = _ellipse_half_widths(k);
  const int H = a.rows, W = a.cols, half = k / 2;
  const int reach = *std::max_element(d.begin(), d.end());
  const size_t wide = static_cast<size_t>(W + 2 * reach);
  std::vector<std::uint8_t> ring(static_cast<size_t>(k) * static_cast<size_t>(reach + 1) * wide);
  auto bar = [&](int row, int width) {
    const auto slot = static_cast<size_t>(row % k) * static_cast<size_t>(reach + 1);
    return ring.data() + (slot + static_cast<size_t>(width)) * wide;
  };
  auto make_bars = [&](int row) {
    std::uint8_t *b = bar(row, 0);
    std::fill(b, b + wide, fill);
    std::copy_n(a.ptr<std::uint8_t>(row), W, b + reach);
    for (int e = 1; e <= reach; ++e) {
      const std::uint8_t *prev = bar(row, e - 1);
      std::uint8_t *next = bar(row, e);
      next[0] = prev[0];
      next[wide - 1] = prev[wide - 1];
      for (size_t x = 1; x + 1 < wide; ++x)
        next[x] = op(prev[x], op(prev[x - 1], prev[x + 1]));
    }
  };
  cv::Mat out(H, W, CV_8U);
  int made = 0;
  for (int y = 0; y < H; ++y) {
    for (; made <= std::min(y + half, H - 1); ++made)
      make_bars(made);
    std::uint8_t *o = out.ptr<std::uint8_t>(y);
    std::copy_n(bar(y, d[static_cast<size_t>(half)]) + reach, W, o);
    for (int i = 0; i < k; ++i) {
      const int row = y + i - half;
      if (i == half || row < 0 || row >= H)
        continue;
      const std::uint8_t *b = bar(row, d[static_cast<size_t>(i)]) + reach;
      for (int x = 0; x < W; ++x)
        o[x] = op(o[x], b[x]);
    }
  }
  return out;
}

} // namespace

cv::Mat _morph_ellipse(const cv::Mat &a, int k, MorphOp op) {
  if (op == MorphOp::Max)
    return morph_bars(
        a, k, [](std::uint8_t p, std::uint8_t q) { return std::max(p, q); }, 0);
  return morph_bars(
      a, k, [](std::uint8_t p, std::uint8_t q) { return std::min(p, q); }, 255);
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

} // namespace detail

namespace {

// The memory of a scan's full-size result, kept for the next scan when the last one is dropped.
// A result this big is above glibc's mmap threshold, so a fresh one is mapped anew on every
// call and faults in page by page: a 48 MP scan spent more time on that than on the scan. One
// idle block at most is kept, so a program that scans once holds no more than one result more.
class ResultMemory : public cv::MatAllocator {
public:
  static ResultMemory &get() {
    static thread::NoDestructor<ResultMemory> pool; // results may be dropped at exit
    return pool.get();
  }

  cv::UMatData *allocate(int dims, const int *sizes, int type, void *data0, size_t *step,
                         cv::AccessFlag, cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP)
          total = step[i];
        else
          step[i] = total;
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    auto *u = new cv::UMatData(this);
    u->data = u->origdata = data0 ? static_cast<uchar *>(data0) : take(total);
    u->size = total;
    if (data0)
      u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }
  bool allocate(cv::UMatData *u, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return u != nullptr;
  }
  void deallocate(cv::UMatData *u) const override {
    if (!u)
      return;
    if (!(u->flags & cv::UMatData::USER_ALLOCATED))
      give(u->origdata, u->size);
    delete u;
  }

private:
  // Smaller blocks come back from the heap quickly enough.
  static constexpr size_t KEPT_FROM = 4 << 20;

  uchar *take(size_t n) const {
    {
      std::lock_guard lock(mu_);
      // The idle block serves a result up to its own size and no less than half of it.
      if (idle_ && idle_size_ >= n && idle_size_ / 2 <= n) {
        uchar *p = idle_;
        idle_ = nullptr;
        sizes_[p] = idle_size_;
        spare_.release(idle_size_);
        return p;
      }
    }
    auto *p = static_cast<uchar *>(cv::fastMalloc(n));
    std::lock_guard lock(mu_);
    sizes_[p] = n;
    return p;
  }
  void give(uchar *p, size_t) const {
    uchar *freed = p, *old = nullptr;
    {
      std::lock_guard lock(mu_);
      const auto it = sizes_.find(p);
      const size_t size = it->second;
      sizes_.erase(it);
      // The newest is kept, within the memory account's room; the one it replaces is freed.
      if (size >= KEPT_FROM) {
        old = std::exchange(idle_, nullptr);
        if (old)
          spare_.release(idle_size_);
        if (spare_.try_take(size)) {
          idle_ = std::exchange(freed, nullptr);
          idle_size_ = size;
        }
      }
    }
    if (old)
      cv::fastFree(old);
    if (freed)
      cv::fastFree(freed);
  }
  // A job that needs the room gets the idle block's; a busy pool is passed over.
  void shed() const {
    uchar *freed = nullptr;
    {
      std::unique_lock lock(mu_, std::try_to_lock);
      if (!lock || !idle_)
        return;
      freed = std::exchange(idle_, nullptr);
      spare_.release(idle_size_);
    }
    cv::fastFree(freed);
  }

  mutable std::mutex mu_;
  mutable std::unordered_map<uchar *, size_t> sizes_; // capacity of each block handed out
  mutable uchar *idle_ = nullptr;
  mutable size_t idle_size_ = 0;
  mutable memaccount::Spare spare_{memaccount::TOTAL_BYTES, [this](size_t) { shed(); }};
};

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

cv::Mat _working_background(const cv::Mat &gray, int max_side) {
  const cv::Size work = _working_size(gray.cols, gray.rows, max_side);
  cv::Mat small = _shrink_area(gray, work.width, work.height);
  const int k = _kernel_size(work.width, work.height);
  cv::Mat bg = _morph_ellipse(small, k, MorphOp::Max);
  bg = _morph_ellipse(bg, k, MorphOp::Min);
  return _median5(bg);
}

cv::Mat _enlarge(const cv::Mat &small, cv::Size size) {
  Enlarger enlarge(small, size);
  cv::Mat out(size, CV_8U);
  for (int y = 0; y < size.height; ++y)
    enlarge.row(y, out.ptr<std::uint8_t>(y));
  return out;
}

cv::Mat _background(const cv::Mat &gray, int max_side) {
  return _enlarge(_working_background(gray, max_side), gray.size());
}

} // namespace detail

cv::Mat scan_bw(const cv::Mat &img) {
  // A colour photo is turned grey straight into the result, and each row is then levelled in
  // place: the only full-size image made is the one returned, since every fresh one this big
  // costs its page faults again on each call; its memory is that of the last result dropped.
  cv::Mat out, gray = img;
  out.allocator = &ResultMemory::get();
  reserve_copy(img.size(), CV_8U);
  if (img.channels() == 1) {
    out.create(img.size(), CV_8U);
  } else {
    cv::cvtColor(img, out, cv::COLOR_BGR2GRAY);
    gray = out;
  }
  const int H = gray.rows, W = gray.cols;
  Enlarger bg(detail::_working_background(gray, detail::BACKGROUND_MAX_SIDE), gray.size());

  const auto &table = scan_table();
  std::vector<std::uint8_t> b(static_cast<size_t>(W));
  for (int y = 0; y < H; ++y) {
    bg.row(y, b.data());
    const std::uint8_t *g = gray.ptr<std::uint8_t>(y);
    std::uint8_t *o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < W; ++x)
      o[x] = table[g[x] * 256 + b[static_cast<size_t>(x)]];
  }
  return out;
}

// ---- output ------------------------------------------------------------------------------

std::vector<std::uint8_t> process(std::span<const std::uint8_t> data, int rot,
                                  const std::optional<Crop> &crop, bool scan) {
  cv::Mat img = rotate_crop(load(data), rot, crop);
  if (scan)
    // PNG, because JPEG leaves ringing around black strokes on white paper.
    return encode_png(scan_bw(img));
  return encode_jpeg(img);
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
  auto png = encode_png(scan_bw(img));
  return "data:image/png;base64," +
         base64::encode(std::string_view(reinterpret_cast<const char *>(png.data()), png.size()));
}

} // namespace qbl::imageprep
