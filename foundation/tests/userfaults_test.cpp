/*
 * Checks how exceptions become the error answers shown to a user. The first tests cover the
 * UserFacingError family, whose objects carry their own message, hint, code and status, and the
 * helpers that name an exception's type and namespace. The Friendly tests pass exceptions, wrapped
 * by ptr, to friendly and compare the JSON it returns, rule by rule. The order of the rules
 * matters, because one exception can fit several of them.
 */
#include "foundation/userfaults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <new>

#include "foundation/logsetup.h"
#include "support/errors.h"

using namespace qbl::userfaults;
namespace errors = qbl::errors;
using Json = nlohmann::ordered_json;

// A type that no namespace declares.
struct GlobalError : std::runtime_error {
  GlobalError() : std::runtime_error("g") {}
};

namespace qbl::tex2mml {
// Stands for the LaTeX-to-MathML converter's own error types.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
} // namespace qbl::tex2mml

namespace {

// A kind that another component derives from the family.
class NoWriter : public NotReady {
public:
  // Sets its own code but no status, so the 409 of NotReady applies. Its place in the unnamed
  // namespace is what the _module_of test relies on.
  NoWriter() : NotReady("没有打开 WPS 文字", "先打开文档", "no_writer") {}
};

// The stored exception has the static type E, so pass the exact type: an object handed over
// through a base reference would be cut down to that base. Values that are no exceptions, such as
// 42, work too.
template <class E> std::exception_ptr ptr(E e) { return std::make_exception_ptr(std::move(e)); }

} // namespace

// An empty code or a status of 0 counts as not given and falls back to the default of the kind:
// "error" for the base, 503 for Busy. Code and status are independent, so NotReady with the code
// "no_writer" keeps 409, and the base with status 503 keeps "error".
TEST(UserFacingError, DefaultsAndOverrides) {
  UserFacingError base("出错了");
  EXPECT_EQ(base.code(), "error");
  EXPECT_EQ(base.status(), 400);
  EXPECT_EQ(base.hint(), "");
  EXPECT_STREQ(base.what(), "出错了");
  EXPECT_EQ(UserFacingError("x", "", "").code(), "error");
  EXPECT_EQ(Busy("x", "", std::nullopt, 0).status(), 503);
  NotReady nw("x", "", "no_writer");
  EXPECT_EQ(nw.code(), "no_writer");
  EXPECT_EQ(nw.status(), 409);
  UserFacingError s("x", "", std::nullopt, 503);
  EXPECT_EQ(s.code(), "error");
  EXPECT_EQ(s.status(), 503);
  EXPECT_EQ(NotReady("m").code(), "not_ready");
  EXPECT_EQ(Unauthorized("m").status(), 401);
  EXPECT_EQ(Forbidden("m").code(), "forbidden");
  EXPECT_EQ(BadInput("m").status(), 400);
  EXPECT_EQ(Busy("m").code(), "busy");
}

// The status 599 is passed in to show that it does not turn up among the keys. Comparing the
// dumped text also fixes the key order.
TEST(UserFacingError, ToDictHasFourKeysInOrderAndNoStatus) {
  const Json d = Busy("忙", "稍后", std::nullopt, 599).to_dict();
  EXPECT_EQ(d.dump(), R"({"ok":false,"error":"忙","hint":"稍后","code":"busy"})");
}

