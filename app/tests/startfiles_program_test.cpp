// The files the built program reads at start, grown far past what it writes: a scene of 100 MB,
// settings holding a 100 MB text, a history of a million entries. Each is read within its
// bound (the history only as far as what it keeps) or set aside as unreadable, as a damaged
// one is, with its log line; the program starts within 400 MB and answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/tests/program.h"
#include "app/tests/start_files.h"
#include "support/http.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
using J = nlohmann::json;
using qbl::startfiles::write_history;
using qbl::startfiles::write_padded;
using qbl::testprogram::Program;

namespace {

// Goes in as pair_token both in the ordinary config.json and in the oversized one.
const std::string TOKEN(64, 's');
// Compared with the program's peak resident memory. Between this figure and KILL_PAST_MIB the
// program lives on and the test fails on the measured number.
constexpr long PEAK_LIMIT_MB = 400;
constexpr long KILL_PAST_MIB = 2048;
constexpr std::size_t BIG = 100'000'000;

const char *DOCUMENT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:body><w:p><w:r><w:t>lesson</w:t></w:r></w:p></w:body></w:document>";

struct Started {
  fs::path home;
  std::optional<Program> program;
  int port = 0;

  // The order matters: prepare runs after the ordinary config.json is written, so it can replace
  // that file, and before the program starts, so the start meets the grown files.
  Started(const std::string &name, const std::function<void(const fs::path &)> &prepare) {
    home = fs::temp_directory_path() / ("qbl-startfiles-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "officesim");
    qbl::zipfile::write((home / "officesim" / "lesson.docx").string(),
                        {{"word/document.xml", DOCUMENT}});
    std::ofstream(home / "config.json") << J{{"pair_token", TOKEN}, {"engine", "local"}}.dump();
    prepare(home);
    program.emplace(home);
    program->guard_memory(KILL_PAST_MIB);
    port = program->wait_ready(300);
  }
  ~Started() {
    // The Program goes before its home is deleted, the reverse of how the two were set up.
    program.reset();
    fs::remove_all(home);
  }
  // The figure in the text is KILL_PAST_MIB spelled out, so the two have to change together.
  std::string killed() const { return program->killed_for_memory() ? "killed past 2048 MiB" : ""; }
  // VmHWM is in kB and the division drops the rest: 409599 kB gives 399 and passes the limit of
  // 400, 409600 kB gives 400 and fails it.
  long peak_mb() const { return qbl::testprogram::proc_status(program->pid(), "VmHWM") / 1024; }
  // A failed call comes back as status 0 with the reason, not as an exception. A body that is not
  // a JSON object ends there too, because setting "status" on it throws inside the try.
  J get(const std::string &path) const {
    try {
      auto r =
          qbl::http::get("http://127.0.0.1:" + std::to_string(port) + path, {}, {10, 300, 300});
      J body = J::parse(r.body, nullptr, false);
      body["status"] = r.status;
      return body;
    } catch (const std::exception &e) {
      return J{{"status", 0}, {"error", e.what()}};
    }
  }
  // Counts names that begin with name + ".unreadable-", anywhere under home; rfind from position 0
  // is a test for a prefix.
  std::size_t set_aside(const std::string &name) const {
    std::size_t n = 0;
    for (const auto &e : fs::recursive_directory_iterator(home))
      n += e.path().filename().string().rfind(name + ".unreadable-", 0) == 0;
    return n;
  }
};

TEST(StartFiles, ASceneOfHundredMegabytesIsUnreadAndTheProgramStartsAndAnswers) {
  Started s("scene", [](const fs::path &home) {
    write_padded(home / "officesim" / "scene.json", "{\"front\": \"", BIG, "\"}");
  });
  ASSERT_NE(s.port, 0) << s.killed();
  EXPECT_EQ(s.get("/api/info")["status"], 200);
  EXPECT_LT(s.peak_mb(), PEAK_LIMIT_MB);
}

TEST(StartFiles, SettingsHoldingAHundredMegabyteTextAreSetAsideAsDamagedWithTheirLogLine) {
  Started s("config", [](const fs::path &home) {
    // Head and tail close the text and the object, so the file is well-formed JSON and only its
    // size can make it unreadable.
    write_padded(home / "config.json", "{\"pair_token\": \"" + TOKEN + "\", \"relay_url\": \"", BIG,
                 "\"}");
  });
  ASSERT_NE(s.port, 0) << s.killed();
  EXPECT_EQ(s.set_aside("config.json"), 1u);
  EXPECT_NE(qbl::testprogram::read_log(s.home).find("设置文件读不出来，已另存为"),
            std::string::npos);
  const J cfg = s.get("/config");
  EXPECT_EQ(cfg["status"], 200) << cfg.dump().substr(0, 300);
  // An empty relay_url shows that the long text was not taken over; a missing key would give "?"
  // and fail. Messages are cut to 300 characters in case the text did come through.
  EXPECT_EQ(cfg.value("relay_url", "?"), "") << cfg.dump().substr(0, 300);
  EXPECT_LT(s.peak_mb(), PEAK_LIMIT_MB);
}

TEST(StartFiles, AHistoryOfAMillionEntriesIsReadAsFarAsItKeepsAndItsNewestAreListed) {
  Started s("history",
            [](const fs::path &home) { write_history(home / "history.json", 1'000'000); });
  ASSERT_NE(s.port, 0) << s.killed();
  const J list = s.get("/history?limit=3");
  ASSERT_EQ(list["status"], 200) << s.killed();
  ASSERT_EQ(list["items"].size(), 3u) << list.dump().substr(0, 300);
  // The list is newest first, so the third of three entries is 1000000 - 2 = 999998.
  EXPECT_EQ(list["items"][0]["id"], "1000000");
  EXPECT_EQ(list["items"][2]["latex"], "x^{999998}");
  EXPECT_EQ(s.set_aside("history.json"), 0u);
  EXPECT_LT(s.peak_mb(), PEAK_LIMIT_MB);
}

TEST(StartFiles, AHistoryPastItsBoundIsSetAsideAsDamagedWithItsLogLine) {
  Started s("history-bound", [](const fs::path &home) {
    // One entry with a text of 130,000,000 bytes. The million short entries of the test before
    // come to just under 100 MB and are accepted.
    write_padded(home / "history.json",
                 "{\"next_id\": 2, \"items\": [{\"id\": \"1\", \"latex\": \"", 130'000'000,
                 "\"}]}");
  });
  ASSERT_NE(s.port, 0) << s.killed();
  EXPECT_EQ(s.set_aside("history.json"), 1u);
  EXPECT_NE(qbl::testprogram::read_log(s.home).find("历史记录文件读不出来，已另存为"),
            std::string::npos);
  const J list = s.get("/history");
  EXPECT_EQ(list["status"], 200);
  EXPECT_EQ(list["items"].size(), 0u) << list.dump().substr(0, 300);
  EXPECT_LT(s.peak_mb(), PEAK_LIMIT_MB);
}

} // namespace
