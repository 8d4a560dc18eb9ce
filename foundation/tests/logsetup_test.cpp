/*
 * Checks masking, logger levels and filters, the stream adapter and the log file itself. The
 * Redact, Logging and StreamToLog tests run in this process and read records through a Watch at
 * the root logger. The LogDir tests start the probe program in a child process and then read the
 * files, output and exit code it leaves, because setup takes effect once per process and some
 * modes redirect descriptors or crash. Loggers are shared by the whole process, so levels changed
 * by one test carry over to the next unless they are put back.
 */
#include "foundation/logsetup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/process.h"
#include "support/regex.h"

namespace fs = std::filesystem;
using namespace qbl;
using logsetup::Level;
using logsetup::redact;

namespace {

const std::string PROBE = std::string(QBL_BINARY_DIR) + "/bin/logsetup_probe";

// Gives each test its own directory path, built from the process id and the test name, so that
// runs side by side do not mix their files. SetUp only clears the path; making the directory is
// left to the probe's setup call.
class LogDir : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qbl_log_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // arg is passed even when empty, so the probe then finds an empty argv[3]. A run is limited to
  // 60 seconds.
  process::Result probe(const std::string &mode, const std::string &arg = "") {
    return process::run({.argv = {PROBE, mode, dir_.string(), arg}, .timeout = 60});
  }
  // Reads the current file for an empty suffix and a rotated copy for ".1" to ".3". Binary mode
  // keeps the "\r" that the tests look for, and a file that cannot be opened reads as empty text.
  std::string log(const std::string &suffix = "") {
    std::ifstream in(dir_ / (std::string(logsetup::LOG_NAME) + suffix), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Splits at "\n" only, so the "\r" stays on each line: "a\r\nb\r\n" gives "a\r" and "b\r", with
  // no empty entry after the last newline.
  static std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }
  fs::path dir_;
};

// Collects masked records at the root while it lives.
struct Watch {
  // The handler keeps a pointer to this object, so the Watch must stay where it was built until
  // the destructor has removed the handler. Records from every logger that reach the root are
  // kept, so tests that count them must cause no others.
  Watch() {
    id = logsetup::add_handler([this](const logsetup::Record &r) {
      std::lock_guard lock(mu);
      records.push_back(r);
    });
  }
  ~Watch() { logsetup::remove_handler(id); }
  std::vector<logsetup::Record> take() {
    std::lock_guard lock(mu);
    // Hands over the records and leaves the list empty, so a second take returns only what came
    // later.
    return std::exchange(records, {});
  }
  int id;
  std::mutex mu;
  std::vector<logsetup::Record> records;
};

} // namespace

