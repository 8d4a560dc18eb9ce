/*
 * Finds blocks of ink on a photo as boxes in fractions of the upright picture, and runs boxes
 * through a recogniser supplied by the caller. For detection, the photo becomes upright grey and
 * goes to a separately loaded module; the boxes that come back lose the paper's outline, are
 * merged with their neighbours, padded and put in reading order. Recognition is a path of its own:
 * valid_boxes filters boxes given as JSON, and recognize_boxes cuts each region and returns
 * results in the order of the boxes. The loader record is the changeable state that calls share,
 * and its mutex guards it.
 */
#include "photo/shotdetect.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "photo/shotdetect_cv.h"
#include "support/errors.h"
#include "support/json.h"
#include "support/numbers.h"
#include "support/ondemand.h"
#include "support/regex.h"
#include "support/text.h"
#include "support/thread.h"

#include <opencv2/imgproc.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>

namespace qbl::shotdetect {
namespace {

using json::Json;

const char *const CV_MODULE_FILE = "libqbl_shotdetect_cv.so";
constexpr int READING_BANDS = 20;
constexpr double MIN_BOX_AREA = 0.0001;
constexpr int MIN_CUT = 2;

// ---- the detection module ----------------------------------------------------------------

struct DlClose {
  void operator()(void *handle) const { dlclose(handle); }
};

using FindInk = decltype(&qbl_shotdetect_find_ink);
using Abi = decltype(&qbl_shotdetect_cv_abi);

struct CvModule {
  // Keeps the library mapped; find_ink points into it and must not be called once the handle is
  // closed.
  std::unique_ptr<void, DlClose> handle;
  FindInk find_ink = nullptr;
};

// The one record of the loaded module; detections hold their own reference while they run.
struct Loader {
  std::mutex lock;
  std::optional<std::string> path;
  std::shared_ptr<const CvModule> module;
};

Loader &loader() {
  static Loader state;
  return state;
}

// Beside the library holding this code; in a program that has it linked in, the program's
// library folder, else the name alone for the loader's search path.
std::string default_module_path() {
  return ondemand::module_path(reinterpret_cast<const void *>(&default_module_path),
                               CV_MODULE_FILE);
}

std::shared_ptr<const CvModule> open_module(const std::string &path) {
  auto mod = std::make_shared<CvModule>();
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a detection;
  // RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
  mod->handle.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!mod->handle) {
    const char *why = dlerror();
    throw errors::OsError(0, why ? why : "cannot open " + path, path);
  }
  auto abi = reinterpret_cast<Abi>(dlsym(mod->handle.get(), "qbl_shotdetect_cv_abi"));
  mod->find_ink = reinterpret_cast<FindInk>(dlsym(mod->handle.get(), "qbl_shotdetect_find_ink"));
  // The version is compared before find_ink is ever called, since a different interface would
  // misread the arguments. On a throw, mod closes the library again.
  if (!abi || !mod->find_ink || abi() != QBL_SHOTDETECT_CV_ABI)
    throw errors::OsError(0, "detection module does not match this program", path);
  return mod;
}

// The detection module, loaded on first use; NotReady when it cannot be loaded.
std::shared_ptr<const CvModule> _opencv() {
  Loader &l = loader();
  // Held during the load as well, so threads that arrive together load the module once. A failed
  // load leaves l.module empty, and the next call tries again.
  std::lock_guard guard(l.lock);
  if (l.module)
    return l.module;
  try {
    l.module = open_module(l.path.value_or(default_module_path()));
  } catch (...) {
    std::throw_with_nested(userfaults::NotReady("这台电脑上没有自动找框组件，请手动框选",
                                                "在照片上用手指拖出框，框住要识别的公式"));
  }
  return l.module;
}

// ---- boxes -------------------------------------------------------------------------------

double round4(double v) { return numbers::round_half_even(v, 4); }

int reading_band(const NormBox &b) {
  return static_cast<int>(numbers::round_half_even(b[1] * READING_BANDS));
}

// Sorts by band of the top edge, then by left edge, so boxes on one slightly uneven line read left
// to right. Tops 0.11 and 0.12 give 2.2 and 2.4, both band 2; 0.13 gives 2.6, band 3. Fixed bands
// keep the order transitive, which a "nearly the same height" comparison would not, and
// std::stable_sort needs that.
void sort_reading_order(std::vector<NormBox> &boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const NormBox &a, const NormBox &b) {
    int ba = reading_band(a), bb = reading_band(b);
    return ba != bb ? ba < bb : a[0] < b[0];
  });
}

