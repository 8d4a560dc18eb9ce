#include "app/photoroutes.h"

#include "app/apiguard.h"
#include "app/formularoutes.h"
#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "mathconv/converter.h"
#include "office/docpaste.h"
#include "office/slidepaste.h"
#include "office/staqueue.h"
#include "photo/imageprep.h"
#include "photo/shotdetect.h"
#include "photo/shotplace.h"
#include "recognition/recognizer.h"
#include "support/errors.h"
#include "support/json.h"
#include "support/memaccount.h"
#include "support/text.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

namespace qbl::photoroutes {
namespace {

using J = nlohmann::ordered_json;
using formularoutes::_ok;
using userfaults::BadInput;

logsetup::Logger &app_log() { return logsetup::get("qbl.app"); }

[[noreturn]] void bad_argument() {
  throw BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_input");
}

std::string _photo_bytes(const httplib::Request &req) {
  if (!req.has_file("image"))
    throw BadInput("没有收到照片", "重新拍一张再试", "no_image");
  return req.get_file_value("image").content;
}

// The photo decoded once for the whole request, not yet oriented. Its size is checked against
// the header before any pixel is decoded; with max_edge, a larger photo is reduced to it as it
// is read.
imageprep::Photo _photo_image(const std::string &raw, std::optional<int> max_edge = {}) {
  const auto data = std::span(reinterpret_cast<const std::uint8_t *>(raw.data()), raw.size());
  try {
    return max_edge ? imageprep::decode(data, *max_edge) : imageprep::decode(data);
  } catch (const memaccount::OverShareError &) {
    throw imageprep::too_large();
  } catch (const memaccount::AccountFullError &) {
    throw; // answered busy
  } catch (const std::exception &) {
    throw BadInput("照片读不出来", "重新拍一张再试", "bad_image");
  }
}

J boxes_json(const std::vector<shotdetect::NormBox> &boxes) {
  J out = J::array();
  for (const auto &b : boxes)
    out.push_back(J(b));
  return out;
}

// A step on the photo's pixels, whose copies are reserved as its decode was.
template <class Step> auto on_pixels(Step step) {
  try {
    return step();
  } catch (const memaccount::OverShareError &) {
    throw imageprep::too_large();
  }
}

void api_photo_detect(httpapp::Call &c) {
  // Detection works at DETECT_MAX_EDGE: the photo is read at that size, its own size answered.
  imageprep::Photo img = _photo_image(_photo_bytes(c.req), shotdetect::DETECT_MAX_EDGE);
  auto boxes = on_pixels([&] { return shotdetect::detect(img); });
  const cv::Size size = imageprep::upright_size(img);
  _ok(c.res, J{{"boxes", boxes_json(boxes)}, {"w", size.width}, {"h", size.height}});
}

std::string form_text(const httplib::Request &req, const char *name) {
  return req.has_file(name) ? req.get_file_value(name).content : std::string();
}

// A box value that reads as a number but is not finite names no place in the photo: it is
// refused rather than dropped with the odd boxes that valid_boxes leaves out.
void refuse_non_finite(const J &boxes) {
  if (!boxes.is_array())
    return;
  for (const J &box : boxes) {
    if (!box.is_array())
      continue;
    for (const J &v : box)
      if (const std::optional<double> d = json::to_real(v); d && !std::isfinite(*d))
        bad_argument();
  }
}

void api_photo_recognize(httpapp::Call &c) {
  const std::string photo = _photo_bytes(c.req);
  const std::string text = form_text(c.req, "boxes");
  J raw = json::parse_or_discarded(text.empty() ? std::string("[]") : text);
  if (raw.is_discarded())
    throw BadInput("框的格式不对", "更新手机 App 到和电脑端匹配的版本", "bad_boxes");
  refuse_non_finite(raw);
  // Boxes outside the photo or too small are dropped; a bare number or true is a type error,
  // which the error reply words as a bad argument.
  std::vector<shotdetect::NormBox> boxes = shotdetect::valid_boxes(raw);
  if (boxes.empty())
    throw BadInput("照片上没有框", "在照片上框出要识别的公式", "no_boxes");
  J cfg = config::load();
  const std::string engine = cfg.is_object() && cfg.contains("engine") && cfg["engine"].is_string()
                                 ? cfg["engine"].get<std::string>()
                                 : std::string("official");
  auto recognize = [](const cv::Mat &region) {
    auto r = recognizer::recognize(region);
    return json::Json{{"latex", r.latex}, {"engine", r.engine}, {"note", r.note}};
  };
  std::vector<shotdetect::BoxResult> results;
  if (std::exception_ptr refusal = recognizer::refusal_before_image(cfg)) {
    // No engine would take a region (no consent, no local engine): each box gets that reply,
    // and the photo is not decoded for it.
    shotdetect::BoxResult refused;
    refused.error = userfaults::friendly(refusal).value("error", "");
    results.assign(boxes.size(), refused);
  } else {
    results = on_pixels([&] {
      return shotdetect::recognize_boxes(_photo_image(photo), boxes, recognize,
                                         shotdetect::parallel_for_engine(engine));
    });
  }
  J items = J::array();
  for (const auto &r : results) {
    J item = shotdetect::to_json(r);
    if (r.engine)
      item["engine"] = formularoutes::_engine_label(J{{"engine", *r.engine}}).value_or(*r.engine);
    item["text_like"] = shotdetect::looks_like_text(r.latex);
    if (r.ok && item["engine"].is_string())
      formularoutes::_note_engine(r.latex, item["engine"].get<std::string>());
    items.push_back(std::move(item));
  }
  _ok(c.res, J{{"items", std::move(items)}});
}

bool false_like(const J &v) {
  return v.is_null() || v == false || v == 0 || v == "" || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

// The ticked formula of an item, as text without surrounding white space.
std::string latex_of_item(const J &item) {
  if (!item.is_object() || !item.contains("latex") || false_like(item["latex"]))
    return {};
  const J &v = item["latex"];
  return text::strip(v.is_string() ? v.get<std::string>() : v.dump());
}

// photo_aspect for the photo layout: 1.0 when absent, false-like or not a number, and also when
// it is no width over height that layout can use (not finite, or not above 0).
double aspect_of(const J &body) {
  if (!body.contains("photo_aspect") || false_like(body["photo_aspect"]))
    return 1.0;
  const std::optional<double> d = json::to_real(body["photo_aspect"]);
  if (!d || !std::isfinite(*d) || *d <= 0)
    return 1.0;
  return *d;
}

// A batch on the COM worker as the route follows it: whether the worker began it, and its end.
template <class R> struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, ended = false;
  std::optional<R> result;
  std::exception_ptr error;
  shotplace::Progress progress;
};

// The reply of a batch that went past the time limit with formulas in: how many stay.
[[noreturn]] void stopped_after(int inserted) {
  app_log().warning("照片公式这一批超时了：已经插进去 %d 个，其余的不再插", inserted);
  throw apiguard::Failed(std::make_exception_ptr(userfaults::UserFacingError(
                             "WPS 没有在规定时间内插完：前 " + std::to_string(inserted) +
                                 " 个公式已经插进去了，后面的没有插",
                             "不要整批重试；只勾选没插进去的公式再插一次", "timeout", 503)),
                         {}, J{{"count", inserted}});
}

// How long a batch asked to stop may take to finish the formula it is at.
constexpr double STOP_WAIT = 10.0;

// Runs body(progress) on the COM worker. A batch the worker began before the time limit ran out
// has formulas in the document: the reply waits for its end while the worker still counts as
// alive, and past that asks it to stop before its next formula and says how many went in. Only
// a batch that never began is a cancelled one.
template <class R, class Body> R run_batch(const std::string &name, Body body) {
  auto flight = std::make_shared<Flight<R>>();
  // The task owns what it reads: it may still run after a caller that gave up.
  auto task = [flight, body]() -> R {
    {
      std::lock_guard lock(flight->mu);
      flight->started = true;
    }
    try {
      R r = body(flight->progress);
      std::lock_guard lock(flight->mu);
      flight->result = r;
      flight->ended = true;
      flight->cv.notify_all();
      return r;
    } catch (...) {
      std::lock_guard lock(flight->mu);
      flight->error = std::current_exception();
      flight->ended = true;
      flight->cv.notify_all();
      throw;
    }
  };
  try {
    return staqueue::com_call(staqueue::named(name, task));
  } catch (const errors::TimeoutError &) {
    std::unique_lock lock(flight->mu);
    if (!flight->started)
      throw;
    app_log().warning("照片公式这一批超过了规定时间，已经插进去 %d 个，等它插完",
                      flight->progress.inserted.load());
    auto ended = [&] { return flight->ended; };
    if (!flight->cv.wait_for(lock, std::chrono::duration<double>(staqueue::WEDGE_GRACE), ended)) {
      flight->progress.stop = true;
      if (!flight->cv.wait_for(lock, std::chrono::duration<double>(STOP_WAIT), ended)) {
        const int inserted = flight->progress.inserted;
        if (inserted == 0)
          throw;
        stopped_after(inserted);
      }
    }
    if (!flight->error)
      return *flight->result;
    try {
      std::rethrow_exception(flight->error);
    } catch (const shotplace::BatchFailed &e) {
      if (flight->progress.stop)
        stopped_after(e.inserted);
      throw;
    }
  }
}

// What a batch keeps of the formulas it converted while checking them; past it a formula is
// converted again when its turn comes, so a batch of any size holds about this much of them.
constexpr std::size_t KEPT_FORMULA_BYTES = 4 * memaccount::MiB;

[[noreturn]] void refuse_latex(const std::string &latex) {
  throw BadInput("这个公式转换不了：" + text::encode(text::decode(latex).substr(0, 40)),
                 "改一下 LaTeX 再插", "bad_latex");
}

// The ticked formulas of one batch and its share of the memory account. Every formula is
// converted once before anything is inserted, so one that does not convert refuses the batch
// with nothing in; the insertion then takes them one at a time, each converted again unless it
// was kept, its markup reserved from the batch's share while it is inserted.
class Batch {
public:
  explicit Batch(std::vector<std::string> latexes) : latexes_(std::move(latexes)) {}

