#include "office/slidestate.h"
#include "office/slidestate_internal.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/slidepaste.h"
#include "office/staqueue.h"
#include "support/digest.h"
#include "support/errors.h"
#include "support/imagecodec.h"
#include "support/json.h"
#include "support/numbers.h"
#include "support/qbl_paths.h"
#include "support/text.h"
#include "support/thread.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>

namespace qbl::slidestate {
namespace fs = std::filesystem;
using com::Object;
using com::Variant;
using userfaults::BadInput;
using userfaults::Busy;
using userfaults::NotReady;
using namespace detail;

namespace {

std::atomic<clock::Clock *> clock_seam{nullptr};

std::mutex photo_reader_mu;
// Request threads may still insert a photo while the process exits.
PhotoReader &photo_reader() {
  static thread::NoDestructor<PhotoReader> read;
  return read.get();
}

cv::Mat read_photo(std::span<const std::uint8_t> bytes) {
  PhotoReader read;
  {
    std::lock_guard lock(photo_reader_mu);
    read = photo_reader();
  }
  if (!read)
    throw std::logic_error("slidestate: no photo reader was handed in at start-up");
  return read(bytes);
}

// ---- the COM error set and the step guard ------------------------------------------------

template <class F> bool optional_do(F &&f) {
  return optional_read([&] {
           f();
           return true;
         })
      .has_value();
}

// ---- module state ------------------------------------------------------------------------

J last_copy() {
  std::lock_guard lock(mod().mu);
  return mod()._last;
}

void forget_last() {
  std::lock_guard lock(mod().mu);
  mod()._last = J::object();
}

// ---- small conversions -------------------------------------------------------------------

// A JSON value read as a whole number: integers, booleans, reals cut toward zero, texts of
// a whole decimal number. Absent, null, 0 and "" give 0.
long long json_int(const J &v) {
  if (v.is_null())
    return 0;
  if (v.is_boolean())
    return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer())
    return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 1e15)
      throw errors::BadValueError("not a whole number");
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    const std::string s = text::strip(v.get<std::string>());
    if (s.empty())
      return 0;
    return numbers::parse_int(s);
  }
  throw errors::WrongTypeError("not a whole number");
}

const J &field(const J &rec, const char *key) {
  static const thread::NoDestructor<J> null_value; // request threads read it until the end
  if (!rec.is_object())
    return null_value.get();
  auto it = rec.find(key);
  return it == rec.end() ? null_value.get() : *it;
}

std::optional<double> json_real(const J &v) {
  if (v.is_null())
    return std::nullopt;
  double d;
  if (v.is_number() || v.is_boolean())
    d = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
  else if (v.is_string())
    d = numbers::parse_float(v.get<std::string>(), {.special = true});
  else
    throw errors::WrongTypeError("not a number");
  if (!std::isfinite(d))
    throw BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_input");
  return d;
}

// ---- binding and slides --------------------------------------------------------------------

std::optional<Object> _slide_by_index(const Object &pres, const J &idx) {
  auto found = optional_read([&]() -> Object {
    long long i;
    if (idx.is_number_float())
      i = json_int(idx);
    else if (idx.is_number_integer())
      i = idx.get<long long>();
    else if (idx.is_string())
      i = numbers::parse_int(idx.get<std::string>());
    else
      throw errors::BadValueError("no slide number");
    auto slides = obj(pres, "Slides");
    if (i < 1 || i > to_int(slides.get("Count")))
      return Object();
    return slides.item(i);
  });
  if (!found || !*found)
    return std::nullopt;
  return found;
}

std::optional<Object> _show_view(const Object &app) {
  auto v = optional_read([&]() -> Object {
    auto shows = obj(app, "SlideShowWindows");
    if (to_int(shows.get("Count")) <= 0)
      return Object();
    return obj(shows.item(1), "View");
  });
  if (!v) {
    log().debug("放映窗口不可用");
    return std::nullopt;
  }
  return *v ? v : std::nullopt;
}

std::string _pres_key(const Object &pres) {
  auto full = optional_read([&] { return to_text(pres.get("FullName")); });
  std::string name = full ? *full : to_text(pres.get("Name"));
  return digest::md5_hex16(text::encode(text::decode(name)));
}

std::string refresh_show(const Object &app, const Object &pres, long long slide_index) {
  auto view = _show_view(app);
  if (!view)
    return "";
  return com_guard(
      [&]() -> std::string {
        if (to_int(obj(*view, "Slide").get("SlideIndex")) != slide_index)
          return "";
        if (slide_index == 1)
          return "第 1 页放映中不能自动刷新：按 Esc 退出放映、再从头放映就能看到";
        auto seq = obj(obj(obj(pres, "Slides").item(slide_index), "TimeLine"), "MainSequence");
        if (to_int(seq.get("Count")) > 0)
          return "这一页有动画，放映画面没有自动刷新：翻到上一页再翻回来就能看到";
        view->call("Previous");
        // the user may have ended the show meanwhile: its old view is never touched again
        if (auto again = _show_view(app))
          again->call("Next");
        return "";
      },
      [](const std::exception &e) -> std::string {
        log().warning("刷新放映画面失败：%s", e.what());
        return "放映画面没能自动刷新：翻到上一页再翻回来就能看到";
      });
}

// ---- insertion steps -----------------------------------------------------------------------

