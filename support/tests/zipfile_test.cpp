// Packages written in one step and read within bounds, against real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/tests/zipbomb.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
namespace zf = qbl::zipfile;

namespace {

// Each test gets an empty folder of its own on the real file system; put, slurp and files plant
// bytes there, read them back and show what zf::write left.
class ZipFile : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep tests running at the same time in separate processes
    // out of each other's folder.
    dir = fs::temp_directory_path() /
          ("qbl-zipfile-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run with the same process id may have left files here, and files() would count
    // them.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Replaces a file of that name and returns its full path. The unnamed stream closes at the end
  // of its statement, so the bytes are in the file before a Reader opens it. A subfolder in name
  // must exist already.
  std::string put(const std::string &name, const std::string &bytes) {
    const auto p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sorted because directory_iterator gives no fixed order. It does not go into folders, so a
  // folder counts as one name.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto &e : fs::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
};

// The data comes to 8 + 5006 + 7 + 0 = 5021 bytes, the two characters after the x's taking three
// bytes each. EntryCountAndTotalSizeAreBounded sets its limits around that sum. The image gives
// its length, 7, because a plain literal would end at its zero byte.
const std::vector<zf::Member> SAMPLE = {
    {"[Content_Types].xml", "<Types/>", false, {}},
    {"word/document.xml", std::string(5000, 'x') + "公式", false, 1700000000},
    {"word/media/image1.png", std::string("\x89PNG\0\1\2", 7), true, {}},
    {"empty.txt", "", false, {}},
};

TEST_F(ZipFile, WrittenPackageReadsBackInOrderWithItsMembersAndNothingBeside) {
  const auto path = (dir / "a.docx").string();
  put("a.docx", "old contents");
  zf::write(path, SAMPLE);
  // A temporary file left by the write would show up here next to a.docx.
  EXPECT_EQ(files(), std::vector<std::string>{"a.docx"});
  zf::Reader r(path);
  ASSERT_EQ(r.size(), SAMPLE.size());
  auto all = r.read_all();
  for (std::size_t i = 0; i < SAMPLE.size(); ++i) {
    EXPECT_EQ(all[i].name, SAMPLE[i].name);
    EXPECT_EQ(all[i].data, SAMPLE[i].data);
    EXPECT_EQ(all[i].stored, SAMPLE[i].stored) << SAMPLE[i].name;
  }
  EXPECT_EQ(*all[1].mtime, 1700000000);
  EXPECT_EQ(r.read("word/document.xml"), SAMPLE[1].data);
  EXPECT_FALSE(r.read("word/missing.xml"));
}

TEST_F(ZipFile, DamagedFilesAreRefusedAsBadPackagesNamingTheFile) {
  zf::write((dir / "good.docx").string(), SAMPLE);
  const std::string good = slurp((dir / "good.docx").string());
  // The search meets the name in the local header before the one in the directory at the file's
  // end; 17 skips the name itself.
  std::string flipped = good;
  // Inside the deflated bytes of the document member.
  flipped[good.find("word/document.xml") + 17 + 20] ^= 0x55;
  const std::pair<const char *, std::string> cases[] = {
      {"empty.docx", ""},
      {"random.docx", std::string("PK\3\4 not really a zip at all, just bytes \xff\xfe", 44)},
      {"half.docx", good.substr(0, good.size() / 2)},
      {"flipped.docx", flipped},
  };
  for (const auto &[name, bytes] : cases) {
    const auto p = put(name, bytes);
    try {
      zf::Reader r(p);
      r.read_all();
      ADD_FAILURE() << name << " was read";
    } catch (const zf::BadPackage &e) {
      EXPECT_EQ(e.path, p);
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(zf::Reader((dir / "none.docx").string()), qbl::errors::FileNotFoundError);
}

TEST_F(ZipFile, ABombIsRefusedFromItsDirectoryBeforeAnythingInflates) {
  // 2 GiB of zeros in about 2 MB: refused on the recorded size alone, at once.
  const auto p = put("bomb.docx", qbl::testzip::zip_bomb("word/document.xml", 2047));
  EXPECT_LT(fs::file_size(p), 4u << 20);
  try {
    zf::Reader r(p);
    ADD_FAILURE() << "the bomb opened";
  } catch (const zf::BadPackage &e) {
    EXPECT_NE(e.why.find("inflates to more than"), std::string::npos) << e.what();
  }
}

TEST_F(ZipFile, AMemberInflatingBeyondItsRecordedSizeIsCutOff) {
  const auto p = put("liar.docx", qbl::testzip::zip_bomb("word/document.xml", 64, 1000));
  // Opening succeeds, outside the try, because the directory claims 1000 bytes; the 64 MiB show up
  // when read inflates the member.
  zf::Reader r(p);
  try {
    r.read(0);
    ADD_FAILURE() << "the member was read";
  } catch (const zf::BadPackage &e) {
    EXPECT_NE(e.why.find("inflates beyond its recorded size"), std::string::npos) << e.what();
  }
}

// A reader gives each member a budget of its own: past it by the size the package records, it is
// too large, refused before any of it inflates; a member whose header lies stops at what it says.
TEST_F(ZipFile, AMemberPastItsBudgetIsRefusedBeforeItInflates) {
  const auto p = put("styles.docx", qbl::testzip::zip_bomb("word/styles.xml", 64));
  zf::Reader r(p);
  try {
    // 8 << 20 is the 8388608 bytes that the message must name; the 64 MiB recorded for the member
    // exceed it.
    r.read(0, 8 << 20);
    ADD_FAILURE() << "the member was read";
  } catch (const zf::TooLarge &e) {
    EXPECT_NE(e.why.find("word/styles.xml inflates to more than 8388608 bytes"), std::string::npos)
        << e.what();
  }
  const auto liar = put("liar.docx", qbl::testzip::zip_bomb("word/styles.xml", 64, 1000));
  zf::Reader l(liar);
  try {
    // The 1000 recorded bytes fit the budget, so the refusal must come from inflating past them,
    // as BadPackage and not TooLarge.
    l.read(0, 8 << 20);
    ADD_FAILURE() << "the member was read";
  } catch (const zf::TooLarge &) {
    ADD_FAILURE() << "a lying header is a damaged package";
  } catch (const zf::BadPackage &e) {
    EXPECT_NE(e.why.find("inflates beyond its recorded size"), std::string::npos) << e.what();
  }
}

// SAMPLE has 4 entries and 5021 bytes, so 3 entries and 4000 bytes are each exceeded while the
// other limit has room. With 6000 the package opens, the first read takes 5006 bytes, and the
// second would bring the sum to 10012.
TEST_F(ZipFile, EntryCountAndTotalSizeAreBounded) {
  const auto p = (dir / "many.docx").string();
  zf::write(p, SAMPLE);
  // Within the format, past what is held: too large, not damaged.
  EXPECT_THROW(zf::Reader(p, {.max_total_bytes = 1 << 20, .max_entries = 3}), zf::TooLarge);
  EXPECT_THROW(zf::Reader(p, {.max_total_bytes = 4000, .max_entries = 10}), zf::TooLarge);
  // Reading members again counts too.
  zf::Reader r(p, {.max_total_bytes = 6000, .max_entries = 10});
  r.read(1);
  EXPECT_THROW(r.read(1), zf::TooLarge);
}

TEST_F(ZipFile, AFailedWriteLeavesWhatWasThereAndNoTemporaryBeside) {
  // The rename cannot replace a folder of that name; the package written beside is removed.
  fs::create_directories(dir / "keep.docx");
  put("keep.docx/inside", "kept");
  EXPECT_THROW(zf::write((dir / "keep.docx").string(), SAMPLE), qbl::errors::OsError);
  EXPECT_EQ(files(), std::vector<std::string>{"keep.docx"});
  EXPECT_EQ(slurp((dir / "keep.docx" / "inside").string()), "kept");
  // The parent folder does not exist here, and the next call passes no members; both must fail
  // without leaving a file.
  EXPECT_THROW(zf::write((dir / "no" / "x.docx").string(), SAMPLE), qbl::errors::OsError);
  EXPECT_THROW(zf::write((dir / "x.docx").string(), {}), qbl::errors::OsError);
  EXPECT_EQ(files(), std::vector<std::string>{"keep.docx"});
}

} // namespace
