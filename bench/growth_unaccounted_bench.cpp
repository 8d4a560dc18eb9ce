// What the program holds for inputs that are read or made outside the requests' bodies: the
// diagnostics archive of many large log files, the local model server's long replies sixteen at
// once and its outsized device listing, and a clipboard store of the largest picture read twice
// at once. Pass builds of the program to measure (the baseline among them); with none, the
// built program.
#include "app/tests/biglogs.h"
#include "app/tests/formula_inputs.h"
#include "bench/growth.h"
#include "support/base64.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Describes each load as a growth::Input: labels, a byte count, a function that fills a home
// directory, one that sends the requests to a port and returns the answers as text, and for some
// loads the NAME=value strings of stub(). main builds the list and hands it to growth::run.
// Nothing is written or sent while the list is built: that work sits in lambdas, which capture by
// value because they outlive the functions that made them. The token settings() puts into
// config.json is the one the requests present, so both must go on using this constant.
const std::string TOKEN(64, 'd');
constexpr int WAIT_S = 900;

std::string answer(const qbl::testhttp::Reply &r) { return qbl::growth::answer(r, WAIT_S); }

void settings(const fs::path &home, const std::string &engine) {
  std::ofstream(home / "config.json")
      << nlohmann::json{{"pair_token", TOKEN}, {"mirror_enabled", true}, {"engine", engine}}.dump();
}

// Sixteen calls at once; the first answer and how many gave it.
template <class Call> std::string sixteen(Call call) {
  std::vector<std::future<std::string>> calls;
  // launch::async gives each call its own thread; the default policy could defer them until get()
  // and run them one after another.
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, call));
  std::string first;
  int same = 0;
  // Collected in the order of starting, so "first" is the answer of the first call started, not of
  // the fastest. If that one is "503" and two of the sixteen say so, the result is "503 x2/16".
  for (auto &c : calls) {
    const std::string a = c.get();
    if (first.empty())
      first = a;
    same += a == first;
  }
  return first + " x" + std::to_string(same) + "/16";
}

qbl::growth::Input logs(std::size_t files, std::size_t mib) {
  // The size is in binary megabytes: 10 files of 50 come to 10 * 52,428,800 = 524,288,000 bytes.
  return {"archive", std::to_string(files) + " log files of " + std::to_string(mib) + " MB",
          files * (mib << 20),
          [files, mib](const fs::path &home) {
            settings(home, "local");
            qbl::biglogs::write_logs(home, files, mib << 20);
          },
          [](int port) {
            return answer(qbl::formulainputs::call(port, "POST", "/api/diag/export", "{}",
                                                   "127.0.0.1", TOKEN, WAIT_S));
          }};
}