void _focus_slide_pane(const Object &win) {
  bool ok = optional_do([&] {
    auto panes = obj(win, "Panes");
    const long long n = to_int(panes.get("Count"));
    for (long long i = 1; i <= n; ++i) {
      auto pane = panes.item(i);
      if (to_int(pane.get("ViewType")) != _PP_VIEW_SLIDE)
        continue;
      if (to_int(obj(win, "ActivePane").get("ViewType")) != _PP_VIEW_SLIDE)
        pane.call("Activate");
      return;
    }
  });
  if (!ok)
    log().debug("切不到幻灯片编辑窗格，按原焦点粘贴");
}

void _goto_slide(const Object &pres, const Object &win, const Object &slide) {
  _show_slide(pres, win, to_int(slide.get("SlideIndex")));
  _focus_slide_pane(win);
}

// Replaces the record of the last insertion by the named fields, in their order, and the
// time of the recording.
void _remember(J fields) {
  fields.erase("at");
  fields["at"] = clock().monotonic(); // ages go by the clock that never goes back
  std::lock_guard lock(mod().mu);
  mod()._last = std::move(fields);
}

// The length of tr once it has reached want, or the last one read when timeout runs out first;
// the time counts from this call, right after the paste.
long long _wait_length(const Object &tr, long long want, double timeout = _PASTE_WAIT) {
  const double t0 = clock().monotonic();
  long long n = to_int(tr.get("Length"));
  while (n < want && clock().monotonic() - t0 < timeout) {
    clock().sleep(0.05);
    n = to_int(tr.get("Length"));
  }
  return n;
}

// Where a text box stands and whether it wraps its lines, as read before a paste: a box that
// grows with its text may have moved or begun to wrap for what the paste brought.
struct Frame {
  std::optional<double> left, top, width, height;
  std::optional<long long> wrap;
};

Frame frame_of(const Object &shape) {
  auto real = [&](const char *k) { return optional_read([&] { return to_real(shape.get(k)); }); };
  return {real("Left"), real("Top"), real("Width"), real("Height"),
          optional_read([&] { return to_int(obj(shape, "TextFrame").get("WordWrap")); })};
}

// Puts the box back where it stood and as it wrapped, where it differs now.
void put_back(const Object &shape, const Frame &was) {
  const Frame now = frame_of(shape);
  if (was.wrap && now.wrap != was.wrap)
    optional_do([&] { obj(shape, "TextFrame").put("WordWrap", *was.wrap); });
  const std::pair<const char *, std::optional<double> Frame::*> places[] = {
      {"Left", &Frame::left},
      {"Top", &Frame::top},
      {"Width", &Frame::width},
      {"Height", &Frame::height}};
  for (const auto &[name, field] : places)
    if (was.*field && now.*field != was.*field)
      optional_do([&] { shape.put(name, *(was.*field)); });
}

// Takes a failed text paste back out. When the box holds its text from before with one span
// put in, that span is what the paste brought and it goes whole, and the box goes back to where
// it stood; when the text changed elsewhere as well (the user typed meanwhile), nothing is
// deleted. True when the box is back to its text from before.
bool take_back(const Object &shape, const Object &tr, const std::optional<std::u32string> &before,
               const Frame &was) {
  auto now_text = _text_of(tr);
  if (!before || !now_text)
    return false;
  const std::u32string now = u32(*now_text);
  if (now != *before) {
    size_t pre = 0;
    while (pre < before->size() && pre < now.size() && (*before)[pre] == now[pre])
      ++pre;
    size_t post = 0;
    while (post < before->size() - pre && post < now.size() - pre &&
           (*before)[before->size() - 1 - post] == now[now.size() - 1 - post])
      ++post;
    if (pre + post != before->size())
      return false; // more changed than one span put in
    const auto count = static_cast<long long>(now.size() - before->size());
    optional_do([&] {
      tr.call("Characters", {Variant(static_cast<long long>(pre) + 1), Variant(count)})
          .as_object()
          .call("Delete");
    });
    auto after = _text_of(tr);
    if (!after || u32(*after) != *before)
      return false;
  }
  put_back(shape, was);
  return true;
}

// Where a paste whose characters are not at the caret went in, 1-based: a program moves a caret
// it cannot leave inside an equation or a field to that object's end. Only a text that is the
// one from before with one span put in at the caret or after it, that span being the equation,
// tells where; nullopt otherwise.
std::optional<long long> landed_at(const std::u32string &before, const std::u32string &now,
                                   long long idx, const std::string &eq_text) {
  if (now.size() <= before.size())
    return std::nullopt;
  const size_t added = now.size() - before.size();
  size_t pre = 0;
  while (pre < before.size() && before[pre] == now[pre])
    ++pre;
  size_t post = 0;
  while (post < before.size() && before[before.size() - 1 - post] == now[now.size() - 1 - post])
    ++post;
  // the span may stand anywhere from lo to pre and leave the same text
  const size_t lo = before.size() - std::min(post, before.size());
  const size_t at = std::max(lo, static_cast<size_t>(std::max(idx - 1, 0LL)));
  if (lo > pre || at > pre)
    return std::nullopt;
  if (_norm(text::encode(now.substr(at, added))) != eq_text)
    return std::nullopt;
  return static_cast<long long>(at) + 1;
}

