/*
 * Turns a request carrying LaTeX or a picture into a formula on the clipboard, in a slide or in a
 * text document, and words the reply. The handlers that take LaTeX share one path: _latex_of reads
 * and bounds the text, the conversion or insertion runs, _remember writes the history entry and
 * _ok replies. Pictures go through _recognize_or_fail, which notes the engine against the
 * recognised LaTeX in a mutex-guarded memo. A later request that brings just the LaTeX gets its
 * engine label back from that memo through _engine_of. Failures travel as exceptions, so a step
 * that throws ends the handler before the success reply.
 */
#include "app/formularoutes.h"

#include "app/apiguard.h"
#include "app/formularoutes_internal.h"
#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "mathconv/tex2mml.h"
#include "office/slidepaste.h"
#include "office/staqueue.h"
#include "photo/imageprep.h"
#include "shell/clip.h"
#include "shell/cliptext.h"
#include "support/base64.h"
#include "support/errors.h"
#include "support/imagecodec.h"
#include "support/json.h"
#include "support/text.h"
#include "support/thread.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace qbl::formularoutes {
namespace {

static_assert(formulalog::MAX_LATEX_CHARS == tex2mml::MAX_INPUT_CHARS,
              "the history keeps every formula the routes take");

// Request threads use these until the process has ended, so none of them is ever destroyed.
using Labels = std::map<std::string, std::string>;
const thread::NoDestructor<Labels> ENGINE_LABELS(Labels{
    {"official", "在线"}, {"deepseek", "DeepSeek"}, {"local", "本地"}});
const Labels &_ENGINE_LABEL = ENGINE_LABELS.get();
const thread::NoDestructor<Labels> TARGET_LABELS(Labels{{"ppt", "当前 WPS 演示"},
                                                        {"word", "当前 WPS 文字文档"},
                                                        {"clipboard", "剪贴板"},
                                                        {"recognize", "仅识别"}});
const Labels &_TARGET_LABEL = TARGET_LABELS.get();
// Only the cloud engine of our own choice has a key setting; the maker's service and the
// local engine have none.

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex _engine_memo_lock;
using Memo = std::map<std::string, std::pair<std::string, double>>;
// Stripped LaTeX to the engine label and the memo_clock reading at which it was noted. Read and
// change it with _engine_memo_lock held.
thread::NoDestructor<Memo> engine_memo;
Memo &_engine_memo = engine_memo.get();
thread::NoDestructor<std::function<double()>> memo_clock_slot(steady_now);
std::function<double()> &memo_clock = memo_clock_slot.get();

} // namespace

// A value of the wrong type leaves s empty and so fails just like a missing one. The length is
// checked after stripping, so surrounding white space does not count towards the limit.
std::string _latex_of(const J &data, const std::string &key) {
  std::string s;
  if (data.is_object() && data.contains(key) && data[key].is_string())
    s = text::strip(data[key].get_ref<const std::string &>());
  if (s.empty())
    throw userfaults::BadInput("公式内容为空", "先手写识别，或在 LaTeX 框里输入内容",
                               "empty_latex");
  tex2mml::check_length(s);
  return s;
}

std::optional<std::string> _engine_label(const J &res) {
  if (!res.is_object() || !res.contains("engine") || !res["engine"].is_string())
    return std::nullopt;
  auto e = res["engine"].get<std::string>();
  auto it = _ENGINE_LABEL.find(e);
  // An engine without a row in the table is shown under its raw name rather than dropped.
  return it == _ENGINE_LABEL.end() ? e : it->second;
}

std::optional<std::string> _engine_label(const recognizer::RecognitionResult &res) {
  return _engine_label(res.engine.empty() ? J::object() : J{{"engine", res.engine}});
}

cv::Mat _image_from_request(const httplib::Request &req) {
  if (!req.has_file("image"))
    throw userfaults::BadInput("没有收到图片", "重新手写一次再发送", "no_image");
  const std::string &data = req.get_file_value("image").content;
  // Only BadInput is reworded here; another kind of exception passes through unchanged.
  try {
    // Recognition reads no more than it uploads: a larger picture is reduced as it is read.
    return imageprep::upright(imageprep::decode(
        std::span(reinterpret_cast<const std::uint8_t *>(data.data()), data.size()),
        recognizer::UPLOAD_MAX_EDGE));
  } catch (const userfaults::BadInput &) {
    // Empty, damaged or oversized: one wording for the handwriting pad.
    throw userfaults::BadInput("收到的不是能打开的图片", "重新手写一次再发送", "bad_image");
  }
}

