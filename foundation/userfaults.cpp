/*
 * Turns an exception into one ordered JSON record holding an error sentence, a hint, a code and a
 * status. friendly() first lets a UserFacingError describe itself; another error is reduced once
 * to a Facts value (text, short type name, namespace) and offered to the rules in RULES until one
 * returns a record. The rules recognise an error by type name through _is, by errno through
 * os_facts, or by its own fields through as, and build the answer with out(). They keep no state,
 * so the result depends on the error and the table's order, and an unmatched error is logged and
 * answered as "internal".
 */
#include "foundation/userfaults.h"

#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

#include "foundation/logsetup.h"
#include "support/errors.h"
#include "support/text.h"

namespace qbl::userfaults {

// An omitted code becomes "" and an omitted status becomes 0, which code() and status() read as
// "use the kind's default". The defaults are looked up at call time because a base constructor
// cannot reach a derived kind's overrides. Passing "" or 0 explicitly therefore has the same
// effect as passing nothing.
UserFacingError::UserFacingError(std::string message, std::string hint,
                                 std::optional<std::string> code, std::optional<int> status)
    : message_(std::move(message)), hint_(std::move(hint)), code_(code.value_or("")),
      status_(status.value_or(0)) {}

nlohmann::ordered_json UserFacingError::to_dict() const {
  nlohmann::ordered_json d;
  d["ok"] = false;
  d["error"] = message_;
  d["hint"] = hint_;
  // Goes through code() rather than code_, so a NotReady built without a code reports "not_ready"
  // and not an empty string.
  d["code"] = code();
  return d;
}

namespace {

using Json = nlohmann::ordered_json;

// Splits "a::b::C" into "a::b" and "C", minding template arguments and anonymous namespaces.
std::pair<std::string, std::string> split_type_name(const std::string &full) {
  // Only a "::" at depth 0 may split the name, and the last one wins. For "a::b<c::d>::E" the pair
  // at index 6 is skipped inside the brackets and the one at 10 is kept, giving "a::b<c::d>" and
  // "E".
  int depth = 0;
  size_t last = std::string::npos;
  // Written as i + 1 < size so that full[i + 1] stays in range and an empty name does not wrap
  // around, as size() - 1 would.
  for (size_t i = 0; i + 1 < full.size(); ++i) {
    const char c = full[i];
    if (c == '<' || c == '(')
      ++depth;
    if (c == '>' || c == ')')
      --depth;
    if (depth == 0 && c == ':' && full[i + 1] == ':')
      last = i;
  }
  if (last == std::string::npos)
    return {"", full};
  return {full.substr(0, last), full.substr(last + 2)};
}

std::string short_name(const std::string &full) { return split_type_name(full).second; }

// The record builder of the rule table.
Json out(const std::string &error, const std::string &hint = "", const std::string &code = "error",
         int status = 500) {
  Json r;
  r["ok"] = false;
  r["error"] = error;
  r["hint"] = hint;
  r["code"] = code;
  r["status"] = status;
  return r;
}

// The detail is often a path that the error does not carry; an empty one leaves the sentence
// without a dangling colon.
std::string with_detail(const std::string &sentence, const std::string &detail) {
  return detail.empty() ? sentence : sentence + "：" + detail;
}

// errno of an operating-system error of ours or of the standard library, and the path it names.
struct OsFacts {
  int err = 0;
  std::string path;
  bool is_os = false;
};

OsFacts os_facts(const std::exception_ptr &e) {
  OsFacts f;
  try {
    std::rethrow_exception(e);
  } catch (const errors::OsError &x) {
    f = {x.errnum, x.path, true};
  } catch (const std::filesystem::filesystem_error &x) {
    // filesystem_error derives from std::system_error, so this handler must stand before that one
    // or the path would be lost.
    f = {x.code().value(), x.path1().string(), true};
  } catch (const std::system_error &x) {
    // Numbers from other categories are not errno values. A stream failure carries
    // io_errc::stream, which is 1 in the iostream category, and without this test it would pass
    // for EPERM and be reported as a permission problem.
    if (x.code().category() == std::generic_category() ||
        x.code().category() == std::system_category())
      f = {x.code().value(), "", true};
  } catch (...) {
  }
  return f;
}

// The rule table after rule 1, in its order; each row answers a record or nothing.
struct Facts {
  // A reference, not a copy: the exception_ptr given to friendly() must outlive the Facts, which
  // holds because the Facts live only during that call.
  const std::exception_ptr &e;
  std::string text;
  std::string type;
  std::string module;
};
using Rule = std::optional<Json> (*)(const Facts &);

template <class T> const T *as(const std::exception_ptr &e, std::optional<T> &slot) {
  try {
    std::rethrow_exception(e);
  } catch (const T &x) {
    // The copy in the caller's slot keeps the returned pointer valid after the handler ends. It is
    // valid only as long as that slot, and an exception of a type derived from T is copied as a
    // plain T.
    slot.emplace(x);
    return &*slot;
  } catch (...) {
  }
  return nullptr;
}

std::optional<Json> rule_closing(const Facts &f) {
  if (!_is(f.e, {"qbl::errors::ClosingError"}))
    return std::nullopt;
  return out("电脑端正在退出，这次操作没有做完", "等电脑端重新打开后再试一次", "busy", 503);
}

std::optional<Json> rule_timeout(const Facts &f) {
  if (!_is(f.e, {"qbl::errors::TimeoutError"}))
    return std::nullopt;
  return out("WPS 没有在规定时间内响应，这次操作已取消",
             "看看 WPS 是不是弹了对话框；关掉后再试一次", "timeout", 503);
}

std::optional<Json> rule_com(const Facts &f) {
  if (!_is(f.e, {"qbl::errors::ComError"}))
    return std::nullopt;
  return out("WPS 没有响应这个操作", "确认 WPS 里打开着要插入的文档，并且没有弹出对话框", "com",
             503);
}

std::optional<Json> rule_win32(const Facts &f) {
  std::optional<errors::Win32Error> slot;
  const auto *w = as<errors::Win32Error>(f.e, slot);
  if (!w)
    return std::nullopt;
  // A missing function name becomes "", which cannot contain "Clipboard", so such an error gets
  // the general "win32" answer.
  const std::string func = w->funcname.value_or("");
  if (func.find("Clipboard") != std::string::npos)
    return out("剪贴板正被其它程序占用", "等一秒再试；仍不行就关掉剪贴板增强类工具",
               "clipboard_busy", 503);
  return out("Windows 拒绝了这个操作", "查看日志了解细节", "win32", 500);
}

std::optional<Json> rule_image(const Facts &f) {
  const bool unidentified = _is(f.e, {"qbl::errors::BadImageError"});
  // An image failure may also arrive as an operating-system error recognisable only by its text.
  // This rule precedes the errno rules, so such an error answers "bad_image" even when its errno
  // is ENOENT.
  const bool os_text =
      os_facts(f.e).is_os && f.text.find("cannot identify image") != std::string::npos;
  if (!unidentified && !os_text)
    return std::nullopt;
  return out("收到的不是图片，或图片已损坏", "重新截图/重新手写一次", "bad_image", 400);
}

std::optional<Json> rule_latex(const Facts &f) {
  // Matches the namespace itself or one nested in it. The "::" in the prefix keeps a sibling such
  // as "qbl::tex2mml_x" out.
  const bool converter = f.module == "qbl::tex2mml" || f.module.rfind("qbl::tex2mml::", 0) == 0;
  if (!converter && !_is(f.e, {"qbl::errors::LatexSyntaxError"}))
    return std::nullopt;
  // Brackets are not what is wrong with a formula that is only too long.
  const char *hint = _is(f.e, {"qbl::errors::LatexTooLongError"})
                         ? "把公式拆成几段，分别插入"
                         : "检查括号、花括号和命令是否配对；改好后再插入";
  return out(with_detail("LaTeX 写法有误", f.text), hint, "bad_latex", 400);
}

std::optional<Json> rule_http_client(const Facts &f) {
  std::optional<errors::HttpClientError> slot;
  const auto *h = as<errors::HttpClientError>(f.e, slot);
  if (!h)
    return std::nullopt;
  using K = errors::HttpClientError::Kind;
  switch (h->kind) {
  case K::Proxy:
    return out("网络代理不可用", "关闭系统代理，或在代理里放行本程序", "proxy", 503);
  case K::Timeout:
  case K::ConnectTimeout:
  case K::ReadTimeout:
    return out("网络请求超时", "检查网络后重试", "net_timeout", 503);
  case K::Tls:
    return out("安全连接失败", "检查系统时间与网络", "ssl", 503);
  // These kinds have no advice of their own and share the general network answer below.
  case K::TooLarge:
  case K::Other:
    break;
  }
  return out("网络连接失败", "检查网络后重试", "network", 503);
}

std::optional<Json> rule_permission(const Facts &f) {
  const OsFacts os = os_facts(f.e);
  // Accepts either the named type or the errno, so a filesystem_error with EACCES gets the same
  // answer as PermissionError.
  const bool denied = _is(f.e, {"qbl::errors::PermissionError"}) ||
                      (os.is_os && (os.err == EACCES || os.err == EPERM));
  if (!denied)
    return std::nullopt;
  return out(with_detail("没有写入权限", os.path), "确认这个目录不是只读的，或把程序装到别的位置",
             "permission", 500);
}

std::optional<Json> rule_missing_file(const Facts &f) {
  const OsFacts os = os_facts(f.e);
  const bool missing =
      _is(f.e, {"qbl::errors::FileNotFoundError"}) || (os.is_os && os.err == ENOENT);
  if (!missing)
    return std::nullopt;
  return out(with_detail("找不到文件", os.path), "重新安装可以补回缺失的文件", "missing_file", 500);
}

std::optional<Json> rule_disk_full(const Facts &f) {
  const OsFacts os = os_facts(f.e);
  // EDQUOT, a used-up quota, counts as a full disk because freeing files helps in both cases.
  if (!os.is_os || (os.err != ENOSPC && os.err != EDQUOT))
    return std::nullopt;
  return out(with_detail("磁盘空间不足", os.path), "清理一些文件腾出空间后再试一次", "disk_full",
             500);
}

// Invalid values, wrong types and missing keys: ours, the standard library's conversions and
// the JSON library's (reading a malformed request raises those).
std::optional<Json> rule_bad_input(const Facts &f) {
  // The last three names are unqualified so that they match the JSON library's exceptions by short
  // name, whatever namespace declares them.
  if (!_is(f.e, {"qbl::errors::BadValueError", "qbl::errors::WrongTypeError",
                 "qbl::errors::KeyMissingError", "std::invalid_argument", "std::out_of_range",
                 "type_error", "parse_error", "out_of_range"}))
    return std::nullopt;
  return out("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_input", 400);
}

// A general runtime error; operating-system errors and missing members are other families.
std::optional<Json> rule_chinese_runtime(const Facts &f) {
  // std::system_error derives from std::runtime_error, so without the os_facts test an unmatched
  // operating-system error could have its raw text shown to the user.
  if (!_is(f.e, {"std::runtime_error"}) || os_facts(f.e).is_os ||
      _is(f.e, {"qbl::errors::MissingMemberError"}))
    return std::nullopt;
  // Chinese text is taken as already written for the user and passed on unchanged; other text
  // falls through to the "internal" answer, which shows only the type name.
  if (f.text.empty() || !_looks_chinese(f.text))
    return std::nullopt;
  return out(f.text, "", "not_ready", 409);
}

std::optional<Json> rule_oom(const Facts &f) {
  if (!_is(f.e, {"std::bad_alloc"}))
    return std::nullopt;
  return out("内存不足", "关掉一些程序后重试", "oom", 500);
}

// The first rule that answers wins, so order matters where an error fits several rows. Specific
// families stand before rule_chinese_runtime, which would otherwise claim their Chinese messages.
constexpr Rule RULES[] = {rule_closing,      rule_timeout,   rule_com,         rule_win32,
                          rule_image,        rule_latex,     rule_http_client, rule_permission,
                          rule_missing_file, rule_disk_full, rule_bad_input,   rule_chinese_runtime,
                          rule_oom};

} // namespace

bool _is(const std::exception_ptr &error, std::initializer_list<std::string_view> names) {
  for (const std::string &t : errors::type_chain(error)) {
    // Each type in the chain is compared in full and in short form, so a partly qualified name
    // such as "errors::ComError" does not match "qbl::errors::ComError".
    const std::string s = short_name(t);
    for (std::string_view n : names)
      if (n == t || n == s)
        return true;
  }
  return false;
}

std::string _module_of(const std::exception_ptr &error) {
  return split_type_name(errors::type_name(error)).first;
}

bool _looks_chinese(std::string_view text) {
  // Compares decoded code points, not bytes. Full-width punctuation such as U+FF1A lies outside
  // the range, so a text with only that is not Chinese here.
  for (char32_t cp : text::decode(text))
    if (cp >= 0x4E00 && cp <= 0x9FFF)
      return true;
  return false;
}

nlohmann::ordered_json friendly(const std::exception_ptr &error) {
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const UserFacingError &u) {
    // Caught by reference, so the kind's overrides still apply; the status is added here because
    // to_dict() leaves it out.
    Json r = u.to_dict();
    r["status"] = u.status();
    return r;
  } catch (...) {
  }
  const std::string type = errors::type_name(error);
  const Facts facts{error, errors::what_of(error), short_name(type), _module_of(error)};
  for (Rule rule : RULES)
    if (auto r = rule(facts))
      return *r;
  // The text goes to the log only; the record names just the type.
  logsetup::get("qbl.errors")
      .debug("未映射的异常类型 %s.%s: %s", facts.module.c_str(), facts.type.c_str(),
             facts.text.c_str());
  return out("出了点问题（" + facts.type + "）", "把日志发给我们可以更快定位", "internal", 500);
}

nlohmann::ordered_json friendly() { return friendly(std::current_exception()); }

} // namespace qbl::userfaults
