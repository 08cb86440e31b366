// The receiver's rules as a table: a state of connections and one event in, the decision out;
// no socket, no clock, no sleep.
#include "receiver/policy.h"

#include <gtest/gtest.h>

#include <limits>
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
  long last = 0;  // when its last byte came (when it has any), maybe before its acceptance
  std::size_t bytes = 0;
  bool ended = false;
  std::size_t memory = 0;     // what the kernel counts for what it holds
  bool adopted = false;       // left by the last instance, which accepted it
  std::uint32_t stops = 0;    // adopted: being handled at this many stops
  std::size_t in_memory = 0;  // read into memory
  std::size_t needs = 0;      // asks for this much read into memory when last looked at
  long room = -1;             // room was made for it then, when not -1
  bool clock = true;          // the kernel tells how long it has been quiet
};

enum class Ask {
  kAccept,     // how many connections does the accept phase take?
  kRead,       // which finished streams does the read phase read?
  kDue,        // which open streams are cut at `at`?
  kDeadline,   // when is the next thing due, in ms?
  kNextRound,  // when does the loop look again, and is it woken by the output?
  kArrive,     // connection 0 now holds `bytes`: is it cut?
  kHeld,       // what is held, in bytes?
  kGrant,      // connection 0 needs `room` for `bytes` unread: what does it get?
  kHeldRoom,   // which of those held back are looked at again?
  kCuts,       // how many are cut at `at`?
  kStop,       // does a stop go on at `at`, its output having last moved at `progress`?
  kExtend,     // is the service manager told to wait longer at `at`, last told at `told`?
  kExtendBy,   // by how much, in ms?
};

constexpr long kNever = -1000000;