// Most rows come in pairs around a limit: five characters after "sk-" stay and six are masked, 31
// hex digits stay and 32 go, a seven-character room code stays and an eight-character one goes.
// Literals with \x escapes are split because such an escape would swallow the hex digits after it.
TEST(Redact, EachRuleAndItsEdges) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      // rule 1: sk- keys
      {"key sk-abcde end", "key sk-abcde end"},
      {"key sk-abcdef end", "key sk-*** end"},
      {"sk-AbC123xyz_rest", "sk-***_rest"},
      // rule 2: 32+ lower-case hex digits as a whole word
      {"t 0123456789abcdef0123456789abcde x", "t 0123456789abcdef0123456789abcde x"},
      {"t 0123456789abcdef0123456789abcdef x", "t *** x"},
      {"0123456789abcdef0123456789abcdef0123", "***"},
      {"g0123456789abcdef0123456789abcdef", "g0123456789abcdef0123456789abcdef"},
      {"a0123456789abcdef0123456789abcdef", "***"}, // "a" is a hex digit too
      {"0123456789abcdef0123456789abcdef_", "0123456789abcdef0123456789abcdef_"},
      {"\xe4\xb8\xad"
       "0123456789abcdef0123456789abcdef",
       "\xe4\xb8\xad"
       "0123456789abcdef0123456789abcdef"},
      {"0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
      {"(0123456789abcdef0123456789abcdef)", "(***)"},
      // rule 3: relay room codes
      {"https://h/r/abc_-12", "https://h/r/abc_-12"},
      {"https://h/r/abc_-123!tail", "https://h/r/***!tail"},
      // rule 4: token= values
      {"?token=", "?token="},
      {"?token=&a=1", "?token=&a=1"},
      {"token= x", "token= x"},
      {"/tablet?token=abc&x=1 next", "/tablet?token=***&x=1 next"},
      {"token=abc\xe3\x80\x80rest", "token=***\xe3\x80\x80rest"}, // ideographic space ends it
      // a malformed byte is U+FFFD and ends nothing: the whole value is masked
      {"token=a\x88tail&x=1", "token=***&x=1"},
      {"sk-abc\xff"
       "defgh",
       "sk-abc\xef\xbf\xbd"
       "defgh"},
      // relay keys in relay addresses
      {"https://h/r/ROOM1234#pc=KEYKEYKEYKEYKEY1", "https://h/r/***#pc=***"},
      {"http://h/r/ROOM1234?pc_key=KEYKEYKEYKEYKEY1", "http://h/r/***?pc_key=***"}, // any scheme
      {"poll?pc_key=abcdef&x=1", "poll?pc_key=***&x=1"},
      {"#pc=", "#pc="},
      // case-sensitive
      {"SK-abcdefgh TOKEN=x", "SK-abcdefgh TOKEN=x"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redact, RulesApplyInOrder) {
  // Rule 1 runs first, so a 32-hex key after "sk-" ends as "sk-***", not "sk-" + "***" by rule 2
  // (same text), and rule 4 then sees an already masked value.
  EXPECT_EQ(redact("token=sk-0123456789abcdef0123456789abcdef"), "token=***");
  EXPECT_EQ(redact("sk-0123456789abcdef0123456789abcdef"), "sk-***");
  // A room code that is also 32 hex digits: rule 2 takes the word first, rule 3 then keeps it.
  EXPECT_EQ(redact("/r/0123456789abcdef0123456789abcdef"), "/r/***");
  // A number comes back as its plain text, a string without quotes, and an object as JSON text
  // with a space after the colon and its inner strings masked.
  EXPECT_EQ(logsetup::redact_value(12345), "12345");
  EXPECT_EQ(logsetup::redact_value(json::Json("sk-abcdefg")), "sk-***");
  EXPECT_EQ(logsetup::redact_value(json::Json{{"k", "sk-abcdefg"}}), "{\"k\": \"sk-***\"}");
}

// Holds only as long as no test in this process calls setup; the tests that need it go through the
// probe.
TEST(Logging, CurrentPathIsNullBeforeSetup) { EXPECT_EQ(logsetup::current_path(), std::nullopt); }

TEST(Logging, LevelsFollowTheDottedHierarchy) {
  Watch w;
  auto &root = logsetup::get("");
  auto &app = logsetup::get("qbl.app");
  root.set_level(Level::INFO);
  app.debug("hidden");
  app.info("shown %d", 1);
  logsetup::get("qbl").set_level(Level::ERROR);
  app.warning("hidden too");
  logsetup::get("qbl").set_level(Level::NOTSET);
  app.set_level(Level::DEBUG);
  app.debug("now %s", "shown");
  app.set_level(Level::NOTSET);
  root.set_level(Level::WARNING);
  auto got = w.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "shown 1");
  EXPECT_EQ(got[0].logger, "qbl.app");
  EXPECT_EQ(got[0].thread, "MainThread");
  EXPECT_EQ(got[1].message, "now shown");
}

// Of four calls three records remain, as the filter drops the ui_state request. The filter is
// never taken off, so this logger name should not be reused by a test that expects such requests.
TEST(Logging, FiltersOnALoggerDropRecordsAndMaskingCoversFailures) {
  Watch w;
  auto &srv = logsetup::get("qbl.test.server");
  srv.set_level(Level::INFO);
  srv.add_filter([](const logsetup::Record &r) {
    return r.message.find("/api/ui_state") == std::string::npos;
  });
  srv.info("GET /api/ui_state?x=1 200");
  srv.info("GET /api/info 200");
  srv.exception(Level::ERROR, std::make_exception_ptr(std::runtime_error("key sk-abcdefgh")), "%s",
                "failed");
  // text takes its message as it is. Through a format call, "% d" and "%s" in it would be read as
  // conversions with no arguments behind them.
  srv.text(Level::INFO, "100% done %s");
  auto got = w.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "GET /api/info 200");
  EXPECT_EQ(got[1].failure, "std::runtime_error: key sk-***");
  EXPECT_EQ(got[2].message, "100% done %s");
}

// A record is made when a newline or a flush ends the buffered text. "first " waits for
// "second\n"; the third write gives "a" and "  b", which keeps its leading spaces but loses the
// trailing ones and the "\r".
TEST(StreamToLog, JoinsPartsSplitsLinesAndDropsBlankOnes) {
  Watch w;
  logsetup::get("qbl.stdio").set_level(Level::DEBUG);
  logsetup::StreamToLog s(Level::INFO);
  s.write("first ");
  s.write("second\n");
  s.write("a\n\n   \n  b  \r\n");
  s.write("   ");
  s.flush(); // blanks only: nothing, buffer emptied
  s.write("tail");
  s.flush();
  s.write("\n"); // the buffer was emptied by flush: nothing more
  EXPECT_FALSE(s.isatty());
  std::vector<std::string> msgs;
  for (const auto &r : w.take()) {
    EXPECT_EQ(r.level, Level::INFO);
    EXPECT_EQ(r.logger, "qbl.stdio");
    msgs.push_back(r.message);
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"first second", "a", "  b", "tail"}));
  logsetup::get("qbl.stdio").set_level(Level::NOTSET);
}

