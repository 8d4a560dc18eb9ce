// The tablet's formula routes: an image or a typed LaTeX with an action, the one-step
// handwriting insertion, and the photo actions handed to the photo flow.
#include "app/apiguard.h"
#include "app/formularoutes.h"
#include "app/formularoutes_internal.h"
#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/staqueue.h"
#include "photo/imageprep.h"
#include "shell/cliptext.h"
#include "support/errors.h"
#include "support/memaccount.h"
#include "support/text.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace qbl::formularoutes {
namespace {

using userfaults::BadInput;

// ---- the action table ----------------------------------------------------------------------

// Each action returns the detail of its target ("" for none) and the document it went into.
using Done = detail::WriterInsert;
// Recognition alone has no target to act on; the empty detail later becomes null in the reply.
Done run_recognize(const std::string &) { return {}; }
Done run_ppt(const std::string &latex) { return {detail::insert_into_ppt(latex), ""}; }
Done run_word(const std::string &latex) { return detail::insert_into_word(latex); }
Done run_latex(const std::string &latex) {
  cliptext::set_text(latex);
  return {"LaTeX", ""};
}
Done run_markdown(const std::string &latex) {
  cliptext::set_text(cliptext::latex_to_markdown(latex, "block"));
  return {"Markdown", ""};
}

// One row per action a tablet can name: the name it sends, the kind reported in the target, the
// label for the history, and the function that does the work. "latex" and "markdown" share the
// kind "clipboard" and differ in the detail their functions return.
struct FormulaAction {
  std::string_view name;
  std::string_view kind;
  std::string_view history;
  Done (*run)(const std::string &latex);
};

// Names are compared after the request's text was lowered, so a row with a capital letter could
// not be reached.
constexpr FormulaAction FORMULA_ACTIONS[] = {
    {"recognize", "recognize", "mobile_recognize", run_recognize},
    {"ppt", "ppt", "mobile_insert_ppt", run_ppt},
    {"word", "word", "mobile_insert_word", run_word},
    {"latex", "clipboard", "mobile_copy_latex", run_latex},
    {"markdown", "clipboard", "mobile_copy_markdown", run_markdown},
};

// ---- the photo flow ------------------------------------------------------------------------

std::span<const std::uint8_t> bytes_of(const std::string &s) {
  // The span borrows the string's buffer and is valid only until the string changes or dies.
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

std::string _photo_bytes(const httplib::Request &req) {
  if (!req.has_file("image"))
    throw BadInput("没有收到照片", "重新拍一张再试", "no_image");
  return req.get_file_value("image").content;
}

// The photo actions of the mobile action route: the scan preview, or the photo (turned, cut,
// optionally scanned) as a picture on the current slide.
void _photo_action(httpapp::Call &c, const std::string &head,
                   const imageprep::PhotoParams &params) {
  // An own copy of the upload, because the processed picture may take its place below.
  std::string raw = _photo_bytes(c.req);
  try {
    // The preview uses turn and cut but not the scan flag, as it is itself the scan. It returns
    // before any office work.
    if (head == "photo_scan_preview") {
      _ok(c.res,
          J{{"preview", imageprep::preview_data_url(bytes_of(raw), params.rot, params.crop)}});
      return;
    }
    // With no turn, cut or scan the uploaded bytes go to the slide as they came, without another
    // encoding.
    if (params.rot || params.crop || params.scan) {
      auto done = imageprep::process(bytes_of(raw), params.rot, params.crop, params.scan);
      raw.assign(done.begin(), done.end());
    }
  } catch (const memaccount::OverShareError &) {
    throw imageprep::too_large();
  }
  J fields{{"target", _target("ppt", params.scan ? "扫描件" : "照片")}};
  // The wait for the decks happens on the request's thread, before the insertion is handed to the
  // COM queue.
  slidepaste::await_decks();
  // no tap: the slide model puts the picture where untapped photos go
  J picture = staqueue::com_call(
      staqueue::named("slidestate.insert_picture", slidestate::insert_picture), raw, J());
  // The slide model's fields join the reply last, so a key of the same name replaces the one set
  // above.
  for (auto &[k, v] : picture.items())
    fields[k] = v;
  _ok(c.res, fields);
}

// A part of the multipart form, or nothing.
std::optional<std::string> form_field(const httplib::Request &req, const char *name) {
  // httplib files every named multipart part under its "files", plain text fields too, so this
  // finds "action" as well as "image". An absent part gives nullopt, an empty one "".
  if (!req.has_file(name))
    return std::nullopt;
  return req.get_file_value(name).content;
}

} // namespace

// Runs the table row whose name matches after stripping and lowering, so " PPT " runs "ppt". An
// empty action means "recognize", but one of blanks only strips to "" after that choice and is
// refused as unknown.
ActionOutcome _run_formula_action(formulalog::Log &log, const std::string &latex,
                                  const std::string &action) {
  const std::string name = text::ascii_lower(text::strip(action.empty() ? "recognize" : action));
  for (const FormulaAction &a : FORMULA_ACTIONS) {
    if (a.name != name)
      continue;
    // The action runs before the history entry is written, so one that throws leaves no entry.
    Done done = a.run(latex);
    J target =
        _target(std::string(a.kind), done.detail.empty() ? J() : J(done.detail), done.document);
    return {std::move(target), _remember(log, latex, std::string(a.history))};
  }
  throw BadInput("不认识的动作：" + name, "更新平板 App 到和电脑端匹配的版本", "bad_action");
}

namespace detail {

// The formula is converted first: LaTeX that can't be converted fails before the decks are waited
// for or the COM queue is used.
std::string insert_into_ppt(const std::string &latex) {
  auto omml = converter::latex_to_omml(latex);
  slidepaste::await_decks();
  return staqueue::com_call(_insert_ppt_via_com, omml);
}

WriterInsert insert_into_word(const std::string &latex) {
  auto omml = converter::latex_to_omml(latex);
  docpaste::await_documents();
  // One task: the document is named before any other office work can move the user's view.
  return staqueue::com_call(
      [](const std::string &o) {
        std::string detail = anchorfind::insert_omml_at_caret(o);
        // Braced initialisers run left to right and the insertion is already done, so the name is
        // read after the formula went in.
        return WriterInsert{std::move(detail), docpaste::bound_document_name()};
      },
      omml);
}

// No label becomes JSON null, not an empty text.
J label_json(const recognizer::RecognitionResult &res) {
  auto label = _engine_label(res);
  return label ? J(*label) : J();
}

// The handlers keep a reference to the log, which must outlive the app, and each its own copy of
// push.
void attach_tablet(httpapp::App &app, formulalog::Log &log, Push push) {
  app.attach("api_mobile_action", [&log, push](httpapp::Call &c) {
    const std::string raw = form_field(c.req, "action").value_or("recognize");
    // Parsing decides the path: photo parameters mean the photo flow, and otherwise the image is
    // read as a formula.
    auto parsed = imageprep::parse_action(raw);
    if (parsed.params) {
      _photo_action(c, parsed.name, *parsed.params);
      return;
    }
    // A photo action unknown here stops before recognition, which would otherwise run for a
    // request bound to be refused.
    if (parsed.name.starts_with("photo_"))
      throw BadInput("这台电脑端不支持「" + parsed.name + "」", "把电脑端更新到和平板匹配的版本",
                     "bad_action");
    auto res =
        _recognize_or_fail([&c] { return _image_from_request(c.req); }, c.req.has_file("image"));
    J engine = label_json(res);
    // The desktop page gets the formula before the action runs, so a failed insertion does not
    // lose it there.
    push(res.latex);
    ActionOutcome out;
    try {
      // The raw text: "ppt?x" is no photo action and must not pass as "ppt".
      out = _run_formula_action(log, res.latex, raw);
    } catch (...) {
      // The first exception is wrapped, not replaced, and the recognised LaTeX travels with the
      // failure so the tablet still receives it.
      throw apiguard::Failed(std::current_exception(), "已识别，但操作失败：",
                             J{{"latex", res.latex}, {"engine", engine}});
    }
    _ok(c.res,
        J{{"latex", res.latex},
          {"engine", engine},
          {"engine_note", res.note},
          {"target", out.target}},
        out.warning);
  });
  app.attach("api_text_action", [&log, push](httpapp::Call &c) {
    J body = apiguard::_json_body(c.req);
    auto latex = _latex_of(body);
    push(latex);
    std::string action = "recognize";
    if (body.contains("action")) {
      const J &a = body["action"];
      // null becomes "" and so means "recognize"; another non-string, say 5, becomes "5" and is
      // refused under that name.
      action = a.is_string() ? a.get<std::string>() : a.is_null() ? "" : a.dump();
    }
    auto out = _run_formula_action(log, latex, action);
    _ok(c.res, J{{"latex", latex}, {"target", out.target}}, out.warning);
  });
  app.attach("recognize_upload", [push](httpapp::Call &c) {
    auto res =
        _recognize_or_fail([&c] { return _image_from_request(c.req); }, c.req.has_file("image"));
    push(res.latex);
    _ok(c.res, J{{"latex", res.latex}, {"engine", label_json(res)}, {"engine_note", res.note}});
  });
  app.attach("tablet_insert", [&log, push](httpapp::Call &c) {
    auto res =
        _recognize_or_fail([&c] { return _image_from_request(c.req); }, c.req.has_file("image"));
    // The history takes "" for a missing label where the reply has null.
    const std::string label = _engine_label(res).value_or("");
    push(res.latex);
    const std::string &latex = res.latex;
    auto _do = [&latex] { return insert_into_ppt(latex); };
    auto window = _insert_or_fail(_do, latex, _engine_label(res));
    // The entry is written after the insertion returned, and its warning goes out with an
    // otherwise successful reply.
    auto warning = _remember(log, latex, "tablet_insert_ppt", label);
    _ok(c.res,
        J{{"latex", latex},
          {"engine", label_json(res)},
          {"engine_note", res.note},
          {"target", _target("ppt", window)}},
        warning);
  });
}

} // namespace detail
} // namespace qbl::formularoutes
