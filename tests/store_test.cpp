// What the store's table carries from one instance to the next, with no service manager: the
// names, the rule a new instance follows for each stream it is passed, and the table itself
// across three instances, the second and third started as after a crash.
#include "receiver/store.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "receiver/policy.h"

namespace {

using receiver::AdoptionOf;
using receiver::Clock;
using receiver::KeptEntry;
using receiver::Store;
using std::chrono::seconds;

TEST(Store, NamesAreFixedWidthAndReadBack) {
  for (const std::uint64_t id :
       {std::uint64_t{1}, std::uint64_t{0xfedcba9876543210}, ~std::uint64_t{0}}) {
    const std::string name = receiver::StreamName(id);
    EXPECT_EQ(name.size(), 16U) << name;
    EXPECT_EQ(receiver::ParseStreamName(name), id) << name;
  }
  EXPECT_EQ(receiver::StreamName(1), "0000000000000001");
  for (const char* other : {"streams", "", "000000000000001", "00000000000000011",
                            "000000000000000A", "00000000000000g1", "ostrelle-recv@1.socket"}) {
    EXPECT_FALSE(receiver::ParseStreamName(other)) << other;
  }
  // The next instance gets every name, colon-separated, in one environment string that the
  // service manager cannot pass past 128 KiB: the most kept, and the table, stay well within.
  EXPECT_LT(receiver::kMostKept * 17 + receiver::kTableName.size(), std::size_t{64} << 10);
  EXPECT_NE(receiver::NewStreamId(), receiver::NewStreamId());
}

TEST(Store, ANewInstanceCountsTheStopsThatCameWhileAStreamWasHandled) {
  const auto now = Clock::time_point(seconds(1000));
  const auto ns = [](long s) { return static_cast<std::int64_t>(s) * 1000000000; };
  const struct {
    const char* name;
    bool known;
    KeptEntry entry;
    long accepted;  // s
    long last;
    std::uint32_t stops;
    bool give_up;
  } cases[] = {
      {"unknown to the table: taken now", false, {}, 1000, 1000, 0, false},
      {"waiting: its times go on", true, {7, ns(990), ns(995), 1, 0, 0}, 990, 995, 0, false},
      {"being handled: one stop", true, {7, ns(990), ns(995), 1, 1, 0}, 990, 995, 1, false},
      {"stopped once before, waiting since",
       true,
       {7, ns(990), ns(990), 1, 0, 1},
       990,
       990,
       1,
       false},
      {"being handled at each of two stops: given up",
       true,
       {7, ns(990), ns(990), 1, 1, 1},
       990,
       990,
       2,
       true},
      {"times from the future are now's",
       true,
       {7, ns(2000), ns(3000), 1, 0, 0},
       1000,
       1000,
       0,
       false},
  };
  for (const auto& c : cases) {
    const receiver::Adoption a = AdoptionOf(c.known ? &c.entry : nullptr, now);
    EXPECT_EQ(a.accepted, Clock::time_point(seconds(c.accepted))) << c.name;
    EXPECT_EQ(a.last_byte, Clock::time_point(seconds(c.last))) << c.name;
    EXPECT_EQ(a.stops, c.stops) << c.name;
    EXPECT_EQ(receiver::GivesUp(a.stops), c.give_up) << c.name;
  }
}

// Three instances over one table, as the service manager would pass it after each crash.
TEST(Store, TheTableCarriesEachStreamToTheNextInstance) {
  unsetenv("NOTIFY_SOCKET");  // nothing to tell: the table alone is under test
  receiver::Notifier notifier = receiver::Notifier::Open();
  const platform::Fd table(memfd_create("test-streams", MFD_CLOEXEC));
  ASSERT_TRUE(table.valid());
  const platform::Fd conn(eventfd(0, EFD_CLOEXEC));
  const auto passed = [&conn](std::vector<std::uint64_t> ids) {
    std::vector<std::pair<std::uint64_t, platform::Fd>> out;
    for (const auto id : ids) out.emplace_back(id, platform::Fd(dup(conn.get())));
    return out;
  };
  const auto t0 = Clock::now();
  {
    auto [first, err] = Store::Open(platform::Fd(dup(table.get())), notifier);
    ASSERT_FALSE(err) << err.text;
    ASSERT_TRUE(first->Keep(conn.get(), 11, t0));
    ASSERT_TRUE(first->Keep(conn.get(), 12, t0));
    ASSERT_TRUE(first->Keep(conn.get(), 13, t0));
    first->Arrived(11, t0 + seconds(1));
    first->Handling(11);
    first->Release(13);  // written: gone from the table
    EXPECT_EQ(first->Count(), 2U);
  }  // dies here: what it wrote stays in the table
  {
    auto [second, err] = Store::Open(platform::Fd(dup(table.get())), notifier);
    ASSERT_FALSE(err) << err.text;
    // 14 was stored just before its entry was written.
    const auto kept = second->Adopt(passed({11, 12, 14}), t0 + seconds(5));
    ASSERT_EQ(kept.size(), 3U);
    EXPECT_EQ(kept[0].id, 11U);
    EXPECT_EQ(kept[0].adoption.stops, 1U);
    EXPECT_EQ(kept[0].adoption.accepted, t0);
    EXPECT_EQ(kept[0].adoption.last_byte, t0 + seconds(1));
    EXPECT_FALSE(receiver::GivesUp(kept[0].adoption.stops));
    EXPECT_EQ(kept[1].adoption.stops, 0U);
    EXPECT_EQ(kept[2].adoption.accepted, t0 + seconds(5));
    EXPECT_EQ(second->Count(), 3U);
    second->Handling(11);  // and dies again while handling it
    second->Handling(14);
  }
  {
    auto [third, err] = Store::Open(platform::Fd(dup(table.get())), notifier);
    ASSERT_FALSE(err) << err.text;
    // 12 is no longer passed (its report was written before the crash): its entry goes.
    const auto kept = third->Adopt(passed({11, 14}), t0 + seconds(9));
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_TRUE(receiver::GivesUp(kept[0].adoption.stops));
    EXPECT_EQ(kept[0].adoption.stops, 2U);
    EXPECT_FALSE(receiver::GivesUp(kept[1].adoption.stops));
    EXPECT_EQ(kept[1].adoption.stops, 1U);
    EXPECT_EQ(third->Count(), 2U);
    // Room for as many as may be kept, and not one more.
    for (std::uint64_t id = 100; third->Count() < receiver::kMostKept; ++id) {
      ASSERT_TRUE(third->Keep(conn.get(), id, t0));
    }
    EXPECT_FALSE(third->Keep(conn.get(), 1, t0));
    third->Release(11);
    EXPECT_TRUE(third->Keep(conn.get(), 1, t0));
  }
}

// The unit lets the service manager keep what the receiver keeps, and the table.
TEST(Store, TheServiceUnitKeepsAsManyAsTheReceiver) {
  std::ifstream unit(OSTRELLE_SOURCE_DIR "/packaging/systemd/ostrelle-recv@.service");
  ASSERT_TRUE(unit.good());
  std::stringstream text;
  text << unit.rdbuf();
  const std::string s = text.str();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(\nFileDescriptorStoreMax=(\d+)\n)")));
  EXPECT_EQ(std::stoul(m[1]), receiver::kStoreMax);
  // A stop's own verdict, with the count of what it leaves, comes before the manager's SIGKILL:
  // the grace, then the stall bound, and a margin (the stop extends it while it moves).
  ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(\nTimeoutStopSec=(\d+)\n)")));
  const receiver::Limits limits;
  EXPECT_GE(std::chrono::seconds(std::stoul(m[1])),
            limits.grace + limits.stall + receiver::kExtendMargin);
  std::ifstream socket_unit(OSTRELLE_SOURCE_DIR "/packaging/systemd/ostrelle-recv@.socket");
  std::stringstream socket_text;
  socket_text << socket_unit.rdbuf();
  const std::string socket_s = socket_text.str();
  // Any name but a stream's or the table's; the receiver tells the listener by its kind.
  ASSERT_TRUE(std::regex_search(socket_s, m, std::regex(R"(\nFileDescriptorName=([^\n]+)\n)")));
  EXPECT_FALSE(receiver::ParseStreamName(m[1].str()));
  EXPECT_NE(m[1].str(), receiver::kTableName);
}

}  // namespace
