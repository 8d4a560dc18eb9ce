/*
 * Serves the tablet's view of the current slide and its edits. Edit handlers check their arguments
 * on the request thread, then hand a named task to the office worker through staqueue and reply
 * with the record it returns. The state poll goes another way: concurrent polls share snapshot
 * attempts, and the cached state answers when no attempt succeeded. Insertion takes either a
 * handwriting image or ready LaTeX, brings both to the same result, and then places it or only
 * reports it. Malformed input and a busy worker leave as userfaults exceptions.
 */
#include "app/slideroutes.h"

#include "app/apiguard.h"
#include "app/formularoutes.h"
#include "app/sharedpoll.h"
#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/staqueue.h"
#include "support/json.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/thread.h"

#include <chrono>
#include <cmath>

namespace qbl::slideroutes {
namespace {

using J = nlohmann::ordered_json;
using formularoutes::_ok;
using userfaults::BadInput;
using userfaults::Busy;

// Marked noreturn so that to_integer and ids_of can end on it without returning a value.
[[noreturn]] void bad_argument() {
  throw BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_input");
}

// Numbers, booleans and texts that spell a number; anything else, NaN and infinity included, is
// a bad argument, refused before any office work.
double to_float(const J &v) {
  double d;
  if (v.is_boolean())
    d = v.get<bool>() ? 1 : 0;
  else if (v.is_number())
    d = v.get<double>();
  else if (v.is_string()) {
    auto parsed = numbers::try_parse_float(v.get<std::string>(), {.special = true});
    if (!parsed)
      bad_argument();
    d = *parsed;
  } else
    bad_argument();
  // Checked after the branches join, so a non-finite value is refused whichever form it came in.
  if (!std::isfinite(d))
    bad_argument();
  return d;
}

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, while a text has to satisfy the
// integer parser.
long to_integer(const J &v) {
  if (v.is_boolean())
    return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer())
    return v.get<long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 1e15)
      bad_argument();
    return static_cast<long>(d);
  }
  if (v.is_string())
    if (auto i = numbers::try_parse_int(v.get<std::string>()))
      return static_cast<long>(*i);
  bad_argument();
}

// The fallback stands in only for an absent key. A key present with null is refused, since
// to_float has no reading for null.
double float_or(const J &body, const char *key, double fallback) {
  return body.contains(key) ? to_float(body[key]) : fallback;
}

// A shape key is a shape's id or its name; a list or a map in the list names no shape.
const J &key_or_fail(const J &key) {
  // Booleans and null are refused here too, as they are neither number nor text.
  if (!key.is_number() && !key.is_string())
    bad_argument();
  return key;
}

// Absent, null and false all mean an empty list; true or a bare number falls through to the
// refusal at the end.
J ids_of(const J &body) {
  if (!body.contains("ids"))
    return J::array();
  const J &v = body["ids"];
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()))
    return J::array();
  if (v.is_array()) {
    // One bad key refuses the whole list, so no task runs on just the keys that were fine.
    for (const J &key : v)
      key_or_fail(key);
    return v;
  }
  // The text "12" becomes the two keys "1" and "2", not the shape 12, and a map gives its keys.
  // Decoding first keeps a character of several bytes in one piece.
  if (v.is_string() || v.is_object()) { // turned into a list element by element
    J out = J::array();
    if (v.is_string())
      for (char32_t c : text::decode(v.get<std::string>()))
        out.push_back(text::encode(c));
    else
      for (auto &[k, _] : v.items())
        out.push_back(k);
    return out;
  }
  bad_argument();
}

// A target sent as JSON text in a form: a map, else "bad_target".
J target_from_text(const std::string &text) {
  // Empty text counts as an empty map. Valid JSON of another type, such as null or a list, is
  // refused like broken JSON.
  J t = json::parse_or_discarded(text.empty() ? std::string("{}") : text);
  if (t.is_discarded() || !t.is_object())
    throw BadInput("目标位置格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_target");
  return t;
}

// nullopt means the form has no such part, while a part sent empty gives ""; value_or at the
// callers replaces only the first.
std::optional<std::string> form_text(const httplib::Request &req, const char *name) {
  if (!req.has_file(name))
    return std::nullopt;
  return req.get_file_value(name).content;
}