std::string formula_png() {
  // Mat takes rows before columns, so the picture is 160 wide and 64 high.
  cv::Mat img(64, 160, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(img, {20, 16}, {120, 40}, cv::Scalar(0, 0, 0), cv::FILLED);
  std::vector<unsigned char> png;
  cv::imencode(".png", img, png);
  return std::string(png.begin(), png.end());
}

void local_models(const fs::path &home) {
  fs::create_directories(home / "models" / "glm-ocr");
  // One-byte files, not models: the inputs that write them also pass stub(), which names
  // llama_stub as the server.
  for (const char *name : {"GLM-OCR-Q8_0.gguf", "mmproj-GLM-OCR-Q8_0.gguf"})
    std::ofstream(home / "models" / "glm-ocr" / name) << "m";
}

std::vector<std::string> stub(const std::string &mode) {
  return {"QBL_LLAMA_SERVER=" + std::string(QBL_BINARY_DIR) + "/bin/llama_stub",
          "QBL_LLAMA_STUB_MODE=" + mode};
}

qbl::growth::Input local_replies() {
  const std::string png = formula_png();
  const std::string boundary = "qblboundary";
  // The empty line ends the part's headers, and the line break before the closing boundary belongs
  // to the boundary, not to the picture.
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"image\"; "
                           "filename=\"f.png\"\r\nContent-Type: image/png\r\n\r\n" +
                           png + "\r\n--" + boundary + "--\r\n";
  return {"local",
          "16 replies of a 14 MB content at once",
          16 * (14u << 20),
          [](const fs::path &home) {
            settings(home, "local");
            local_models(home);
          },
          [body, boundary](int port) {
            const std::string req =
                "POST /recognize HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "X-QBL-Token: " +
                TOKEN + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            // Capturing by reference holds here because sixteen() waits for its calls before it
            // returns.
            return sixteen(
                [&] { return answer(qbl::testhttp::exchange(port, req, "127.0.0.2", WAIT_S)); });
          },
          stub("huge")};
}

// The server program's device listing going on for 64 MiB, asked for by the settings page.
qbl::growth::Input device_listing() {
  return {"local",
          "a device listing of 64 MiB",
          64u << 20,
          [](const fs::path &home) {
            settings(home, "official");
            local_models(home);
          },
          [](int port) {
            return answer(qbl::formulainputs::call(port, "GET", "/api/local_model/status", "",
                                                   "127.0.0.1", TOKEN, WAIT_S));
          },
          stub("flood")};
}

// A store holding a bitmap of side x side pixels at 32 bits, read by two recognitions at once.
qbl::growth::Input clipboard(std::uint32_t side) {
  // A count of bytes, not of pixels: 64,000,000 for a side of 4000. The cast comes first because a
  // 32-bit product would wrap from a side of 32,768 on.
  const std::size_t pixels = std::size_t(side) * side * 4;
  return {"clipboard",
          "a store of a " + std::to_string(side) + " x " + std::to_string(side) +
              " bitmap, read twice at once",
          (pixels + 40) / 3 * 4,
          [side, pixels](const fs::path &home) {
            settings(home, "local");
            local_models(home);
            std::string dib(40, '\0');
            // Writes the low n bytes of v, lowest first: 4000 (0x0FA0) in four bytes becomes A0 0F
            // 00 00.
            const auto put = [&](std::size_t at, std::uint32_t v, int n) {
              for (int i = 0; i < n; ++i)
                dib[at + i] = char((v >> (8 * i)) & 0xFF);
            };
            // The bitmap's 40-byte header: its own size, width, height, one plane, 32 bits a
            // pixel. The fields left zero include the compression, where zero means plain pixels.
            // Rows of four-byte pixels need no padding, so the data is exactly side * side * 4
            // bytes.
            put(0, 40, 4);
            put(4, side, 4);
            put(8, side, 4);
            put(12, 1, 2);
            put(14, 32, 2);
            dib.append(pixels, char(0xFF));
            // The directory has to exist first, since ofstream creates none and would fail without
            // a word.
            fs::create_directories(home / "run");
            std::ofstream(home / "run" / "clipboard.json", std::ios::binary)
                << nlohmann::json{{"8", qbl::base64::encode(dib)}}.dump();
          },
          [](int port) {
            std::vector<std::future<std::string>> calls;
            for (int i = 0; i < 2; ++i)
              calls.push_back(std::async(std::launch::async, [port] {
                return answer(qbl::formulainputs::call(port, "POST", "/recognize_clipboard", "{}",
                                                       "127.0.0.1", TOKEN, WAIT_S));
              }));
            // Both answers are listed in starting order, so a refusal of one read shows beside the
            // other's success.
            std::string out;
            for (auto &c : calls)
              out += (out.empty() ? "" : ", ") + c.get();
            return out;
          },
          stub("healthy")};
}

} // namespace

int main(int argc, char **argv) {
  return qbl::growth::run(argc, argv,
                          {logs(10, 50), logs(40, 50), local_replies(), device_listing(),
                           clipboard(4000), clipboard(7000)});
}
