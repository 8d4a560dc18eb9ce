#pragma once
// The built program with every outside service it reaches played by our stubs on loopback: the
// release manifest and the maker's recognition service (maker_service), the chat service's key
// test (chat_service) and the relay (relay_stub) reached behind a TLS front, as a relay is at an
// https address. Each stub answers as its control route scripts it. Shared by the program's test
// and its benchmark, without a test framework.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/tests/program.h"
#include "app/tests/tls_front.h"
#include "recognition/tests/stub_service.h"
#include "support/http.h"

namespace qbl::testoutside {

using Clock = std::chrono::steady_clock;
using J = nlohmann::json;

inline const std::string TOKEN(64, 'e');
inline const std::string ROOM = "classroom42";
inline const std::string PC_KEY = "SeCrEtPcKeY_0123456789";

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Scripts a stub's next replies through its control route ("reply", or the relay's "poll" and
// "result"); the control route's status.
inline int control(const testing_support::StubService &stub, const std::string &what,
                   const J &replies) {
  return http::post_json(stub.url("/_control/" + what), replies).status;
}

class Services {
public:
  // Starts the stubs and the program on them, in home; port stays 0 when it did not start.
  void start(const std::filesystem::path &where, const std::string &exe = testprogram::EXE) {
    home = where;
    manifest.emplace("maker_service");
    maker.emplace("maker_service");
    chat.emplace("chat_service");
    relay.emplace("relay_stub");
    front.emplace(std::stoi(relay->url().substr(17)), home);
    std::ofstream(home / "config.json") << J{
        {"pair_token", TOKEN},
        {"engine", "official"},
        {"online_consent", true},
        {"deepseek_api_key", "sk-test-key"},
        {"relay_url", front->origin() + "/quorbel/r/" + ROOM +
                          "#pc=" + PC_KEY}}.dump();
    program.emplace(home,
                    std::vector<std::string>{
                        "QBL_UPDATE_URL=" + manifest->url("/qbl/update.json"),
                        "QBL_OFFICIAL_BASE=" + maker->url("/quorbel"),
                        "QBL_DEEPSEEK_BASE=" + chat->url(),
                        "CURL_CA_BUNDLE=" + front->ca_file(),
                    },
                    exe);
    port = program->wait_ready();
    started = Clock::now();
  }

  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // A request of the desktop page; the caller waits far longer than any service's time-out.
  J desktop(const std::string &path, const J &body = J::object()) const {
    return http::post_json(url(path), body, {}, {5, 150, 150}).json();
  }
  // The page's recognition of an uploaded formula: its reply and how long it took.
  std::pair<J, double> recognize() const {
    std::vector<uchar> png;
    cv::imencode(".png", cv::Mat(24, 48, CV_8UC3, cv::Scalar(255, 255, 255)), png);
    const auto t0 = Clock::now();
    auto r = http::post_multipart(
        url("/recognize"), {{"image", std::string(png.begin(), png.end()), "f.png", "image/png"}},
        {}, {5, 150, 150});
    J reply = r.json();
    reply["status_code"] = r.status;
    return {reply, seconds_since(t0)};
  }
  std::pair<J, double> update_check() const {
    const auto t0 = Clock::now();
    J reply = desktop("/api/update/check");
    return {reply, seconds_since(t0)};
  }
  J relay_status() const { return http::get(url("/api/relay_status")).json(); }
  // Waits until the relay's status detail begins with lead; the details seen on the way.
  std::vector<std::string> wait_relay(const std::string &lead, double seconds) const {
    std::vector<std::string> seen;
    for (const auto t0 = Clock::now(); seconds_since(t0) < seconds;) {
      const std::string detail = relay_status().value("detail", "");
      if (seen.empty() || seen.back() != detail)
        seen.push_back(detail);
      if (detail.rfind(lead, 0) == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  }
  std::string saved_token() const {
    std::ifstream in(home / "config.json");
    return J::parse(in).value("pair_token", "");
  }

  std::filesystem::path home;
  std::optional<testing_support::StubService> manifest, maker, chat, relay;
  std::optional<testtls::TlsFront> front;
  std::optional<testprogram::Program> program;
  int port = 0;
  Clock::time_point started; // when the program was ready
};

} // namespace qbl::testoutside