// _is accepts a list of names, bare or qualified, and one match anywhere in the base chain is
// enough. NoWriter is no Busy, yet the second list matches through UserFacingError, two steps up.
TEST(UserFacingError, IsWalksTheBaseChainAndModuleOfNamesTheNamespace) {
  const auto e = ptr(NoWriter());
  EXPECT_TRUE(_is(e, {"NotReady"}));
  EXPECT_TRUE(_is(e, {"Busy", "UserFacingError"}));
  EXPECT_TRUE(_is(e, {"qbl::userfaults::NotReady"}));
  EXPECT_FALSE(_is(e, {"Busy", "Forbidden"}));
  EXPECT_EQ(_module_of(e), "(anonymous namespace)");
  EXPECT_EQ(_module_of(ptr(GlobalError())), "");
  EXPECT_TRUE(_is(ptr(GlobalError()), {"runtime_error"}));
  // A type without a namespace gives an empty name, and so does a thrown int.
  EXPECT_EQ(_module_of(ptr(42)), "");
  EXPECT_EQ(_module_of(ptr(std::runtime_error("x"))), "std");
  EXPECT_EQ(_module_of(ptr(errors::ComError(1, "x"))), "qbl::errors");
}

// Each label starts with the number of the rule it covers. Some rows mark where a rule stops:
// "openclipboard" in lower case is not a clipboard failure, and a runtime_error with only Chinese
// punctuation gets the general answer, which shows the type name instead of the text. The
// filesystem_error rows show that the error code decides between missing permission and a full
// disk.
TEST(Friendly, EveryRowOfTheRuleTable) {
  using K = errors::HttpClientError::Kind;
  // An exception_ptr can hold any thrown value, which lets the last row use an int. what is
  // printed when a row fails.
  struct Row {
    const char *what;
    std::exception_ptr e;
    const char *error, *hint, *code;
    int status;
  } rows[] = {
      {"1 user-facing", ptr(Busy("正忙", "稍后再试")), "正忙", "稍后再试", "busy", 503},
      {"1 derived kind", ptr(NoWriter()), "没有打开 WPS 文字", "先打开文档", "no_writer", 409},
      {"2 time-out", ptr(errors::TimeoutError("COM call timed out after 120 s")),
       "WPS 没有在规定时间内响应，这次操作已取消", "看看 WPS 是不是弹了对话框；关掉后再试一次",
       "timeout", 503},
      {"3 COM", ptr(errors::ComError(-2147352567, "Exception occurred")), "WPS 没有响应这个操作",
       "确认 WPS 里打开着要插入的文档，并且没有弹出对话框", "com", 503},
      {"4a clipboard", ptr(errors::Win32Error(5, "OpenClipboard", "Access is denied.")),
       "剪贴板正被其它程序占用", "等一秒再试；仍不行就关掉剪贴板增强类工具", "clipboard_busy", 503},
      {"4b other function", ptr(errors::Win32Error(5, "SetForegroundWindow", "denied")),
       "Windows 拒绝了这个操作", "查看日志了解细节", "win32", 500},
      {"4b lower-case clipboard", ptr(errors::Win32Error(5, "openclipboard", "denied")),
       "Windows 拒绝了这个操作", "查看日志了解细节", "win32", 500},
      {"4b no function name", ptr(errors::Win32Error(5, std::nullopt, "denied")),
       "Windows 拒绝了这个操作", "查看日志了解细节", "win32", 500},
      {"5 image", ptr(errors::BadImageError("cannot identify image file")),
       "收到的不是图片，或图片已损坏", "重新截图/重新手写一次", "bad_image", 400},
      {"5 OS error text", ptr(errors::OsError(0, "cannot identify image file <_io.BytesIO>")),
       "收到的不是图片，或图片已损坏", "重新截图/重新手写一次", "bad_image", 400},
      {"6 converter, no text", ptr(qbl::tex2mml::ParseError("")), "LaTeX 写法有误",
       "检查括号、花括号和命令是否配对；改好后再插入", "bad_latex", 400},
      {"6 converter, text", ptr(errors::LatexSyntaxError("Missing }", 3)),
       "LaTeX 写法有误：Missing }", "检查括号、花括号和命令是否配对；改好后再插入", "bad_latex",
       400},
      {"6 converter, too long", ptr(errors::LatexTooLongError("公式太长：最多 20000 个字符")),
       "LaTeX 写法有误：公式太长：最多 20000 个字符", "把公式拆成几段，分别插入", "bad_latex", 400},
      {"7a proxy", ptr(errors::HttpClientError(K::Proxy, "proxy")), "网络代理不可用",
       "关闭系统代理，或在代理里放行本程序", "proxy", 503},
      {"7b time-out", ptr(errors::HttpClientError(K::Timeout, "t")), "网络请求超时",
       "检查网络后重试", "net_timeout", 503},
      {"7b connect time-out", ptr(errors::HttpClientError(K::ConnectTimeout, "t")), "网络请求超时",
       "检查网络后重试", "net_timeout", 503},
      {"7b read time-out", ptr(errors::HttpClientError(K::ReadTimeout, "t")), "网络请求超时",
       "检查网络后重试", "net_timeout", 503},
      {"7c TLS", ptr(errors::HttpClientError(K::Tls, "cert")), "安全连接失败", "检查系统时间与网络",
       "ssl", 503},
      {"7d other", ptr(errors::HttpClientError(K::Other, "refused")), "网络连接失败",
       "检查网络后重试", "network", 503},
      {"8 no path", ptr(errors::PermissionError(13, "denied")), "没有写入权限",
       "确认这个目录不是只读的，或把程序装到别的位置", "permission", 500},
      {"8 path", ptr(errors::PermissionError(13, "denied", "C:/x/config.json")),
       "没有写入权限：C:/x/config.json", "确认这个目录不是只读的，或把程序装到别的位置",
       "permission", 500},
      {"8 filesystem error",
       ptr(std::filesystem::filesystem_error("x", "/etc/y",
                                             std::make_error_code(std::errc::permission_denied))),
       "没有写入权限：/etc/y", "确认这个目录不是只读的，或把程序装到别的位置", "permission", 500},
      {"9 no path", ptr(errors::FileNotFoundError(2, "gone")), "找不到文件",
       "重新安装可以补回缺失的文件", "missing_file", 500},
      {"9 path", ptr(errors::FileNotFoundError(2, "gone", "web/index.html")),
       "找不到文件：web/index.html", "重新安装可以补回缺失的文件", "missing_file", 500},
      {"9b disk full", ptr(errors::OsError(ENOSPC, "No space left on device", "/d/a.docx")),
       "磁盘空间不足：/d/a.docx", "清理一些文件腾出空间后再试一次", "disk_full", 500},
      {"9b filesystem error",
       ptr(std::filesystem::filesystem_error("x",
                                             std::make_error_code(std::errc::no_space_on_device))),
       "磁盘空间不足", "清理一些文件腾出空间后再试一次", "disk_full", 500},
      {"10 value", ptr(errors::BadValueError("Incorrect padding")), "请求里的参数格式不对",
       "更新平板 App 到和电脑端匹配的版本", "bad_input", 400},
      {"10 type", ptr(errors::WrongTypeError("x")), "请求里的参数格式不对",
       "更新平板 App 到和电脑端匹配的版本", "bad_input", 400},
      {"10 key", ptr(errors::KeyMissingError("latex")), "请求里的参数格式不对",
       "更新平板 App 到和电脑端匹配的版本", "bad_input", 400},
      {"10 std::invalid_argument", ptr(std::invalid_argument("stoi")), "请求里的参数格式不对",
       "更新平板 App 到和电脑端匹配的版本", "bad_input", 400},
      {"11 Chinese runtime", ptr(std::runtime_error("当前没有打开的演示文稿")),
       "当前没有打开的演示文稿", "", "not_ready", 409},
      {"12 memory", ptr(std::bad_alloc()), "内存不足", "关掉一些程序后重试", "oom", 500},
      {"13 English runtime", ptr(std::runtime_error("plain english")),
       "出了点问题（runtime_error）", "把日志发给我们可以更快定位", "internal", 500},
      {"13 empty runtime", ptr(std::runtime_error("")), "出了点问题（runtime_error）",
       "把日志发给我们可以更快定位", "internal", 500},
      {"13 punctuation only", ptr(std::runtime_error("：，。")), "出了点问题（runtime_error）",
       "把日志发给我们可以更快定位", "internal", 500},
      {"13 OS error", ptr(errors::OsError(EIO, "Input/output error")), "出了点问题（OsError）",
       "把日志发给我们可以更快定位", "internal", 500},
      {"13 not an exception", ptr(42), "出了点问题（int）", "把日志发给我们可以更快定位",
       "internal", 500},
  };
  for (const auto &r : rows) {
    const Json got = friendly(r.e);
    // Json is the ordered variant, so the keys must be set in the order friendly uses; the dumps
    // are compared as text, and another order would fail.
    Json want;
    want["ok"] = false;
    want["error"] = r.error;
    want["hint"] = r.hint;
    want["code"] = r.code;
    want["status"] = r.status;
    EXPECT_EQ(got.dump(), want.dump()) << r.what;
  }
}

