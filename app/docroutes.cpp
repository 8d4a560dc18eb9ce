#include "app/docroutes.h"

#include "app/apiguard.h"
#include "app/sharedpoll.h"
#include "docmirror/textmap.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/staqueue.h"
#include "support/text.h"
#include "support/thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

namespace qbl::docroutes {

namespace {

using formularoutes::_ok;
using userfaults::BadInput;

// Numbers the tablet may send: beyond this they cannot be positions or counts.
constexpr double NUMBER_LIMIT = 1e12;

[[noreturn]] void bad_argument() {
  throw BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_input");
}

std::optional<long> read_int(const J &v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<unsigned long long>() > NUMBER_LIMIT)
      return std::nullopt;
    long n = v.get<long>();
    if (std::fabs(static_cast<double>(n)) > NUMBER_LIMIT)
      return std::nullopt;
    return n;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > NUMBER_LIMIT)
      return std::nullopt;
    return static_cast<long>(std::trunc(d));
  }
  if (v.is_boolean())
    return v.get<bool>() ? 1 : 0;
  if (!v.is_string())
    return std::nullopt;
  std::string s = text::strip(v.get<std::string>());
  size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
  if (s.size() <= i || s.size() > 13 + i)
    return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9')
      return std::nullopt;
  return std::stol(s);
}

std::optional<double> read_float(const J &v) {
  double d = 0;
  if (v.is_number())
    d = v.get<double>();
  else if (v.is_boolean())
    d = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    char *end = nullptr;
    if (s.empty())
      return std::nullopt;
    d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size())
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d) || std::fabs(d) > NUMBER_LIMIT)
    return std::nullopt;
  return d;
}