// The refusal of a paste that did not fit: what the reply says depends on whether the box is
// as it was before.
[[noreturn]] void refuse_paste(const char *what, bool taken_back) {
  if (taken_back)
    throw Busy(std::string(what) + "，已撤回", "再试一次；仍不行就在 WPS 里检查这个文本框",
               "paste");
  throw Busy(what, "文本框已保持原样，没有删除任何内容；请在 WPS 里检查这个文本框", "paste");
}

J _insert_text(const Object &pres, const Object &win, const Object &slide, const J &target,
               const Object &eq_tr, long long eq_len, const std::string &eq_text,
               std::optional<double> size) {
  Object shape = _shape_by_key(slide, field(target, "shape"));
  if (!shape || !_has_text(shape))
    throw NotReady("平板上点的那个文本框找不到了（可能被删了）", "重新点一下要插入的位置",
                   "shape_gone");
  auto tr = obj(obj(shape, "TextFrame"), "TextRange");
  const long long before = to_int(tr.get("Length"));
  std::optional<std::u32string> before_text;
  const std::optional<std::string> now = _text_of(tr);
  if (now)
    before_text = u32(*now);
  // Another program that saved over the deck since the tap leaves the key naming its shape,
  // with other text: the place the tablet saw is not there any more.
  const J &tapped = field(target, "text_sig");
  if (tapped.is_string() && !tapped.get<std::string>().empty() && now &&
      _tapped_sig(*now) != tapped.get<std::string>())
    throw Busy("页面刚变过，平板还没同步", "等一下再试", "stale");
  long long idx = field(target, "index").is_null() ? 1 : json_int(field(target, "index"));
  idx = std::max(std::min(idx, before + 1), 1LL);
  const Frame frame = frame_of(shape);
  com_step("粘贴公式", [&] {
    eq_tr.call("Copy");
    _goto_slide(pres, win, slide);
    tr.call("Characters", {Variant(idx), Variant(0)}).as_object().call("Select");
    obj(win, "View").call("Paste");
  });
  const long long after = _wait_length(tr, before + eq_len);
  const long long added = after - before;
  bool length_ok = added == eq_len;
  if (!length_ok && added == eq_len + 1) {
    auto extra = _text_of(tr.call("Characters", {Variant(idx + eq_len), Variant(1)}).as_object());
    length_ok = !extra || _norm(*extra).empty();
  }
  if (!length_ok) {
    const bool back = take_back(shape, tr, before_text, frame);
    log().warning(back ? "PPT 粘贴后长度不符：期望 +%d，实际 +%d，已撤回"
                       : "PPT 粘贴后长度不符：期望 +%d，实际 +%d，文本框另有改动，没有删除",
                  static_cast<int>(eq_len), static_cast<int>(added));
    refuse_paste("公式粘贴后长度不符", back);
  }
  auto rng = tr.call("Characters", {Variant(idx), Variant(eq_len)}).as_object();
  auto got = _text_of(rng);
  if (got && _norm(*got) != eq_text && before_text) {
    // a caret inside an equation or a field: the program put the paste at its end
    const auto text_now = _text_of(tr);
    if (const auto at =
            text_now ? landed_at(*before_text, u32(*text_now), idx, eq_text) : std::nullopt) {
      auto moved = tr.call("Characters", {Variant(*at), Variant(eq_len)}).as_object();
      if (auto there = _text_of(moved); there && _norm(*there) == eq_text) {
        log().info("公式落在第 %d 个字处（点的是第 %d 个字，在公式或域的中间）",
                   static_cast<int>(*at), static_cast<int>(idx));
        idx = *at;
        rng = moved;
        got = there;
      }
    }
  }
  if (got && _norm(*got) != eq_text) {
    const bool back = take_back(shape, tr, before_text, frame);
    log().warning(back ? "PPT 粘贴后内容不符（长 %d/%d），已撤回"
                       : "PPT 粘贴后内容不符（长 %d/%d），文本框另有改动，没有删除",
                  static_cast<int>(u32(_norm(*got)).size()), static_cast<int>(u32(eq_text).size()));
    refuse_paste("公式粘贴后内容不符", back);
  }
  // Without a size of its own the formula takes the text's at the tap, reported as it came
  // also when the program cannot apply it.
  const J size_json = size ? J(*size) : field(target, "font_size");
  if (!size_json.is_null() && size_json != 0) {
    const std::optional<double> points = json::to_real(size_json);
    if (!points || !optional_do([&] { obj(rng, "Font").put("Size", *points); }))
      log().warning("设公式字号 %s 失败，公式已插入", size_json.is_string()
                                                          ? size_json.get<std::string>().c_str()
                                                          : size_json.dump().c_str());
  }
  const long long slide_idx = to_int(slide.get("SlideIndex"));
  J key = _shape_key(shape);
  _remember(J{{"kind", "text"},
              {"pres", _pres_key(pres)},
              {"slide", slide_idx},
              {"shape", key},
              {"shape_name", to_text(shape.get("Name"))},
              {"index", idx},
              {"length", eq_len},
              {"size", size_json},
              {"sig", got ? _norm(*got) : eq_text}});
  return J{{"kind", "text"}, {"size", size_json}, {"shape", key},
           {"index", idx},   {"length", eq_len},  {"slide", slide_idx}};
}

// ---- photos --------------------------------------------------------------------------------

struct NormalPhoto {
  std::string path;
  int w, h;
};

