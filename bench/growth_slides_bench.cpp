// What a deck grows into while a tablet turns its pages: every page asked for its state and its
// picture, then turned with /api/ppt/goto, for a deck of twelve pages of 8 MB of text boxes
// each (a small file), of decks whose looks are large (one 8 MB master and an 8 MB presentation
// part with a layout a page; a layout of 8 MB a page), beside a plain deck of twelve pages, and
// the large master's deck beside a document of 100,000 footnotes. Pass
// builds of the program to measure (the baseline among them); with none, the built program.
#include "app/tests/bigdecks.h"
#include "app/tests/bigdocs.h"
#include "app/tests/http_exchange.h"
#include "bench/growth.h"
#include "support/zipfile.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using qbl::testhttp::exchange;

namespace {

const std::string TOKEN(64, 'b');
constexpr int PAGES = 12;

std::string ask(int port, const std::string &method, const std::string &path,
                const std::string &body = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nX-QBL-Token: " + TOKEN + "\r\n";
  if (method == "POST")
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  const auto r = exchange(port, req + "\r\n" + body, "127.0.0.2");
  return r.connected ? std::to_string(r.status) + (r.code().empty() ? "" : " " + r.code())
                     : "no answer";
}

// Every page's state and picture, then the next page; the first answer that is no 200 ends it.
std::string turn_every_page(int port) {
  for (int page = 1; page <= PAGES; ++page) {
    for (const char *path : {"/api/ppt/state?wait=2000", "/api/ppt/image"})
      if (auto a = ask(port, "GET", path); a != "200")
        return "page " + std::to_string(page) + " " + path + " " + a;
    if (page < PAGES)
      if (auto a = ask(port, "POST", "/api/ppt/goto", "{\"delta\": 1}"); a != "200")
        return "page " + std::to_string(page) + " goto " + a;
  }
  return std::to_string(PAGES) + " pages 200";
}

// The decks made for this run, removed at its end.
std::vector<fs::path> made;

qbl::growth::Input deck(const std::string &name,
                        const std::function<void(const fs::path &)> &make) {
  const fs::path file =
      fs::temp_directory_path() / ("qbl-growth-deck-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(made.size()) + ".pptx");
  made.push_back(file);
  make(file);
  const std::size_t bytes = fs::file_size(file);
  return {"slides", name, bytes,
          [file](const fs::path &home) {
            fs::create_directories(home / "officesim");
            fs::copy_file(file, home / "officesim" / "讲义.pptx");
            std::ofstream(home / "config.json")
                << "{\"pair_token\": \"" + TOKEN +
                       "\", \"mirror_enabled\": true, \"engine\": \"local\"}";
          },
          turn_every_page};
}

// The deck of a large master and presentation part beside a document of 100,000 footnotes: the
// tablet asks for the document's model, then turns the deck's pages.
qbl::growth::Input deck_beside_document() {
  qbl::growth::Input in =
      deck("8 MB master and presentation beside 100,000 footnotes", [](const fs::path &f) {
        qbl::testdecks::styled_deck(f, PAGES, PAGES, 0, 8'000'000, 8'000'000);
      });
  const fs::path notes = made.back().string() + ".docx";
  made.push_back(notes);
  qbl::testdocs::footnoted_docx(notes, 100000);
  in.bytes += fs::file_size(notes);
  in.prepare = [prepare = in.prepare, notes](const fs::path &home) {
    prepare(home);
    fs::copy_file(notes, home / "officesim" / "脚注.docx");
  };
  // both at once, the model asked again while the program is busy (two minutes at most)
  in.feed = [](int port) {
    std::string model;
    std::thread doc([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      do
        model = ask(port, "GET", "/api/doc/model");
      while (model.starts_with("503") && std::chrono::steady_clock::now() < until &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(200)), true));
    });
    const std::string pages = turn_every_page(port);
    doc.join();
    return "model " + model + ", " + pages;
  };
  return in;
}

} // namespace

int main(int argc, char **argv) {
  using qbl::testdecks::styled_deck;
  using qbl::testdecks::text_boxes_deck;
  const int code = qbl::growth::run(
      argc, argv,
      {deck("plain deck of twelve pages", [](const fs::path &f) { text_boxes_deck(f, PAGES, 0); }),
       deck("twelve pages of 8 MB of text boxes",
            [](const fs::path &f) { text_boxes_deck(f, PAGES, 8'000'000); }),
       deck("8 MB master and presentation, layout a page",
            [](const fs::path &f) { styled_deck(f, PAGES, PAGES, 0, 8'000'000, 8'000'000); }),
       deck("28 layouts of 8 MB, twelve pages turned",
            [](const fs::path &f) { styled_deck(f, 28, 28, 8'000'000, 0, 0); }),
       deck_beside_document()});
  for (const fs::path &file : made)
    fs::remove(file);
  return code;
}
