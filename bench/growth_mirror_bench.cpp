// What a document's package grows into when the mirror reads it: the tablet asks for the model of
// a document whose parts the mirror does not read are large once inflated (twelve customXml items
// of 8 MB, thirty entries sharing one deflate stream, seven embedded objects of 31 MB), of one
// whose main part is dense markup, and of the front one of eight such documents in the folder,
// beside the plain document they are added to. Pass builds of the program to measure (the baseline
// among them); with none, the built program.
#include "app/tests/bigdocs.h"
#include "app/tests/flat_packages.h"
#include "app/tests/http_exchange.h"
#include "bench/growth.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using qbl::testhttp::exchange;
using namespace qbl::flatpackages;

namespace {

const std::string TOKEN(64, 'a');

// The model once the program is no longer busy building it (two minutes at most).
std::string model(int port) {
  const std::string req = "GET /api/doc/model HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nX-QBL-Token: " + TOKEN + "\r\n\r\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    const auto r = exchange(port, req, "127.0.0.2");
    if (!r.connected)
      return "no answer";
    if (r.status != 503 || std::chrono::steady_clock::now() >= until)
      return "model " + std::to_string(r.status) + (r.code().empty() ? "" : " " + r.code()) + ", " +
             std::to_string(r.body.size()) + " bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The files made for this run, removed at its end.
std::vector<fs::path> made;

// `copies` copies of the file `make` writes, in the documents folder at start.
qbl::growth::Input document(const std::string &name,
                            const std::function<void(const fs::path &)> &make, int copies = 1) {
  const fs::path file =
      fs::temp_directory_path() / ("qbl-growth-docx-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(made.size()) + ".docx");
  made.push_back(file);
  make(file);
  return {"flat OPC", name, static_cast<std::size_t>(fs::file_size(file)) * copies,
          [file, copies](const fs::path &home) {
            fs::create_directories(home / "officesim");
            fs::copy_file(file, home / "officesim" / "收到的文档.docx");
            for (int i = 2; i <= copies; ++i)
              fs::copy_file(file,
                            home / "officesim" / ("收到的文档" + std::to_string(i) + ".docx"));
            std::ofstream(home / "config.json")
                << "{\"pair_token\": \"" + TOKEN +
                       "\", \"mirror_enabled\": true, \"engine\": \"local\"}";
          },
          model};
}

} // namespace

int main(int argc, char **argv) {
  const int
      code = qbl::growth::run(argc, argv,
                              {document("plain .docx",
                                        [](const fs::path &f) {
                                          write_docx(f, qbl::hostileparts::docx_parts());
                                        }),
                               document("twelve customXml items of 8 MB",
                                        [](const fs::path &f) { write_docx(f, unread_items()); }),
                               document("seven parts of 8 MB in word/",
                                        [](const fs::path &f) {
                                          write_docx(f, unread_items("word/", 7));
                                        }),
                               document("thirty entries sharing one deflate stream",
                                        [](const fs::path &f) { shared_stream_docx(f); }),
                               document("thirty entries of one stream in word/",
                                        [](const fs::path &f) { shared_stream_docx(f, "word/"); }),
                               document(
                                   "seven embedded objects of 31 MB",
                                   [](const fs::path &f) { write_docx(f, embedded_objects()); }),
                               document(
                                   "dense main part of 47 MB",
                                   [](const fs::path &f) { qbl::testdocs::dense_docx(f, 150000); }),
                               document(
                                   "dense main part of 13 MB",
                                   [](const fs::path &f) { qbl::testdocs::dense_docx(f, 40000); }),
                               document(
                                   "dense main part of 3.5 MB",
                                   [](const fs::path &f) { qbl::testdocs::dense_docx(f, 10900); }),
                               document(
                                   "eight documents, main parts of 16 MB",
                                   [](const fs::path &f) { qbl::testdocs::lines_docx(f, 130000); },
                                   8),
                               document(
                                   "eight documents, main parts of 8 MB",
                                   [](const fs::path &f) { qbl::testdocs::lines_docx(f, 65000); },
                                   8),
                               document(
                                   "eight documents, 8 MB of short paragraphs",
                                   [](const fs::path &f) {
                                     qbl::testdocs::repeated_docx(
                                         f, "<w:p><w:r><w:t>第二条</w:t></w:r></w:p>", 222000);
                                   },
                                   8),
                               document("every part near its budget", every_part_near_its_budget)});
  for (const fs::path &file : made)
    fs::remove(file);
  return code;
}
