/*
 * Turns a picture of a formula into LaTeX with the engine named in the settings, and falls back to
 * the local engine when an online one cannot serve. Each recognition loads the settings, checks
 * consent before an online engine gets the pixels, and uploads them as a PNG. Cloud replies then
 * lose their code fences and math delimiters. The process shares one local engine, made on first
 * use by the registered provider, so the provider has to be set before the first local
 * recognition.
 */
#include "recognition/recognizer.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "recognition/hostedapi.h"
#include "support/base64.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/http.h"
#include "support/imagecodec.h"
#include "support/text.h"
#include "support/thread.h"

namespace qbl::recognizer {
namespace {

logsetup::Logger &log() { return logsetup::get("qbl.recognizer"); }

const char *const DEFAULT_DEEPSEEK_BASE = "https://api.deepseek.com";

const char *const DEEPSEEK_PROMPT =
    "你是公式 OCR 引擎，只转写、不理解。识别图片里手写或截图的内容，只输出 LaTeX "
    "代码本体，不要输出 "
    "$、$$、markdown "
    "代码块或任何解释说明。只转写图中**实际画出来的**笔画：图里没有的符号一个都不许加，"
    "更不许根据物理或数学含义把公式补全。宁可少，不许编。图中可能含中文（常见于下标，如「合」「平均"
    "」"
    "「初」「吸」），中文照原字转写并放进 \\text{} 里，写法形如 X_{\\text{甲}}"
    "（这只是写法示例，绝不要把示例里的字符输出出来）。如果整张图没有数学符号、只是一句中文，就把整"
    "句放进 "
    "\\text{} 里输出。";

// Ties an engine name to the settings keys that hold its API key and model. Both recognize() and
// needs_consent() find an engine through this table, so a row covers the upload and its consent
// check.
struct CloudEngine {
  std::string_view name, key_field, model_field;
  std::unique_ptr<OpenAICompatRecognizer> (*make)(std::string key, std::string model);
};

const CloudEngine CLOUD_ENGINES[] = {
    {"deepseek", "deepseek_api_key", "deepseek_model",
     [](std::string k, std::string m) -> std::unique_ptr<OpenAICompatRecognizer> {
       return std::make_unique<DeepSeekRecognizer>(std::move(k), std::move(m));
     }},
};

const CloudEngine *cloud_engine(std::string_view name) {
  for (const CloudEngine &e : CLOUD_ENGINES)
    if (e.name == name)
      return &e;
  return nullptr;
}

struct Delimiters {
  std::string_view open, close;
};
// Order matters: with "$" tried before "$$", the text "$$x$$" would lose one dollar sign on each
// side and come out as "$x$".
constexpr Delimiters DELIMITERS[] = {{"$$", "$$"}, {"\\[", "\\]"}, {"\\(", "\\)"}, {"$", "$"}};

std::atomic<bool> consent_flag{false};

// Stays held while the provider runs, so two simultaneous first recognitions cannot create two
// engines.
std::mutex _local_lock;
// Not owned. Once set it stays, so a provider registered later has no effect.
LocalEngine *_local = nullptr;
std::mutex provider_mu;
// Recognitions call it until the process has ended.
thread::NoDestructor<std::function<LocalEngine &()>> provider_slot;
std::function<LocalEngine &()> &provider = provider_slot.get();

std::string setting_text(const json::Json &cfg, std::string_view key) {
  auto it = cfg.find(std::string(key));
  if (it == cfg.end() || !it->is_string())
    return "";
  return it->get<std::string>();
}

// Only a JSON true counts; a missing entry, 1 or "true" is no consent.
bool consented(const json::Json &cfg) {
  auto it = cfg.find("online_consent");
  return it != cfg.end() && it->is_boolean() && it->get<bool>();
}

std::string engine_of(const json::Json &cfg) {
  std::string e = setting_text(cfg, "engine");
  return e.empty() ? "official" : e;
}

// If the provider throws, _local stays null and the next call tries again. The provider must not
// call back into this function, as _local_lock is not recursive.
LocalEngine &_get_local() {
  std::lock_guard g(_local_lock);
  if (!_local) {
    std::function<LocalEngine &()> p;
    {
      // Copied under its own lock and called after its release, so a slow provider does not block
      // set_local_provider().
      std::lock_guard pg(provider_mu);
      p = provider;
    }
    if (!p)
      throw userfaults::NotReady("这台电脑上没有本地识别引擎", "在电脑端「设置」里改用官方在线识别",
                                 "no_engine");
    _local = &p();
  }
  return *_local;
}

// Stands in for an online engine. err is the reason the online path was left, and it is rethrown
// only when the local side reports "no_engine"; other local failures reach the caller as they are.
RecognitionResult _local_or_raise(const ImageSource &image, const std::string &note,
                                  const std::exception_ptr &err) {
  try {
    return {_get_local().recognize_source(image), "local", note};
  } catch (const userfaults::NotReady &e) {
    if (e.code() != "no_engine")
      throw;
    log().info("本地识别也用不了（%s），报在线识别的原因", e.message().c_str());
    std::rethrow_exception(err);
  }
}

// Sets the flag even if the local engine then succeeds. The exception is only prepared here, and
// surfaces when _local_or_raise finds no local engine.
RecognitionResult _without_consent(const ImageSource &image) {
  consent_flag = true;
  auto err = std::make_exception_ptr(userfaults::NotReady(
      "用在线识别前，要先在电脑上点一下「同意」",
      "电脑上的 Quorbel 窗口里会弹出说明，点「同意」后再识别一次", "need_consent"));
  return _local_or_raise(image, CONSENT_NOTE, err);
}

RecognitionResult _recognize_official(const ImageSource &image, const json::Json &cfg) {
  if (!consented(cfg))
    return _without_consent(image);
  // Kept outside the try, so an unreadable picture is reported as such and not as a failure of the
  // service.
  std::string png = _upload_png(image());
  json::Json reply;
  try {
    reply = hostedapi::recognize(png, "image/png");
  } catch (const userfaults::UserFacingError &e) {
    log().warning("官方在线识别没成功：%s（%s）", e.message().c_str(), e.code().c_str());
    return _local_or_raise(image, "在线识别没成功（" + e.message() + "），这次用的是本地识别",
                           std::current_exception());
  }
  return {_clean_cloud_text(reply.contains("text") ? reply["text"] : json::Json()), "official", ""};
}

} // namespace

std::string BaseRecognizer::recognize(const cv::Mat &) {
  throw std::logic_error("recognize is not implemented");
}

OpenAICompatRecognizer::OpenAICompatRecognizer(std::string api_key, std::string model)
    : api_key_(std::move(api_key)), given_model_(std::move(model)) {}

void OpenAICompatRecognizer::init_model() {
  model_ = given_model_.empty() ? default_model() : given_model_;
}

std::string OpenAICompatRecognizer::_data_url(const cv::Mat &image) const {
  return "data:image/png;base64," + base64::encode(_upload_png(image));
}

std::string OpenAICompatRecognizer::recognize(const cv::Mat &image) {
  json::Json body = json::Json::object();
  body["model"] = model_;
  json::Json image_part = {{"type", "image_url"}, {"image_url", {{"url", _data_url(image)}}}};
  json::Json text_part = {{"type", "text"}, {"text", prompt()}};
  body["messages"] = json::Json::array(
      {{{"role", "user"}, {"content", json::Json::array({image_part, text_part})}}});
  body["temperature"] = 0;
  // Merged last, so an engine's extra fields can replace those set above, temperature included.
  json::Json extra = extra_body();
  for (auto it = extra.begin(); it != extra.end(); ++it)
    body[it.key()] = it.value();
  // The whole reply within the time to connect and to wait on it, however slowly it trickles.
  http::Response r = http::post_json(endpoint(), body, {{"Authorization", "Bearer " + api_key_}},
                                     {timeout(), timeout(), 2 * timeout()}, MAX_REPLY_BYTES);
  // 401 and 429 come first because they also fall in the 400 to 599 range below, which would give
  // a plain HTTP error without advice for the user.
  if (r.status == 401)
    throw userfaults::UserFacingError(vendor() + " API Key 无效或未授权",
                                      "在设置里重新填写 Key 并点「测试」", "bad_key", 500);
  if (r.status == 429)
    throw userfaults::UserFacingError(vendor() + "额度用完或请求太频繁",
                                      "稍后再试，或切换到本地引擎", "quota", 503);
  if (r.status >= 400 && r.status <= 599)
    throw errors::HttpClientError(errors::HttpClientError::Kind::Other,
                                  std::to_string(r.status) + " Error for url: " + endpoint());
  json::Json reply = json::parse(r.body);
  return _clean_cloud_text(reply.at("choices").at(0).at("message").at("content"));
}

DeepSeekRecognizer::DeepSeekRecognizer(std::string api_key, std::string model)
    : OpenAICompatRecognizer(std::move(api_key), std::move(model)) {
  // Has to run here: inside the base constructor default_model() would still be the base's
  // version, which returns an empty string.
  init_model();
}

std::string deepseek_base() {
  const char *env = std::getenv(ENV_DEEPSEEK_BASE);
  std::string base = text::strip(env ? env : "");
  if (base.empty())
    base = DEFAULT_DEEPSEEK_BASE;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

std::string DeepSeekRecognizer::endpoint() const { return deepseek_base() + "/chat/completions"; }

std::string DeepSeekRecognizer::prompt() const { return DEEPSEEK_PROMPT; }

json::Json DeepSeekRecognizer::extra_body() const { return {{"thinking", {{"type", "disabled"}}}}; }

void set_local_provider(std::function<LocalEngine &()> p) {
  std::lock_guard g(provider_mu);
  provider = std::move(p);
}

RecognitionResult recognize(const cv::Mat &image) {
  return recognize(ImageSource([&image] { return image; }));
}

// An unknown engine name or a blank key leads to the local engine with an empty note; a failed
// cloud call leads there with the reason in the note.
RecognitionResult recognize(const ImageSource &image) {
  json::Json cfg = config::load();
  std::string eng = engine_of(cfg);
  if (eng == "official")
    return _recognize_official(image, cfg);
  std::string note;
  // Once read, the pixels serve the local engine as well.
  std::optional<cv::Mat> pixels;
  if (const CloudEngine *entry = cloud_engine(eng)) {
    std::string key = text::strip(setting_text(cfg, entry->key_field));
    if (!key.empty() && !consented(cfg))
      return _without_consent(image);
    if (!key.empty()) {
      // Read before the engine is tried: a picture that cannot be read is no engine's failure.
      pixels = image();
      try {
        auto engine = entry->make(key, setting_text(cfg, entry->model_field));
        return {engine->recognize(*pixels), eng, ""};
      } catch (...) {
        auto ep = std::current_exception();
        std::string text = userfaults::friendly(ep).value("error", "");
        // engine is already out of scope, so a throwaway one without a key is built to get the
        // vendor's name.
        log().exception(logsetup::Level::WARNING, ep, "%s 识别失败，改用本地引擎：%s",
                        entry->make("", "")->vendor().c_str(), text.c_str());
        note = "云端识别失败（" + text + "），这次用的是本地引擎";
      }
    }
  }
  // Filled only when a cloud engine was tried. Otherwise the source is passed on unread, so a
  // missing local engine is reported before the picture is decoded.
  if (pixels)
    return {_get_local().recognize(*pixels), "local", note};
  return {_get_local().recognize_source(image), "local", note};
}

std::pair<std::string, std::string> recognize_image(const cv::Mat &image) {
  RecognitionResult r = recognize(image);
  return {r.latex, r.engine};
}

void warm_up() {
  json::Json cfg = config::load();
  if (engine_of(cfg) != "local")
    return;
  const double start = clock::real().monotonic();
  try {
    _get_local().warm();
    log().info("本地识别服务预热完成，%.1f s", clock::real().monotonic() - start);
  } catch (...) {
    log().warning("本地识别没有预热：%s",
                  userfaults::friendly(std::current_exception()).value("error", "").c_str());
  }
}

// Must keep to the rules of recognize(): the official service always uploads, a cloud engine only
// with a non-blank key, the local engine never.
bool needs_consent(const json::Json &cfg) {
  if (consented(cfg))
    return false;
  std::string eng = engine_of(cfg);
  if (eng == "official")
    return true;
  const CloudEngine *entry = cloud_engine(eng);
  return entry && !text::strip(setting_text(cfg, entry->key_field)).empty();
}

std::exception_ptr refusal_before_image(const json::Json &cfg) {
  if (!needs_consent(cfg))
    return nullptr;
  // The path a recognition takes without consent, stopped where it would read the image.
  struct ImageWanted {};
  try {
    // _local_or_raise lets ImageWanted through because it is not a NotReady, so catching it shows
    // that a local engine asked for the image. On the way this may create the local engine and
    // sets the consent flag.
    _without_consent([]() -> cv::Mat { throw ImageWanted{}; });
  } catch (const ImageWanted &) {
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

bool consent_wanted() { return consent_flag; }
void clear_consent_wanted() { consent_flag = false; }

// Removes one code fence, then one pair of delimiters: "```latex\n$$x$$\n```" loses the fence and
// its language tag, leaving "$$x$$", and ends as "x".
std::string _clean_latex(std::string_view input) {
  std::string t = text::strip(input);
  if (t.starts_with("```")) {
    size_t i = 3;
    while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z')))
      ++i;
    t = text::lstrip(std::string_view(t).substr(i));
    if (t.ends_with("```"))
      t = text::rstrip(std::string_view(t).substr(0, t.size() - 3));
    t = text::strip(t);
  }
  for (const Delimiters &d : DELIMITERS) {
    // Has to be longer than both delimiters together, so a bare "$$" is not taken for an empty "$"
    // pair.
    if (t.size() > d.open.size() + d.close.size() && t.starts_with(d.open) && t.ends_with(d.close))
      return text::strip(
          std::string_view(t).substr(d.open.size(), t.size() - d.open.size() - d.close.size()));
  }
  return t;
}

std::string _clean_cloud_text(const json::Json &content) {
  if (content.is_array()) {
    std::string joined;
    for (const auto &part : content)
      if (part.is_object() && part.contains("text"))
        joined += part["text"].get<std::string>(); // a non-text "text" is an error
    return _clean_latex(joined);
  }
  return _clean_latex(content.is_string() ? content.get<std::string>() : "");
}

std::string _upload_png(const cv::Mat &image) {
  if (image.empty())
    throw errors::BadImageError("empty image");
  cv::Mat rgb;
  switch (image.channels()) {
  case 1:
    cv::cvtColor(image, rgb, cv::COLOR_GRAY2BGR);
    break;
  case 3:
    // Shares the caller's pixels. The steps below put their results in new buffers, so the
    // caller's image is not changed.
    rgb = image;
    break;
  case 4:
    cv::cvtColor(image, rgb, cv::COLOR_BGRA2BGR);
    break;
  default:
    throw errors::BadImageError("unsupported channel count");
  }
  if (rgb.depth() != CV_8U)
    rgb.convertTo(rgb, CV_8U);
  // Only the width is limited. A 3200x100 image becomes 1600x50; a 4800x2 strip would get
  // 2*1600/4800 = 0 rows and is held at 1. The long long product cannot overflow as an int could.
  if (rgb.cols > UPLOAD_MAX_EDGE) {
    // Never below 1 px: a very wide strip would otherwise have no rows.
    int h = std::max(1, int((long long)rgb.rows * UPLOAD_MAX_EDGE / rgb.cols));
    cv::Mat small;
    cv::resize(rgb, small, cv::Size(UPLOAD_MAX_EDGE, h), 0, 0, cv::INTER_CUBIC);
    rgb = small;
  }
  std::vector<unsigned char> buf;
  if (!imagecodec::encode_png(rgb, buf))
    throw errors::BadImageError("PNG encoding failed");
  return std::string(buf.begin(), buf.end());
}

} // namespace qbl::recognizer
