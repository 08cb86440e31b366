// The receiver's rules as a table: a state of connections and one event in, the decision out;
// no socket, no clock, no sleep.
#include "receiver/policy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using receiver::Cut;
using receiver::kConnectionOverhead;
using receiver::Limits;
using receiver::Outside;
using receiver::Policy;
using receiver::ReportBound;
using std::chrono::milliseconds;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// One connection of the state, times in ms from the start.
struct Conn {
  long accepted = 0;
  long last = 0;  // when its bytes came (when it has any)
  std::size_t bytes = 0;
  bool ended = false;
  std::size_t memory = 0;   // what the kernel counts for them, when more than the bytes
  bool adopted = false;     // left by the last instance, which accepted it
  std::uint32_t stops = 0;  // adopted: being handled at this many stops
};

enum class Ask {
  kAccept,    // may a connection be taken?
  kRead,      // which finished stream is read next?
  kDue,       // which open streams are cut at `at`?
  kDeadline,  // when is the next thing due, in ms?
  kArrive,    // connection 0 now holds `bytes`: is it cut?
  kOwed,      // what is owed, in bytes?
  kStop,      // does a stop go on at `at`, its output having last moved at `progress`?
  kExtend,    // is the service manager told to wait longer at `at`, last told at `told`?
  kExtendBy,  // by how much, in ms?
};

constexpr long kNever = -1000000;

struct Event {
  Ask ask;
  long at = 0;
  std::size_t output = 0;    // output held
  long stop = -1;            // a stop began at this time, when not -1
  std::size_t waiting = 0;   // connections in the listen queue
  std::size_t kept = 0;      // connections kept for a crash
  long out_of_fds = -1;      // accepting ran out of descriptors at this time, when not -1
  std::size_t bytes = 0;     // for kArrive
  bool ended = false;        // for kArrive
  long progress = kNever;    // for kStop and kExtend
  long told = kNever;        // for kExtend
  std::size_t unstored = 0;  // kept connections not yet sent to the store
  std::size_t taken = 0;     // for kAccept: taken this round already
  bool take_queued = false;  // the stop takes what the listen queue holds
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
  const auto at = [&t0](long ms) {
    return ms == kNever ? Policy::Time::min() : t0 + milliseconds(ms);
  };
  Policy policy(limits);
  // Those left by the last instance first, all at once, as the loop enters them; the decision
  // names each connection by its place in `conns`.
  std::vector<Policy::Left> left;
  for (const Conn& c : conns) {
    if (c.adopted) left.push_back({at(c.accepted), at(c.last), c.stops});
  }
  const std::vector<Policy::Id> adopted = policy.AdoptedAll(left);
  std::map<Policy::Id, std::size_t> place;
  for (std::size_t i = 0, next = 0; i < conns.size(); ++i) {
    const Conn& c = conns[i];
    const Policy::Id id = c.adopted ? adopted[next++] : policy.Accepted(at(c.accepted));
    place[id] = i;
    // The first look, as the loop makes it at once, then what came by `last`.
    policy.Arrived(id, 0, 0, false, at(c.accepted));
    if (c.bytes > 0 || c.ended || c.memory > 0) {
      policy.Arrived(id, c.bytes, c.memory, c.ended, at(c.last));
    }
  }
  if (e.out_of_fds >= 0) policy.OutOfDescriptors(at(e.out_of_fds));
  if (e.stop >= 0) policy.Stop(at(e.stop), e.take_queued);
  const Outside outside{e.output, e.kept, e.waiting, e.unstored};
  switch (e.ask) {
    case Ask::kAccept:
      switch (policy.MayAccept(at(e.at), outside, e.taken)) {
        case Policy::Accept::kYes:
          return "accept";
        case Policy::Accept::kNextRound:
          return "next round";
        case Policy::Accept::kNo:
          return "hold";
      }
      return "?";
    case Ask::kRead: {
      const auto next = policy.NextToRead(e.output);
      return next ? "read " + std::to_string(place.at(*next)) : "nothing";
    }
    case Ask::kDue: {
      std::string text;
      for (const auto& [id, cut] : policy.Due(at(e.at), outside)) {
        text += (text.empty() ? "" : ", ") + std::to_string(place.at(id)) + " " + Name(cut);
      }
      return text.empty() ? "nothing" : text;
    }
    case Ask::kDeadline: {
      const auto deadline = policy.Deadline(at(e.at), outside);
      if (deadline == Policy::Time::max()) return "never";
      return std::to_string(std::chrono::duration_cast<milliseconds>(deadline - t0).count());
    }
    case Ask::kArrive: {
      const auto cut =
          policy.Arrived(conns.empty() ? 0 : place.begin()->first, e.bytes, 0, e.ended, at(e.at));
      return cut ? Name(*cut) : "kept";
    }
    case Ask::kOwed:
      return std::to_string(policy.OwedWith(e.output));
    case Ask::kStop:
      switch (policy.StopCheck(at(e.at), at(e.progress))) {
        case receiver::StopVerdict::kGoOn:
          return "go on";
        case receiver::StopVerdict::kStalled:
          return "stalled";
        case receiver::StopVerdict::kCeiling:
          return "ceiling";
      }
      return "?";
    case Ask::kExtend:
      return policy.ExtendNow(at(e.at), at(e.told), at(e.progress)) ? "extend" : "wait";
    case Ask::kExtendBy:
      return std::to_string(policy.ExtendBy(at(e.at)).count());
  }
  return "?";
}