// Whether a photo decoded to one channel was stored with 8 bits of grey: a PNG says so in its
// header (bit depth and colour type), a binary PGM in its largest value; other formats are
// taken as decoded.
bool stored_as_8bit_grey(std::string_view data) {
  static constexpr std::string_view PNG("\x89PNG\r\n\x1a\n", 8);
  if (data.substr(0, 8) == PNG) {
    // IHDR: length, type, width, height, then bit depth and colour type
    if (data.size() < 26)
      return false;
    return static_cast<unsigned char>(data[24]) == 8 && static_cast<unsigned char>(data[25]) == 0;
  }
  if (data.substr(0, 2) == "P5" || data.substr(0, 2) == "P4") {
    if (data[1] == '4')
      return false; // one bit a pixel
    std::istringstream head{std::string(data.substr(2, 64))};
    std::string w, h, maxval;
    head >> w >> h >> maxval;
    return maxval == "255";
  }
  return true;
}

NormalPhoto _normalize_photo(const std::string &data) {
  if (data.empty())
    throw BadInput("没有收到照片", "重新拍一张再试", "no_image");
  if (data.size() > _PHOTO_MAX_BYTES)
    throw BadInput("照片太大了", "重新拍一张再试", "too_large");
  cv::Mat img;
  try {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(data.data()),
                                        data.size());
    img = read_photo(bytes);
  } catch (const userfaults::UserFacingError &) {
    throw BadInput("收到的不是能打开的图片", "重新拍一张再试", "bad_image");
  } catch (const cv::Exception &) {
    throw BadInput("收到的不是能打开的图片", "重新拍一张再试", "bad_image");
  }
  if (img.empty())
    throw BadInput("收到的不是能打开的图片", "重新拍一张再试", "bad_image");
  if (std::max(img.cols, img.rows) > PHOTO_MAX_EDGE) {
    const double f = static_cast<double>(PHOTO_MAX_EDGE) / std::max(img.cols, img.rows);
    cv::Mat small;
    cv::resize(img, small,
               cv::Size(std::max(1, static_cast<int>(std::lround(img.cols * f))),
                        std::max(1, static_cast<int>(std::lround(img.rows * f)))),
               0, 0, cv::INTER_AREA);
    img = small;
  }
  // only an 8-bit grey photo stays grey; any other one (1-bit, 16-bit) goes to 8-bit colour
  const bool grey = img.channels() == 1 && stored_as_8bit_grey(data);
  if (img.channels() == 1 && !grey) {
    cv::Mat colour;
    cv::cvtColor(img, colour, cv::COLOR_GRAY2BGR);
    img = colour;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string path =
      qbl_paths::temp_file("photo_" + std::to_string(ns) + (grey ? ".png" : ".jpg"));
  std::vector<unsigned char> encoded;
  if (!(grey ? imagecodec::encode_png(img, encoded, 9) : imagecodec::encode_jpeg(img, encoded, 88)))
    throw errors::OsError(EIO, "照片编码失败", path);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(encoded.data()),
            static_cast<std::streamsize>(encoded.size()));
  if (!out.flush())
    throw errors::OsError(EIO, "照片写不进临时文件", path);
  return {path, img.cols, img.rows};
}

} // namespace

namespace detail {

logsetup::Logger &log() { return logsetup::get("qbl.ppt"); }

Module &mod() {
  static auto *m = new Module();
  return *m;
}

SlideRecord state_copy() {
  std::lock_guard lock(mod().mu);
  return mod()._state;
}

long long to_int(const Variant &v) { return v.as_int(); }
double to_real(const Variant &v) { return v.as_double(); }
std::string to_text(const Variant &v) {
  if (v.is_empty())
    return "";
  if (v.is_text())
    return v.as_text();
  if (v.is_int())
    return std::to_string(v.as_int());
  if (v.is_double()) {
    std::ostringstream os;
    os << v.as_double();
    return os.str();
  }
  if (v.is_bool())
    return v.as_bool() ? "True" : "False";
  throw errors::WrongTypeError("not a text");
}

Object obj(const Object &o, std::string_view member) { return o.get(member).as_object(); }

void require_finite(double v) {
  if (!std::isfinite(v))
    throw BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_input");
}

SlideSize slide_size(const Object &pres) {
  auto setup = obj(pres, "PageSetup");
  return {to_real(setup.get("SlideWidth")), to_real(setup.get("SlideHeight"))};
}

std::u32string u32(const std::string &s) { return text::decode(s); }

void _check_revision(const J &revision) {
  if (revision.is_null() || (revision.is_string() && revision.get<std::string>().empty()))
    return;
  std::string sent = revision.is_string() ? revision.get<std::string>() : revision.dump();
  if (sent == state_copy().revision.value_or(""))
    return;
  throw Busy("页面刚变过，平板还没同步", "等一下再试", "stale");
}

bool absent_slide(const J &slide) {
  return slide.is_null() || (slide.is_string() && slide.get<std::string>().empty()) ||
         (slide.is_number() && slide.get<double>() == 0);
}

// A slide number a tablet sent; true and false are no slide numbers.
long long slide_number(const J &slide) {
  if (slide.is_boolean())
    throw BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_input");
  return json_int(slide);
}

Object _target_slide(const Binding &b, const J &slide) {
  if (absent_slide(slide))
    return _current_slide(b);
  slide_number(slide); // a slide that is no whole number is a bad argument, not a missing slide
  if (auto s = _slide_by_index(b.pres, slide))
    return *s;
  throw NotReady("平板上那一页已不存在", "刷新后再试", "slide_gone");
}

void _show_slide(const Object &pres, const Object &win, long long idx) {
  auto current = [&] { return to_int(obj(obj(win, "View"), "Slide").get("SlideIndex")); };
  if (auto now = optional_read(current); now && *now == idx)
    return;
  if (!optional_do([&] { obj(win, "View").call("GotoSlide", {Variant(idx)}); })) {
    log().debug("GotoSlide(%d) 被 WPS 拒绝，改用 Slides(n).Select()", static_cast<int>(idx));
    obj(pres, "Slides").item(idx).call("Select");
  }
  const long long now = current();
  if (now != idx)
    throw errors::ComError(com::E_FAIL, "翻页后页码没变（" + std::to_string(now) + " → " +
                                            std::to_string(idx) + "）");
}

bool keys_equal(const J &a, const J &b) {
  if (a.is_number() && b.is_number() && !a.is_boolean() && !b.is_boolean())
    return a.get<double>() == b.get<double>();
  if (a.is_string() && b.is_string())
    return a.get<std::string>() == b.get<std::string>();
  return false;
}

std::string key_text(const J &key) {
  if (key.is_number_float() && std::trunc(key.get<double>()) == key.get<double>())
    return std::to_string(static_cast<long long>(key.get<double>()));
  return key.dump();
}

} // namespace detail