double area(const NormBox &b) { return (b[2] - b[0]) * (b[3] - b[1]); }

// True for null, false, zero and empty strings, lists or maps, which valid_boxes treats as "no
// boxes" instead of a type error. Strings get their own emptiness test.
bool falsy(const Json &v) {
  if (v.is_null())
    return true;
  if (v.is_boolean())
    return !v.get<bool>();
  if (v.is_number())
    return v.get<double>() == 0.0;
  return v.empty() || (v.is_string() && v.get_ref<const std::string &>().empty());
}

cv::Mat to_bgr(const cv::Mat &img) {
  // A colour image comes back sharing its pixels, not copied. An empty one passes through so that
  // crop_upright can refuse it.
  if (img.empty() || img.channels() == 3)
    return img;
  imageprep::reserve_copy(img.size(), CV_8UC3);
  cv::Mat out;
  cv::cvtColor(img, out, cv::COLOR_GRAY2BGR);
  return out;
}

// ---- recognition -------------------------------------------------------------------------

// The user's message for a failed region: the "error" of its ErrorRecord, else its own text.
std::string failure_text(const std::exception_ptr &failure) {
  Json record = userfaults::friendly(failure);
  auto it = record.find("error");
  if (it != record.end() && it->is_string() && !it->get_ref<const std::string &>().empty())
    return it->get<std::string>();
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &e) {
    return e.what();
  }
}

// "" or the text of an optional text field; other types are a malformed result.
std::string text_field(const Json &r, const char *key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null())
    return {};
  return it->get<std::string>();
}

// Turns a failed region into a result carrying the error text, so one bad region does not cost the
// others theirs. An exception not derived from std::exception can still escape through
// failure_text; recognize_boxes deals with that.
BoxResult recognise_one(const Recognize &recognize, const cv::Mat &region) {
  try {
    Json r = recognize(region);
    if (!r.is_object())
      throw errors::WrongTypeError("recognition result is not a map");
    BoxResult out;
    out.ok = true;
    out.latex = text_field(r, "latex");
    auto engine = r.find("engine");
    if (engine != r.end() && !engine->is_null())
      out.engine = engine->get<std::string>();
    out.note = text_field(r, "note");
    return out;
  } catch (...) {
    // Starts from a fresh result, so fields read before the failure are not returned with the
    // error.
    BoxResult out;
    out.error = failure_text(std::current_exception());
    return out;
  }
}

struct TextPatterns {
  regex::Regex cjk{"[\\x{3400}-\\x{9fff}]"};
  regex::Regex mathy{"[=+\\-^_<>]|\\\\(frac|sqrt|sum|int|times|cdot|Delta|alpha|beta|theta|omega|"
                     "mu|pi|lambda|sigma|rho|varepsilon|left|right)"};
  regex::Regex text_group{"\\\\text\\s*\\{([^{}]*)\\}"};
  regex::Regex text_group_whole{"\\\\text\\s*\\{[^{}]*\\}"};
  regex::Regex filler{"\\s|\\\\[A-Za-z]+|[{}]"};
};

const TextPatterns &text_patterns() {
  static const TextPatterns patterns;
  return patterns;
}

} // namespace

// ---- detection ---------------------------------------------------------------------------

void set_cv_module_path(std::string path) {
  Loader &l = loader();
  std::lock_guard guard(l.lock);
  l.path = std::move(path);
  // Makes the next detection load from the new path; one already running keeps the old module open
  // through its own shared_ptr.
  l.module.reset();
}

cv::Mat _load(const imageprep::Photo &image) {
  if (image.pixels.channels() == 1)
    return imageprep::upright(image);
  // Grey first, then turned: a third of the memory a turned colour copy of a large photo takes.
  imageprep::reserve_copy(image.pixels.size(), CV_8U);
  cv::Mat gray;
  cv::cvtColor(image.pixels, gray, cv::COLOR_BGR2GRAY);
  return imageprep::upright(imageprep::Photo{std::move(gray), image.orientation});
}

