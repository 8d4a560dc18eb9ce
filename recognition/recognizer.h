#pragma once
// The one entry that turns an image of a formula into LaTeX: engine choice from the settings,
// consent before any upload, the chat-completions engine and the fall-back to the local engine.
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>

#include "support/json.h"

namespace qbl::recognizer {

struct RecognitionResult {
  std::string latex;
  std::string engine; // "official", the cloud engine's name, or "local"
  std::string note;   // why an online choice was served locally, else ""
};

// The longest side of an image read for recognition; uploads are no wider.
inline constexpr int UPLOAD_MAX_EDGE = 1600;
inline constexpr const char *CONSENT_NOTE = "在线识别要先在电脑上点「同意」，这次用的是本地识别";
// A chat-completions reply to one formula is a few kilobytes; a longer one is not read.
inline constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;
// Replaces the built-in chat-completions origin (tests, other deployments).
inline constexpr const char *ENV_DEEPSEEK_BASE = "QBL_DEEPSEEK_BASE";
// The chat-completions service's origin without trailing "/": the variable, else the built-in.
std::string deepseek_base();

// Engine interface: an image in, LaTeX out.
class BaseRecognizer {
public:
  virtual ~BaseRecognizer() = default;
  virtual std::string recognize(const cv::Mat &image);
};

// Any OpenAI-compatible chat-completions service that reads images.
class OpenAICompatRecognizer : public BaseRecognizer {
public:
  explicit OpenAICompatRecognizer(std::string api_key, std::string model = {});
  std::string recognize(const cv::Mat &image) override;
  std::string _data_url(const cv::Mat &image) const;
  virtual std::string vendor() const { return ""; }
  virtual std::string endpoint() const { return ""; }
  virtual std::string default_model() const { return ""; }
  virtual std::string prompt() const { return ""; }
  virtual double timeout() const { return 60; }
  virtual json::Json extra_body() const { return json::Json::object(); }
  const std::string &model() const { return model_; }

protected:
  void init_model(); // the model falls back to default_model(), known only once constructed

private:
  std::string api_key_;
  std::string model_;
  std::string given_model_;
};

class DeepSeekRecognizer : public OpenAICompatRecognizer {
public:
  explicit DeepSeekRecognizer(std::string api_key, std::string model = {});
  std::string vendor() const override { return "DeepSeek"; }
  std::string endpoint() const override;
  std::string default_model() const override { return "deepseek-flash"; }
  std::string prompt() const override;
  json::Json extra_body() const override;
};

// An image read only once an engine takes its pixels, so that a recognition refused (no
// consent, no engine) never decodes it.
using ImageSource = std::function<cv::Mat()>;

// What the dispatcher needs of the local engine.
class LocalEngine {
public:
  virtual ~LocalEngine() = default;
  virtual std::string recognize(const cv::Mat &image) = 0;
  // recognize, the image read once the engine can take it.
  virtual std::string recognize_source(const ImageSource &image) { return recognize(image()); }
  virtual void warm() = 0;
};
// The local engine's provider registers itself here; called once, on first use.
void set_local_provider(std::function<LocalEngine &()> provider);

RecognitionResult recognize(const cv::Mat &image);
RecognitionResult recognize(const ImageSource &image);
std::pair<std::string, std::string> recognize_image(const cv::Mat &image);
// Starts the local engine at start-up when it is the chosen one; failures are only logged.
void warm_up();

// Whether recognising with these settings would upload without the user's consent.
bool needs_consent(const json::Json &cfg);
// What a recognition with these settings fails with before it reads its image: the need for
// consent when no local engine can stand in (the consent-wanted flag set, as that failure
// sets it); nullptr when an engine would take the image.
std::exception_ptr refusal_before_image(const json::Json &cfg);
bool consent_wanted();
void clear_consent_wanted();

// Shared by the engines and the local engine.
std::string _clean_latex(std::string_view text);
std::string _clean_cloud_text(const json::Json &content);
std::string _upload_png(const cv::Mat &image);

} // namespace qbl::recognizer
