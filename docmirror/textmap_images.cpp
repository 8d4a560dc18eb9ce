// Pictures of the model served by key, and the LaTeX of native equations, each converted once
// and kept in caches bounded in entries and bytes.
#include "docmirror/drawrender.h"
#include "docmirror/flowreader.h"
#include "docmirror/metafile.h"
#include "docmirror/textmap_internal.h"
#include "foundation/logsetup.h"
#include "mathconv/eqtotex.h"
#include "support/digest.h"
#include "support/imagecodec.h"
#include "support/memaccount.h"

#include <opencv2/imgproc.hpp>

#include <charconv>
#include <cmath>
#include <list>
#include <unordered_map>

namespace qbl::textmap::detail {

namespace {

// A map that lets its oldest entries go once it holds too many entries or bytes, or when a job
// needs the room it takes of the memory account. Every key names content, so an entry let go is
// only made again when asked for.
template <class V> class Bounded {
public:
  Bounded(size_t max_entries, size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes),
        spare_(max_bytes, [this](size_t need) { shed(need); }) {}
  std::optional<V> get(const std::string &key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end())
      return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    return it->second->value;
  }
  void put(const std::string &key, V value, size_t bytes) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      bytes_ -= it->second->bytes;
      spare_.release(it->second->bytes);
      order_.erase(it->second);
      index_.erase(it);
    }
    if (bytes > max_bytes_)
      return; // never kept: larger than the whole cache
    while (!order_.empty() && (order_.size() >= max_entries_ || bytes_ + bytes > max_bytes_))
      drop_oldest();
    while (!spare_.try_take(bytes)) {
      if (order_.empty())
        return; // the account has no room for it now
      drop_oldest();
    }
    order_.push_back({key, std::move(value), bytes});
    index_[key] = std::prev(order_.end());
    bytes_ += bytes;
  }
  size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    order_.clear();
    index_.clear();
    spare_.release(std::exchange(bytes_, 0));
  }

private:
  struct Entry {
    std::string key;
    V value;
    size_t bytes;
  };
  void drop_oldest() {
    bytes_ -= order_.front().bytes;
    spare_.release(order_.front().bytes);
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  // A cache busy on another thread is passed over rather than waited for.
  void shed(size_t need) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock)
      return;
    for (size_t given = 0; given < need && !order_.empty();) {
      given += order_.front().bytes;
      drop_oldest();
    }
  }
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
  size_t max_entries_, max_bytes_;
  memaccount::Spare spare_;
};

struct Stored {
  std::string part;
  std::shared_ptr<const std::string> bytes;
};
using Reply = std::pair<std::string, std::string>;

struct Caches {
  Bounded<Stored> images{IMAGE_CACHE_ENTRIES, IMAGE_CACHE_BYTES};
  Bounded<Reply> ready{IMAGE_CACHE_ENTRIES, IMAGE_CACHE_BYTES};
  Bounded<std::string> latex{LATEX_CACHE_ENTRIES, LATEX_CACHE_BYTES};
  std::atomic<bool> latex_warned{false};
};

Caches &caches() {
  static auto *c = new Caches;
  return *c;
}

std::string encode_png(const cv::Mat &img) {
  std::vector<unsigned char> out;
  if (!imagecodec::encode_png(img, out, 9))
    throw errors::BadImageError("PNG encoding failed");
  return std::string(out.begin(), out.end());
}

bool is_raster(imagecodec::Format f) {
  using F = imagecodec::Format;
  return f == F::Png || f == F::Jpeg || f == F::Gif || f == F::Bmp || f == F::Tiff;
}

// The media type of a raster's bytes, whatever its part is named.
std::string media_type(imagecodec::Format f) {
  using F = imagecodec::Format;
  switch (f) {
  case F::Jpeg:
    return "image/jpeg";
  case F::Gif:
    return "image/gif";
  case F::Bmp:
    return "image/bmp";
  case F::Tiff:
    return "image/tiff";
  default:
    return "image/png";
  }
}

// A cropped picture is read at the size that gives its cut part at most SERVED_EDGE pixels a
// side: what a tablet's page shows, not what the file holds.
constexpr double SERVED_EDGE = 2048;

cv::Size served_size(const imagecodec::PictureHead &head, const std::array<long, 4> &c) {
  if (head.width <= 0 || head.height <= 0)
    return {int(SERVED_EDGE), int(SERVED_EDGE)};
  const double kept_w = std::max(0.01, 1 - (c[0] + c[2]) / 100000.0);
  const double kept_h = std::max(0.01, 1 - (c[1] + c[3]) / 100000.0);
  const double s = std::min(
      1.0, SERVED_EDGE / std::max(double(head.width) * kept_w, double(head.height) * kept_h));
  return {int(std::ceil(double(head.width) * s)), int(std::ceil(double(head.height) * s))};
}

cv::Mat apply_crop(const cv::Mat &img, const std::array<long, 4> &c) {
  const double w = img.cols, h = img.rows;
  long left = static_cast<long>(w * c[0] / 100000.0);
  long top = static_cast<long>(h * c[1] / 100000.0);
  long right = img.cols - static_cast<long>(w * c[2] / 100000.0);
  long bottom = img.rows - static_cast<long>(h * c[3] / 100000.0);
  if (right - left < 2 || bottom - top < 2)
    return img;
  return img(cv::Range(static_cast<int>(top), static_cast<int>(bottom)),
             cv::Range(static_cast<int>(left), static_cast<int>(right)))
      .clone();
}

} // namespace