std::vector<NormBox> detect(const imageprep::Photo &image) {
  // A missing module is reported before the photo is looked at.
  std::shared_ptr<const CvModule> cv = _opencv();
  cv::Mat gray = _load(image);
  if (!gray.isContinuous())
    gray = gray.clone();

  std::vector<QblInkBox> ink;
  int w = 0, h = 0;
  char err[512] = {0};
  // Captures nothing, so it converts to a plain function pointer; the vector travels through ctx
  // instead.
  auto sink = [](void *ctx, QblInkBox b) {
    static_cast<std::vector<QblInkBox> *>(ctx)->push_back(b);
  };
  // Also sets w and h, the size the box coordinates refer to; they are the divisors below, not the
  // photo's own size.
  if (cv->find_ink(gray.data, gray.rows, gray.cols, gray.step, DETECT_MAX_EDGE, &w, &h, sink, &ink,
                   err, sizeof err) != 0)
    throw errors::Error(std::string("formula detection failed: ") + err);

  std::vector<NormBox> raw;
  raw.reserve(ink.size());
  for (const QblInkBox &b : ink)
    raw.push_back({static_cast<double>(b.x0) / w, static_cast<double>(b.y0) / h,
                   static_cast<double>(b.x1) / w, static_cast<double>(b.y1) / h});
  // The paper has to go first: a sheet's box overlaps the formulas on it, and merging would
  // swallow them all into one box.
  std::vector<NormBox> boxes = _merge_overlapping(_drop_paper(raw));

  // A fraction applied to both axes, smaller for elongated photos: at 1000 x 750 it is 0.75 *
  // CROP_PAD. Padding follows merging, so the returned boxes may overlap.
  const double pad = CROP_PAD * std::min(w, h) / std::max(w, h);
  for (NormBox &b : boxes)
    b = {round4(std::max(0.0, b[0] - pad)), round4(std::max(0.0, b[1] - pad)),
         round4(std::min(1.0, b[2] + pad)), round4(std::min(1.0, b[3] + pad))};
  sort_reading_order(boxes);

  if (boxes.size() > static_cast<size_t>(MAX_BOXES)) {
    logsetup::get("qbl.shotdetect")
        .info("照片里找到 %d 块笔迹，只给最大的 %d 块", static_cast<int>(boxes.size()), MAX_BOXES);
    // Ranking by area breaks the reading order, hence the second sort after the cut. Equal areas
    // keep the box that reads first.
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const NormBox &a, const NormBox &b) { return area(a) > area(b); });
    boxes.resize(MAX_BOXES);
    sort_reading_order(boxes);
  }
  return boxes;
}

std::vector<NormBox> _drop_paper(const std::vector<NormBox> &boxes) {
  constexpr double SHEET_SPAN = 0.5;
  constexpr double SHEET_EDGE = 0.02; // how far from the sheet's outline a loose piece of it lies
  auto holds = [](const NormBox &outer, const NormBox &inner) {
    return outer[0] <= inner[0] && outer[1] <= inner[1] && inner[2] <= outer[2] &&
           inner[3] <= outer[3];
  };
  auto overlaps = [](const NormBox &a, const NormBox &b) {
    return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
  };
  std::vector<const NormBox *> sheets;
  for (const NormBox &b : boxes) {
    // A sheet spans more than half of both axes and holds another box, so a single large formula
    // with nothing inside it is kept.
    if (b[2] - b[0] <= SHEET_SPAN || b[3] - b[1] <= SHEET_SPAN)
      continue;
    if (std::any_of(boxes.begin(), boxes.end(),
                    [&](const NormBox &other) { return &other != &b && holds(b, other); }))
      sheets.push_back(&b);
  }
  // The formulas lie well inside the sheet; a box on or just beside its edge is a piece of the
  // edge (or of the desk's grain along it) that came loose from the rest.
  auto grown = [](const NormBox &b, double by) {
    return NormBox{b[0] - by, b[1] - by, b[2] + by, b[3] + by};
  };
  std::vector<NormBox> out;
  for (const NormBox &b : boxes) {
    // Drops the sheet itself and whatever touches its edge zone. For a sheet from 0.1 to 0.9 on
    // both axes, a box must lie within 0.12 to 0.88 to stay, or fully outside 0.08 to 0.92; one
    // spanning x 0.905 to 0.95 beside it goes.
    const bool outline = std::any_of(sheets.begin(), sheets.end(), [&](const NormBox *sheet) {
      return sheet == &b ||
             (overlaps(grown(*sheet, SHEET_EDGE), b) && !holds(grown(*sheet, -SHEET_EDGE), b));
    });
    if (!outline)
      out.push_back(b);
  }
  return out;
}