TEST(Friendly, JsonLibraryErrorsOfMalformedRequestsAreBadInput) {
  try {
    (void)Json::parse(R"({"a": 1})").at("latex");
  } catch (...) {
    // The missing key makes at() throw. friendly without an argument works on the exception being
    // handled, so it has to be called inside the catch block.
    EXPECT_EQ(friendly()["code"], "bad_input");
  }
  try {
    (void)Json::parse(R"({"a": 1})")["a"].get<std::string>();
  } catch (...) {
    // Here the key exists but holds the number 1, so reading it as a string throws a type error.
    EXPECT_EQ(friendly()["code"], "bad_input");
  }
}

// The Chinese text alone would give "not_ready" on a plain runtime_error, as row 11 of the table
// shows. The derived type must still be taken as a time-out.
TEST(Friendly, TimeOutWinsOverEveryLaterRule) {
  struct TimeoutWithChineseText : errors::TimeoutError {
    TimeoutWithChineseText() : TimeoutError("超时了") {}
  };
  EXPECT_EQ(friendly(ptr(TimeoutWithChineseText()))["code"], "timeout");
}

TEST(Friendly, UnlistedTypeLogsOneDebugLine) {
  std::vector<std::string> lines;
  // The handler sees records of other loggers too, so it keeps only those of qbl.errors. It refers
  // to the local list and must be removed before the test returns.
  const int id = qbl::logsetup::add_handler([&](const qbl::logsetup::Record &r) {
    if (r.logger == "qbl.errors")
      lines.push_back(std::string(qbl::logsetup::level_name(r.level)) + " " + r.message);
  });
  // Without this the record, being DEBUG, could be dropped before it reached the handler.
  qbl::logsetup::get("qbl.errors").set_level(qbl::logsetup::Level::DEBUG);
  const Json got = friendly(ptr(errors::MissingMemberError("Item")));
  qbl::logsetup::remove_handler(id);
  EXPECT_EQ(got["error"], "出了点问题（MissingMemberError）");
  // The line joins the namespace, a dot, the type name and the exception's text. The user's answer
  // carries only the type name.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBUG 未映射的异常类型 qbl::errors.MissingMemberError: Item"}));
}

// One character from U+4E00 to U+9FFF is enough, wherever it stands in the text, and both ends of
// the range count. Full-width punctuation and U+3400 lie outside it, so a text made only of those
// is not taken as Chinese.
TEST(Friendly, LooksChinese) {
  EXPECT_TRUE(_looks_chinese("abc中"));
  EXPECT_TRUE(_looks_chinese("\xe4\xb8\x80")); // U+4E00
  EXPECT_TRUE(_looks_chinese("\xe9\xbf\xbf")); // U+9FFF
  EXPECT_FALSE(_looks_chinese(""));
  EXPECT_FALSE(_looks_chinese("abc 123"));
  EXPECT_FALSE(_looks_chinese("：（）"));
  EXPECT_FALSE(_looks_chinese("\xe3\x90\x80")); // U+3400, outside the block
}