bool falsy(const J &v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_number() && v.get<double>() == 0.0) ||
         (v.is_string() && v.get<std::string>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

// A body field: absent gives the default; zero_defaulted also for false-like values.
J field(const J &body, const char *key, J dflt, bool zero_defaulted = false) {
  if (!body.contains(key))
    return dflt;
  const J &v = body[key];
  return zero_defaulted && falsy(v) ? dflt : v;
}

// The model revision a tablet holds: text, or none; a list, a map or a truth value is no
// revision at all, which is a bad argument rather than an outdated model.
bool revision_readable(const J &v) { return v.is_null() || v.is_string() || v.is_number(); }

J revision_or_fail(const J &v) {
  if (!revision_readable(v))
    bad_argument();
  return v;
}

// A caret the tablet gave: a paragraph that is neither none nor the "no caret" texts.
bool caret_given(const J &para) {
  return !(para.is_null() || (para.is_string() && (para == "" || para == "-1")));
}

long int_or_fail(const J &v) {
  auto n = read_int(v);
  if (!n)
    bad_argument();
  return *n;
}

std::string caret_text(const J &caret) {
  if (!caret.is_object() || caret.empty())
    return "";
  auto part = [&](const char *k) {
    auto n = read_int(caret.value(k, J(0)));
    return std::to_string(n.value_or(0));
  };
  return part("para") + "," + part("index") + "," + part("skip");
}

// Every poll of the model shares the build attempts of the others that wait with it: one per
// step, whatever the number of tablets. The view probe is part of the attempt, so polls with
// and without it share apart.
sharedpoll::Shared<textmap::ModelAnswer> &model_poll(bool want_view) {
  static thread::NoDestructor<sharedpoll::Shared<textmap::ModelAnswer>> with_view(
      DOC_LONGPOLL_STEP),
      without_view(DOC_LONGPOLL_STEP);
  return want_view ? with_view.get() : without_view.get();
}

// One build attempt; nothing when the worker is busy or the model is held by a build stuck in
// a hung writer.
std::optional<textmap::ModelAnswer> try_model(bool force, bool want_view) {
  // Named, as the worker would otherwise spell out the task's type for every step of a poll.
  auto r = staqueue::worker().try_call(staqueue::Timeout{BUILD_TIMEOUT},
                                       staqueue::named("build_fast", [force, want_view] {
                                         return textmap::poll_model(force, want_view);
                                       }));
  if (!r.ok)
    return std::nullopt;
  return std::move(*r.value);
}

// The model's reply written from its pieces, the block list straight from the build it belongs
// to: however many tablets it goes to, the list is never copied.
void send_model(httplib::Response &res, textmap::ModelReply body) {
  struct Sending {
    textmap::ModelReply body;
    std::vector<std::string_view> pieces;
    size_t piece = 0, piece_at = 0; // the piece the last write was in, and where it begins
  };
  auto s = std::make_shared<Sending>();
  s->body = std::move(body);
  s->pieces = s->body.pieces();
  res.status = 200;
  res.set_content_provider(s->body.size(), "application/json",
                           [s](size_t offset, size_t length, httplib::DataSink &sink) {
                             if (offset < s->piece_at) // asked again from further back
                               s->piece = s->piece_at = 0;
                             while (s->piece < s->pieces.size() &&
                                    offset >= s->piece_at + s->pieces[s->piece].size())
                               s->piece_at += s->pieces[s->piece++].size();
                             if (s->piece >= s->pieces.size())
                               return false;
                             const std::string_view p = s->pieces[s->piece];
                             const size_t from = offset - s->piece_at;
                             return sink.write(p.data() + from, std::min(p.size() - from, length));
                           });
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

com::Variant variant_of(const J &v) {
  if (v.is_number())
    return com::Variant(v.get<double>());
  if (v.is_boolean())
    return com::Variant(v.get<bool>());
  if (v.is_string())
    return com::Variant(v.get<std::string>());
  return com::Variant();
}

// Locate and insert in one COM task, so no poll can come between them.
J _locate_then_insert(long para, long index, const std::string &omml, long skip,
                      const J &revision) {
  using clk = std::chrono::steady_clock;
  auto t0 = clk::now();
  textmap::locate_by_text(para, index, skip, revision);
  auto t1 = clk::now();
  J r = anchorfind::insert_omml_at_anchor(omml);
  auto t2 = clk::now();
  try {
    auto b = anchorfind::resolve_window();
    long pos = b.win.get("Selection").as_object().get("Start").as_int();
    // Counted in the paragraph as the writer has it now: the model still has the ranges from
    // before the formula went in.
    r["caret"] = textmap::caret_in(b.doc, para, pos);
    textmap::forget_pc_caret();
    textmap::note_own_edit();
  } catch (const std::exception &e) {
    logsetup::get("qbl.app").debug("插入后取光标位置失败（平板下次轮询会自己对齐）: %s", e.what());
  }
  auto t3 = clk::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  logsetup::get("qbl.app").info("Word 插入耗时：定位 %.0f ms · 插入 %.0f ms · 光标 %.0f ms",
                                ms(t0, t1), ms(t1, t2), ms(t2, t3));
  return r;
}

void api_textmap(httpapp::Call &c) {
  const auto &req = c.req;
  std::string client_rev = req.get_param_value("revision");
  bool force = req.get_param_value("force") == "1";
  bool want_view = req.has_param("vseq");
  long client_vseq = -1;
  if (want_view)
    client_vseq = read_int(J(req.get_param_value("vseq"))).value_or(-1);
  std::optional<std::string> wait_raw;
  if (req.has_param("wait"))
    wait_raw = req.get_param_value("wait");
  const auto wait = std::chrono::milliseconds(_wait_ms(wait_raw));
  const auto until = std::chrono::steady_clock::now() + wait;
  double deadline = now() + static_cast<double>(wait.count()) / 1000.0;
  // Each attempt shares the completed build read-only; only the reply that sends the model
  // makes its JSON. A forced rebuild is an attempt of its own, answered at its first success.
  std::optional<textmap::ModelAnswer> last;
  while (true) {
    auto got = force
                   ? try_model(true, want_view)
                   : model_poll(want_view).next([want_view] { return try_model(false, want_view); },
                                                until); // never past this poll's own deadline
    if (got) {
      last = std::move(got);
      const J &view = last->view;
      long seq = read_int(view.is_object() ? view.value("seq", J(0)) : J(0)).value_or(0);
      if (force || client_rev.empty() || last->revision() != client_rev ||
          (want_view && seq != client_vseq))
        break;
    }
    if (now() >= deadline)
      break;
    if (force) // not shared, so it keeps its own pace
      std::this_thread::sleep_for(std::chrono::duration<double>(DOC_LONGPOLL_STEP));
  }
  if (!last) {
    auto cached = textmap::cached_body();
    if (!cached)
      throw userfaults::Busy("电脑端正忙（WPS 可能在弹窗或存盘），稍等一下", "几秒后会自动恢复",
                             "busy");
    cached->append("stale", true);
    if (want_view)
      c.res.set_header("X-View", _view_header(cached->view));
    c.res.set_header("X-Undo", anchorfind::has_last() ? "1" : "0");
    send_model(c.res, std::move(*cached));
    return;
  }
  std::string caret = caret_text(last->caret);
  if (!client_rev.empty() && last->revision() == client_rev) {
    c.res.status = 304;
  } else {
    send_model(c.res, last->body());
  }
  if (!caret.empty())
    c.res.set_header("X-Caret", caret);
  if (want_view)
    c.res.set_header("X-View", _view_header(last->view.is_object() ? last->view : J::object()));
  // whether the tablet's undo has a formula to take back, on a 304 too: the record ages alone
  c.res.set_header("X-Undo", anchorfind::has_last() ? "1" : "0");
}

void api_doc_image(httpapp::Call &c) {
  std::string key = c.key;
  auto img = staqueue::com_call([key] { return textmap::image_bytes(key); });
  if (!img || img->second.empty())
    throw userfaults::UserFacingError("这个对象取不到图片", "", "not_found", 404);
  c.res.set_header("Cache-Control", "public, max-age=86400");
  c.res.set_content(img->second, img->first);
}

// A tap on the tablet's model (para defaults to 1, not 0), run on the COM worker with the
// tablet's revision; bad numbers are refused before any automation call.
template <class Op> void tablet_coordinate_route(httpapp::Call &c, Op op) {
  J body = apiguard::_json_body(c.req);
  J revision = revision_or_fail(body.value("revision", J()));
  long para = int_or_fail(field(body, "para", 1));
  long index = int_or_fail(field(body, "index", 0));
  long skip = int_or_fail(field(body, "skip", 0, true));
  _ok(c.res, staqueue::com_call([=] { return op(para, index, skip, revision); }));
}

void api_doc_locate(httpapp::Call &c) { tablet_coordinate_route(c, textmap::locate_by_text); }

void mirror_locate(httpapp::Call &c) {
  J body = apiguard::_json_body(c.req);
  J nx = field(body, "nx", 0), ny = field(body, "ny", 0);
  if (!read_float(nx) || !read_float(ny))
    bad_argument();
  // The caret goes where a tap on the tablet's model of the same place puts it.
  J r = staqueue::com_call([nx, ny] {
    return anchorfind::locate(variant_of(nx), variant_of(ny), textmap::out_of_field_results);
  });
  _ok(c.res, r);
}

void mirror_scroll(httpapp::Call &c) {
  J body = apiguard::_json_body(c.req);
  long lines = int_or_fail(field(body, "lines", 0));
  staqueue::com_call([lines] { return anchorfind::scroll(com::Variant(lines)); });
  _ok(c.res, J::object());
}

void api_doc_scroll(httpapp::Call &c) {
  J body = apiguard::_json_body(c.req);
  J revision = body.value("revision", J());
  auto para = read_int(field(body, "para", -1));
  auto index = read_int(field(body, "index", 0, true));
  auto skip = read_int(field(body, "skip", 0, true));
  auto frac = read_float(field(body, "frac", 0.0, true));
  auto seq = read_int(field(body, "seq", 0, true));
  if (!para || !index || !skip || !frac || !seq || !revision_readable(revision)) {
    _ok(c.res, J{{"applied", false}, {"reason", "bad_input"}});
    return;
  }
  auto r = staqueue::worker().try_call(
      staqueue::Timeout{static_cast<double>(SCROLL_APPLY_TIMEOUT)},
      [=] { return textmap::apply_scroll(*para, *index, *skip, *frac, *seq, revision); });
  if (!r.ok) {
    _ok(c.res, J{{"applied", false}, {"reason", "busy"}});
    return;
  }
  if (!r.value->is_object()) {
    _ok(c.res, J{{"applied", false}, {"reason", "unsupported"}});
    return;
  }
  _ok(c.res, *r.value);
}

void api_doc_backspace(httpapp::Call &c) { tablet_coordinate_route(c, textmap::backspace_at); }

} // namespace

long _wait_ms(const std::optional<std::string> &raw) {
  if (!raw || raw->empty())
    return 0;
  auto n = read_int(J(*raw));
  if (!n)
    return 0;
  return std::clamp(*n, 0L, LONGPOLL_MAX_MS);
}

std::string _view_header(const J &view) {
  J v = view.is_object() ? view : J::object();
  auto num = [&](const char *k, long d) {
    if (!v.contains(k))
      return d;
    auto n = read_int(v[k]);
    if (!n)
      throw errors::BadValueError(std::string("view field ") + k + " is no number");
    return *n;
  };
  double frac = v.contains("frac") ? read_float(v["frac"]).value_or(0.0) : 0.0;
  char f[32];
  std::snprintf(f, sizeof f, "%.3f", frac);
  auto str = [&](const char *k, const char *d) {
    return v.contains(k) && v[k].is_string() ? v[k].get<std::string>() : std::string(d);
  };
  return std::to_string(num("seq", 0)) + "," + std::to_string(num("para", -1)) + "," +
         std::to_string(num("index", 0)) + "," + std::to_string(num("skip", 0)) + "," + f + "," +
         str("src", "pc") + "," + str("state", "off");
}

std::optional<std::array<long, 3>> _caret(const std::function<J(const std::string &)> &get) {
  J para = get("para");
  if (para.is_null() || (para.is_string() && (para == "" || para == "-1")))
    return std::nullopt;
  J index = get("index"), skip = get("skip");
  auto p = read_int(para);
  auto i = falsy(index) ? std::optional<long>(0) : read_int(index);
  auto s = falsy(skip) ? std::optional<long>(0) : read_int(skip);
  if (!p || !i || !s)
    return std::nullopt;
  return std::array<long, 3>{*p, *i, *s};
}

void attach(httpapp::App &app, formulalog::Log &log, formularoutes::Push push) {
  app.attach("api_textmap", api_textmap);
  app.attach("api_doc_image", api_doc_image);
  app.attach("api_doc_locate", api_doc_locate);
  app.attach("mirror_locate", mirror_locate);
  app.attach("mirror_scroll", mirror_scroll);
  app.attach("api_doc_scroll", api_doc_scroll);
  app.attach("api_doc_backspace", api_doc_backspace);
  app.attach("mirror_insert", [&log, push](httpapp::Call &c) {
    using namespace formularoutes;
    recognizer::RecognitionResult res;
    bool insert = true;
    std::optional<std::array<long, 3>> caret;
    J revision;
    J engine = nullptr;
    if (c.req.has_file("image")) {
      auto form = [&c](const std::string &k) -> J {
        if (!c.req.has_file(k))
          return nullptr;
        return c.req.get_file_value(k).content;
      };
      J ins = form("insert");
      insert = ins.is_null() || ins == "1";
      caret = _caret(form);
      if (!caret && caret_given(form("para")))
        bad_argument();
      J rv = form("revision");
      revision = rv.is_string() && !rv.get<std::string>().empty() ? rv : J();
      res =
          _recognize_or_fail([&c] { return _image_from_request(c.req); }, c.req.has_file("image"));
      auto label = _engine_label(res);
      engine = label ? J(*label) : J();
    } else {
      J body = apiguard::_json_body(c.req);
      insert = !body.contains("insert") || !falsy(body["insert"]);
      caret = _caret([&body](const std::string &k) { return body.value(k, J()); });
      if (!caret && caret_given(body.value("para", J())))
        bad_argument();
      revision = revision_or_fail(body.value("revision", J()));
      J lx = body.value("latex", J());
      std::string latex = lx.is_string() ? text::strip(lx.get<std::string>()) : "";
      if (latex.empty())
        throw BadInput("没有收到手写内容，也没有 LaTeX", "先写一个公式再点插入", "empty_latex");
      res.latex = latex;
    }
    const std::string latex = res.latex;
    const std::string label = engine.is_string() ? engine.get<std::string>() : "";
    if (push && !latex.empty())
      push(latex);
    if (!insert) {
      _ok(c.res, J{{"latex", latex}, {"engine", engine}, {"engine_note", res.note}},
          _remember(log, latex, "mirror_recognize", label));
      return;
    }
    auto _do = [&] {
      std::string omml = converter::latex_to_omml(latex);
      docpaste::await_documents();
      if (caret) {
        auto [p, i, s] = *caret;
        return staqueue::com_call([=] { return _locate_then_insert(p, i, omml, s, revision); });
      }
      return staqueue::com_call([omml] {
        J r = anchorfind::insert_omml_at_anchor(omml);
        textmap::note_own_edit();
        return r;
      });
    };
    J r = _insert_or_fail(_do, latex,
                          engine.is_string() ? std::optional<std::string>(label) : std::nullopt);
    _ok(c.res,
        J{{"latex", latex},
          {"engine", engine},
          {"engine_note", res.note},
          {"target", _target("word", r.value("target", J()))},
          {"is_native", r.value("is_native", J())},
          {"used_anchor", r.value("used_anchor", J())},
          {"caret", r.value("caret", J())}},
        _remember(log, latex, "mirror_insert_word", label));
  });
  app.attach("mirror_replace", [&log](httpapp::Call &c) {
    std::string latex = formularoutes::_latex_of(apiguard::_json_body(c.req));
    std::string omml = converter::latex_to_omml(latex);
    J r = staqueue::com_call([omml] {
      J out = anchorfind::replace_last_with(omml);
      textmap::note_own_edit();
      return out;
    });
    _ok(c.res, r, formularoutes::_remember(log, latex, "mirror_replace"));
  });
  app.attach("mirror_undo", [](httpapp::Call &c) {
    J r = staqueue::com_call([] {
      J out = anchorfind::undo();
      textmap::note_own_edit();
      return out;
    });
    if (!r.is_object())
      r = J::object();
    bool ok = r.contains("ok") && !falsy(r["ok"]);
    r["ok"] = ok;
    httpapp::reply_json(c.res, r);
  });
}

} // namespace qbl::docroutes