TEST_F(LogDir, FirstLineAndLineLayout) {
  ASSERT_EQ(probe("console").returncode, 0);
  const auto ls = lines(log());
  ASSERT_GE(ls.size(), 2u);
  const std::string path = (dir_ / "quorbel.log").string();
  // The path is escaped so that its dots match only dots. The pattern ends in "\r" because lines()
  // cuts at "\n" alone.
  regex::Regex first(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO \[MainThread\] qbl: )" +
                     regex::escape("日志开始：" + path) + "\r$");
  EXPECT_TRUE(first.search(ls[0])) << ls[0];
  EXPECT_NE(ls[1].find(" INFO [MainThread] qbl.app: key sk-*** and token=***&x=1\r"),
            std::string::npos)
      << ls[1];
}

TEST_F(LogDir, ConsoleGetsTheSameMaskedLinesAndQuietLoggersStayQuiet) {
  auto r = probe("console");
  ASSERT_EQ(r.returncode, 0);
  const std::string file = log();
  // Both list entries must have the same pointer type for the braces to deduce, hence the cast on
  // the non-const r.err.
  for (const std::string *text : {&file, const_cast<const std::string *>(&r.err)}) {
    EXPECT_NE(text->find("key sk-*** and token=***&x=1"), std::string::npos) << *text;
    EXPECT_EQ(text->find("abcdefghijk"), std::string::npos);
    EXPECT_EQ(text->find("a debug line"), std::string::npos); // default level INFO
    // httplib's info record must be missing while its warning gets through, although qbl.app logs
    // at INFO in the same run.
    EXPECT_EQ(text->find("/api/ui_state"), std::string::npos);
    EXPECT_NE(text->find("WARNING [MainThread] httplib: server warning"), std::string::npos);
  }
  ASSERT_EQ(probe("debug").returncode, 0);
  EXPECT_NE(log().find("DEBUG [MainThread] qbl.app: a debug line"), std::string::npos);
}

TEST_F(LogDir, SecondSetupReturnsTheFirstPathAndChangesNothing) {
  const fs::path other = dir_ / "other";
  auto r = probe("twice", other.string());
  ASSERT_EQ(r.returncode, 0) << r.err;
  const std::string p = (dir_ / "quorbel.log").string();
  EXPECT_EQ(r.out, p + "\n" + p + "\n");
  EXPECT_FALSE(fs::exists(other));
  const std::string text = log();
  // The first and the last find agree only when the text does not occur twice.
  EXPECT_EQ(text.find("日志开始"), text.rfind("日志开始")); // one first line
  EXPECT_EQ(text.find("not shown"), std::string::npos);
}

TEST_F(LogDir, RotatesAtFiveMiBKeepingThreeCopiesWhileThreadsLog) {
  // 4 threads x 4800 lines of about 960 bytes: about 18 MiB, more than four files hold.
  auto r = probe("rotate", "4 4800 A");
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "quorbel.log.4"));
  std::map<int, std::set<int>> seen; // thread -> line numbers kept
  regex::Regex line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO \[w(\d)\] qbl.app: A t(\d) n(\d+) x{900}\r$)");
  for (const char *suffix : {"", ".1", ".2", ".3"}) {
    ASSERT_TRUE(fs::exists(dir_ / (std::string("quorbel.log") + suffix))) << suffix;
    EXPECT_LT(fs::file_size(dir_ / (std::string("quorbel.log") + suffix)),
              size_t(logsetup::MAX_BYTES));
    for (const auto &l : lines(log(suffix))) {
      if (l.find("日志开始") != std::string::npos)
        continue;
      // A full match shows that no other thread's output was mixed into the line. The digit in the
      // thread name must equal the one in the message, which ties each record to the thread that
      // logged it.
      auto m = line.fullmatch(l);
      ASSERT_TRUE(m) << "torn or foreign line: " << l.substr(0, 80);
      EXPECT_EQ(m->group(1), m->group(2));
      seen[std::stoi(m->group(2))].insert(std::stoi(m->group(3)));
    }
  }
  // Only the oldest lines rotated away: each thread's kept lines run without a gap to its last.
  ASSERT_EQ(seen.size(), 4u);
  // Indexes run from 0 to 4799. If a thread's oldest kept line were 100, it would need 4799 - 100
  // + 1 = 4700 entries; fewer would mean a line lost in between.
  for (const auto &[t, ns] : seen) {
    EXPECT_EQ(*ns.rbegin(), 4799) << t;
    EXPECT_EQ(size_t(*ns.rbegin() - *ns.begin() + 1), ns.size()) << "gap in thread " << t;
  }
  // The oldest copy must be nearly full: with lines of about 960 bytes, a file closed for lack of
  // room ends less than 2000 bytes below the limit.
  EXPECT_GT(fs::file_size(dir_ / "quorbel.log.3"), size_t(logsetup::MAX_BYTES) - 2000);
}