  void check() {
    memaccount::Scope scope(job_);
    kept_.resize(latexes_.size());
    for (std::size_t i = 0; i < latexes_.size(); ++i) {
      std::string omml = convert(i);
      if (kept_bytes_ + omml.size() <= KEPT_FORMULA_BYTES && job_.try_reserve(omml.size())) {
        kept_bytes_ += omml.size();
        kept_[i] = std::move(omml);
      }
    }
  }

  std::size_t size() const { return latexes_.size(); }
  const std::string &latex(std::size_t i) const { return latexes_[i]; }
  memaccount::Job &job() { return job_; }

  // Formula i's markup; the one before it is inserted by now, and its bytes go back.
  std::string omml(std::size_t i) {
    job_.release(current_);
    current_ = 0;
    std::string out;
    if (!kept_[i].empty()) {
      out = std::move(kept_[i]);
      kept_bytes_ -= out.size();
    } else {
      out = convert(i);
      job_.reserve(out.size());
    }
    current_ = out.size();
    return out;
  }

private:
  std::string convert(std::size_t i) const {
    try {
      return converter::latex_to_omml(latexes_[i]);
    } catch (const memaccount::OverShareError &) {
      throw;
    } catch (const memaccount::AccountFullError &) {
      throw;
    } catch (...) {
      refuse_latex(latexes_[i]);
    }
  }