// A field already in into is overwritten, so what the office task reports replaces the values a
// handler set beforehand.
void merge(J &into, const J &fields) {
  for (auto &[k, v] : fields.items())
    into[k] = v;
}

// Every poll of the slide state shares the snapshot attempts of the others: one per step.
sharedpoll::SharedPoll &snapshot_poll() {
  static thread::NoDestructor<sharedpoll::SharedPoll> poll(PPT_LONGPOLL_STEP);
  return poll.get();
}

// nullopt says the snapshot could not run now, which lets a poll try again or use the cache. Any
// fault other than "busy" is thrown on, and Shared::next rethrows it to every poll sharing the
// attempt.
std::optional<J> try_snapshot() {
  try {
    auto r =
        staqueue::worker().try_call(staqueue::Timeout{SNAPSHOT_TIMEOUT},
                                    staqueue::named("slidestate.snapshot", slidestate::snapshot));
    if (r.ok)
      return std::move(*r.value);
  } catch (const Busy &e) {
    // a snapshot still held by an export that hangs: answered from the cache like a busy worker
    if (e.code() != "busy")
      throw;
  }
  return std::nullopt;
}

// Long poll: replies at once when the revision differs from the one the tablet holds, or when it
// names none, and otherwise keeps trying until the wait is over. With a wait of 0 the deadline has
// already come, so one pass is made.
void api_ppt_state(httpapp::Call &c) {
  const std::string since = c.req.has_param("revision") ? c.req.get_param_value("revision") : "";
  const int wait = _wait_ms(c.req.has_param("wait") ? c.req.get_param_value("wait") : "");
  auto &clock = clock::real();
  const double deadline = clock.monotonic() + wait / 1000.0;
  // The same deadline once more, as the steady_clock time point that Shared::next expects.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  std::optional<J> snapshot;
  // The loop needs no sleep of its own, because next blocks until the turn comes, the running
  // attempt ends or the deadline passes.
  for (;;) {
    // another poll's snapshot is shared, but never waited for past this poll's deadline
    if (auto got = snapshot_poll().next(try_snapshot, until)) {
      // Kept even when the revision is unchanged, so the code after the loop can answer 304 from
      // it. It is this poll's own copy, so adding "last" below does not touch what other polls
      // receive.
      snapshot = std::move(got);
      if (since.empty() || (*snapshot)["revision"] != since)
        break;
    }
    if (clock.monotonic() >= deadline)
      break;
  }
  // Reached without a snapshot only when no attempt gave one during the whole wait; the last known
  // state is better than an error.
  if (!snapshot)
    snapshot = slidestate::cached_state();
  if (!snapshot)
    throw Busy("电脑端正忙，稍等一下", "几秒后会自动恢复", "busy");
  // Applies to the cached state as well: the tablet already has this revision, so no body is sent.
  if (!since.empty() && (*snapshot)["revision"] == since) {
    c.res.status = 304;
    return;
  }
  // an insertion or undo changes the slide and so the revision: the tablet learns with the
  // picture whether its undo button has something to take back
  (*snapshot)["last"] = slidestate::last_insertion();
  httpapp::reply_json(c.res, *snapshot);
}

void api_ppt_image(httpapp::Call &c) {
  // Read directly on this thread without a task for the office worker, so a picture can be served
  // while the worker is occupied.
  std::string png = slidestate::image();
  if (png.empty())
    throw userfaults::UserFacingError("还没有页面图", "先打开 WPS 演示并选中一页", "not_found",
                                      404);
  // The address stays the same while the picture changes, so a stored copy would show an old
  // slide.
  c.res.set_header("Cache-Control", "no-store");
  c.res.set_content(std::move(png), "image/png");
}

void api_ppt_locate(httpapp::Call &c) {
  J body = apiguard::_json_body(c.req);
  const double x = float_or(body, "x", 0), y = float_or(body, "y", 0);
  J target = staqueue::com_call(staqueue::named("slidestate.locate", slidestate::locate), x, y);
  _ok(c.res, target);
}

void api_ppt_resize(httpapp::Call &c) {
  J body = apiguard::_json_body(c.req);
  const double size = float_or(body, "size", 24);
  _ok(c.res, staqueue::com_call(staqueue::named("slidestate.resize", slidestate::resize), size));
}