void _restore_last(J record) {
  std::lock_guard lock(mod().mu);
  mod()._last = std::move(record);
}

// ---- public: state, binding, helpers ---------------------------------------------------------

void set_clock(clock::Clock *c) { clock_seam = c; }

void set_photo_reader(PhotoReader read) {
  std::lock_guard lock(photo_reader_mu);
  photo_reader() = std::move(read);
}
clock::Clock &clock() {
  clock::Clock *c = clock_seam.load();
  return c ? *c : clock::real();
}

void load() {
  static std::once_flag once;
  std::call_once(once,
                 [] { staqueue::register_reset(&abandon_cache, "slidestate.abandon_cache"); });
}

void _invalidate_gate() {
  std::lock_guard lock(mod().mu);
  mod()._state.gate.reset();
}

void abandon_cache() {
  _invalidate_gate();
  forget_last();
}

void forget_shown() {
  std::lock_guard lock(mod().mu);
  mod()._state = SlideRecord{};
  mod()._last = J::object();
}

Binding _bind() {
  try {
    auto b = slidepaste::bound_presentation();
    Object win = b.win;
    if (!optional_read([&] { return win.get("View").as_object(); }))
      win = Object();
    return {b.app, b.pres, win};
  } catch (const NotReady &) {
    log().debug("没有可绑定的演示窗口，退回 ActivePresentation");
  }
  Object app = slidepaste::_get_wpp();
  auto pres = optional_read([&] {
    auto p = obj(app, "ActivePresentation");
    to_text(p.get("Name"));
    return p;
  });
  if (!pres || !*pres)
    throw NotReady("没有打开的演示文稿", "先在 WPS 演示里打开一个 PPT", "no_pres");
  auto win = optional_read([&] {
    auto w = obj(app, "ActiveWindow");
    w.get("View").as_object();
    return w;
  });
  return {app, *pres, win ? *win : Object()};
}

void _require_window(const Object &win) {
  if (!win)
    throw NotReady("WPS 演示没有打开的编辑窗口", "把 WPS 演示切到普通视图（不是放映或阅读视图）",
                   "no_window");
}

Object _current_slide(const Binding &b) {
  auto shown = optional_read([&]() -> Object {
    auto shows = obj(b.app, "SlideShowWindows");
    if (to_int(shows.get("Count")) <= 0)
      return Object();
    return obj(obj(shows.item(1), "View"), "Slide");
  });
  if (!shown)
    log().debug("放映窗口不可用");
  else if (*shown)
    return *shown;
  auto edit = optional_read([&] {
    if (!b.win)
      throw errors::MissingMemberError("no window");
    return obj(obj(b.win, "View"), "Slide");
  });
  if (edit && *edit)
    return *edit;
  log().debug("编辑视图的当前页取不到，退回第 1 页");
  auto slides = obj(b.pres, "Slides");
  if (to_int(slides.get("Count")) < 1)
    throw NotReady("这个演示文稿里没有幻灯片", "先在 WPS 演示里新建一页幻灯片", "slide_gone");
  return slides.item(1);
}

std::string _norm(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\v' && c != '\r' && c != ' ')
      out += c;
  return out;
}

J _shape_key(const Object &shape) {
  if (auto id = optional_read([&] { return to_int(shape.get("Id")); }))
    return *id;
  return to_text(shape.get("Name"));
}

