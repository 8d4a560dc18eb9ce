// What pictures and start files grow into inside the built program: a picture of 32768 x 32768
// pixels (1 MB of grey, 8 MB of 16-bit RGBA) at the handwriting route and the photo detection,
// and a scene, settings and history far past what the program writes, each beside a plain one
// of its kind. Pass builds of the program to measure (the baseline among them); with none, the
// built program.
#include "app/tests/bigpictures.h"
#include "app/tests/start_files.h"
#include "bench/growth.h"
#include "recognition/tests/stub_service.h"
#include "support/http.h"
#include "support/zipfile.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;
namespace tp = qbl::testpictures;
using J = nlohmann::json;
using qbl::startfiles::write_history;
using qbl::startfiles::write_padded;

namespace {

// The same token goes into config.json through settings and into the X-QBL-Token header through
// post_picture, so the two must stay equal. get sends no token at all.
const std::string TOKEN(64, 'g');

// The status, then the reply's "code" when it has one. The parse runs with exceptions off, so a
// body that is not JSON comes back as a discarded value, fails is_object() and leaves the status
// alone.
std::string answer_of(const qbl::http::Response &r) {
  const J body = J::parse(r.body, nullptr, false);
  const std::string code = body.is_object() ? body.value("code", "") : "";
  return std::to_string(r.status) + (code.empty() ? "" : " " + code);
}

// An exception from the request becomes the answer text instead of leaving the function, so a
// dropped connection or a timeout is reported as this input's result.
std::string post_picture(int port, const std::string &path, const std::string &png) {
  try {
    return answer_of(qbl::http::post_multipart("http://127.0.0.1:" + std::to_string(port) + path,
                                               {{"image", png, "p.png", "image/png"}},
                                               {{"X-QBL-Token", TOKEN}}, {10, 900, 900}));
  } catch (const std::exception &e) {
    return std::string("no answer: ") + e.what();
  }
}

std::string get(int port, const std::string &path) {
  try {
    return answer_of(
        qbl::http::get("http://127.0.0.1:" + std::to_string(port) + path, {}, {10, 900, 900}));
  } catch (const std::exception &e) {
    return std::string("no answer: ") + e.what();
  }
}

// cfg is taken by value, so the token is added to a copy and the caller's settings stay as they
// were. An existing config.json is replaced whole.
void settings(const fs::path &home, J cfg) {
  cfg["pair_token"] = TOKEN;
  std::ofstream(home / "config.json") << cfg.dump();
}

qbl::growth::Input picture(const std::string &name, const std::string &path, std::string png, J cfg,
                           std::vector<std::string> env = {}) {
  // Read before the move below, which leaves png with no dependable size.
  const std::size_t bytes = png.size();
  // The request callback holds a pointer, so copying the Input or its callback does not copy
  // megabytes of picture.
  auto shared = std::make_shared<std::string>(std::move(png));
  return {"picture",
          name,
          bytes,
          [cfg](const fs::path &home) { settings(home, cfg); },
          [path, shared](int port) { return post_picture(port, path, *shared); },
          env};
}

// A start file put in place by write, then the program asked for what reads it.
qbl::growth::Input start_file(const std::string &name, std::size_t bytes,
                              std::function<void(const fs::path &)> write, std::string ask) {
  // bytes is stated by the caller, since the file does not exist until the callback runs: it has
  // to be kept in step with what write puts down.
  return {"start file", name, bytes,
          [write](const fs::path &home) {
            // Needed before the document below, and also by the scene.json cases, whose write
            // opens a file in this folder without creating it.
            fs::create_directories(home / "officesim");
            qbl::zipfile::write(
                (home / "officesim" / "lesson.docx").string(),
                {{"word/document.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
                  "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                  "<w:body><w:p><w:r><w:t>lesson</w:t></w:r></w:p></w:body></w:document>"}});
            // Must come before write: the config.json case puts its own file in the same place,
            // and the other order would replace its 100 MB text with these few settings.
            settings(home, J{{"engine", "local"}});
            write(home);
          },
          [ask](int port) { return get(port, ask); }};
}

} // namespace

int main(int argc, char **argv) {
  // Lives until main returns, so it is there for the whole run. Only the consent inputs are
  // pointed at it, through chat_env.
  qbl::testing_support::StubService chat("chat_service");
  const J no_consent{{"engine", "official"}};
  const J consent{
      {"engine", "deepseek"}, {"deepseek_api_key", "sk-bench"}, {"online_consent", true}};
  const std::vector<std::string> chat_env{"QBL_DEEPSEEK_BASE=" + chat.url()};
  const std::string plain = tp::flat_png(640, 384, tp::Colour::Grey, 8);
  // 32768 x 32768 is 1,073,741,824 pixels: 1 GiB once decoded at one byte each, and 8 GiB for the
  // RGBA picture below at four channels of two bytes.
  const std::string grey = tp::flat_png(32768, 32768, tp::Colour::Grey, 8);
  const std::string deep = tp::flat_png(32768, 32768, tp::Colour::Rgba, 16);
  // Length of the filler alone. The scene.json case adds 13 for what surrounds it: 11 characters
  // of {"front": " and 2 of "}.
  constexpr std::size_t BIG = 100'000'000;
  return qbl::growth::run(
      argc, argv,
      {
          picture("plain 640x384 /recognize, no consent", "/recognize", plain, no_consent),
          picture("32768^2 grey /recognize, no consent", "/recognize", grey, no_consent),
          picture("plain 640x384 /recognize, consent", "/recognize", plain, consent, chat_env),
          picture("32768^2 grey /recognize, consent", "/recognize", grey, consent, chat_env),
          picture("32768^2 16-bit RGBA /recognize, consent", "/recognize", deep, consent, chat_env),
          picture("plain 640x384 /api/photo/detect", "/api/photo/detect", plain, no_consent),
          picture("32768^2 grey /api/photo/detect", "/api/photo/detect", grey, no_consent),
          start_file(
              "plain scene.json", 24,
              [](const fs::path &h) {
                // Names the document start_file has just written, so the front entry points at a
                // file that exists.
                std::ofstream(h / "officesim" / "scene.json") << "{\"front\": \"lesson.docx\"}";
              },
              "/api/info"),
          start_file(
              "scene.json of 100 MB", BIG + 13,
              [](const fs::path &h) {
                write_padded(h / "officesim" / "scene.json", "{\"front\": \"", BIG, "\"}");
              },
              "/api/info"),
          start_file(
              "config.json holding a 100 MB text", BIG + 100,
              [](const fs::path &h) {
                // This replaces the file settings wrote, so the token has to be repeated here; the
                // engine setting is not carried over.
                write_padded(h / "config.json",
                             "{\"pair_token\": \"" + TOKEN + "\", \"relay_url\": \"", BIG, "\"}");
              },
              "/config"),
          start_file(
              "history.json of 30 entries, GET /history", 2'708,
              [](const fs::path &h) { write_history(h / "history.json", 30); }, "/history"),
          start_file(
              "history.json of 1,000,000 entries, GET /history", 97'777'823,
              [](const fs::path &h) { write_history(h / "history.json", 1'000'000); }, "/history"),
      });
}
