#pragma once
// The desktop formula routes and the helpers every formula endpoint shares: reading the LaTeX,
// wording the stage failures, the engine memo, targets, history entries and success replies.
#include "app/httpapp.h"
#include "support/formulalog.h"

#include <functional>
#include <optional>
#include <string>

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
void _note_engine(const std::string &latex, const std::string &label);
// The label noted for this LaTeX within the memo's lifetime, else "".
std::string _engine_of(const std::string &latex);
// Test hook: the memo's clock (monotonic seconds) and its size.
void _set_memo_clock(std::function<double()> now);
std::size_t _memo_size();
void _clear_memo();

J _target(const std::string &kind, const J &detail = nullptr);
// "" when stored; the warning text when the history store failed.
std::string _remember(formulalog::Log &log, const std::string &latex, const std::string &action,
                      std::string engine = {}, const std::string &source = {});
// The success reply: ok, the fields, and warning only when it is not empty.
void _ok(httplib::Response &res, J fields, const std::string &warning = {});
// Runs fn; any failure becomes Failed with the insertion prefix and latex/engine handed back.
template <class F>
auto _insert_or_fail(F &&fn, const std::string &latex, const std::string &engine_label);
[[noreturn]] void _insertion_failed(const std::string &latex, const std::string &engine_label);

// The COM task that copies the equation and pastes it into the visible slide, as one task.
std::string _insert_ppt_via_com(const std::string &omml);

// Attaches to_clipboard, insert_ppt, insert_word, copy_markdown and copy_latex.
void attach(httpapp::App &app, formulalog::Log &log);

template <class F>
auto _insert_or_fail(F &&fn, const std::string &latex, const std::string &engine_label) {
  try {
    return fn();
  } catch (...) {
    _insertion_failed(latex, engine_label);
  }
}

} // namespace qbl::formularoutes