Object _shape_by_key(const Object &slide, const J &key) {
  auto shapes = obj(slide, "Shapes");
  const long long n = to_int(shapes.get("Count"));
  std::optional<long long> want;
  if (key.is_number_integer())
    want = key.get<long long>();
  else if (key.is_number_float() && std::trunc(key.get<double>()) == key.get<double>() &&
           std::fabs(key.get<double>()) < 1e15)
    want = static_cast<long long>(key.get<double>()); // 9.0 is the shape of Id 9
  else if (key.is_string())
    want = numbers::try_parse_int(key.get<std::string>());
  if (want)
    for (long long i = 1; i <= n; ++i) {
      auto s = shapes.item(i);
      if (auto id = optional_read([&] { return to_int(s.get("Id")); }); id && *id == *want)
        return s;
    }
  const std::string name = key.is_string() ? key.get<std::string>() : key.dump();
  for (long long i = 1; i <= n; ++i) {
    auto s = shapes.item(i);
    if (to_text(s.get("Name")) == name)
      return s;
  }
  return Object();
}

bool _has_text(const Object &shape) {
  return optional_read([&] {
           if (!shape.get("HasTextFrame").as_bool())
             return false;
           return obj(shape, "TextFrame").get("HasText").as_bool();
         })
      .value_or(false);
}

std::string _tapped_sig(const std::string &text) { return digest::md5_hex16(text); }

std::optional<std::string> _text_of(const Object &range) {
  auto t = optional_read([&] { return to_text(range.get("Text")); });
  if (!t)
    log().debug("读不到文本范围的文字");
  return t;
}

Package _eq_shape(const Object &app, const std::string &omml) {
  const std::string path = slidepaste::build_equation_pptx(omml);
  auto pres =
      obj(app, "Presentations")
          .call("Open", {Variant(path)},
                {{"ReadOnly", Variant(0)}, {"Untitled", Variant(0)}, {"WithWindow", Variant(0)}})
          .as_object();
  try {
    auto shape = obj(obj(pres, "Slides").item(1), "Shapes").item(1);
    return {pres, path, shape};
  } catch (...) {
    // the package would stay open, hidden, for the rest of the session
    discard_package({pres, path, Object()});
    throw;
  }
}

void discard_package(const Package &pkg) {
  if (pkg.pres)
    optional_do([&] { pkg.pres.call("Close"); });
  std::error_code ec;
  fs::remove(pkg.path, ec);
  if (ec && fs::exists(pkg.path)) {
    log().debug("临时公式 pptx 暂时删不掉，退出时再清");
    return;
  }
  slidepaste::_temp_files().discard(pkg.path);
}

namespace {

// The slide's shape keys, item by item.
std::vector<J> shape_keys(const Object &shapes, long long n) {
  std::vector<J> keys;
  for (long long i = 1; i <= n; ++i)
    keys.push_back(_shape_key(shapes.item(i)));
  return keys;
}

// Where a formula of w x h points whose top-left corner was tapped at (left, top) stays whole
// on a slide of sw x sh points: pulled back from the right and bottom edges, never past the
// left and top ones.
std::pair<double, double> on_slide(double left, double top, double w, double h, double sw,
                                   double sh) {
  return {std::max(0.0, std::min(left, sw - w)), std::max(0.0, std::min(top, sh - h))};
}

} // namespace