recognizer::RecognitionResult _recognize_or_fail(const std::function<cv::Mat()> &image_getter,
                                                 bool has_image) {
  recognizer::RecognitionResult res;
  try {
    // With no picture the getter is called for the exception it throws, which the catch below
    // wraps. Going straight to recognize could raise the consent question first.
    if (!has_image)
      image_getter();
    // Read only once an engine takes it: a recognition refused for want of consent decodes
    // nothing.
    res = recognizer::recognize(recognizer::ImageSource(image_getter));
  } catch (...) {
    throw apiguard::Failed(std::current_exception(), "识别失败：");
  }
  // A result without an engine gives "", which _note_engine ignores. The label has to be noted
  // here because the later insert or copy request carries the LaTeX but not the engine.
  _note_engine(res.latex, _engine_label(res).value_or(""));
  return res;
}

std::string _img_data_url(const cv::Mat &img, int max_w) {
  cv::Mat m = img;
  if (m.depth() != CV_8U) {
    cv::Mat eight;
    // 16-bit samples are scaled by 1/257, so 65535 becomes 255. Other depths are just rounded and
    // saturated, so their values have to lie in 0 to 255 already.
    m.convertTo(eight, CV_8U, m.depth() == CV_16U ? 1.0 / 257 : 1.0);
    m = eight;
  }
  // Grey and BGRA are brought to three channels, the one layout accepted below; a two-channel
  // picture is refused there.
  if (m.channels() == 1 || m.channels() == 4) {
    cv::Mat bgr;
    cv::cvtColor(m, bgr, m.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
    m = bgr;
  }
  if (m.channels() != 3 || m.empty())
    throw errors::BadImageError("image has no pixels or an unknown channel layout");
  // Only shrinks, never enlarges. With max_w 380, a 760x200 picture becomes 380x100, while a
  // 2000x3 strip gives 1140 / 2000 = 0 rows and is raised to 1. The product is taken in long long
  // so that a large picture cannot overflow int.
  if (m.cols > max_w) {
    // A strip hundreds of times wider than high would round to no rows at all.
    int h = std::max(1, static_cast<int>(static_cast<long long>(m.rows) * max_w / m.cols));
    cv::Mat small;
    cv::resize(m, small, cv::Size(max_w, h), 0, 0, cv::INTER_CUBIC);
    m = small;
  }
  std::vector<unsigned char> png;
  if (!imagecodec::encode_png(m, png))
    throw errors::BadImageError("PNG encoding failed");
  return "data:image/png;base64," +
         base64::encode(std::string_view(reinterpret_cast<const char *>(png.data()), png.size()));
}

std::string_view _key_field(std::string_view engine) {
  for (auto [e, field] : _ENGINE_KEY_FIELD)
    if (e == engine)
      return field;
  return {};
}

// A key that is missing, not text or blank counts as not set, and so does an engine without a key
// setting.
bool _has_engine_key(const J &cfg, std::string_view engine) {
  auto field = _key_field(engine);
  if (field.empty() || !cfg.is_object())
    return false;
  auto it = cfg.find(field);
  return it != cfg.end() && it->is_string() && !text::strip(it->get<std::string>()).empty();
}

// Unknown parameters (nullopt) let nothing through, even when any_named is set, because that test
// comes first. To accept every name, a callee needs params present, possibly empty, together with
// any_named.
J _supported_kwargs(const Callee &fn, const J &named) {
  J out = J::object();
  if (!fn.params || !named.is_object())
    return out;
  for (const auto &[name, value] : named.items())
    if (fn.any_named || std::find(fn.params->begin(), fn.params->end(), name) != fn.params->end())
      out[name] = value;
  return out;
}

// Keeps the memo at _ENGINE_MEMO_MAX entries or fewer. Noting the same LaTeX again replaces its
// label and renews its time. Cleaning starts only once the limit is passed, so expired entries may
// linger in a small memo; _engine_of checks the age itself and does not return them.
void _note_engine(const std::string &latex, const std::string &label) {
  auto key = text::strip(latex);
  if (key.empty() || label.empty())
    return;
  double now = memo_clock();
  std::lock_guard lock(_engine_memo_lock);
  _engine_memo[key] = {label, now};
  if (_engine_memo.size() <= _ENGINE_MEMO_MAX)
    return;
  // Expired entries go first, and live ones are given up only if that was not enough.
  std::erase_if(_engine_memo,
                [&](const auto &e) { return now - e.second.second > _ENGINE_MEMO_TTL; });
  if (_engine_memo.size() <= _ENGINE_MEMO_MAX)
    return;
  std::vector<std::pair<double, std::string>> byage;
  for (const auto &[k, v] : _engine_memo)
    byage.emplace_back(v.second, k);
  std::stable_sort(byage.begin(), byage.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  // Erases just the surplus from the oldest end: with 201 entries and a limit of 200, i = 0 passes
  // (200 < 201) and i = 1 does not, so one entry goes. Adding to i instead of subtracting from
  // size() avoids unsigned wrap-around.
  for (std::size_t i = 0; i + _ENGINE_MEMO_MAX < byage.size(); ++i)
    _engine_memo.erase(byage[i].second);
}

std::string _engine_of(const std::string &latex) {
  auto key = text::strip(latex);
  // The entry is copied out under the lock, so the age test and the return do not touch the map
  // after the lock is released.
  std::optional<std::pair<std::string, double>> entry;
  {
    std::lock_guard lock(_engine_memo_lock);
    auto it = _engine_memo.find(key);
    if (it != _engine_memo.end())
      entry = it->second;
  }
  // An entry aged exactly _ENGINE_MEMO_TTL still counts, matching the test that drops old entries
  // in _note_engine.
  if (!entry || memo_clock() - entry->second > _ENGINE_MEMO_TTL)
    return "";
  return entry->first;
}

void _set_memo_clock(std::function<double()> now) {
  // An empty function puts the steady clock back.
  memo_clock = now ? std::move(now) : steady_now;
}
std::size_t _memo_size() {
  std::lock_guard lock(_engine_memo_lock);
  return _engine_memo.size();
}
void _clear_memo() {
  std::lock_guard lock(_engine_memo_lock);
  _engine_memo.clear();
}

// A kind without a label is shown as itself. Detail that is not text is stored as its JSON text,
// so the reply field is a string whenever it is present.
J _target(const std::string &kind, const J &detail, const std::string &document) {
  auto it = _TARGET_LABEL.find(kind);
  J t{{"kind", kind}, {"label", it == _TARGET_LABEL.end() ? kind : it->second}};
  if (json::truthy(detail))
    t["detail"] = detail.is_string() ? detail.get<std::string>() : detail.dump();
  // With several documents open the label alone does not say which one received the formula.
  if (!document.empty())
    t["document"] = document;
  return t;
}

// An engine given by the caller wins over the memo. The handlers call this after the copy or
// insertion has been done, so a history failure is logged and returned as a warning: throwing
// would report a completed action as failed.
std::string _remember(formulalog::Log &log, const std::string &latex, const std::string &action,
                      std::string engine, const std::string &source) {
  if (engine.empty())
    engine = _engine_of(latex);
  try {
    log.add(latex, action, engine, source);
    return "";
  } catch (...) {
    logsetup::get("qbl.app").exception(logsetup::Level::WARNING, std::current_exception(), "%s",
                                       "历史记录写入失败（不影响本次操作）");
    return HISTORY_WARNING;
  }
}

// A "warning" among the fields is skipped, which leaves the parameter as its one source. An "ok"
// among them would overwrite the true set first.
void _ok(httplib::Response &res, J fields, const std::string &warning) {
  J body{{"ok", true}};
  if (fields.is_object())
    for (auto &[k, v] : fields.items())
      if (k != "warning")
        body[k] = v;
  if (!warning.empty())
    body["warning"] = warning;
  httpapp::reply_json(res, body);
}

// Call it only from inside a catch block: std::current_exception() is null elsewhere. The LaTeX
// goes back with the failure, so the recognised text is not lost with the insertion.
void _insertion_failed(const std::string &latex, const std::optional<std::string> &engine_label) {
  throw apiguard::Failed(std::current_exception(), "已识别，但插入失败：",
                         J{{"latex", latex}, {"engine", engine_label ? J(*engine_label) : J()}});
}

std::string _insert_ppt_via_com(const std::string &omml) {
  // The paste depends on what this call has just put on the clipboard, so the two stay together
  // and in this order.
  slidepaste::omml_to_clipboard(omml);
  return slidepaste::paste_into_active_ppt();
}

// The handlers keep a reference to log, which therefore has to outlive app's use of them.
void attach(httpapp::App &app, formulalog::Log &log, Push push) {
  app.attach("recognize_clipboard", [](httpapp::Call &c) {
    auto dib = clip::get_clipboard_dib();
    if (!dib)
      throw userfaults::NotReady("剪贴板里没有图片", "按 Ctrl+Alt+空格 框选公式即可", "no_image");
    // Decoded only once an engine would take it, as every recognition's picture is.
    if (std::exception_ptr refusal = recognizer::refusal_before_image(config::load()))
      throw apiguard::Failed(refusal, "识别失败：");
    std::optional<cv::Mat> img = clip::_dib_to_image(*dib);
    // The raw clipboard copy is released as soon as the picture is decoded, so it does not take up
    // memory during the recognition.
    dib.reset();
    // Made first: a thumbnail that cannot be made ends the request unrecognised.
    auto thumb = _img_data_url(*img);
    auto res = _recognize_or_fail([&img] { return *img; });
    _ok(c.res, J{{"latex", res.latex},
                 {"image", thumb},
                 {"engine", detail::label_json(res)},
                 {"engine_note", res.note}});
  });
  app.attach("to_clipboard", [&log](httpapp::Call &c) {
    auto latex = _latex_of(apiguard::_json_body(c.req));
    // Converted before the COM task is queued, so a formula that fails to convert leaves the
    // clipboard as it was.
    auto omml = converter::latex_to_omml(latex);
    // the equation is made in the presentation program, in a deck of the folder's once open
    slidepaste::await_decks();
    staqueue::com_call([](const std::string &o) { slidepaste::omml_to_clipboard(o); }, omml);
    _ok(c.res, J::object(), _remember(log, latex, "copy_ppt_clipboard"));
  });
  app.attach("insert_ppt", [&log](httpapp::Call &c) {
    auto latex = _latex_of(apiguard::_json_body(c.req));
    auto label = detail::insert_into_ppt(latex);
    // Reached only when the insertion did not throw, so the history holds no entry for a failed
    // one.
    auto warning = _remember(log, latex, "insert_ppt");
    _ok(c.res, J{{"target", _target("ppt", label)}}, warning);
  });
  app.attach("insert_word", [&log](httpapp::Call &c) {
    auto latex = _latex_of(apiguard::_json_body(c.req));
    auto done = detail::insert_into_word(latex);
    auto warning = _remember(log, latex, "insert_word");
    _ok(c.res, J{{"target", _target("word", done.detail, done.document)}}, warning);
  });
  app.attach("copy_markdown", [&log](httpapp::Call &c) {
    auto body = apiguard::_json_body(c.req);
    auto latex = _latex_of(body);
    // A missing mode means "block". The value is handed on as JSON whatever its type, and the
    // history source below takes its text or, for another type, its JSON form.
    J mode = body.contains("mode") ? body["mode"] : J("block");
    auto md = cliptext::latex_to_markdown(latex, mode);
    cliptext::set_text(md);
    auto warning = _remember(log, latex, "copy_markdown", {},
                             mode.is_string() ? mode.get<std::string>() : mode.dump());
    _ok(c.res, J{{"markdown", md}, {"target", _target("clipboard", "Markdown")}}, warning);
  });
  app.attach("copy_latex", [&log](httpapp::Call &c) {
    auto latex = _latex_of(apiguard::_json_body(c.req));
    cliptext::set_text(latex);
    auto warning = _remember(log, latex, "copy_latex");
    _ok(c.res, J{{"target", _target("clipboard", "LaTeX")}}, warning);
  });
  // An empty push is replaced by a function that does nothing, so the tablet handlers can call it
  // without testing it.
  detail::attach_tablet(
      app, log, push ? std::move(push) : [](const std::string &) {});
}

} // namespace qbl::formularoutes