struct Event {
  Ask ask;
  long at = 0;
  std::size_t output = 0;       // output held
  long stop = -1;               // a stop began at this time, when not -1
  std::size_t waiting = 0;      // connections in the listen queue
  std::size_t kept = 0;         // connections kept for a crash
  long out_of_fds = -1;         // accepting ran out of descriptors at this time, when not -1
  std::size_t bytes = 0;        // for kArrive
  bool ended = false;           // for kArrive
  long progress = kNever;       // for kStop and kExtend
  long told = kNever;           // for kExtend
  std::size_t pending = 1;      // for kStop and kExtend: what the output has still to write
  bool listener_ready = false;  // for kNextRound: the listen queue may hold connections
  bool asked = false;           // a stop was asked for (a signal, or the reports had enough)
  std::size_t unstored = 0;     // kept connections not yet sent to the store
  bool take_queued = false;     // the stop takes what the listen queue holds
  receiver::Room room = receiver::Room::kDrain;  // for kGrant
  long removed = -1;          // that connection was read before the ask, when not -1
  bool removed_kept = false;  // and the store keeps its descriptor open a while yet
  std::size_t which = 0;      // for kGrant: the connection asking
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

const char* Name(receiver::Room room) {
  switch (room) {
    case receiver::Room::kEnough:
      return "enough";
    case receiver::Room::kRaise:
      return "raise";
    case receiver::Room::kDrain:
      return "drain";
    case receiver::Room::kHold:
      return "hold";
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
  std::vector<Policy::AdoptedTimes> left;
  for (const Conn& c : conns) {
    if (c.adopted) left.push_back({at(c.accepted), at(c.last), c.stops});
  }
  const std::vector<Policy::Id> adopted = policy.AdoptedAll(left);
  std::map<Policy::Id, std::size_t> place;
  std::vector<Policy::Id> ids;
  for (std::size_t i = 0, next = 0; i < conns.size(); ++i) {
    const Conn& c = conns[i];
    const Policy::Id id = c.adopted ? adopted[next++] : policy.Accepted(at(c.accepted));
    place[id] = i;
    ids.push_back(id);
    const auto look = [&](long when, std::size_t bytes, std::size_t memory, std::size_t in_memory,
                          bool ended) {
      Policy::Look l{bytes, memory, in_memory, ended, std::nullopt};
      // The kernel's clock counts from the last byte, or, while none came, from the handshake.
      const long from = bytes > 0 || c.last < c.accepted ? c.last : c.accepted;
      if (c.clock) l.last = at(std::min(when, from));
      policy.Arrived(id, l, at(when));
    };
    // The loop looks at once: at its acceptance, or, adopted, at the start; then what came by
    // `last`, if later.
    const long first = c.adopted ? 0 : c.accepted;
    const bool later = c.last > first;
    if (later) look(first, 0, 0, 0, false);
    look(later ? c.last : first, c.bytes, c.memory, c.in_memory, c.ended);
    if (c.needs > 0) {
      policy.Grant(id, receiver::Room::kDrain, c.needs, 0, at(later ? c.last : first));
    }
    if (c.room >= 0) policy.Grant(id, receiver::Room::kDrain, 1, 0, at(c.room));
  }
  if (e.out_of_fds >= 0) policy.OutOfDescriptors(at(e.out_of_fds));
  if (e.removed >= 0) {
    policy.Removed(ids.at(static_cast<std::size_t>(e.removed)), !e.removed_kept);
  }
  if (e.asked || e.take_queued) policy.AskStop(e.take_queued);
  if (e.stop >= 0) policy.Stop(at(e.stop));
  // The manager was last told at `told` (a round of the stop while its output moved), and the
  // output last moved at `progress` (it wrote a byte more); `pending` 0: all is written.
  std::uint64_t written = 0;
  if (e.told != kNever) policy.StopRound(at(e.told), ++written, 1);
  if (e.progress != kNever) policy.OutputAt(at(e.progress), ++written, 1);
  const auto stop_round = [&] { return policy.StopRound(at(e.at), written, e.pending); };
  const Outside outside{e.output, e.kept, e.waiting, e.unstored};
  switch (e.ask) {
    case Ask::kAccept: {
      const std::size_t take = policy.PlanAccept(at(e.at), outside);
      if (take == std::numeric_limits<std::size_t>::max()) return "take all";
      return take == 0 ? "hold" : "take " + std::to_string(take);
    }
    case Ask::kRead: {
      std::string text;
      for (const Policy::Id id : policy.PlanRead(e.output).read) {
        text += (text.empty() ? "read " : ", ") + std::to_string(place.at(id));
      }
      return text.empty() ? "nothing" : text;
    }
    case Ask::kDue: {
      std::string text;
      for (const auto& [id, cut] : policy.Due(at(e.at), outside)) {
        text += (text.empty() ? "" : ", ") + std::to_string(place.at(id)) + " " + Name(cut);
      }
      return text.empty() ? "nothing" : text;
    }
    case Ask::kDeadline:
    case Ask::kNextRound: {
      const auto next = e.ask == Ask::kDeadline
                            ? Policy::Next{policy.Deadline(at(e.at), outside), false}
                            : policy.NextRound(at(e.at), e.listener_ready, outside);
      const std::string woken = next.wake_on_output ? ", or as the output moves" : "";
      if (next.at == Policy::Time::max()) return "never" + woken;
      return std::to_string(std::chrono::duration_cast<milliseconds>(next.at - t0).count()) + woken;
    }
    case Ask::kArrive: {
      const auto cut = policy.Arrived(ids.at(0), {e.bytes, 0, 0, e.ended, at(e.at)}, at(e.at));
      return cut ? Name(*cut) : "kept";
    }
    case Ask::kHeld:
      return std::to_string(policy.HeldWith(e.output));
    case Ask::kGrant:
      return Name(policy.Grant(ids.at(e.which), e.room, e.bytes, e.output, at(e.at)));
    case Ask::kHeldRoom: {
      std::string text;
      for (const Policy::Id id : policy.HeldWithRoom(e.output)) {
        text += (text.empty() ? "" : ", ") + std::to_string(place.at(id));
      }
      return text.empty() ? "nothing" : text;
    }
    case Ask::kCuts:
      return std::to_string(policy.Due(at(e.at), outside).size());
    case Ask::kStop:
      switch (stop_round().verdict) {
        case receiver::StopVerdict::kGoOn:
          return "go on";
        case receiver::StopVerdict::kBegin:
          return "begin";
        case receiver::StopVerdict::kDone:
          return "done";
        case receiver::StopVerdict::kStalled:
          return "stalled";
        case receiver::StopVerdict::kCeiling:
          return "ceiling";
      }
      return "?";
    case Ask::kExtend:
      return stop_round().extend_by ? "extend" : "wait";
    case Ask::kExtendBy: {
      const auto by = stop_round().extend_by;
      return by ? std::to_string(by->count()) : "none";
    }
  }
  return "?";
}

TEST(Policy, DecidesEveryRuleFromTheStateAndOneEvent) {
  Limits l;  // idle 5 s, lifetime 30 s, grace 2 s, stall 10 s, stop limit 90 s
  l.budget = 1 * kMiB;
  l.stream_limit = 256 * kKiB;
  l.most_kept = 100;
  l.most_unstored = 80;
  const Conn small_open{0, 100, 200};
  const Conn small_done{0, 100, 200, true};
  const Conn big_done{0, 100, 200 * kKiB, true};
  const Conn empty{0, 0, 0};
  // An open stream whose socket holds 400 KiB as the kernel counts it: three pass the budget.
  const auto big_open = [](long last) { return Conn{0, last, 300 * kKiB, false, 400 * kKiB}; };
  const std::size_t over = 2 * kMiB;  // output that alone passes the budget
  const long floor = receiver::kBudgetFloor.count();
  const std::string burst = "take " + std::to_string(receiver::kAcceptBurst);
  std::string read_burst = "read 0";
  for (std::size_t i = 1; i < receiver::kReadBurst; ++i) read_burst += ", " + std::to_string(i);
  const struct {
    const char* name;
    std::vector<Conn> conns;
    Event event;
    std::string decision;
  } cases[] = {
      // What is held: each finished stream's report at most, what each open one holds in the
      // kernel and in memory with its overhead, and the output.
      {"held: the reports, the kernel's counts, what was read and the output",
       {small_open, small_done, {0, 100, 1000, false, 40000, false, 0, 30000}},
       {Ask::kHeld, 0, 10},
       std::to_string(kConnectionOverhead + ReportBound(200) + kConnectionOverhead + 40000 + 30000 +
                      10)},
      // Accepting: what open streams hold never keeps a connection out.
      {"a burst below the budget", {small_open}, {Ask::kAccept}, burst},
      {"whatever open streams hold, in the kernel or in memory",
       {big_open(0), big_open(0), big_open(0), {0, 0, 100, false, 0, false, 0, 900 * kKiB}},
       {Ask::kAccept},
       burst},
      {"and however many are open", std::vector<Conn>(5000, empty), {Ask::kAccept}, burst},
      {"holds back when the output fills it",
       {small_open},
       {Ask::kAccept, 0, l.budget + 1},
       "hold"},
      {"holds back when the finished streams' reports fill it",
       {{0, 0, 100 * kKiB, true}, {0, 0, 100 * kKiB, true}},
       {Ask::kAccept},
       "hold"},
      {"takes nothing more once stopping", {}, {Ask::kAccept, 0, 0, 0}, "hold"},
      {"nor once a stop is asked for", {}, {.ask = Ask::kAccept, .asked = true}, "hold"},
      {"no more than the store has room for", {}, {Ask::kAccept, 0, 0, -1, 0, 99}, "take 1"},
      {"holds back once it keeps its most", {}, {Ask::kAccept, 0, 0, -1, 0, 100}, "hold"},
      {"rests after running out of descriptors", {}, {Ask::kAccept, 99, 0, -1, 0, 0, 0}, "hold"},
      {"and tries again after the rest", {}, {Ask::kAccept, 100, 0, -1, 0, 0, 0}, burst},
      {"or once a stream handed on frees a descriptor",
       {{0, 0, 10, true}},
       {.ask = Ask::kAccept, .at = 50, .out_of_fds = 0, .removed = 0},
       burst},
      {"but not one whose descriptor the store keeps open",
       {{0, 0, 10, true}},
       {.ask = Ask::kAccept, .at = 50, .out_of_fds = 0, .removed = 0, .removed_kept = true},
       "hold"},
      {"no more than may wait to be stored",
       {},
       {.ask = Ask::kAccept, .unstored = l.most_unstored - 10},
       "take 10"},
      {"holds back while a few do", {}, {.ask = Ask::kAccept, .unstored = l.most_unstored}, "hold"},
      {"each counted at what the last phase's largest finished stream owes",
       {small_done, {0, 0, 20 * kKiB, true}, small_open},
       {Ask::kAccept},
       "take " + std::to_string((l.budget - ReportBound(200) - ReportBound(20 * kKiB)) /
                                    ReportBound(20 * kKiB) +
                                1)},
      {"one at least while within the budget",
       {{0, 0, 150 * kKiB, true}},
       {Ask::kAccept},
       "take 1"},
      {"a stop that takes the queue takes it whatever the budget and the burst",
       {},
       {.ask = Ask::kAccept,
        .output = over,
        .stop = 0,
        .unstored = l.most_unstored,
        .take_queued = true},
       "take all"},
      // Room for an open stream that fills its buffer.
      {"a bigger buffer while what is held leaves room",
       {big_open(0)},
       {.ask = Ask::kGrant, .bytes = 60 * kKiB, .room = receiver::Room::kRaise},
       "raise"},
      {"not while the budget is short: read into memory instead",
       {big_open(0), big_open(0), big_open(0)},
       {.ask = Ask::kGrant, .bytes = 60 * kKiB, .room = receiver::Room::kRaise},
       "drain"},
      {"into memory while what the receiver holds leaves room",
       {small_open},
       {.ask = Ask::kGrant, .output = 900 * kKiB, .bytes = 100 * kKiB},
       "drain"},
      {"held back in the kernel when it does not",
       {small_open},
       {.ask = Ask::kGrant, .output = 1000 * kKiB, .bytes = 100 * kKiB},
       "hold"},
      {"counting the finished streams' reports",
       {small_open, {0, 0, 100 * kKiB, true}},
       {.ask = Ask::kGrant, .bytes = 500 * kKiB},
       "hold"},
      {"one stream alone in memory always moves",
       {{0, 0, 900 * kKiB, false, 0, false, 0, 900 * kKiB}},
       {.ask = Ask::kGrant, .bytes = 200 * kKiB},
       "drain"},
      {"the first of those holding memory always moves, past the budget",
       {{0, 0, 600 * kKiB, false, 0, false, 0, 600 * kKiB},
        {0, 0, 400 * kKiB, false, 0, false, 0, 400 * kKiB}},
       {.ask = Ask::kGrant, .bytes = 200 * kKiB},
       "drain"},
      {"a later one waits: none holds half a stream the others wait on",
       {{0, 0, 600 * kKiB, false, 0, false, 0, 600 * kKiB},
        {0, 0, 400 * kKiB, false, 0, false, 0, 400 * kKiB}},
       {.ask = Ask::kGrant, .bytes = 200 * kKiB, .which = 1},
       "hold"},
      {"the first holder held back is looked at again before those ahead of it",
       {{0, 0, 1000 * kKiB, false, 0, false, 0, 1000 * kKiB},
        {0, 0, 10, false, 0, false, 0, 0, 1100 * kKiB},
        {0, 0, 10 * kKiB, false, 0, false, 0, 10 * kKiB, 300 * kKiB}},
       {.ask = Ask::kHeldRoom, .removed = 0},
       "2"},
      {"nothing is needed: nothing",
       {small_open},
       {.ask = Ask::kGrant, .room = receiver::Room::kEnough},
       "enough"},
      {"one held back is looked at again once room frees",
       {{0, 0, 100 * kKiB, true}, {0, 0, 10, false, 0, false, 0, 0, 500 * kKiB}},
       {.ask = Ask::kHeldRoom, .removed = 0},
       "1"},
      {"not before",
       {{0, 0, 100 * kKiB, true}, {0, 0, 10, false, 0, false, 0, 0, 500 * kKiB}},
       {.ask = Ask::kHeldRoom},
       "nothing"},
      {"as many as the room fits, first accepted first",
       {{0, 0, 100 * kKiB, true},
        {0, 0, 10, false, 0, false, 0, 0, 500 * kKiB},
        {0, 0, 10, false, 0, false, 0, 0, 500 * kKiB},
        {0, 0, 10, false, 0, false, 0, 0, 500 * kKiB}},
       {.ask = Ask::kHeldRoom, .removed = 0},
       "1, 2"},
      // Adopted streams.
      {"one handled at each of two stops is given up at once",
       {{-3000, -3000, 10, false, 0, true, 2}, {-3000, -3000, 10, false, 0, true, 1}},
       {Ask::kDue, 0},
       "0 given up"},
      {"and is due now", {{-3000, -3000, 10, false, 0, true, 2}}, {Ask::kDeadline, 0}, "0"},
      {"those left are read in the order they were accepted, whatever the order passed",
       {{-1000, -1000, 10, true, 0, true}, {-3000, -3000, 10, true, 0, true}},
       {Ask::kRead},
       "read 1, 0"},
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
       "read 1, 2, 3"},
      {"as many as the budget has room for beside the reports of those before",
       {small_done, {0, 100, 80 * kKiB, true}, {0, 100, 80 * kKiB, true}},
       {Ask::kRead, 0, 100 * kKiB},
       "read 0, 1"},
      {"a burst at most", std::vector<Conn>(70, small_done), {Ask::kRead}, read_burst},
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
      // Within the budget, a quiet stream is never cut for it.
      {"a quiet stream is kept while what is held is within the budget",
       {small_open, empty, big_open(0), big_open(0)},
       {Ask::kDue, 29999},
       "nothing"},
      {"also while connections wait that accepting takes",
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
      // Past the budget, open streams are cut until it is within it: those quiet for 2 s by the
      // kernel's clock, the quietest first, then those open past the floor, the longest first.
      {"the quietest first, then no more than brings it within",
       {big_open(1000), big_open(0), big_open(500), big_open(0)},
       {Ask::kDue, 4000},
       "1 budget, 3 budget"},
      {"whether or not anybody waits",
       {big_open(1000), big_open(0), big_open(500), big_open(0)},
       {Ask::kDue, 4000, 0, -1, 3},
       "1 budget, 3 budget"},
      {"the output's part counts: every quiet one goes",
       {{0, 0, 100}, {0, 500, 100}},
       {Ask::kDue, 4000, over},
       "0 budget, 1 budget"},
      {"empty or not, by quietness alone",
       {{0, 900, 100}, empty},
       {Ask::kDue, 4000, over},
       "1 budget, 0 budget"},
      {"quiet in the listen queue counts: cut as it is taken",
       {{3000, 0, 300 * kKiB, false, 3 * kMiB}},
       {Ask::kDue, 3000},
       "0 budget"},
      {"quiet for 2 s is enough whatever the idle time",
       {{0, 1900, 100}},
       {Ask::kDue, 3900, over},
       "0 budget"},
      {"one quiet for less is not cut as quiet",
       {{0, 2001, 100}},
       {Ask::kDue, 4000, over},
       "nothing"},
      {"nor before the floor while it sends",
       {{0, floor - 1, 100, false, 2 * kMiB}, {1000, floor - 1, 100, false, 2 * kMiB}},
       {Ask::kDue, floor - 1},
       "nothing"},
      {"then the longest open, as many as bring it within",
       {{0, floor - 1, 100, false, 2 * kMiB}, {1000, floor - 1, 100, false, 2 * kMiB}},
       {Ask::kDue, floor + 1000},
       "0 budget, 1 budget"},
      {"only those past the floor",
       {{0, floor - 1, 100, false, 2 * kMiB}, {1000, floor - 1, 100, false, 2 * kMiB}},
       {Ask::kDue, floor},
       "0 budget"},
      {"one held back is never cut as quiet: its sender cannot send",
       {{0, 3000, 100, false, 0, false, 0, 900 * kKiB},
        {0, 0, 10, false, 400 * kKiB, false, 0, 0, 200 * kKiB}},
       {Ask::kDue, 4000},
       "nothing"},
      {"nor by the floor: the one it lets go is cut instead",
       {{0, 3000, 100, false, 0, false, 0, 900 * kKiB},
        {0, 0, 10, false, 400 * kKiB, false, 0, 0, 200 * kKiB}},
       {Ask::kDue, floor},
       "0 budget"},
      {"only its lifetime ends it",
       {{0, 0, 200 * kKiB, true}, {0, 0, 10, false, 400 * kKiB, false, 0, 0, 200 * kKiB}},
       {Ask::kDue, 30000},
       "1 lifetime"},
      {"before then, nothing",
       {{0, 0, 200 * kKiB, true}, {0, 0, 10, false, 400 * kKiB, false, 0, 0, 200 * kKiB}},
       {Ask::kDue, 29999},
       "nothing"},
      {"room made restarts the floor too",
       {{0, floor + 4990, 100, false, 2 * kMiB, false, 0, 0, 0, 5000}},
       {Ask::kDue, floor + 4999},
       "nothing"},
      {"which then counts from it",
       {{0, floor + 4990, 100, false, 2 * kMiB, false, 0, 0, 0, 5000}},
       {Ask::kDue, floor + 5000},
       "0 budget"},
      {"room made restarts the quiet time",
       {{0, 0, 100, false, 2 * kMiB, false, 0, 0, 0, 3000}},
       {Ask::kDue, 4999},
       "nothing"},
      {"from which it counts",
       {{0, 0, 100, false, 2 * kMiB, false, 0, 0, 0, 3000}},
       {Ask::kDue, 5000},
       "0 budget"},
      {"a finished stream is never cut for room",
       {big_done, big_done, big_done},
       {Ask::kDue, floor, over},
       "nothing"},
      {"one past its lifetime is cut once, for its lifetime, however quiet",
       {{0, 100, 100}},
       {Ask::kDue, 30000, over},
       "0 lifetime"},
      {"a burst at a time",
       std::vector<Conn>(100, big_open(0)),
       {Ask::kCuts, 4000},
       std::to_string(receiver::kAcceptBurst)},
      {"an adopted stream's quiet time goes on from its last byte, by the store's clock",
       {{-3000, -3000, 10, false, 0, true, 0, 0, 0, -1, false}},
       {Ask::kDue, 0, over},
       "0 budget"},
      {"or by the kernel's, which wins",
       {{-3000, -500, 10, false, 0, true}},
       {Ask::kDue, 0, over},
       "nothing"},
      {"nobody is cut for the budget during a stop",
       {small_open},
       {Ask::kDue, 4000, over, 3000, 1},
       "nothing"},
      // For descriptors and the store's slots, only while connections wait.
      {"the waiting need descriptors: one cut for each quiet for the idle time, as time-outs",
       {small_open, small_open, small_open},
       {Ask::kDue, 5100, 0, -1, 2, 0, 5050},
       "0 idle, 1 idle"},
      {"not one quiet for less", {small_open}, {Ask::kDue, 5099, 0, -1, 2, 0, 5050}, "nothing"},
      {"quiet by the kernel's clock",
       {{5000, 0, 100}},
       {Ask::kDue, 5000, 0, -1, 1, 0, 5000},
       "0 idle"},
      {"the waiting need the store's slots",
       {small_open, small_open},
       {Ask::kDue, 5100, 0, -1, 1, 100},
       "0 idle"},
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
      {"by the stall bound and a margin",
       {},
       {.ask = Ask::kExtendBy, .at = 1000, .stop = 0, .progress = 1000},
       "13000"},
      {"never past the stop's limit",
       {},
       {.ask = Ask::kExtendBy, .at = 85000, .stop = 0, .progress = 85000},
       "8000"},
      {"done once every stream is handed on and all is written",
       {},
       {.ask = Ask::kStop, .at = 2000, .stop = 1000, .pending = 0},
       "done"},
      {"not while the output still holds some",
       {},
       {.ask = Ask::kStop, .at = 2000, .stop = 1000, .pending = 1},
       "go on"},
      {"nor while a stream is still open",
       {small_open},
       {.ask = Ask::kStop, .at = 2000, .stop = 1000, .pending = 0},
       "go on"},
      {"one asked for begins at the round's end", {}, {.ask = Ask::kStop, .asked = true}, "begin"},
      // The loop's next look: at once where the next round has work, else the deadline.
      {"a stop asked for begins at once",
       {},
       {.ask = Ask::kNextRound, .at = 10, .asked = true},
       "10"},
      {"a finished stream with room is read at once",
       {small_done},
       {.ask = Ask::kNextRound, .at = 10},
       "10, or as the output moves"},
      {"one without waits for the output's room",
       {big_done},
       {.ask = Ask::kNextRound, .at = 10, .output = 100 * kKiB},
       "never, or as the output moves"},
      {"a listener that may be taken from now is",
       {},
       {.ask = Ask::kNextRound, .at = 10, .listener_ready = true},
       "10"},
      {"one kept out waits for the deadline, here never, or the output's room",
       {{0, 0, 100 * kKiB, true}, {0, 0, 100 * kKiB, true}},
       {.ask = Ask::kNextRound, .at = 10, .output = 64 * kMiB, .listener_ready = true},
       "never, or as the output moves"},
      {"one kept out for descriptors, the rest's end",
       {},
       {.ask = Ask::kNextRound, .at = 10, .out_of_fds = 0, .listener_ready = true},
       "100, or as the output moves"},
      {"a stop waits for the output, and its next word",
       {},
       {.ask = Ask::kNextRound, .at = 10, .stop = 0, .told = 5},
       "1005, or as the output moves"},
      {"nothing to do: the deadline, a quiet stream's lifetime",
       {small_open},
       {.ask = Ask::kNextRound, .at = 10},
       "30000"},
      // Deadlines: the first of what is due next.
      {"nothing open: never", {small_done}, {Ask::kDeadline, 0}, "never"},
      {"a quiet stream's lifetime while within the budget",
       {{0, 100, 1}},
       {Ask::kDeadline, 60},
       "30000"},
      {"past it, the quietest's flood quiet time",
       {{0, 100, 1}, {0, 50, 1}},
       {Ask::kDeadline, 60, over},
       "2050"},
      {"or the floor, where it comes first",
       {{0, floor - 500, 10, false, 2 * kMiB}},
       {Ask::kDeadline, floor - 400},
       std::to_string(floor)},
      {"one held back: its lifetime",
       {{0, 0, 200 * kKiB, true}, {0, 50, 10, false, 0, false, 0, 0, 100}},
       {Ask::kDeadline, 60},
       "30000"},
      {"its idle time while some wait for a slot",
       {{0, 100, 1}, {0, 50, 1}},
       {Ask::kDeadline, 60, 0, -1, 1, 100},
       "5050"},
      {"the end of the rest after running out of descriptors",
       {},
       {Ask::kDeadline, 50, 0, -1, 0, 0, 0},
       "100"},
      {"the grace's end", {small_open}, {Ask::kDeadline, 1500, 0, 400}, "2400"},
      {"the stall bound once nothing is open",
       {small_done},
       {Ask::kDeadline, 1500, 0, 400},
       "10400"},
      {"near the stop's limit, the next word while the output moves",
       {small_done},
       {.ask = Ask::kDeadline, .at = 86500, .stop = 400, .progress = 86000, .told = 86000},
       "87000"},
      {"and the limit itself once it has not moved for a while",
       {small_done},
       {.ask = Ask::kDeadline, .at = 86500, .stop = 400, .progress = 85000, .told = 85000},
       "90400"},
      {"a word to the service manager at once while the stop moves",
       {small_done},
       {Ask::kDeadline, 500, 0, 400},
       "500"},
      {"and a kExtendEvery after the last",
       {small_done},
       {.ask = Ask::kDeadline, .at = 600, .stop = 400, .told = 500},
       "1500"},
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
  const Policy::Id held = policy.Accepted(t0);
  policy.Arrived(open, {500, 9000, 300, false, std::nullopt}, t0);
  policy.Arrived(done, {700, 9000, 0, true, std::nullopt}, t0);
  policy.Arrived(held, {200, 1000, 0, false, std::nullopt}, t0);
  EXPECT_EQ(policy.Grant(held, receiver::Room::kDrain, 200, l.budget, t0), receiver::Room::kHold);
  EXPECT_EQ(policy.HeldWith(0),
            kConnectionOverhead + 9000 + 300 + ReportBound(700) + kConnectionOverhead + 1000);
  policy.Removed(done, true);
  policy.Removed(open, true);
  policy.Removed(held, true);
  EXPECT_EQ(policy.HeldWith(0), 0U);
  EXPECT_EQ(policy.InMemoryWith(0), 0U);
  EXPECT_TRUE(policy.HeldWithRoom(0).empty());
  EXPECT_TRUE(policy.Empty());
  EXPECT_TRUE(policy.PlanRead(0).read.empty());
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