J _insert_blank(const Object &pres, const Object &win, const Object &slide, const J &target,
                const Object &eshape, const std::string &eq_text, std::optional<double> size,
                PasteBatch *batch) {
  PasteBatch single;
  PasteBatch &run = batch ? *batch : single;
  auto shapes = obj(slide, "Shapes");
  const long long before = to_int(shapes.get("Count"));
  // a batch knows the slide's keys from its last paste, unless someone else changed the slide
  if (!run.keys_known || static_cast<long long>(run.keys.size()) != before) {
    run.keys = shape_keys(shapes, before);
    run.key_texts.clear();
    for (const J &k : run.keys)
      run.key_texts.insert(key_text(k));
    run.keys_known = true;
  }
  const std::unordered_set<std::string> &known = run.key_texts;
  // The package shape gets a name of its own, so the pasted copy is known for ours.
  const std::string mark =
      "公式 qbl" + std::to_string(static_cast<long long>(clock().monotonic() * 1e6) % 1000000000LL);
  optional_do([&] { eshape.put("Name", mark); });
  com_step("粘贴公式", [&] {
    eshape.call("Copy");
    _goto_slide(pres, win, slide);
    obj(win, "View").call("Paste");
  });
  // the wait counts from the paste, and a batch's pastes share a bound of their own
  const double t0 = clock().monotonic();
  const double wait = std::min(_PASTE_WAIT, std::max(run.wait_left, 0.0));
  Object shape;
  long long n = before;
  for (;;) {
    n = to_int(shapes.get("Count"));
    const bool last_try = clock().monotonic() - t0 >= wait;
    if (n > before) {
      // ours is the new shape carrying the package's name, else the last new one; new shapes
      // stand last, so the scan goes from the end and stops once it has seen them all
      Object last_new;
      long long seen = 0;
      for (long long i = n; i >= 1 && seen < n - before && !shape; --i) {
        auto s = shapes.item(i);
        if (known.count(key_text(_shape_key(s))))
          continue;
        ++seen;
        if (!last_new)
          last_new = s;
        if (optional_read([&] { return to_text(s.get("Name")); }).value_or("") == mark)
          shape = s;
      }
      if (!shape && last_try)
        shape = last_new;
      if (shape)
        break;
    }
    if (last_try)
      break;
    clock().sleep(0.05);
  }
  run.wait_left -= clock().monotonic() - t0;
  if (!shape)
    throw NotReady("粘贴没有产生新形状", "确认 WPS 演示在普通编辑视图", "paste");
  const bool ours = optional_read([&] { return to_text(shape.get("Name")); }).value_or("") == mark;
  std::optional<std::string> text =
      optional_read([&] { return to_text(obj(obj(shape, "TextFrame"), "TextRange").get("Text")); });
  if (!text)
    log().warning("读不到新形状的文字，无法核对粘贴内容（按成功处理）");
  if (text && _norm(*text) != eq_text) {
    if (!ours) {
      log().warning("PPT 粘贴后多出的形状不是这次粘贴的，没有删除");
      run.keys_known = false;
      throw Busy("公式粘贴后内容不符", "多出的形状不是这次粘贴的，已保持原样没有删除；再试一次",
                 "paste");
    }
    optional_do([&] { shape.call("Delete"); });
    log().warning("PPT 粘贴出的形状内容不符，已删除");
    run.keys_known = false;
    throw Busy("公式粘贴后内容不符，已撤回", "再试一次", "paste");
  }
  if (!optional_do([&] {
        auto tf = obj(shape, "TextFrame");
        tf.put("WordWrap", 0);
        tf.put("AutoSize", 1);
      }))
    log().debug("设 AutoSize 失败，公式已插入");
  J size_json = size ? J(*size) : J();
  auto font = [&] { return obj(obj(obj(shape, "TextFrame"), "TextRange"), "Font"); };
  if (size && *size != 0 && !optional_do([&] { font().put("Size", *size); }))
    log().warning("设公式字号 %s 失败，公式已插入", size_json.dump().c_str());
  auto coord = [&](const char *k) {
    auto v = json_real(field(target, k));
    return v ? *v : 100.0;
  };
  // the whole formula stays on the slide: placed once its size is known
  double left = coord("left"), top = coord("top");
  if (left > 0 || top > 0) {
    const SlideSize slide_wh = slide_size(pres);
    std::tie(left, top) = on_slide(left, top, to_real(shape.get("Width")),
                                   to_real(shape.get("Height")), slide_wh.w, slide_wh.h);
  } else {
    left = top = 0;
  }
  shape.put("Left", left);
  shape.put("Top", top);
  if (auto back = optional_read([&] { return to_real(font().get("Size")); }))
    size_json = *back;
  else
    log().debug("回读字号失败");
  const long long slide_idx = to_int(slide.get("SlideIndex"));
  J key = _shape_key(shape);
  if (n == before + 1) {
    run.keys.push_back(key);
    run.key_texts.insert(key_text(key));
  } else
    run.keys_known = false; // someone else added shapes meanwhile: read them anew next time
  run.shape = shape;
  _remember(J{{"kind", "blank"},
              {"pres", _pres_key(pres)},
              {"slide", slide_idx},
              {"shape", key},
              {"shape_name", to_text(shape.get("Name"))},
              {"index", 0},
              {"length", 0},
              {"size", size_json},
              {"sig", text ? _norm(*text) : eq_text}});
  run.record = last_copy();
  return J{{"kind", "blank"},
           {"size", size_json},
           {"shape", _shape_key(shape)},
           {"left", to_real(shape.get("Left"))},
           {"top", to_real(shape.get("Top"))},
           {"slide", slide_idx}};
}

// ---- public: edits -----------------------------------------------------------------------------

namespace {

// A tablet's target place, when it gives one, is made of numbers.
void check_place(const J &target) {
  for (const char *k : {"left", "top"})
    if (!field(target, k).is_null())
      json_real(field(target, k));
}

// The slide the target names, or the one shown when it names none; the page the tablet saw
// may have been deleted on the PC since.
Object tapped_slide(const Binding &b, const J &target) {
  Object slide = _current_slide(b);
  const long long want = slide_number(field(target, "slide"));
  if (want != 0 && want != to_int(slide.get("SlideIndex"))) {
    auto s = _slide_by_index(b.pres, want);
    if (!s)
      throw NotReady("平板上点的那一页已不存在", "重新点一下", "slide_gone");
    slide = *s;
  }
  return slide;
}

} // namespace

J insert(const std::string &omml, const J &target, std::optional<double> size) {
  return _with_gate_invalidation([&] {
    Binding b = _bind();
    _require_window(b.win);
    Object slide = tapped_slide(b, target);
    check_place(target); // before anything is pasted
    Package pkg = _eq_shape(b.app, omml);
    struct Discard {
      const Package &p;
      ~Discard() { discard_package(p); }
    } discard{pkg};
    auto eq_tr = obj(obj(pkg.shape, "TextFrame"), "TextRange");
    const long long eq_len = to_int(eq_tr.get("Length"));
    const std::string eq_text = _norm(_text_of(eq_tr).value_or(""));
    if (field(target, "kind") == "text")
      return _insert_text(b.pres, b.win, slide, target, eq_tr, eq_len, eq_text, size);
    return _insert_blank(b.pres, b.win, slide, target, pkg.shape, eq_text, size);
  });
}

