#include "support/json.h"
#include "support/memaccount.h"
#include "support/xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace qbl;
using memaccount::MiB;

namespace {

// Small limits for one test, the defaults again after it.
struct SmallAccount {
  explicit SmallAccount(std::size_t total, std::size_t share,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
    memaccount::set_limits({total, share, wait});
  }
  ~SmallAccount() { memaccount::set_limits({}); }
};

// Dense XML: many small elements, the shape whose tree costs many times its text.
std::string dense(int elements) {
  std::string s = "<r>";
  for (int i = 0; i < elements; ++i)
    s += "<a/>";
  return s + "</r>";
}

} // namespace

TEST(MemAccount, AJobIsHeldToItsShareAndTheProcessToItsTotal) {
  SmallAccount small(10 * MiB, 6 * MiB);
  const std::size_t before = memaccount::in_use();
  {
    memaccount::Job a;
    a.reserve(4 * MiB);
    EXPECT_THROW(a.reserve(3 * MiB), memaccount::OverShareError); // past its share
    memaccount::Job b;
    EXPECT_THROW(b.reserve(11 * MiB), memaccount::OverShareError); // past any share
    b.reserve(5 * MiB);
    // Room for neither: a third waits its time, then is answered full.
    memaccount::Job c;
    EXPECT_FALSE(c.try_reserve(2 * MiB));
    EXPECT_THROW(c.reserve(2 * MiB), memaccount::AccountFullError);
    EXPECT_EQ(memaccount::in_use(), before + 9 * MiB);
  }
  EXPECT_EQ(memaccount::in_use(), before); // ending jobs give everything back
}

// A job behind waits for nothing (here a wait would outlast the test's time): refused at once,
// saying what it would have held; room() counts what the caches would give up for it.
TEST(MemAccount, AJobBehindIsRefusedAtOnceWithWhatItNeeded) {
  SmallAccount small(10 * MiB, 8 * MiB, std::chrono::hours(1));
  const std::size_t before = memaccount::in_use();
  memaccount::Job other;
  other.reserve(6 * MiB);
  memaccount::Spare cache(4 * MiB, [&](std::size_t) {});
  ASSERT_TRUE(cache.try_take(2 * MiB));
  EXPECT_EQ(memaccount::room(), 10 * MiB - before - 6 * MiB); // the cache's 2 MiB count as room
  memaccount::Job behind;
  behind.set_behind(true);
  behind.reserve(MiB);
  try {
    behind.reserve(3 * MiB);
    ADD_FAILURE() << "no room, yet reserved";
  } catch (const memaccount::AccountFullError &e) {
    EXPECT_EQ(e.needed(), 4 * MiB);
  }
  behind.set_behind(false);
  other.release(6 * MiB);
  behind.reserve(3 * MiB);
  EXPECT_EQ(behind.held(), 4 * MiB);
}

TEST(MemAccount, AWaitingJobGetsTheRoomAnotherGivesBack) {
  SmallAccount small(8 * MiB, 6 * MiB, std::chrono::milliseconds(20000));
  memaccount::Job first;
  first.reserve(6 * MiB);
  auto waiting = std::async(std::launch::async, [] {
    memaccount::Job second;
    second.reserve(4 * MiB);
    return second.held();
  });
  // The waiter has either reserved by now or is waiting for room; either way it ends with 4 MiB.
  first.release(6 * MiB);
  EXPECT_EQ(waiting.get(), 4 * MiB);
}

TEST(MemAccount, AHoldOutlivesItsJobAndGivesBackWhenItEnds) {
  const std::size_t before = memaccount::in_use();
  memaccount::Hold kept;
  {
    memaccount::Job job;
    job.reserve(3 * MiB);
    kept = job.keep(2 * MiB);
    EXPECT_EQ(job.held(), 3 * MiB);
  }
  EXPECT_EQ(memaccount::in_use(), before + 2 * MiB);
  kept = memaccount::Hold();
  EXPECT_EQ(memaccount::in_use(), before);
}

// A tree is charged as it grows: past the share its parse stops, and the bytes of a tree that
// was made stay held until it is freed.
TEST(MemAccount, AnXmlTreeIsChargedToItsJobUntilItIsFreed) {
  const std::size_t before = memaccount::in_use();
  const std::string text = dense(200000); // 800 KB of text, tens of MB of tree
  {
    memaccount::Job job;
    memaccount::Scope scope(job);
    xml::DocPtr doc = xml::parse_strict(text);
    ASSERT_TRUE(doc);
    EXPECT_GT(job.held(), 4 * text.size()); // the tree, not its text
    EXPECT_GT(memaccount::in_use(), before + 4 * text.size());
    doc.reset();
    EXPECT_EQ(job.held(), 0u);
  }
  EXPECT_EQ(memaccount::in_use(), before);

  memaccount::Job small(2 * MiB);
  memaccount::Scope scope(small);
  EXPECT_THROW(xml::parse_strict(text), memaccount::OverShareError);
  EXPECT_THROW(xml::parse_recover(text), memaccount::OverShareError);
  EXPECT_EQ(small.held(), 0u);
  EXPECT_NO_THROW(xml::parse_strict(dense(10))); // a small tree still fits
}

