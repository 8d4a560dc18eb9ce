#pragma once
// Starts one of our stub services from tools/ as a child process on 127.0.0.1 and talks to its
// control routes, without a test framework, so benchmarks can use them too.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http.h"
#include "support/process.h"

namespace qbl::testing_support {

class StubService {
public:
  explicit StubService(const std::string &tool, std::vector<std::string> args = {}) {
    namespace fs = std::filesystem;
    out_ = (fs::temp_directory_path() /
            ("qbl_stub_" + tool + "_" + std::to_string(getpid()) + "_" + std::to_string(++n_)))
               .string();
    fs::remove(out_);
    args.insert(args.begin(), std::string(QBL_BINARY_DIR) + "/bin/" + tool);
    child_.emplace(
        process::Spec{.argv = args, .output = process::Output::File, .output_file = out_});
    for (int i = 0; i < 5000 && port_ == 0; ++i) { // the port line comes within milliseconds
      std::ifstream in(out_);
      std::string word;
      if (in >> word >> port_ && word == "PORT")
        break;
      port_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (port_ == 0)
      throw std::runtime_error("stub service did not start: " + tool);
  }
  ~StubService() {
    child_.reset();
    std::filesystem::remove(out_);
  }
  std::string url(const std::string &path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void reply(int status, const std::string &body) {
    http::post_json(url("/_control/reply"), {{"status", status}, {"body", body}});
  }
  nlohmann::json requests() const { return http::get(url("/_control/requests")).json(); }

private:
  static inline int n_ = 0;
  std::string out_;
  int port_ = 0;
  std::optional<process::Child> child_;
};

} // namespace qbl::testing_support