TEST(Policy, DecidesEveryRuleFromTheStateAndOneEvent) {
  Limits l;  // idle 5 s, lifetime 30 s, grace 2 s, stall 10 s, stop limit 90 s
  l.budget = 1 * kMiB;
  l.stream_limit = 256 * kKiB;
  l.most_kept = 100;
  const Conn small_open{0, 100, 200};
  const Conn small_done{0, 100, 200, true};
  const Conn big_done{0, 100, 200 * kKiB, true};
  const Conn empty{0, 0, 0};
  const std::size_t over = 2 * kMiB;  // output that alone passes the budget
  const struct {
    const char* name;
    std::vector<Conn> conns;
    Event event;
    std::string decision;
  } cases[] = {
      // What is owed: each stream's report at most, an overhead for one still empty, the
      // kernel's count where it is more, and the output.
      {"owed: the reports, the empty, the kernel's count and the output",
       {small_open, empty, {0, 100, 1000, false, 40000}},
       {Ask::kOwed, 0, 10},
       std::to_string(ReportBound(200) + kConnectionOverhead + kConnectionOverhead + 40000 + 10)},
      // Accepting.
      {"accepts below the budget", {small_open}, {Ask::kAccept}, "accept"},
      {"holds back when the output fills it", {small_open}, {Ask::kAccept, 0, l.budget}, "hold"},
      {"holds back when what the accepted streams will report fills it, open or finished",
       {{0, 0, 100 * kKiB}, {0, 0, 100 * kKiB, true}},
       {Ask::kAccept},
       "hold"},
      {"an empty stream owes its overhead only",
       std::vector<Conn>(l.budget / kConnectionOverhead - 1, empty),
       {Ask::kAccept},
       "accept"},
      {"holds back when the overheads fill it",
       std::vector<Conn>(l.budget / kConnectionOverhead, empty),
       {Ask::kAccept},
       "hold"},
      {"takes nothing more once stopping", {}, {Ask::kAccept, 0, 0, 0}, "hold"},
      {"accepts while the store has room", {}, {Ask::kAccept, 0, 0, -1, 0, 99}, "accept"},
      {"holds back once it keeps its most", {}, {Ask::kAccept, 0, 0, -1, 0, 100}, "hold"},
      {"rests after running out of descriptors", {}, {Ask::kAccept, 99, 0, -1, 0, 0, 0}, "hold"},
      {"and tries again after the rest", {}, {Ask::kAccept, 100, 0, -1, 0, 0, 0}, "accept"},
      {"accepts while few wait to be stored",
       {},
       {.ask = Ask::kAccept, .unstored = l.most_unstored - 1},
       "accept"},
      {"holds back while a few do", {}, {.ask = Ask::kAccept, .unstored = l.most_unstored}, "hold"},
      {"a round takes a burst at most",
       {},
       {.ask = Ask::kAccept, .taken = receiver::kAcceptBurst - 1},
       "accept"},
      {"the rest in the next",
       {},
       {.ask = Ask::kAccept, .taken = receiver::kAcceptBurst},
       "next round"},
      {"a stop that takes the queue takes it whatever the budget and the burst",
       {},
       {.ask = Ask::kAccept,
        .output = over,
        .stop = 0,
        .unstored = l.most_unstored,
        .taken = receiver::kAcceptBurst,
        .take_queued = true},
       "accept"},
      // Adopted streams.
      {"one handled at each of two stops is given up at once",
       {{-3000, -3000, 10, false, 0, true, 2}, {-3000, -3000, 10, false, 0, true, 1}},
       {Ask::kDue, 0},
       "0 given up"},
      {"and is due now", {{-3000, -3000, 10, false, 0, true, 2}}, {Ask::kDeadline, 0}, "0"},
      {"those left are read in the order they were accepted, whatever the order passed",
       {{-1000, -1000, 10, true, 0, true}, {-3000, -3000, 10, true, 0, true}},
       {Ask::kRead},
       "read 1"},
      // The limit.
      {"a stream at its limit is kept",
       {{}},
       {Ask::kArrive, 10, 0, -1, 0, 0, -1, 256 * kKiB},
       "kept"},
      {"one byte past it is cut",
       {{}},
       {Ask::kArrive, 10, 0, -1, 0, 0, -1, 256 * kKiB + 1},
       "limit"},
      {"also when it has ended",
       {{}},
       {Ask::kArrive, 10, 0, -1, 0, 0, -1, 256 * kKiB + 1, true},
       "limit"},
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
      // Quiet streams: never cut for slowness alone.
      {"a quiet stream is kept while nobody waits",
       {small_open, empty},
       {Ask::kDue, 29999},
       "nothing"},
      {"and while those who wait can be taken",
       {small_open},
       {Ask::kDue, 20000, 0, -1, 5},
       "nothing"},
      {"open for its lifetime while still sending",
       {{0, 29000, 10}},
       {Ask::kDue, 30000},
       "0 lifetime"},
      {"a finished stream has no lifetime", {small_done}, {Ask::kDue, 30000}, "nothing"},
      {"an adopted stream's lifetime runs from its first acceptance",
       {{-28000, -1000, 10, false, 0, true}},
       {Ask::kDue, 2000},
       "0 lifetime"},
      // Cut to make room, only while connections wait that accepting cannot take: the quietest
      // first, only those quiet for the idle time, as many as make room.
      {"the waiting need the budget: the quietest is cut, then no more than needed",
       {{0, 1000, 50 * kKiB}, {0, 0, 50 * kKiB}, {0, 500, 50 * kKiB}, {0, 0, 50 * kKiB}},
       {Ask::kDue, 4000, 0, -1, 1},
       "1 budget"},
      {"the output fills it: every quiet one goes",
       {{0, 0, 100}, {0, 500, 100}},
       {Ask::kDue, 4000, over, -1, 1},
       "0 budget, 1 budget"},
      {"empty or not, by quietness alone",
       {{0, 900, 100}, empty},
       {Ask::kDue, 4000, over, -1, 1},
       "1 budget, 0 budget"},
      {"one quiet for less than the idle time is never cut",
       {{0, 2001, 100}},
       {Ask::kDue, 4000, over, -1, 1},
       "nothing"},
      {"a finished stream is never cut for room",
       {big_done, big_done, big_done},
       {Ask::kDue, 4000, over, -1, 1},
       "nothing"},
      {"the waiting need descriptors: one cut for each quiet for the idle time, as time-outs",
       {small_open, small_open, small_open},
       {Ask::kDue, 5100, 0, -1, 2, 0, 5050},
       "0 idle, 1 idle"},
      {"not one quiet for less", {small_open}, {Ask::kDue, 5099, 0, -1, 2, 0, 5050}, "nothing"},
      {"the waiting need the store's slots",
       {small_open, small_open},
       {Ask::kDue, 5100, 0, -1, 1, 100},
       "0 idle"},
      {"one past its lifetime is cut once, for its lifetime, however quiet",
       {{0, 100, 100}},
       {Ask::kDue, 30000, over, -1, 1},
       "0 lifetime"},
      {"for the budget, quiet for 2 s is enough whatever the idle time",
       {{0, 1900, 100}},
       {Ask::kDue, 3900, over, -1, 1},
       "0 budget"},
      {"an adopted stream's quiet time goes on from its last byte",
       {{-3000, -3000, 10, false, 0, true}},
       {Ask::kDue, 0, over, -1, 1},
       "0 budget"},
      {"nobody is cut for the waiting during a stop",
       {small_open},
       {Ask::kDue, 4000, over, 3000, 1},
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
      {"a stop goes on while its output moves",
       {small_done},
       {Ask::kStop, 50000, 0, 1000, 0, 0, -1, 0, false, 45000},
       "go on"},
      {"it has stalled after the stall bound of nothing",
       {small_done},
       {Ask::kStop, 55000, 0, 1000, 0, 0, -1, 0, false, 45000},
       "stalled"},
      {"counted from the stop when nothing moved since",
       {small_done},
       {Ask::kStop, 10999, 0, 1000},
       "go on"},
      {"and stalled then", {small_done}, {Ask::kStop, 11000, 0, 1000}, "stalled"},
      {"it ends at its limit however it moves",
       {small_done},
       {Ask::kStop, 91000, 0, 1000, 0, 0, -1, 0, false, 91000},
       "ceiling"},
      {"the manager is told at once",
       {},
       {Ask::kExtend, 1000, 0, 1000, 0, 0, -1, 0, false, 1000},
       "extend"},
      {"at most once a second",
       {},
       {Ask::kExtend, 2400, 0, 1000, 0, 0, -1, 0, false, 2300, 1500},
       "wait"},
      {"again after it",
       {},
       {Ask::kExtend, 2500, 0, 1000, 0, 0, -1, 0, false, 2300, 1500},
       "extend"},
      {"never while nothing moves",
       {},
       {Ask::kExtend, 2600, 0, 1000, 0, 0, -1, 0, false, 1500, 1500},
       "wait"},
      {"nor before a stop", {}, {Ask::kExtend, 2600, 0, -1, 0, 0, -1, 0, false, 2600}, "wait"},
      {"by the stall bound and a margin", {}, {Ask::kExtendBy, 1000, 0, 0}, "13000"},
      {"never past the stop's limit", {}, {Ask::kExtendBy, 85000, 0, 0}, "8000"},
      // Deadlines: the first of what is due next.
      {"nothing open: never", {small_done}, {Ask::kDeadline, 0}, "never"},
      {"a quiet stream's lifetime while nobody waits",
       {{0, 100, 1}},
       {Ask::kDeadline, 60},
       "30000"},
      {"the quietest's flood quiet time while some wait for the budget",
       {{0, 100, 1}, {0, 50, 1}},
       {Ask::kDeadline, 60, over, -1, 1},
       "2050"},
      {"its idle time while some wait for a slot",
       {{0, 100, 1}, {0, 50, 1}},
       {Ask::kDeadline, 60, 0, -1, 1, 100},
       "5050"},
      {"the end of the rest after running out of descriptors",
       {},
       {Ask::kDeadline, 50, 0, -1, 0, 0, 0},
       "100"},
      {"the grace's end", {small_open}, {Ask::kDeadline, 500, 0, 400}, "2400"},
      {"the stop's limit once nothing is open",
       {small_done},
       {Ask::kDeadline, 500, 0, 400},
       "90400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(l, c.conns, c.event), c.decision) << c.name;
  }
}

TEST(Policy, AStreamLeavesEverySetItWasIn) {
  // Removing what was read or cut gives back all it owed, whatever its state.
  Limits l;
  Policy policy(l);
  const Policy::Time t0{};
  const Policy::Id open = policy.Accepted(t0);
  const Policy::Id done = policy.Accepted(t0);
  policy.Arrived(open, 500, 0, false, t0);
  policy.Arrived(done, 700, 9000, true, t0);
  EXPECT_EQ(policy.OwedWith(0), ReportBound(500) + kConnectionOverhead + 9000);
  policy.Removed(done);
  policy.Removed(open);
  EXPECT_EQ(policy.OwedWith(0), 0U);
  EXPECT_TRUE(policy.Empty());
  EXPECT_EQ(policy.NextToRead(0), std::nullopt);
  EXPECT_TRUE(policy.Due(t0 + std::chrono::hours(1), {1 << 30, 0, 1}).empty());
  EXPECT_EQ(policy.Deadline(t0, {1 << 30, 0, 1}), Policy::Time::max());
}

TEST(RoomFor, RaisesABufferOnceItIsHalfFullThenReadsIntoMemory) {
  const struct {
    const char* name;
    std::size_t unread;
    std::size_t memory;
    std::size_t buffer;
    bool raised;
    receiver::Room room;
  } cases[] = {
      {"below half", 60000, 65535, 131072, false, receiver::Room::kEnough},
      {"at half: a bigger buffer", 60000, 65536, 131072, false, receiver::Room::kRaise},
      {"half of the raised one: into memory", 200000, 212992, 425984, true, receiver::Room::kDrain},
      {"nothing unread needs nothing", 0, 100000, 131072, true, receiver::Room::kEnough},
      {"a buffer not known: nothing", 1000, 100000, 0, false, receiver::Room::kEnough},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receiver::RoomFor(c.unread, c.memory, c.buffer, c.raised), c.room) << c.name;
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

// A stream cut by the policy is reported with what its reading found, where that says more.
TEST(Policy, WhatAReadFindsOutranksTheCutAskedFor) {
  const struct {
    Cut asked;
    Cut read;
    Cut reported;
  } cases[] = {
      {Cut::kIdle, Cut::kNone, Cut::kIdle},
      {Cut::kStopped, Cut::kError, Cut::kError},
      {Cut::kBudget, Cut::kLimit, Cut::kLimit},
      {Cut::kLifetime, Cut::kBudget, Cut::kBudget},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receiver::CutWith(c.asked, c.read), c.reported) << Name(c.asked) << Name(c.read);
  }
}

}  // namespace
