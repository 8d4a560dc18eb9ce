#include "app/formularoutes.h"

#include "app/apiguard.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/docpaste.h"
#include "office/slidepaste.h"
#include "office/staqueue.h"
#include "support/cliptext.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace qbl::formularoutes {
namespace {

const std::map<std::string, std::string> _ENGINE_LABEL = {
    {"official", "在线"}, {"deepseek", "DeepSeek"}, {"local", "本地"}};
const std::map<std::string, std::string> _TARGET_LABEL = {{"ppt", "当前 WPS 演示"},
                                                          {"word", "当前 WPS 文字文档"},
                                                          {"clipboard", "剪贴板"},
                                                          {"recognize", "仅识别"}};

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex _engine_memo_lock;
std::map<std::string, std::pair<std::string, double>> _engine_memo;
std::function<double()> memo_clock = steady_now;

bool truthy(const J &v) {
  if (v.is_null())
    return false;
  if (v.is_string())
    return !v.get_ref<const std::string &>().empty();
  if (v.is_number())
    return v != 0;
  if (v.is_boolean())
    return v.get<bool>();
  return !v.empty();
}

} // namespace

std::string _latex_of(const J &data, const std::string &key) {
  std::string s;
  if (data.is_object() && data.contains(key) && data[key].is_string())
    s = text::strip(data[key].get<std::string>());
  if (s.empty())
    throw userfaults::BadInput("公式内容为空", "先手写识别，或在 LaTeX 框里输入内容", "empty_latex");
  return s;
}

std::optional<std::string> _engine_label(const J &res) {
  if (!res.is_object() || !res.contains("engine") || !res["engine"].is_string())
    return std::nullopt;
  auto e = res["engine"].get<std::string>();
  auto it = _ENGINE_LABEL.find(e);
  return it == _ENGINE_LABEL.end() ? e : it->second;
}

void _note_engine(const std::string &latex, const std::string &label) {
  auto key = text::strip(latex);
  if (key.empty() || label.empty())
    return;
  double now = memo_clock();
  std::lock_guard lock(_engine_memo_lock);
  _engine_memo[key] = {label, now};
  if (_engine_memo.size() <= _ENGINE_MEMO_MAX)
    return;
  std::erase_if(_engine_memo, [&](const auto &e) { return now - e.second.second > _ENGINE_MEMO_TTL; });
  if (_engine_memo.size() <= _ENGINE_MEMO_MAX)
    return;
  std::vector<std::pair<double, std::string>> byage;
  for (const auto &[k, v] : _engine_memo)
    byage.emplace_back(v.second, k);
  std::stable_sort(byage.begin(), byage.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (std::size_t i = 0; i + _ENGINE_MEMO_MAX < byage.size(); ++i)
    _engine_memo.erase(byage[i].second);
}

std::string _engine_of(const std::string &latex) {
  auto key = text::strip(latex);
  std::optional<std::pair<std::string, double>> entry;
  {
    std::lock_guard lock(_engine_memo_lock);
    auto it = _engine_memo.find(key);
    if (it != _engine_memo.end())
      entry = it->second;
  }
  if (!entry || memo_clock() - entry->second > _ENGINE_MEMO_TTL)
    return "";
  return entry->first;
}

void _set_memo_clock(std::function<double()> now) { memo_clock = now ? std::move(now) : steady_now; }
std::size_t _memo_size() {
  std::lock_guard lock(_engine_memo_lock);
  return _engine_memo.size();
}
void _clear_memo() {
  std::lock_guard lock(_engine_memo_lock);
  _engine_memo.clear();
}

J _target(const std::string &kind, const J &detail) {
  auto it = _TARGET_LABEL.find(kind);
  J t{{"kind", kind}, {"label", it == _TARGET_LABEL.end() ? kind : it->second}};
  if (truthy(detail))
    t["detail"] = detail.is_string() ? detail.get<std::string>() : detail.dump();
  return t;
}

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

void _insertion_failed(const std::string &latex, const std::string &engine_label) {
  throw apiguard::Failed(std::current_exception(), "已识别，但插入失败：",
                         J{{"latex", latex}, {"engine", engine_label}});
}

std::string _insert_ppt_via_com(const std::string &omml) {
  slidepaste::omml_to_clipboard(omml);
  return slidepaste::paste_into_active_ppt();
}

void attach(httpapp::App &app, formulalog::Log &log) {
  app.attach("to_clipboard", [&log](httpapp::Call &c) {
    auto latex = _latex_of(apiguard::_json_body(c.req));
    auto omml = converter::latex_to_omml(latex);
    staqueue::com_call([](const std::string &o) { slidepaste::omml_to_clipboard(o); }, omml);
    _ok(c.res, J::object(), _remember(log, latex, "copy_ppt_clipboard"));
  });
  app.attach("insert_ppt", [&log](httpapp::Call &c) {
    auto latex = _latex_of(apiguard::_json_body(c.req));
    auto omml = converter::latex_to_omml(latex);
    auto label = staqueue::com_call(_insert_ppt_via_com, omml);
    auto warning = _remember(log, latex, "insert_ppt");
    _ok(c.res, J{{"target", _target("ppt", label)}}, warning);
  });
  app.attach("insert_word", [&log](httpapp::Call &c) {
    auto latex = _latex_of(apiguard::_json_body(c.req));
    auto omml = converter::latex_to_omml(latex);
    auto detail = staqueue::com_call(
        [](const std::string &o) { return docpaste::insert_omml_into_active_word(o); }, omml);
    auto warning = _remember(log, latex, "insert_word");
    _ok(c.res, J{{"target", _target("word", detail)}}, warning);
  });
  app.attach("copy_markdown", [&log](httpapp::Call &c) {
    auto body = apiguard::_json_body(c.req);
    auto latex = _latex_of(body);
    J mode = body.contains("mode") ? body["mode"] : J("block");
    auto md = cliptext::latex_to_markdown(latex, mode);
    cliptext::set_text(md);
    auto warning =
        _remember(log, latex, "copy_markdown", {}, mode.is_string() ? mode.get<std::string>() : mode.dump());
    _ok(c.res, J{{"markdown", md}, {"target", _target("clipboard", "Markdown")}}, warning);
  });
  app.attach("copy_latex", [&log](httpapp::Call &c) {
    auto latex = _latex_of(apiguard::_json_body(c.req));
    cliptext::set_text(latex);
    auto warning = _remember(log, latex, "copy_latex");
    _ok(c.res, J{{"target", _target("clipboard", "LaTeX")}}, warning);
  });
}

} // namespace qbl::formularoutes
