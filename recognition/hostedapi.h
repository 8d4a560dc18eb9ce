#pragma once
// Client of the maker's online recognition service: where it is, how the client names itself,
// the one request routine with its error table, and the pacing of recognition uploads.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/userfaults.h"
#include "support/clock.h"
#include "support/http.h"
#include "support/json.h"

namespace qbl::hostedapi {

inline constexpr const char *ENV_BASE = "QBL_OFFICIAL_BASE";
// The built-in service address; a setting or the environment variable replaces it.
inline constexpr const char *DEFAULT_BASE = "https://api.quorbel.invalid/quorbel";
inline constexpr int RATE_LIMIT = 28;
inline constexpr double RATE_WINDOW = 60.0;
inline constexpr double RATE_MAX_WAIT = 65.0;
inline constexpr std::size_t MAX_IMAGE_BYTES = 4194304;
// A reply object of the service's is a few kilobytes; a longer reply is not one.
inline constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

// Every failure of a call to the service; `data` holds further fields that came with it.
class OfficialError : public userfaults::UserFacingError {
public:
  OfficialError(std::string message, std::string hint = {},
                std::optional<std::string> code = std::nullopt,
                std::optional<int> status = std::nullopt, json::Json data = nullptr);
  std::vector<std::string> type_chain() const override {
    return {"OfficialError", "UserFacingError"};
  }
  json::Json data; // always an object
};

// Stores the program version sent in the client header ("" keeps "0.0.0").
void set_app_version(std::string_view version);
// The running version as sent to the service.
std::string app_version();
// "win", "mac-arm", "mac-intel" or "other".
std::string platform_tag();
// The X-QBL-Client value: platform tag "/" version.
std::string client_header();
// The service's base address without trailing "/", resolved afresh on every call.
std::string base_url();

// Uploads one image and returns the service's reply object. Throws BadInput "bad_image" for
// an image over MAX_IMAGE_BYTES (nothing sent) and OfficialError for every other failure.
json::Json recognize(std::string_view image_bytes, std::string_view mimetype = "image/png");

// Empties the upload window.
void reset_rate_limit();
// Replaces the clock the limiter reads and sleeps on (tests); the real clock by default.
void set_clock(clock::Clock &clock);

// The request routine and its parts, for the modules that share the frame.
struct Timeout {
  double connect, read;
};
json::Json _call(const std::string &method, const std::string &path, Timeout timeout,
                 const std::vector<http::Part> &parts = {});
OfficialError _error(const std::string &code, const std::string &message = {},
                     const std::string &hint = {}, json::Json data = nullptr, int status = 0);
void _take_slot();

} // namespace qbl::hostedapi
