// Named mutex and show event, seen from two holders as two processes would see them.
#include "platform/win/named.h"

#include "platform/win/clipopen.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

class Named : public ::testing::Test {
protected:
  void SetUp() override {
    home = std::filesystem::temp_directory_path() / ("qbl-named-" + std::to_string(getpid()));
    setenv("QBL_HOME", home.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::filesystem::path home;
};

TEST_F(Named, SecondHolderOfAMutexSeesItExistsUntilTheFirstGoes) {
  auto first = std::make_unique<qbl::win::NamedMutex>("Local\\Test.Mutex");
  EXPECT_TRUE(first->valid());
  EXPECT_FALSE(first->already_exists());
  qbl::win::NamedMutex second("Local\\Test.Mutex");
  EXPECT_TRUE(second.already_exists());
  EXPECT_FALSE(second.valid());
  first.reset();
  qbl::win::NamedMutex third("Local\\Test.Mutex");
  EXPECT_TRUE(third.valid());
}

// A folder left where a lock file goes is set aside, so the lock still works: the mutex is
// held and seen by a second holder, and the clipboard opens.
TEST_F(Named, AFolderWhereALockFileGoesIsSetAside) {
  std::filesystem::create_directories(home / "run" / "Local_Test.Mutex.lock" / "inside");
  std::filesystem::create_directories(home / "run" / "clipboard.open" / "inside");
  qbl::win::NamedMutex first("Local\\Test.Mutex");
  EXPECT_TRUE(first.valid());
  EXPECT_TRUE(qbl::win::NamedMutex("Local\\Test.Mutex").already_exists());
  EXPECT_TRUE(qbl::win::OpenClipboard(0));
  EXPECT_TRUE(qbl::win::CloseClipboard());
}

TEST_F(Named, EventIsSetOnlyWhileSomeoneHoldsIt) {
  EXPECT_FALSE(qbl::win::NamedEvent::set("Local\\Test.Show"));
  qbl::win::NamedEvent ev("Local\\Test.Show");
  EXPECT_TRUE(qbl::win::NamedEvent::set("Local\\Test.Show"));
  EXPECT_TRUE(ev.wait());
  std::thread closer([&] { ev.close(); });
  EXPECT_FALSE(ev.wait());
  closer.join();
}

} // namespace