void api_ppt_undo(httpapp::Call &c) {
  _ok(c.res, staqueue::com_call(staqueue::named("slidestate.undo_last", slidestate::undo_last)));
}

void api_ppt_shapes(httpapp::Call &c) {
  _ok(c.res, staqueue::com_call(staqueue::named("slidestate.shapes", slidestate::shapes)));
}

// Turns an absent key into null, so the tasks get one form of "not given".
J keyword(const J &body, const char *key) { return body.contains(key) ? body[key] : J(); }

// The revision of the slide picture the tablet acted on: text or none. Anything else is a bad
// argument, not a slide that changed meanwhile.
J revision_of(const J &body) {
  J revision = keyword(body, "revision");
  if (!revision.is_null() && !revision.is_string() && !revision.is_number())
    bad_argument();
  return revision;
}

void api_ppt_move(httpapp::Call &c) {
  J body = apiguard::_json_body(c.req);
  J ids = ids_of(body);
  const double dx = float_or(body, "dx", 0), dy = float_or(body, "dy", 0);
  J slide = keyword(body, "slide"), revision = revision_of(body);
  // Captures copies because the task runs on the office worker's thread and should not refer to
  // this handler's locals.
  auto task = [ids, dx, dy, slide, revision] {
    return slidestate::move(ids, dx, dy, slide, revision);
  };
  _ok(c.res, staqueue::com_call(staqueue::named("slidestate.move", task)));
}

void api_ppt_delete(httpapp::Call &c) {
  J body = apiguard::_json_body(c.req);
  J ids = ids_of(body);
  J slide = keyword(body, "slide"), revision = revision_of(body);
  auto task = [ids, slide, revision] { return slidestate::delete_(ids, slide, revision); };
  _ok(c.res, staqueue::com_call(staqueue::named("slidestate.delete", task)));
}

void api_ppt_goto(httpapp::Call &c) {
  J body = apiguard::_json_body(c.req);
  const long delta = body.contains("delta") ? to_integer(body["delta"]) : 1;
  _ok(c.res, staqueue::com_call(staqueue::named("slidestate.goto", slidestate::goto_), delta));
}

void api_ppt_picture(httpapp::Call &c) {
  J target = target_from_text(form_text(c.req, "target").value_or("{}"));
  // Preset description of the target; the merge below replaces it if the insertion reports a
  // target of its own.
  J fields{{"target", formularoutes::_target("ppt", "照片")}};
  if (!c.req.has_file("image"))
    throw BadInput("没有收到照片", "重新拍一张再试", "no_image");
  const std::string data = c.req.get_file_value("image").content;
  // Waited for on the request thread before the task is queued, so the wait is not part of the
  // task.
  slidepaste::await_decks();
  merge(fields,
        staqueue::com_call(staqueue::named("slidestate.insert_picture", slidestate::insert_picture),
                           data, target));
  _ok(c.res, fields);
}

} // namespace

long _snapshot_attempts() { return snapshot_poll().attempts(); }

// Empty, unreadable and non-finite texts give 0, which means a poll that does not wait; "-5" is
// clamped to 0 as well. The finite check has to precede the cast, since NaN would pass through
// clamp and has no int value.
int _wait_ms(const std::string &text) {
  auto v = numbers::try_parse_float(text);
  if (!v || !std::isfinite(*v))
    return 0;
  return static_cast<int>(std::clamp(*v, 0.0, static_cast<double>(LONGPOLL_MAX_MS)));
}