// Without a scope each parse is a job of its own, held to one share.
TEST(MemAccount, AParseWithoutAJobIsAJobOfItsOwn) {
  SmallAccount small(64 * MiB, 2 * MiB);
  EXPECT_THROW(xml::parse_strict(dense(200000)), memaccount::OverShareError);
  const std::size_t before = memaccount::in_use();
  xml::DocPtr doc = xml::parse_strict(dense(1000));
  EXPECT_GT(memaccount::in_use(), before);
  doc.reset();
  EXPECT_EQ(memaccount::in_use(), before);
}

namespace {

// A JSON text of n empty lists: a few bytes each, tens of bytes each once parsed.
std::string empty_lists(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i)
    s += "[],";
  return s + "[]]";
}

} // namespace

TEST(MemAccountJson, AParseIsReservedAsItGrowsAndStopsPastTheShare) {
  SmallAccount small(64 * MiB, 8 * MiB);
  memaccount::Job job;
  memaccount::Scope scope(job);
  // 600 KB of text: past 8 MiB once parsed, refused as it grows rather than after.
  EXPECT_THROW(json::parse(empty_lists(200000)), memaccount::OverShareError);
  EXPECT_TRUE(json::parse_or_discarded(empty_lists(20)).is_array());
  // One within the share stays held by the job while the value lives.
  const std::size_t before = job.held();
  const json::Json v = json::parse(empty_lists(40000));
  EXPECT_EQ(v.size(), 40001u);
  EXPECT_GT(job.held(), before);
}

TEST(MemAccount, ACacheKeepsOnlyRoomNobodyAsksForAndGivesItUpToAJob) {
  SmallAccount small(10 * MiB, 8 * MiB);
  const std::size_t before = memaccount::in_use();
  std::size_t kept = 0; // the cache's entries, 1 MiB each
  memaccount::Spare *self = nullptr;
  memaccount::Spare cache(6 * MiB, [&](std::size_t need) {
    for (std::size_t given = 0; given < need && kept > 0; given += MiB, --kept)
      self->release(MiB);
  });
  self = &cache;
  while (cache.try_take(MiB))
    ++kept;
  EXPECT_EQ(kept, 6u); // its own limit
  {
    memaccount::Job job;
    job.reserve(7 * MiB); // only three are free: the cache gives up what is missing, and no more
    EXPECT_EQ(kept, 3u);
    EXPECT_FALSE(cache.try_take(MiB)); // the account is full now
    EXPECT_TRUE(job.try_reserve(MiB)); // try_reserve sheds too
    EXPECT_EQ(kept, 2u);
  }
  EXPECT_EQ(memaccount::in_use(), before + 2 * MiB);
  cache.release(kept * MiB);
  EXPECT_EQ(memaccount::in_use(), before);
}

// A party past its fair part (the total over the parties holding or waiting for room) takes
// nothing while a job holding less waits for room, this PC's own included, and owes what it
// holds past that part; with nobody lighter waiting it takes what fits, as a job alone would.
TEST(MemAccount, APartyPastItsFairPartLeavesTheRoomToAJobHoldingLessThatWaits) {
  SmallAccount small(10 * MiB, 8 * MiB);
  const std::size_t before = memaccount::in_use();
  memaccount::Party heavy, light;
  memaccount::Job first, second;
  first.join(heavy);
  second.join(heavy);
  first.reserve(6 * MiB - before);
  EXPECT_TRUE(second.try_reserve(MiB)); // alone it may hold more than half
  EXPECT_EQ(heavy.held(), 7 * MiB - before);
  EXPECT_EQ(heavy.owed(), 0u);
  struct Case {
    const char *waiting;
    const memaccount::Party *party; // none: this PC's own work
  } cases[] = {{"another address's job", &light}, {"this PC's own job", nullptr}};
  for (const Case &c : cases) {
    memaccount::Job waiter;
    if (c.party)
      waiter.join(*c.party);
    waiter.set_waiting(true);
    EXPECT_FALSE(second.try_reserve(MiB)) << c.waiting;
    EXPECT_EQ(heavy.owed(), heavy.held() - 5 * MiB) << c.waiting;
    EXPECT_TRUE(waiter.try_reserve(2 * MiB)) << c.waiting;
    waiter.set_waiting(false);
  }
  // The lighter one is not held up by a heavier one that waits.
  memaccount::Job heavier_waits;
  heavier_waits.join(heavy);
  heavier_waits.set_waiting(true);
  memaccount::Job lighter;
  lighter.join(light);
  EXPECT_TRUE(lighter.try_reserve(MiB));
  heavier_waits.set_waiting(false);
  EXPECT_TRUE(second.try_reserve(MiB)); // nobody lighter waits now
  EXPECT_EQ(light.owed(), 0u);
}
