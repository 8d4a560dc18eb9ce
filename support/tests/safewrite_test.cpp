/*
 * Exercises reading, healing and atomic writing of JSON files against real files in a folder made
 * for each test. The fixture empties the folder before and after a test, and path_ names the
 * config.json that most tests damage, replace or read back. Reads tell a missing file, which gives
 * the fallback, from an unreadable one, which throws UnreadableFile; the healing read turns the
 * latter into a value plus a note of what was set aside. Writes keep the former content in a .bak
 * next to the file, so several tests count the folder's entries or check that copy.
 */
#include "support/json.h"
#include "support/safewrite.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qbl;
using qbl::json::Json;

namespace {

// Gives each test its own folder, named after the process and the test, so parallel runs do not
// meet.
class SafewriteTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qbl_safewrite_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left; the entry counts rely on an
    // empty start.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "config.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes the bytes directly, past safewrite, so a test can plant damaged content without making
  // a .bak. The temporary stream closes at the end of the statement, so the text is on file when
  // put returns.
  void put(const std::string &text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string get(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  unsigned mode(const std::string &p) {
    struct stat st {};
    stat(p.c_str(), &st);
    // Keeps the permission bits alone and drops the file type, so the result compares with values
    // such as 0644.
    return st.st_mode & 0777;
  }
  // Counts the folder's direct entries; a folder counts as one, whatever is in it.
  size_t entries() { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }
  fs::path dir_;
  std::string path_;
};

} // namespace

TEST_F(SafewriteTest, ReadGivesFallbackForMissingFileAndRejectsBadContent) {
  // Nothing has been put yet, so this is the missing file case: the fallback comes back and
  // nothing is thrown.
  EXPECT_EQ(safewrite::read_json(path_, Json::object(), safewrite::Kind::Object), Json::object());
  put(R"({"b": 1, "a": [2]})");
  // Comparing the dumped text also checks that "b" stays before "a", the order of the file.
  EXPECT_EQ(json::dumps(safewrite::read_json(path_, Json::object(), safewrite::Kind::Object)),
            R"({"b": 1, "a": [2]})");
  // In turn: empty text, an object cut short, an array where an object is asked for, a broken
  // word, bytes that are not UTF-8, and well-formed JSON nested 100,000 deep, which only a depth
  // limit can refuse.
  for (const std::string &bad :
       {std::string(), std::string("{"), std::string("[1, 2]"), std::string("nul"),
        std::string("\xff\xfe{}"),
        "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
    put(bad);
    EXPECT_THROW(safewrite::read_json(path_, Json::object(), safewrite::Kind::Object),
                 safewrite::UnreadableFile)
        << bad;
  }
  put("[1]");
  EXPECT_EQ(safewrite::read_json(path_, nullptr, safewrite::Kind::Array), Json::array({1}));
  // A folder where the file should be is damage to heal from the backup, like bad content.
  EXPECT_THROW(safewrite::read_json(dir_.string(), nullptr), safewrite::UnreadableFile);
}

// A FIFO or a device where a file should be is never opened (an open would wait for a writer
// for good): it is damage like a folder, set aside when healed, and answered at once for
// appending too.
TEST_F(SafewriteTest, AFifoOrADeviceInAFilesPlaceIsNeverOpened) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_THROW(safewrite::read_json(path_, Json::object()), safewrite::UnreadableFile);
  EXPECT_THROW(safewrite::read_file(path_), safewrite::UnreadableFile);
  EXPECT_EQ(safewrite::open_regular(path_, O_WRONLY | O_APPEND | O_CREAT).found(),
            safewrite::Found::Other);
  EXPECT_EQ(safewrite::open_regular("/dev/null", O_RDONLY).found(), safewrite::Found::Other);
  auto healed = safewrite::read_json_healing(path_, Json::object(), safewrite::Kind::Object);
  // There is no .bak to restore, so healing gives the fallback and leaves path_ free; the FIFO
  // itself is moved to kept_aside, not deleted.
  EXPECT_EQ(healed.value, Json::object());
  EXPECT_FALSE(healed.kept_aside.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_TRUE(fs::is_fifo(healed.kept_aside));
  // a regular file, and nothing at all
  put("{}");
  EXPECT_EQ(safewrite::read_file(path_), "{}");
  // A missing file is nullopt, which keeps it apart from an existing empty one.
  EXPECT_EQ(safewrite::read_file(path_ + ".none"), std::nullopt);
  auto made = safewrite::open_regular(path_ + ".new", O_WRONLY | O_CREAT);
  EXPECT_EQ(made.found(), safewrite::Found::File);
  EXPECT_GE(made.fd(), 0);
}

TEST_F(SafewriteTest, WriteReplacesAndKeepsThePreviousAsBak) {
  safewrite::write_json_atomic(path_, Json{{"k", "\xe4\xb8\xad"}});
  EXPECT_EQ(get(path_), "{\n  \"k\": \"\xe4\xb8\xad\"\n}\n");
  // The first write had no former file to keep, so a .bak appears only with the second.
  EXPECT_FALSE(fs::exists(path_ + ".bak"));
  safewrite::write_json_atomic(path_, Json{{"k", 2}});
  EXPECT_EQ(get(path_ + ".bak"), "{\n  \"k\": \"\xe4\xb8\xad\"\n}\n");
  EXPECT_EQ(safewrite::read_json(path_, nullptr)["k"], 2);
  // The two entries are config.json and its .bak.
  EXPECT_EQ(entries(), 2u); // no temporary file left behind
  EXPECT_EQ(mode(path_), 0644u);
}

TEST_F(SafewriteTest, SecretFilesAndTheirBakAreOwnerOnly) {
  put("{\"old\": 1}");
  // Starts from a file that others can read, so the 0600 on the .bak below shows that the write
  // narrows the old content's mode as well as the new file's.
  fs::permissions(path_, fs::perms(0644));
  safewrite::write_json_atomic(path_, Json{{"pair_token", "x"}}, true);
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(mode(path_ + ".bak"), 0600u);
}

TEST_F(SafewriteTest, FailedWriteRaisesAndLeavesThePreviousFile) {
  put("{\"keep\": true}");
  // A folder that is not empty cannot be replaced by a file, so the backup step fails and the new
  // content must not reach path_.
  fs::create_directories(path_ + ".bak/blocker"); // the .bak cannot be replaced
  EXPECT_THROW(safewrite::write_json_atomic(path_, Json{{"new", 1}}), errors::OsError);
  EXPECT_EQ(get(path_), "{\"keep\": true}");
  // The file and the .bak folder; a temporary file left by the failed write would make it three.
  EXPECT_EQ(entries(), 2u);
  // The write does not create missing parent folders.
  EXPECT_THROW(safewrite::write_json_atomic((dir_ / "no" / "such" / "x.json").string(), Json{}),
               errors::FileNotFoundError);
}

TEST_F(SafewriteTest, InvalidUtf8IsWrittenAsReplacementCharacters) {
  safewrite::write_json_atomic(path_, Json{{"k", std::string("a\xff")}});
  // The stray byte FF comes back as U+FFFD, so the file on disk stays readable as UTF-8.
  EXPECT_EQ(safewrite::read_json(path_, nullptr)["k"], "a\xef\xbf\xbd");
}

TEST_F(SafewriteTest, AFilePastItsBoundIsUnreadableAndHealedAsDamaged) {
  const auto bound = safewrite::Limits::at_most(64);
  // The text around the value takes 9 bytes, so this file has 49 and fits the bound of 64; the
  // next, with 80 letters, has 89 and does not.
  put("{\"k\": \"" + std::string(40, 'x') + "\"}");
  EXPECT_EQ(safewrite::read_json(path_, nullptr, safewrite::Kind::Object, bound)["k"],
            std::string(40, 'x'));
  put("{\"k\": \"" + std::string(80, 'x') + "\"}");
  EXPECT_THROW(safewrite::read_json(path_, nullptr, safewrite::Kind::Object, bound),
               safewrite::UnreadableFile);
  // Set aside as a damaged file is, its backup put back when that is within the bound.
  std::ofstream(path_ + ".bak") << "{\"k\": 1}";
  const auto healed =
      safewrite::read_json_healing(path_, Json::object(), safewrite::Kind::Object, false, bound);
  // The oversized file was moved aside under an .unreadable- name and the value comes from the
  // .bak, which is 8 bytes long and so within the same bound.
  EXPECT_TRUE(healed.from_backup);
  EXPECT_NE(healed.kept_aside.find(".unreadable-"), std::string::npos);
  EXPECT_EQ(healed.value["k"], 1);
  EXPECT_NE(healed.why.find("larger than 64 bytes"), std::string::npos) << healed.why;
}

TEST_F(SafewriteTest, ATrimmedReadKeepsTheLastEntriesOfItsArrayAsTheyStreamIn) {
  put("{\"next_id\": 9, \"items\": [1, {\"id\": \"2\"}, [3], {\"id\": \"4\", \"x\": {\"y\": [5]}}],"
      " \"other\": [1, 2, 3]}");
  // Of the four items, the last two, [3] and the object with id 4, are kept. The array under
  // "other" has more than two entries and stays whole, as trimming applies to the named key alone.
  const safewrite::Limits trim{.trim_key = "items", .keep_last = 2};
  const Json doc = safewrite::read_json(path_, nullptr, safewrite::Kind::Object, trim);
  EXPECT_EQ(json::dumps(doc), "{\"next_id\": 9, \"items\": [[3], {\"id\": \"4\", \"x\": {\"y\": "
                              "[5]}}], \"other\": [1, 2, 3]}");
  // Damage and depth are refused as a whole read refuses them.
  put("{\"items\": [1, 2");
  EXPECT_THROW(safewrite::read_json(path_, nullptr, safewrite::Kind::Object, trim),
               safewrite::UnreadableFile);
  // The brackets balance, so it is the nesting inside the trimmed array that is refused.
  put("{\"items\": [" + std::string(100, '[') + std::string(100, ']') + "]}");
  EXPECT_THROW(safewrite::read_json(path_, nullptr, safewrite::Kind::Object, trim),
               safewrite::UnreadableFile);
  // Well-formed, but the top level is an array and the call asks for an object.
  put("[1, 2]");
  EXPECT_THROW(safewrite::read_json(path_, nullptr, safewrite::Kind::Object, trim),
               safewrite::UnreadableFile);
}
