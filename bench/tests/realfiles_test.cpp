// The runner over a folder of office files (scripts/realfiles), run as a user runs it on small
// folders of our own: files the program is right to refuse and large-file pointers fail
// nothing, every other file is tried, and a crash dump or an ERROR line the program writes fails
// the file it came with. The faults come from stand-ins of the program: scripts that run the
// built one and write into its logs.
#include "support/process.h"
#include "support/tests/test_home.h"
#include "support/zipfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qbl::testing_support::fresh_dir;

namespace {

const std::string RUNNER = std::string(QBL_BINARY_DIR) + "/bin/realfiles";
const std::string PROGRAM = std::string(QBL_BINARY_DIR) + "/bin/Quorbel";
const fs::path LESSON = fs::path(QBL_SOURCE_DIR) / "platform" / "officesim" / "tests" / "fixtures" /
                        "pandoc_lesson.docx";

fs::path fixture(const std::string &name) {
  return fs::path(QBL_SOURCE_DIR) / "app" / "tests" / "fixtures" / name;
}

void write(const fs::path &p, const std::string &bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

struct RunnerRun {
  int code;
  std::string out;
  // The docx row of the table of counts, by column.
  std::map<std::string, int> docx;
};

RunnerRun run_on(const fs::path &dir, const std::vector<std::string> &more = {}) {
  qbl::process::Spec spec;
  spec.argv = {RUNNER, dir.string(), "--jobs", "1"};
  spec.argv.insert(spec.argv.end(), more.begin(), more.end());
  spec.timeout = 240;
  const auto r = qbl::process::run(spec);
  RunnerRun run{r.returncode, r.out + r.err, {}};
  // columns of 11 characters after the kind's 6
  std::istringstream lines(r.out);
  std::string head, line;
  while (std::getline(lines, line)) {
    if (line.starts_with("kind "))
      head = line;
    if (!line.starts_with("docx ") || head.empty())
      continue;
    for (std::size_t at = 6; at + 11 <= head.size(); at += 11) {
      const std::string name = head.substr(at + 1, 10), value = line.substr(at + 1, 10);
      run.docx[name.substr(name.find_first_not_of(' '))] = std::stoi(value);
    }
  }
  return run;
}

// The lesson with its main part cut in half: a zip package that reads, holding XML that does not.
void write_damaged(const fs::path &to) {
  qbl::zipfile::Reader in(LESSON.string());
  auto members = in.read_all();
  for (auto &m : members)
    if (m.name == "word/document.xml")
      m.data.resize(m.data.size() / 2);
  qbl::zipfile::write(to.string(), members);
}

// A program that runs the built one and writes `fault` into one of its logs at `when`: at
// start-up, once the second file is in its documents folder, or after it ended on SIGTERM.
fs::path stand_in(const fs::path &dir, const std::string &when, const std::string &log,
                  const std::string &fault) {
  std::string body = "#!/bin/bash\n"
                     "fault() { mkdir -p \"$QBL_HOME/logs\"; printf '" +
                     fault + "' >> \"$QBL_HOME/logs/" + log + "\"; }\n";
  if (when == "start")
    body += "fault\nexec " + PROGRAM + "\n";
  else if (when == "second")
    body += "( for i in $(seq 1200); do\n"
            "    [ -e \"$QBL_HOME/officesim/f2.docx\" ] && { fault; exit; }\n"
            "    kill -0 $$ 2>/dev/null || exit; sleep 0.05\n"
            "  done ) &\n"
            "exec " +
            PROGRAM + "\n";
  else
    body += PROGRAM + " & pid=$!\n"
                      "trap 'kill -TERM $pid; wait $pid; fault; exit 0' TERM\n"
                      "wait $pid\n";
  const fs::path exe = dir / ("program-" + when);
  write(exe, body);
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

const std::string DUMP =
    "致命错误：信号 11，出错线程 4242（qbl-snip）的调用栈：\\n./Quorbel(+0x1a2b)[0x55d0]\\n";
const std::string ERROR_LINE =
    "2026-01-02 03:04:05,678 ERROR [QuorbelCOM] qbl.com: 线程 QuorbelCOM 未捕获的异常\\r\\n";

TEST(RealFiles, RightRefusalsAndPointersFailNothingAndEveryOtherFileIsTried) {
  const fs::path dir = fresh_dir("qbl-realfiles");
  const fs::path files = dir / "files";
  fs::create_directories(files / "more");
  // packages whose entries other readers name otherwise
  fs::copy_file(fixture("swapped_names.docx"), files / "swapped_names.docx");
  fs::copy_file(fixture("local_name_differs.docx"), files / "local_name_differs.docx");
  write_damaged(files / "damaged.docx");
  // no zip package at its head: another format under the name, and a package cut at its head
  write(files / "more" / "notes.docx", "{\\rtf1\\ansi 勾股定理\\par}\n");
  const std::string lesson = qbl::testing_support::slurp(LESSON);
  write(files / "more" / "cut.docx", lesson.substr(512));
  write(files / "pointer.docx",
        "version https://git-lfs.github.com/spec/v1\n"
        "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
        "size 48213\n");

  const RunnerRun r = run_on(files);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.docx.at("files"), 5) << r.out;
  EXPECT_EQ(r.docx.at("damaged"), 5) << r.out;
  EXPECT_EQ(r.docx.at("refused"), 0) << r.out;
  EXPECT_NE(r.out.find("(1 more were large-file pointers, not tried)"), std::string::npos) << r.out;
  for (const char *name : {"swapped_names.docx", "local_name_differs.docx", "damaged.docx",
                           "more/notes.docx", "more/cut.docx"})
    EXPECT_NE(r.out.find("damaged         " + (files / name).string() + ": 文件已损坏"),
              std::string::npos)
        << name << "\n"
        << r.out;
  EXPECT_EQ(r.out.find("pointer.docx"), std::string::npos) << r.out;
  fs::remove_all(dir);
}

// Two files the program holds, in one program: a fault it writes fails the file it came with,
// and that one alone.
TEST(RealFiles, ACrashDumpOrAnErrorLineFailsTheFileItCameWith) {
  const struct {
    const char *when, *log;
    const std::string &fault;
    const char *failed, *held, *failure, *detail;
  } cases[] = {
      {"start", "crash.log", DUMP, "a.docx", "b.docx", "crash",
       "crash.log: 致命错误：信号 11，出错线程 4242（qbl-snip）的调用栈： (while it ran)"},
      {"second", "quorbel.log", ERROR_LINE, "b.docx", "a.docx", "error",
       "the log: ERROR [QuorbelCOM] qbl.com: 线程 QuorbelCOM 未捕获的异常"},
      {"exit", "crash.log", DUMP, "b.docx", "a.docx", "crash",
       "crash.log: 致命错误：信号 11，出错线程 4242（qbl-snip）的调用栈： (at the program's exit)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.when);
    const fs::path dir = fresh_dir(std::string("qbl-realfiles-") + c.when);
    const fs::path files = dir / "files";
    fs::create_directories(files);
    fs::copy_file(LESSON, files / "a.docx");
    fs::copy_file(LESSON, files / "b.docx");
    const fs::path exe = stand_in(dir, c.when, c.log, c.fault);
    const RunnerRun r = run_on(files, {"--per-program", "2", "--program", exe.string()});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.docx.at("held"), 1) << r.out;
    EXPECT_EQ(r.docx.at(c.failure), 1) << r.out;
    const std::string line = "FAIL " + std::string(c.failure);
    const auto at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string told = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(told.find((files / c.failed).string() + ": "), std::string::npos) << told;
    EXPECT_NE(told.find(c.detail), std::string::npos) << told;
    EXPECT_EQ(r.out.find((files / c.held).string()), std::string::npos) << r.out;
    fs::remove_all(dir);
  }
}

} // namespace