bool _same_formula(const NormBox &a, const NormBox &b) {
  if (a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3])
    return true;
  double overlap = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  double shorter = std::min(a[3] - a[1], b[3] - b[1]);
  double gap = std::max(a[0], b[0]) - std::min(a[2], b[2]);
  // Joins pieces of one line: enough shared height relative to the lower box, and a small
  // horizontal gap. Heights 0.10-0.20 and 0.12-0.18 share 0.06, all of the lower one. Without
  // shorter > 0, a box of no height would pass with 0 >= 0.
  return shorter > 0 && overlap >= ROW_OVERLAP * shorter && gap <= ROW_GAP;
}

std::vector<NormBox> _merge_overlapping(const std::vector<NormBox> &boxes) {
  std::vector<NormBox> work = boxes;
  bool merged = true;
  // Starts over after each merge, because the grown box may now reach one that was already
  // compared. Every merge removes a box, so the loop ends.
  while (merged) {
    merged = false;
    for (size_t i = 0; i < work.size() && !merged; ++i)
      for (size_t j = i + 1; j < work.size(); ++j) {
        if (!_same_formula(work[i], work[j]))
          continue;
        const NormBox &a = work[i], &b = work[j];
        // a refers to work[i] itself; the new box is complete before it is assigned. The erase
        // comes afterwards because b still points at work[j].
        work[i] = {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[2], b[2]),
                   std::max(a[3], b[3])};
        work.erase(work.begin() + static_cast<long>(j));
        merged = true;
        break;
      }
  }
  return work;
}

// ---- cuts and tablet boxes ---------------------------------------------------------------

cv::Mat crop_upright(const cv::Mat &upright_bgr, const NormBox &box) {
  if (upright_bgr.empty())
    throw errors::BadImageError("the photo has no pixels to cut");
  const int w = upright_bgr.cols, h = upright_bgr.rows;
  auto span = [](double a, double b, int size) {
    a = std::clamp(a, 0.0, 1.0);
    b = std::clamp(b, 0.0, 1.0);
    if (b < a)
      std::swap(a, b);
    int lo = static_cast<int>(std::trunc(a * size));
    int hi = std::max(static_cast<int>(std::trunc(b * size)), lo + MIN_CUT);
    // Kept inside the photo: a box on the last pixels moves in rather than reading past it.
    hi = std::min(hi, size);
    // Moves the start back when the end was capped: 1.0 to 1.0 on 1000 pixels gives lo 1000, hi
    // 1002 then 1000, and finally 998 to 1000. A side of one pixel yields a one-pixel cut.
    lo = std::max(0, std::min(lo, hi - MIN_CUT));
    return std::pair{lo, hi};
  };
  auto [left, right] = span(box[0], box[2], w);
  auto [top, bottom] = span(box[1], box[3], h);
  // Cloned because a plain sub-matrix would keep the whole upright photo in memory for as long as
  // the cut lives.
  cv::Mat cut = upright_bgr(cv::Rect(left, top, right - left, bottom - top)).clone();
  int longer = std::max(cut.cols, cut.rows);
  if (longer <= CROP_MAX_EDGE)
    return cut;
  double f = static_cast<double>(CROP_MAX_EDGE) / longer;
  // The longer side becomes exactly CROP_MAX_EDGE. The other is at least 1, since a 2-pixel strip
  // shrunk eightfold would round 0.25 to 0, a size cv::resize rejects.
  cv::Size size =
      cut.cols >= cut.rows
          ? cv::Size(CROP_MAX_EDGE, std::max(1, static_cast<int>(std::lround(cut.rows * f))))
          : cv::Size(std::max(1, static_cast<int>(std::lround(cut.cols * f))), CROP_MAX_EDGE);
  cv::Mat shrunk;
  cv::resize(cut, shrunk, size, 0, 0, cv::INTER_AREA);
  return shrunk;
}

cv::Mat crop(const imageprep::Photo &image, const NormBox &box) {
  return crop_upright(to_bgr(imageprep::upright(image)), box);
}