// The insert route keeps a reference to log, so log must live as long as requests can arrive; push
// is copied and may be empty.
void attach(httpapp::App &app, formulalog::Log &log, Push push) {
  app.attach("api_ppt_state", api_ppt_state);
  app.attach("api_ppt_image", api_ppt_image);
  app.attach("api_ppt_locate", api_ppt_locate);
  app.attach("api_ppt_resize", api_ppt_resize);
  app.attach("api_ppt_undo", api_ppt_undo);
  app.attach("api_ppt_shapes", api_ppt_shapes);
  app.attach("api_ppt_move", api_ppt_move);
  app.attach("api_ppt_delete", api_ppt_delete);
  app.attach("api_ppt_goto", api_ppt_goto);
  app.attach("api_ppt_picture", api_ppt_picture);
  app.attach("api_ppt_insert", [&log, push](httpapp::Call &c) {
    J target;
    J size;
    bool insert;
    recognizer::RecognitionResult result;
    // An image part with a file name means handwriting to recognise. Everything else, an image
    // part without a name included, is read as a JSON body with LaTeX.
    if (c.req.has_file("image") && !c.req.get_file_value("image").filename.empty()) {
      J parsed = json::parse_or_discarded(form_text(c.req, "target").value_or("").empty()
                                              ? std::string("{}")
                                              : *form_text(c.req, "target"));
      if (parsed.is_discarded())
        throw BadInput("目标位置格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_target");
      target = parsed;
      if (auto s = form_text(c.req, "size"))
        size = *s;
      // In a form only the exact text "1" inserts, and a missing part counts as "1".
      insert = form_text(c.req, "insert").value_or("1") == "1";
      result = formularoutes::_recognize_or_fail(
          [&c] { return formularoutes::_image_from_request(c.req); });
    } else {
      J body = apiguard::_json_body(c.req);
      target = body.contains("target") ? body["target"] : J::object();
      // Null, false, 0, "" and an empty list all mean that no target was chosen. Other values that
      // are not maps, such as true or [1], stay as they are and are refused by the check both
      // branches share.
      if (target.is_null() || target == false || target == 0 || target == "" ||
          (target.is_array() && target.empty()))
        target = J::object();
      size = keyword(body, "size");
      const J flag = body.contains("insert") ? body["insert"] : J(true);
      // Any non-empty value inserts, so the text "0" does so here, although it would not in a
      // form.
      insert = !(flag.is_null() || flag == false || flag == 0 || flag == "" ||
                 (flag.is_array() && flag.empty()) || (flag.is_object() && flag.empty()));
      const J &latex = keyword(body, "latex");
      // LaTeX that is not text is treated like a missing one, and both are refused just below.
      result.latex = latex.is_string() ? text::strip(latex.get<std::string>()) : "";
      if (result.latex.empty())
        throw BadInput("没有收到手写内容，也没有 LaTeX", "先写一个公式再点插入", "empty_latex");
    }
    if (!target.is_object())
      throw BadInput("目标位置格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_target");
    const std::string latex = result.latex;
    const auto label = formularoutes::_engine_label(result);
    const J engine = label ? J(*label) : J();
    // Comes before the choice between reporting and inserting, so the desktop page gets the
    // formula even if the insertion fails later.
    if (push)
      push(latex);
    // Recognition only: the formula is remembered and returned, and no office task is queued.
    if (!insert) {
      auto warning = formularoutes::_remember(log, latex, "ppt_recognize");
      _ok(c.res, J{{"latex", latex}, {"engine", engine}, {"engine_note", result.note}}, warning);
      return;
    }
    // The size check and the conversion are inside the callable so that their failures, like those
    // of the office call, pass through _insert_or_fail, which has the formula and its label at
    // hand.
    auto _do = [&] {
      std::optional<double> points;
      // A form sends the size as text, so "" and "null" mean none, just as a JSON null does, and
      // points stays empty. "28" becomes 28.0, and a word is a bad argument.
      if (!(size.is_null() || size == "" || size == "null"))
        points = to_float(size);
      const std::string omml = converter::latex_to_omml(latex);
      // Placed after the conversion, so a formula that cannot be converted fails without waiting
      // for the decks.
      slidepaste::await_decks();
      return staqueue::com_call(staqueue::named("slidestate.insert", slidestate::insert), omml,
                                target, points);
    };
    J placed = formularoutes::_insert_or_fail(_do, latex, label);
    // Reached only once _insert_or_fail has returned, so an insertion that throws is not
    // remembered as placed.
    auto warning = formularoutes::_remember(log, latex, "ppt_insert_at", label.value_or(""));
    J fields{{"latex", latex}, {"engine", engine}, {"engine_note", result.note}};
    merge(fields, placed);
    _ok(c.res, fields, warning);
  });
}

} // namespace qbl::slideroutes