namespace {

struct Placement {
  double left, top, width, height;
};

// As large as fits into PHOTO_FIT of the slide: centred, or with its top-left corner at the
// tapped point, pulled back inside the slide.
Placement fit_photo(double img_w, double img_h, double slide_w, double slide_h,
                    const J &target = nullptr) {
  const double s = std::min(slide_w * PHOTO_FIT / img_w, slide_h * PHOTO_FIT / img_h);
  const double width = img_w * s, height = img_h * s;
  auto left = json_real(field(target, "left")), top = json_real(field(target, "top"));
  if (!left || !top)
    return {(slide_w - width) / 2, (slide_h - height) / 2, width, height};
  return {std::min(std::max(*left, 0.0), slide_w - width),
          std::min(std::max(*top, 0.0), slide_h - height), width, height};
}

} // namespace

J insert_picture(const std::string &data, const J &target_in) {
  return _with_gate_invalidation([&] {
    const J target = target_in.is_object() ? target_in : J::object();
    Binding b = _bind();
    Object slide = tapped_slide(b, target);
    NormalPhoto photo = _normalize_photo(data);
    struct Remove {
      const std::string &path;
      ~Remove() {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec)
          log().debug("临时照片暂时删不掉，退出时随临时目录一起清");
      }
    } remove{photo.path};
    const SlideSize size = slide_size(b.pres);
    const Placement at = fit_photo(photo.w, photo.h, size.w, size.h, target);
    Object pic = com_step("插入照片", [&] {
      return obj(slide, "Shapes")
          .call("AddPicture", {Variant(photo.path), Variant(0), Variant(-1), Variant(at.left),
                               Variant(at.top), Variant(at.width), Variant(at.height)})
          .as_object();
    });
    const long long slide_idx = to_int(slide.get("SlideIndex"));
    J key = _shape_key(pic);
    _remember(J{{"kind", "picture"},
                {"pres", _pres_key(b.pres)},
                {"slide", slide_idx},
                {"shape", key},
                {"shape_name", to_text(pic.get("Name"))},
                {"index", 0},
                {"length", 0},
                {"size", nullptr},
                {"sig", ""}});
    J out{{"kind", "picture"}, {"shape", key},      {"slide", slide_idx}, {"left", at.left},
          {"top", at.top},     {"width", at.width}, {"height", at.height}};
    const std::string note = refresh_show(b.app, b.pres, slide_idx);
    if (!note.empty())
      out["meta"] = J{{"note", note}};
    return out;
  });
}

namespace {

struct Verified {
  Object shape, range;
  J record;
};

Verified _last_range() {
  Binding b = _bind();
  J rec = last_copy();
  const std::string kind = rec.value("kind", "");
  if (kind.empty())
    throw NotReady("还没有插过公式", "先在平板上写一个公式插进去", "no_last");
  if (clock().monotonic() - rec.value("at", 0.0) > _LAST_TTL) {
    forget_last();
    throw NotReady("刚插入的公式已经过了可修改的时间", "在电脑上直接改它", "expired");
  }
  if (_pres_key(b.pres) != rec.value("pres", ""))
    throw NotReady("刚插入的公式不在当前演示文稿里", "切回插入公式的那个文件再试", "other_pres");
  auto slide = _slide_by_index(b.pres, rec["slide"]);
  if (!slide)
    throw NotReady("刚插入的公式所在的那一页已不存在", "", "slide_gone");
  Object shape = _shape_by_key(*slide, rec["shape"]);
  if (!shape || to_text(shape.get("Name")) != rec.value("shape_name", ""))
    throw NotReady("刚插入的公式已不在当前页", "它可能已被移动或删除；需要的话在电脑上处理",
                   "gone");
  if (kind == "picture")
    return {shape, Object(), rec};
  auto tr = obj(obj(shape, "TextFrame"), "TextRange");
  Object range = kind == "text" ? tr.call("Characters", {Variant(rec["index"].get<long long>()),
                                                         Variant(rec["length"].get<long long>())})
                                      .as_object()
                                : tr;
  auto got = _text_of(range);
  if (!got || _norm(*got) != rec.value("sig", ""))
    throw NotReady("刚插入的公式已被改动，不能再自动修改", "在电脑上直接改它", "changed");
  return {shape, range, rec};
}

} // namespace

J resize(double size) {
  return _with_gate_invalidation([&] {
    Verified v = _last_range();
    if (v.record["kind"] == "picture")
      throw NotReady("刚插的是照片，A−/A+ 只调公式的大小", "要调照片大小，在电脑上拖它的角",
                     "not_formula");
    size = std::isnan(size) ? 8.0 : std::max(8.0, std::min(size, 200.0));
    com_step("改字号", [&] { obj(v.range, "Font").put("Size", size); });
    {
      std::lock_guard lock(mod().mu);
      if (!mod()._last.empty())
        mod()._last["size"] = size;
    }
    return J{{"size", size}, {"kind", v.record["kind"]}};
  });
}

J last_insertion() {
  const J rec = last_copy();
  const std::string kind = rec.value("kind", "");
  if (kind.empty() || clock().monotonic() - rec.value("at", 0.0) > _LAST_TTL)
    return nullptr;
  J out{{"kind", kind}};
  if (rec.contains("size") && rec["size"].is_number())
    out["size"] = rec["size"];
  return out;
}

J undo_last() {
  return _with_gate_invalidation([&] {
    Verified v = _last_range();
    const J kind = v.record["kind"];
    com_step("删除公式", [&] {
      if (kind == "text")
        v.range.call("Delete");
      else
        v.shape.call("Delete");
    });
    forget_last();
    return J{{"deleted", kind}};
  });
}

} // namespace qbl::slidestate