// Two processes with two threads each write 1800 lines per thread, 7200 in all. At about 960 bytes
// a line that is some 6.6 MiB: past the 5 MiB limit, so a rotation happens, but well within four
// files, so every line must still be found.
TEST_F(LogDir, TwoProcessesShareOneFileWithoutLosingLines) {
  // Like the snip process and the main process appending at the same time, across a rotation.
  process::Child a(
      {.argv = {PROBE, "rotate", dir_.string(), "2 1800 P"}, .output = process::Output::Discard});
  process::Child b(
      {.argv = {PROBE, "rotate", dir_.string(), "2 1800 Q"}, .output = process::Output::Discard});
  ASSERT_EQ(a.wait(60), 0);
  ASSERT_EQ(b.wait(60), 0);
  size_t count = 0;
  for (const char *suffix : {"", ".1", ".2", ".3"})
    for (const auto &l : lines(log(suffix)))
      if (l.find(" qbl.app: ") != std::string::npos) {
        ++count;
        EXPECT_TRUE(l.size() > 900 && l.back() == '\r') << l.substr(0, 80);
      }
  EXPECT_EQ(count, 4u * 1800u);
}

// The start line went away with the directory, so the new file holds just the one record logged
// afterwards.
TEST_F(LogDir, RemovedLogDirectoryIsMadeAgain) {
  ASSERT_EQ(probe("rmdir").returncode, 0);
  const auto ls = lines(log());
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_NE(ls[0].find("qbl.app: after the directory was removed"), std::string::npos);
}

TEST_F(LogDir, CapturedStandardStreamsReachTheLog) {
  auto r = probe("stdio");
  ASSERT_EQ(r.returncode, 0);
  // Nothing may reach the pipes of the parent, since both streams were captured before the first
  // write.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string text = log();
  // each line under the name of the thread that wrote it
  for (const char *want :
       {"INFO [MainThread] qbl.stdio: printed 1\r", "INFO [MainThread] qbl.stdio:   spaced out\r",
        "WARNING [MainThread] qbl.stdio: to stderr 50%\r",
        "WARNING [MainThread] qbl.stdio: partial line\r",
        "WARNING [writer-x] qbl.stdio: from a thread\r",
        "WARNING [writer-x] qbl.stdio: and through the C++ stream\r",
        "INFO [MainThread] qbl.stdio: no newline at exit\r",
        // no thread of ours wrote this: the descriptor's reader logs it
        "WARNING [stderr] qbl.stdio: straight to the descriptor\r"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(lines(text).size(), 9u); // first line + eight; blank lines dropped
}

// Only standard output is a terminal here, so its text must stay out of the log while standard
// error is still captured.
TEST_F(LogDir, TerminalStreamsStayUntouched) {
  auto r = probe("tty-stdout");
  ASSERT_EQ(r.returncode, 0);
  const std::string text = log();
  EXPECT_EQ(text.find("printed 1"), std::string::npos);
  EXPECT_NE(text.find("WARNING [MainThread] qbl.stdio: to stderr 50%"), std::string::npos);
}

// The failure text follows the record's first line as a line of its own, also ended by "\r\n".
// Exit code 0 shows that the process outlived its thread.
TEST_F(LogDir, UncaughtFailureInAThreadIsLoggedAndTheProgramGoesOn) {
  auto r = probe("crash-thread");
  ASSERT_EQ(r.returncode, 0);
  const std::string text = log();
  EXPECT_NE(text.find("ERROR [worker-x] qbl.crash: 线程 worker-x 未捕获的异常\r\n"
                      "std::runtime_error: thread boom\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("qbl.app: still running"), std::string::npos);
}

// The process must end with exit code 1 and still get the record, with the key in the exception's
// text masked, into the file.
TEST_F(LogDir, UncaughtFailureOfTheMainFlowIsCriticalAndEndsTheProcess) {
  auto r = probe("crash-main");
  EXPECT_EQ(r.returncode, 1);
  const std::string text = log();
  EXPECT_NE(text.find("CRITICAL [MainThread] qbl.crash: 未捕获的异常\r\nStack"), std::string::npos)
      << text;
  EXPECT_NE(text.find("std::runtime_error: boom with sk-***\r\n"), std::string::npos) << text;
}