std::optional<std::array<long, 4>> _crop_from_key(std::string_view key) {
  auto at = key.find("_c");
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = key.substr(at + 2);
  std::vector<long> nums;
  while (true) {
    auto cut = rest.find('_');
    std::string_view piece = rest.substr(0, cut);
    long v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size())
      return std::nullopt;
    nums.push_back(v);
    if (cut == std::string_view::npos)
      break;
    rest = rest.substr(cut + 1);
  }
  if (nums.size() != 4)
    return std::nullopt;
  return std::array<long, 4>{nums[0], nums[1], nums[2], nums[3]};
}

void put_image(const std::string &key, const std::string &part,
               std::shared_ptr<const std::string> bytes) {
  size_t n = bytes ? bytes->size() : 0;
  caches().images.put(key, Stored{part, std::move(bytes)}, n + key.size() + part.size());
}

size_t image_cache_bytes() { return caches().images.bytes() + caches().ready.bytes(); }

namespace {

// The LaTeX cached under the key, or converted and cached; a failure is logged (one warning a
// process, then debug lines) and raised unchanged.
template <class Convert> std::string cached_latex(const std::string &key, Convert &&convert) {
  auto &c = caches();
  if (auto hit = c.latex.get(key))
    return *hit;
  try {
    std::string latex = convert();
    c.latex.put(key, latex, latex.size() + key.size());
    return latex;
  } catch (const std::exception &e) {
    auto &log = logsetup::get("qbl.doc");
    if (!c.latex_warned.exchange(true))
      log.warning("原生公式无法解析，平板上以占位符显示：%s", e.what());
    else
      log.debug("原生公式无法解析：%s", e.what());
    throw;
  }
}

void feed_sized(digest::Md5 &h, const xmlChar *text) {
  std::string_view v = text ? reinterpret_cast<const char *>(text) : "";
  h.update(std::to_string(v.size()));
  h.update(":");
  h.update(v);
}

// A digest of what an element holds: names with their namespaces, attributes and text, in
// document order, every piece sized so no two trees give the same bytes. Prefixes are left
// out, so one formula written with two prefixes is one entry.
std::string element_digest(const xmlNode *root) {
  digest::Md5 h;
  std::vector<std::pair<const xmlNode *, bool>> stack{{root, false}};
  while (!stack.empty()) {
    auto [n, closing] = stack.back();
    stack.pop_back();
    if (closing) {
      h.update(")");
      continue;
    }
    if (n->type == XML_ELEMENT_NODE) {
      h.update("(");
      feed_sized(h, n->ns ? n->ns->href : nullptr);
      feed_sized(h, n->name);
      for (const xmlAttr *a = n->properties; a; a = a->next) {
        h.update("@");
        feed_sized(h, a->ns ? a->ns->href : nullptr);
        feed_sized(h, a->name);
        xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
        feed_sized(h, v);
        xmlFree(v);
      }
      stack.push_back({n, true});
      std::vector<const xmlNode *> kids;
      for (const xmlNode *k = n->children; k; k = k->next)
        kids.push_back(k);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it)
        stack.push_back({*it, false});
    } else if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      h.update("t");
      feed_sized(h, n->content);
    }
  }
  return h.hex();
}

} // namespace

std::string _latex_from_omml(const std::string &omml) {
  return cached_latex(_hash(omml), [&] { return eqtotex::eqtotex(omml); });
}

std::string _latex_from_element(const xmlNode *om) {
  return cached_latex("e" + element_digest(om), [&] { return eqtotex::eqtotex(om); });
}

void reset_images() {
  caches().images.clear();
  caches().ready.clear();
  caches().latex.clear();
  caches().latex_warned = false;
}

} // namespace qbl::textmap::detail

namespace qbl::textmap {

std::optional<std::pair<std::string, std::string>> image_bytes(const std::string &key) {
  auto &c = detail::caches();
  if (auto hit = c.ready.get(key))
    return *hit;
  auto stored = c.images.get(key);
  if (!stored || !stored->bytes)
    return std::nullopt;
  const std::string &part = stored->part;
  const std::string &bytes = *stored->bytes;
  auto crop = detail::_crop_from_key(key);
  detail::Reply reply;
  if (part == flowreader::_VECTOR_PART) {
    try {
      reply = {"image/png", drawrender::render_png(bytes)};
    } catch (...) {
      logsetup::get("qbl.doc").exception(logsetup::Level::WARNING, std::current_exception(),
                                         "矢量图 %s 渲染失败", key.c_str());
      return std::nullopt;
    }
  } else {
    cv::Mat img;
    imagecodec::Format format = imagecodec::Format::Png;
    if (metafile::looks_like_metafile(part, bytes)) {
      auto drawn = metafile::render(bytes);
      if (!drawn)
        return std::nullopt;
      cv::Mat rgb(drawn->height, drawn->width, CV_8UC3, drawn->rgb.data());
      cv::cvtColor(rgb, img, cv::COLOR_RGB2BGR);
    } else {
      // Only the formats a document holds, within the size one holds, reach the tablet.
      const imagecodec::PictureHead head = imagecodec::picture_head(bytes);
      if (!detail::is_raster(head.format) || head.too_large())
        return std::nullopt;
      format = head.format;
      if (crop)
        img = imagecodec::decode_picture(bytes, detail::served_size(head, *crop));
    }
    if (!img.empty() && crop)
      img = detail::apply_crop(img, *crop);
    if (img.empty()) {
      reply = {detail::media_type(format), bytes};
    } else {
      reply = {"image/png", detail::encode_png(img)};
    }
  }
  c.ready.put(key, reply, reply.second.size() + key.size());
  return reply;
}

} // namespace qbl::textmap
