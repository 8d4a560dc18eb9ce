#pragma once
// The desktop formula routes and the helpers every formula endpoint shares: reading the LaTeX,
// wording the stage failures, the engine memo, targets, history entries and success replies.
#include "app/httpapp.h"
#include "recognition/recognizer.h"
#include "support/formulalog.h"

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbl::formularoutes {

using J = nlohmann::ordered_json;

inline constexpr double _ENGINE_MEMO_TTL = 7200;
inline constexpr std::size_t _ENGINE_MEMO_MAX = 200;
inline constexpr const char *HISTORY_WARNING =
    "公式已处理，但历史记录没有保存成功（查看日志了解原因）";

// The stripped text under key; BadInput "empty_latex" when missing, not text or blank.
std::string _latex_of(const J &data, const std::string &key = "latex");
// The user label of a recognition result's engine; nullopt when it has none.
std::optional<std::string> _engine_label(const J &res);
std::optional<std::string> _engine_label(const recognizer::RecognitionResult &res);
void _note_engine(const std::string &latex, const std::string &label);
// The label noted for this LaTeX within the memo's lifetime, else "".
std::string _engine_of(const std::string &latex);
// Test hook: the memo's clock (monotonic seconds) and its size.
void _set_memo_clock(std::function<double()> now);
std::size_t _memo_size();
void _clear_memo();

// Where a formula went: kind, label, detail when given, and the document's file name when the
// writer named it.
J _target(const std::string &kind, const J &detail = nullptr, const std::string &document = {});
// "" when stored; the warning text when the history store failed.
std::string _remember(formulalog::Log &log, const std::string &latex, const std::string &action,
                      std::string engine = {}, const std::string &source = {});
// The success reply: ok, the fields, and warning only when it is not empty.
void _ok(httplib::Response &res, J fields, const std::string &warning = {});
// Runs fn; any failure becomes Failed with the insertion prefix and latex/engine handed back,
// the engine label null for typed LaTeX.
template <class F>
auto _insert_or_fail(F &&fn, const std::string &latex,
                     const std::optional<std::string> &engine_label);
[[noreturn]] void _insertion_failed(const std::string &latex,
                                    const std::optional<std::string> &engine_label);

// The uploaded image of the multipart field "image", upright; BadInput "no_image" without
// the field, "bad_image" when it is no readable picture.
cv::Mat _image_from_request(const httplib::Request &req);
// Recognises the getter's image; any failure (the getter's included) becomes Failed with the
// recognition prefix. Notes the engine of the result in the memo.
// has_image false: the request holds no picture, refused as such before consent is asked.
recognizer::RecognitionResult _recognize_or_fail(const std::function<cv::Mat()> &image_getter,
                                                 bool has_image = true);
// "data:image/png;base64,..." of the image as 8-bit RGB, at most max_w pixels wide.
std::string _img_data_url(const cv::Mat &img, int max_w = 380);
// Engine name to the name of its key setting; an engine without a row has no key.
inline constexpr std::pair<std::string_view, std::string_view> _ENGINE_KEY_FIELD[] = {
    {"deepseek", "deepseek_api_key"}};
// The key setting of the engine, "" for none.
std::string_view _key_field(std::string_view engine);
// Whether the engine has a key setting that holds more than white space.
bool _has_engine_key(const J &cfg, std::string_view engine);

// The named arguments a callee declares. params nullopt: not known; any_named: it takes any.
struct Callee {
  std::optional<std::vector<std::string>> params;
  bool any_named = false;
};
// The named arguments (an object) that the callee accepts, in the given order.
J _supported_kwargs(const Callee &fn, const J &named);

// The COM task that copies the equation and pastes it into the visible slide, as one task.
std::string _insert_ppt_via_com(const std::string &omml);

// What a tablet formula action did: where the formula went, and the history warning.
struct ActionOutcome {
  J target;
  std::string warning;
};
// Runs one action of the tablet's table on the LaTeX; BadInput "bad_action" for any other.
ActionOutcome _run_formula_action(formulalog::Log &log, const std::string &latex,
                                  const std::string &action);

// Shows a formula in the desktop window without waiting for it.
using Push = std::function<void(const std::string &latex)>;

// Attaches the desktop formula routes (recognize_clipboard, to_clipboard, insert_ppt,
// insert_word, copy_markdown, copy_latex) and the tablet's (api_mobile_action,
// api_text_action, recognize_upload, tablet_insert), which push into the window with push.
void attach(httpapp::App &app, formulalog::Log &log, Push push = {});

template <class F>
auto _insert_or_fail(F &&fn, const std::string &latex,
                     const std::optional<std::string> &engine_label) {
  try {
    return fn();
  } catch (...) {
    _insertion_failed(latex, engine_label);
  }
}

} // namespace qbl::formularoutes
