// The receiver's rules as a table: a state of connections and one event in, the decision out;
// no socket, no clock, no sleep.
#include "receiver/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/server.h"

namespace {

using receiver::Cut;
using receiver::kConnectionOverhead;
using receiver::kFloodQuiet;
using receiver::Limits;
using receiver::Policy;
using std::chrono::milliseconds;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// One connection of the state, times in ms from the start.
struct Conn {
  long accepted = 0;
  long last = 0;  // when its bytes came (when it has any)
  std::size_t bytes = 0;
  bool ended = false;
  std::size_t memory = 0;  // what the kernel counts for them, when more than the bytes
  bool adopted = false;    // left by the last instance, which accepted it
};

enum class Ask {
  kAccept,    // may a connection be taken?
  kRead,      // which finished stream is read next?
  kDue,       // which open streams are cut at `at`?
  kDeadline,  // when is the next thing due, in ms?
  kArrive,    // connection 0 now holds `bytes`: is it cut?
  kHeld,      // what is held, in bytes?
  kOverdue,   // has a stop's time run out at `at`?
};

struct Event {
  Ask ask;
  long at = 0;
  std::size_t output = 0;  // output held
  long stop = -1;          // a stop began at this time, when not -1
  std::size_t bytes = 0;   // for kArrive
  bool ended = false;      // for kArrive
  std::size_t kept = 0;    // connections kept for a crash, for kAccept
};

const char* Name(Cut cut) {
  switch (cut) {
    case Cut::kNone:
      return "none";
    case Cut::kLimit:
      return "limit";
    case Cut::kIdle:
      return "idle";
    case Cut::kError:
      return "error";
    case Cut::kLifetime:
      return "lifetime";
    case Cut::kBudget:
      return "budget";
    case Cut::kStopped:
      return "stopped";
    case Cut::kGivenUp:
      return "given up";
  }
  return "?";
}

// The decision as a line: "accept", "hold", "read 2", "nothing", "0 idle, 3 budget", "4000".
std::string Decide(const Limits& limits, const std::vector<Conn>& conns, const Event& e) {
  const Policy::Time t0{};
  const auto at = [&t0](long ms) { return t0 + milliseconds(ms); };
  Policy policy(limits);
  for (const Conn& c : conns) {
    const Policy::Id id =
        c.adopted ? policy.Adopted(at(c.accepted), at(c.last)) : policy.Accepted(at(c.accepted));
    if (c.bytes > 0 || c.ended || c.memory > 0) {
      policy.Arrived(id, c.bytes, c.memory, c.ended, at(c.last));
    }
  }
  if (e.stop >= 0) policy.Stop(at(e.stop));
  switch (e.ask) {
    case Ask::kAccept:
      return policy.MayAccept(e.output, e.kept) ? "accept" : "hold";
    case Ask::kRead: {
      const auto next = policy.NextToRead(e.output);
      return next ? "read " + std::to_string(*next) : "nothing";
    }
    case Ask::kDue: {
      std::string text;
      for (const auto& [id, cut] : policy.Due(at(e.at), e.output)) {
        text += (text.empty() ? "" : ", ") + std::to_string(id) + " " + Name(cut);
      }
      return text.empty() ? "nothing" : text;
    }
    case Ask::kDeadline: {
      const auto deadline = policy.Deadline(at(e.at), e.output);
      if (deadline == Policy::Time::max()) return "never";
      return std::to_string(std::chrono::duration_cast<milliseconds>(deadline - t0).count());
    }
    case Ask::kArrive: {
      const auto cut = policy.Arrived(0, e.bytes, 0, e.ended, at(e.at));
      return cut ? Name(*cut) : "kept";
    }
    case Ask::kHeld:
      return std::to_string(policy.Held(e.output));
    case Ask::kOverdue:
      return policy.StopOverdue(at(e.at)) ? "overdue" : "in time";
  }
  return "?";
}

TEST(Policy, DecidesEveryRuleFromTheStateAndOneEvent) {
  Limits l;  // idle 5 s, lifetime 30 s, grace 2 s
  l.budget = 1 * kMiB;
  l.stream_limit = 256 * kKiB;
  l.most_kept = 100;
  const Conn small_open{0, 100, 200};
  const Conn small_done{0, 100, 200, true};
  const Conn big_done{0, 100, 200 * kKiB, true};
  const std::size_t over = 2 * kMiB;  // output that alone passes the budget
  const struct {
    const char* name;
    std::vector<Conn> conns;
    Event event;
    std::string decision;
  } cases[] = {
      // What is held: the kernel's count or the bytes, whichever is more, an overhead each,
      // and the output.
      {"held: bytes, overhead and output",
       {small_open, {0, 100, 1000, false, 4096}},
       {Ask::kHeld, 0, 10},
       std::to_string(200 + 4096 + 2 * kConnectionOverhead + 10)},
      // Accepting.
      {"accepts below the budget", {small_open}, {Ask::kAccept}, "accept"},
      {"holds back at the budget, the output counting",
       {small_open},
       {Ask::kAccept, 0, l.budget},
       "hold"},
      {"accepts while only the kernel's buffers fill it: those wait in the queue too",
       {{0, 0, 600 * kKiB}, {0, 0, 500 * kKiB}},
       {Ask::kAccept},
       "accept"},
      {"holds back when the connections' overhead fills it",
       std::vector<Conn>(l.budget / kConnectionOverhead),
       {Ask::kAccept},
       "hold"},
      {"takes nothing more once stopping", {}, {Ask::kAccept, 0, 0, 0}, "hold"},
      {"accepts while the store has room", {}, {Ask::kAccept, 0, 0, -1, 0, false, 99}, "accept"},
      {"holds back once it keeps its most", {}, {Ask::kAccept, 0, 0, -1, 0, false, 100}, "hold"},
      // The limit.
      {"a stream at its limit is kept", {{}}, {Ask::kArrive, 10, 0, -1, 256 * kKiB}, "kept"},
      {"one byte past it is cut", {{}}, {Ask::kArrive, 10, 0, -1, 256 * kKiB + 1}, "limit"},
      {"also when it has ended", {{}}, {Ask::kArrive, 10, 0, -1, 256 * kKiB + 1, true}, "limit"},
      // Reading finished streams.
      {"an open stream is never read", {small_open}, {Ask::kRead}, "nothing"},
      {"a finished one is read when there is room",
       {small_open, small_done},
       {Ask::kRead, 0, 100 * kKiB},
       "read 1"},
      {"first accepted first",
       {small_open, small_done, small_done, small_done},
       {Ask::kRead, 0, 100 * kKiB},
       "read 1"},
      {"not while its report has no room", {big_done}, {Ask::kRead, 0, 100 * kKiB}, "nothing"},
      {"whatever its size once no output is held",
       {big_done, small_done},
       {Ask::kRead, 0, 0},
       "read 0"},
      {"not by another's room: the first waits its turn",
       {big_done, small_done},
       {Ask::kRead, 0, 100 * kKiB},
       "nothing"},
      {"also while stopping", {small_done}, {Ask::kRead, 0, 0, 0}, "read 0"},
      // Time-outs.
      {"quiet for less than the idle time", {small_open}, {Ask::kDue, 5099}, "nothing"},
      {"quiet for the idle time", {small_open, small_open}, {Ask::kDue, 5100}, "0 idle, 1 idle"},
      {"one that filled its limit is cut for it",
       {{0, 100, 256 * kKiB}},
       {Ask::kDue, 5100},
       "0 limit"},
      {"a finished stream is never idle", {small_done}, {Ask::kDue, 60000}, "nothing"},
      {"open for its lifetime while still sending",
       {{0, 29000, 10}},
       {Ask::kDue, 30000},
       "0 lifetime"},
      {"a finished stream has no lifetime", {small_done}, {Ask::kDue, 30000}, "nothing"},
      // Adopted from the last instance: its times go on, they do not start again.
      {"an adopted stream's lifetime runs from its first acceptance",
       {{-28000, -1000, 10, false, 0, true}},
       {Ask::kDue, 2000},
       "0 lifetime"},
      {"and its idle time from its last byte",
       {{-3000, -3000, 0, false, 0, true}},
       {Ask::kDue, 2000},
       "0 idle"},
      // The flood rule: only while what is held fills the budget, only streams quiet for 2 s,
      // the quietest first, and only as many as it takes.
      {"under the budget nobody quiet is cut", {{0, 0, 100}}, {Ask::kDue, 4000}, "nothing"},
      {"at the budget the quiet are cut",
       {{0, 0, 100}, {0, 500, 100}},
       {Ask::kDue, 4000, over},
       "0 budget, 1 budget"},
      {"the quietest first, then no more than needed",
       {{0, 1000, 300 * kKiB}, {0, 0, 300 * kKiB}, {0, 500, 300 * kKiB}, {0, 0, 300 * kKiB}},
       {Ask::kDue, 4000},
       "1 budget"},
      {"a stream quiet for less than 2 s is never cut",
       {{0, 2001, 100}},
       {Ask::kDue, 4000, over},
       "nothing"},
      {"a finished stream is never cut for the budget",
       {big_done, big_done, big_done},
       {Ask::kDue, 4000, over},
       "nothing"},
      // A stop.
      {"open streams have the grace",
       {small_open, small_done},
       {Ask::kDue, 2999, 0, 1000},
       "nothing"},
      {"then they are cut; the finished wait for the output",
       {small_open, small_done},
       {Ask::kDue, 3000, 0, 1000},
       "0 stopped"},
      {"the finished have two seconds more",
       {small_done},
       {Ask::kOverdue, 4999, 0, 1000},
       "in time"},
      {"and are overdue after them", {small_done}, {Ask::kOverdue, 5000, 0, 1000}, "overdue"},
      // Deadlines: the first of what is due next.
      {"nothing open: never", {small_done}, {Ask::kDeadline, 0}, "never"},
      {"the quietest's idle time", {{0, 100, 1}, {0, 50, 1}}, {Ask::kDeadline, 60}, "5050"},
      {"the oldest's lifetime", {{0, 28000, 1}}, {Ask::kDeadline, 28000}, "30000"},
      {"the flood rule's, at the budget",
       {{0, 100, 1}},
       {Ask::kDeadline, 200, over},
       std::to_string(100 + kFloodQuiet.count())},
      {"the grace's end", {small_open}, {Ask::kDeadline, 500, 0, 400}, "2400"},
      {"the drain's end once nothing is open", {small_done}, {Ask::kDeadline, 500, 0, 400}, "4400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(l, c.conns, c.event), c.decision) << c.name;
  }
}

TEST(Policy, AStreamLeavesEverySetItWasIn) {
  // Removing what was read or cut gives back all it held, whatever its state.
  Limits l;
  Policy policy(l);
  const Policy::Time t0{};
  const Policy::Id open = policy.Accepted(t0);
  const Policy::Id done = policy.Accepted(t0);
  policy.Arrived(open, 500, 0, false, t0);
  policy.Arrived(done, 700, 9000, true, t0);
  EXPECT_EQ(policy.Held(0), 500 + 9000 + 2 * kConnectionOverhead);
  policy.Removed(done);
  policy.Removed(open);
  EXPECT_EQ(policy.Held(0), 0U);
  EXPECT_TRUE(policy.Empty());
  EXPECT_EQ(policy.NextToRead(0), std::nullopt);
  EXPECT_TRUE(policy.Due(t0 + std::chrono::hours(1), 1 << 30).empty());
  EXPECT_EQ(policy.Deadline(t0, 1 << 30), Policy::Time::max());
}

TEST(StreamLimit, IsWhatTheBufferHoldsLessAMarginAndAtMostOneMebibyte) {
  const struct {
    std::size_t granted;
    std::size_t limit;
  } cases[] = {
      {0, 1 << 20},          // unknown
      {425984, 147456},      // a stock machine's net.core.rmem_max of 212,992, doubled
      {2 << 20, 960 << 10},  // the service's 1 MiB, doubled
      {4 << 20, 1 << 20},    // 2 MiB asked for, doubled
      {64 << 20, 1 << 20},   // never more than 1 MiB
      {4608, 1152},          // the kernel's least: half its payload
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receiver::StreamLimit(c.granted), c.limit) << c.granted;
  }
}

// How a probe reads the kernel's TCP state and count, the race of a sender's end included.
TEST(Policy, AStreamSentWholeAtTheLimitIsNeverTakenForOnePast) {
  constexpr std::size_t kLimit = kMiB;
  const struct {
    const char* name;
    std::uint8_t state;
    std::uint64_t received;
    std::size_t bytes;
    bool ended;
    bool confirm;
  } cases[] = {
      {"open, below the limit", receiver::kTcpEstablished, 1000, 1000, false, false},
      {"open, at the limit", receiver::kTcpEstablished, kLimit, kLimit, false, false},
      {"open by the state, its end in the count: confirmed", receiver::kTcpEstablished, kLimit + 1,
       kLimit + 1, false, true},
      {"open, far past the limit: confirmed", receiver::kTcpEstablished, 4 * kLimit, 4 * kLimit,
       false, true},
      {"ended at the limit", receiver::kTcpCloseWait, kLimit + 1, kLimit, true, false},
      {"ended past the limit", receiver::kTcpCloseWait, kLimit + 2, kLimit + 1, true, false},
      {"ended empty", receiver::kTcpCloseWait, 1, 0, true, false},
  };
  for (const auto& c : cases) {
    const receiver::TcpCount got = receiver::CountFromTcpInfo(c.state, c.received, kLimit);
    EXPECT_EQ(got.bytes, c.bytes) << c.name;
    EXPECT_EQ(got.ended, c.ended) << c.name;
    EXPECT_EQ(got.confirm, c.confirm) << c.name;
  }
}

}  // namespace