  std::vector<std::string> latexes_;
  std::vector<std::string> kept_; // empty where not kept
  std::size_t kept_bytes_ = 0;
  std::size_t current_ = 0;
  memaccount::Job job_;
};

void api_shotplace(httpapp::Call &c, formulalog::Log &log) {
  J body = apiguard::_json_body(c.req);
  const std::string kind = body.value("target", J()) == "word" ? "word" : "ppt";
  std::string layout = body.value("layout", J()) == "photo" ? "photo" : "stack";
  std::vector<std::string> latexes;
  std::vector<J> box_list;
  if (body.contains("items") && body["items"].is_array())
    for (J &entry : body["items"]) {
      std::string latex = latex_of_item(entry);
      if (latex.empty())
        continue;
      latexes.push_back(std::move(latex));
      box_list.push_back(entry.is_object() && entry.contains("box") ? std::move(entry["box"])
                                                                    : J());
      entry = J(); // its text lives on in the list
    }
  if (latexes.empty())
    throw BadInput("没有要插入的公式", "至少勾选一个公式", "empty_latex");
  // Before the formulas cost their conversion: a batch with nowhere to go is refused at once,
  // once the writer (or the presentation program) has opened the files it is opening, as a
  // single insertion waits for them.
  const std::size_t count = latexes.size();
  if (kind == "word")
    docpaste::await_documents();
  else
    slidepaste::await_decks();
  staqueue::com_call(staqueue::named("shotplace.require_target",
                                     [kind, count] { shotplace::require_target(kind, count); }));
  // The task owns the batch: it may still run after a caller that gave up.
  auto batch = std::make_shared<Batch>(std::move(latexes));
  batch->check();
  const shotplace::Formulas formulas{batch->size(),
                                     [batch](std::size_t i) { return batch->omml(i); }};
  J result;
  std::string document;
  try {
    if (kind == "word") {
      auto task = [batch, formulas](shotplace::Progress &progress) {
        memaccount::Scope scope(batch->job());
        J r = shotplace::insert_word(formulas, &progress);
        return std::pair{std::move(r), docpaste::bound_document_name()};
      };
      std::tie(result, document) =
          run_batch<std::pair<J, std::string>>("shotplace.insert_word", task);
    } else {
      // The boxes and the photo's aspect matter to the slide only, the boxes only to its photo
      // layout, which needs one usable box per formula.
      std::vector<shotdetect::NormBox> nboxes;
      if (layout == "photo") {
        const J boxes(box_list);
        refuse_non_finite(boxes);
        nboxes = shotdetect::valid_boxes(boxes);
        if (nboxes.size() != formulas.count) {
          layout = "stack";
          nboxes.clear();
        }
      }
      // the stack layout never looks at the photo's aspect
      const double aspect = layout == "photo" ? aspect_of(body) : 1.0;
      auto task = [batch, formulas, layout, nboxes, aspect](shotplace::Progress &progress) {
        memaccount::Scope scope(batch->job());
        return shotplace::insert_ppt(formulas, layout, nboxes, aspect, std::nullopt, &progress);
      };
      result = run_batch<J>("shotplace.insert_ppt", task);
    }
  } catch (const shotplace::BatchFailed &e) {
    // the formulas that stay in the document or on the slide after a failure: say how many
    throw apiguard::Failed(e.cause, {}, J{{"count", e.inserted}});
  }
  std::string warning;
  for (std::size_t i = 0; i < batch->size(); ++i)
    if (auto w = formularoutes::_remember(log, batch->latex(i), "shotplace_" + kind); !w.empty())
      warning = w;
  J fields{{"target", formularoutes::_target(kind, nullptr, document)},
           {"layout", kind == "ppt" ? J(layout) : J()}};
  for (auto &[k, v] : result.items())
    fields[k] = v;
  _ok(c.res, fields, warning);
}

} // namespace

void attach(httpapp::App &app, formulalog::Log &log) {
  app.attach("api_photo_detect", api_photo_detect);
  app.attach("api_photo_recognize", api_photo_recognize);
  app.attach("api_shotplace", [&log](httpapp::Call &c) { api_shotplace(c, log); });
}

} // namespace qbl::photoroutes