// Malformed entries are skipped silently; only a wrong outer type throws. Reversed corners are
// swapped: [0.6, 0.2, 0.2, 0.5] becomes [0.2, 0.2, 0.6, 0.5].
std::vector<NormBox> valid_boxes(const Json &raw) {
  if (falsy(raw))
    return {};
  if (!raw.is_array() && !raw.is_string() && !raw.is_object())
    throw errors::WrongTypeError("boxes must be a list");
  std::vector<NormBox> out;
  if (!raw.is_array())
    return out; // text and maps hold no box entries
  for (const Json &entry : raw) {
    if (!entry.is_array() || entry.size() != 4)
      continue;
    NormBox b{};
    bool numeric = true;
    for (size_t i = 0; i < 4 && numeric; ++i) {
      std::optional<double> v = json::to_real(entry[i]);
      numeric = v.has_value();
      b[i] = v.value_or(0);
    }
    if (!numeric)
      continue;
    if (b[2] < b[0])
      std::swap(b[0], b[2]);
    if (b[3] < b[1])
      std::swap(b[1], b[3]);
    // Boxes reaching past the photo are dropped, not clamped. NaN fails these comparisons too.
    if (0 <= b[0] && b[0] < b[2] && b[2] <= 1 && 0 <= b[1] && b[1] < b[3] && b[3] <= 1 &&
        area(b) > MIN_BOX_AREA)
      out.push_back(b);
    if (out.size() == static_cast<size_t>(MAX_BOXES))
      break;
  }
  return out;
}

// ---- recognition -------------------------------------------------------------------------

Json to_json(const BoxResult &r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["latex"] = r.latex;
  // Written as null when no engine was reported, so the key is present in every record.
  j["engine"] = r.engine ? Json(*r.engine) : Json(nullptr);
  j["note"] = r.note;
  j["error"] = r.error;
  return j;
}

// results[i] belongs to boxes[i] whichever region finishes first. With parallel above 1, recognize
// must stand being called from several threads at once.
std::vector<BoxResult> recognize_boxes(const imageprep::Photo &image,
                                       const std::vector<NormBox> &boxes,
                                       const Recognize &recognize, int parallel) {
  if (boxes.empty())
    return {};
  std::vector<cv::Mat> regions;
  {
    // One upright copy serves every cut; it is dropped before recognition starts.
    cv::Mat up = to_bgr(imageprep::upright(image));
    regions.reserve(boxes.size());
    for (const NormBox &b : boxes)
      regions.push_back(crop_upright(up, b));
  }
  const size_t n = regions.size();
  std::vector<BoxResult> results(n);
  if (parallel <= 1 || n < 2) {
    for (size_t i = 0; i < n; ++i)
      results[i] = recognise_one(recognize, regions[i]);
    return results;
  }

  std::vector<std::exception_ptr> failures(n);
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> pool;
    size_t workers = std::min(static_cast<size_t>(parallel), n);
    for (size_t t = 0; t < workers; ++t)
      pool.push_back(thread::spawn("photo-regions", [&] {
        // The atomic counter hands each index to one worker, so the slots of results and failures
        // need no lock.
        for (size_t i = next++; i < n; i = next++) {
          try {
            results[i] = recognise_one(recognize, regions[i]);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        }
      }));
  } // every worker has ended here
  // Read only after the pool's destructor has joined the workers. The failure with the lowest
  // index is thrown and any others are dropped.
  for (const std::exception_ptr &f : failures)
    if (f)
      std::rethrow_exception(f);
  return results;
}

// The name must match exactly; any other gives 1, which makes recognize_boxes work on the calling
// thread.
int parallel_for_engine(std::string_view engine) {
  return engine == "official" || engine == "deepseek" ? PARALLEL_CLOUD : 1;
}

// True when the result is mostly Chinese prose rather than a formula: at least four CJK
// characters, making up at least half of what remains without spaces, commands and braces, and no
// math sign outside \text groups. "\text{解得时间} t=5" has 4 of 7 characters, but its "=" makes it
// false.
bool looks_like_text(std::optional<std::string_view> latex) {
  const TextPatterns &p = text_patterns();
  std::string_view text = latex.value_or("");
  std::string unwrapped = p.text_group.replace(text, "\\1");
  size_t cjk = p.cjk.find_all(unwrapped).size();
  if (cjk < 4)
    return false;
  size_t rest = std::max<size_t>(1, text::length(p.filler.replace(unwrapped, "")));
  if (static_cast<double>(cjk) < 0.5 * static_cast<double>(rest))
    return false;
  // Searches the original text with whole \text groups removed, so a sign inside the prose does
  // not count as math.
  std::string stripped = p.text_group_whole.replace(text, "");
  return !p.mathy.search(stripped).has_value();
}

} // namespace qbl::shotdetect
