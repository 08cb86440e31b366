// The receiver's rules, apart from its loop: what each connection holds and what it will owe,
// whether to accept now, which finished stream to read next, which open streams to cut and why,
// when to make room for an open stream, and how a stop goes on or ends. It keeps the one table
// of connections (receiver/connection.h), whose rules' part it alone writes; it sees numbers and
// times and returns decisions, and makes no system call, so that a table shows every rule
// without a clock.
//
// The model: the kernel holds each stream until its sender has finished. An open stream is not
// read; what it holds is learnt from its socket. A finished stream is read once, whole, when the
// output has room for its report, and is never cut for room. What open streams hold never keeps
// a connection out: accepting waits only for descriptors, the store, and what the finished
// streams and the output must still write. Open streams are bounded by cutting: while what they
// hold passes what the budget leaves, the quiet ones go first, then those open longest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "receiver/connection.h"
#include "receiver/stream.h"

namespace receiver {

// The most a stream may carry.
inline constexpr std::size_t kMaxStream = std::size_t{1} << 20;
// What the kernel and the receiver keep for a connection beyond its bytes.
inline constexpr std::size_t kConnectionOverhead = 2048;
// How long an open stream must have sent nothing, by the kernel's clock, before it may be cut for
// the budget, whatever `idle` says: a sender closes one second after its last byte, so no real
// sender is cut by it, while a flood that holds the budget is.
inline constexpr std::chrono::milliseconds kFloodQuiet{2000};
// How long a stream that still sends is left open, whatever the budget, before it may be cut
// for it, the longest open first: counted from its acceptance, or from when the receiver last
// made room for it (the time it waited for that was the receiver's); one held back for room is
// ended only by its lifetime. A real sender closes one second after its last byte: a thousand
// at once at nice 19, beside two busy cores, took at most 1.27 s from their connect to their
// close, so ten seconds leaves some eight times that, while a trickle that holds the budget is
// cut well within its lifetime.
inline constexpr std::chrono::milliseconds kBudgetFloor{10000};
// How many connections one round of the loop takes at most, so that a steady stream of new ones
// never holds up the reading of those taken.
inline constexpr std::size_t kAcceptBurst = 64;
// How many finished streams one round reads at most, and for how long: a few, so that signals,
// time-outs and the stop's bounds are seen between them however slow the reports are to make;
// the next round comes at once while more have room.
inline constexpr std::size_t kReadBurst = 64;
inline constexpr std::chrono::milliseconds kReadRound{20};
// Out of descriptors, accepting rests this long, or until a connection ends, instead of spinning.
inline constexpr std::chrono::milliseconds kAcceptRetry{100};
// During a stop that moves, how often the service manager is told to wait longer, and by how
// much more than the stall bound.
inline constexpr std::chrono::milliseconds kExtendEvery{1000};
inline constexpr std::chrono::milliseconds kExtendMargin{3000};
// At the end, how long the last messages to the service manager (the store's, STOPPING) wait at
// most for its socket to take one: within the margin above, so that a manager that reads
// nothing never keeps the receiver from exiting.
inline constexpr std::chrono::milliseconds kLastWords{2000};

// A stream being handled at each of this many stops is given up: reported unread, never read
// again, so that one whose handling kills the receiver cannot kill every instance after it.
inline constexpr std::uint32_t kMostStops = 2;
constexpr bool GivesUp(std::uint32_t stops) { return stops >= kMostStops; }

// What the kernel's TCP state and received count (TCP_INFO) say of a connection that is open
// or ended in order: the bytes it carries, whether its sender has ended it, and whether the
// count must be confirmed before it cuts the stream. The kernel reads the state before the
// count, so a sender's end landing between the two reads as one byte more while the state
// still says open: a stream sent whole at `limit` bytes would seem one past it.
struct TcpCount {
  std::size_t bytes = 0;
  bool ended = false;
  bool confirm = false;
};
inline constexpr std::uint8_t kTcpEstablished = 1;
inline constexpr std::uint8_t kTcpCloseWait = 8;
constexpr TcpCount CountFromTcpInfo(std::uint8_t state, std::uint64_t bytes_received,
                                    std::size_t limit) {
  // Past the first state, the peer has ended the stream; its end is counted as a byte of its own.
  if (state == kTcpCloseWait) {
    return {static_cast<std::size_t>(bytes_received > 0 ? bytes_received - 1 : 0), true, false};
  }
  const auto bytes = static_cast<std::size_t>(bytes_received);
  return {bytes, false, bytes > limit};
}

// The cut a stream read to be cut for `asked` is reported with: what its reading found (a failed
// read, the limit) says more.
constexpr Cut CutWith(Cut asked, Cut read) { return read != Cut::kNone ? read : asked; }

// What a report of a stream of `size` bytes may take at most: six bytes of escapes a byte
// (JSON's \u0001), and its lines around them.
constexpr std::size_t ReportBound(std::size_t size) { return 6 * size + 4096; }

// What a finished stream of `bytes` owes: the report it will make.
constexpr std::size_t Owed(std::size_t bytes) { return ReportBound(bytes); }
// What an open stream holds: what the kernel counts for it, what was read into memory, and its
// overhead.
constexpr std::size_t HeldBy(std::size_t memory, std::size_t in_memory) {
  return kConnectionOverhead + memory + in_memory;
}

// What an open stream left unread needs of its socket, which holds `memory` of a receive buffer
// of `buffer` bytes as the kernel counts both, `unread` of it payload: once it fills half the
// buffer (before the sender's window closes, on any kernel), a bigger buffer, asked once; where
// that was asked already and it fills half again, to be read into memory. Whether it gets it is
// the budget's (Policy::Grant); kHold leaves it in the kernel, its window closed.
enum class Room { kEnough, kRaise, kDrain, kHold };
constexpr Room RoomFor(std::size_t unread, std::size_t memory, std::size_t buffer, bool raised) {
  if (unread == 0 || buffer == 0 || memory < buffer / 2) return Room::kEnough;
  return raised ? Room::kDrain : Room::kRaise;
}

struct Limits {
  // How long an open stream must have sent nothing before it may be cut to make room for a
  // connection that needs a descriptor or a slot of the store.
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds lifetime{30000};
  std::size_t stream_limit = kMaxStream;
  // What the receiver may hold: the reports the finished streams will make and the output not
  // yet written, which accepting waits for; and with them what open streams hold (the kernel's
  // bytes, what was read into memory, an overhead), which cutting keeps within it.
  std::size_t budget = std::size_t{64} << 20;
  std::chrono::milliseconds grace{2000};  // for open streams after a stop
  // A stop ends with what it could not write once its output has taken nothing for `stall`, or
  // at the latest `stop_limit` after it began.
  std::chrono::milliseconds stall{10000};
  std::chrono::milliseconds stop_limit{90000};
  // Where there is a store (receiver/store.h's kMostKept and kMostUnstored): how many
  // connections the service manager may keep at once for a crash, kept from acceptance until
  // their reports are written; and how many of those may wait to be sent to it at most.
  std::size_t most_kept = std::numeric_limits<std::size_t>::max();
  std::size_t most_unstored = std::numeric_limits<std::size_t>::max();
};

// What the loop sees beside the connections, as the decisions need it.
struct Outside {
  std::size_t output = 0;    // bytes of output held
  std::size_t kept = 0;      // connections the store keeps
  std::size_t waiting = 0;   // connections in the listen queue, not yet accepted
  std::size_t unstored = 0;  // kept connections not yet sent to the store
};

// How a stop goes on.
enum class StopVerdict {
  kGoOn,
  kBegin,    // a stop is asked for: the loop begins it
  kDone,     // every stream is handed on and the output has written all
  kStalled,  // the output took nothing for `stall`
  kCeiling,  // `stop_limit` has passed since it began
};

// A stop's round, as the loop carries it out: its verdict, and, while it goes on and moves, how
// much longer to tell the service manager to wait.
struct StopPlan {
  StopVerdict verdict = StopVerdict::kGoOn;
  std::optional<std::chrono::milliseconds> extend_by;
};

class Policy {
 public:
  using Time = Connection::Time;
  using Id = ConnectionId;
  using State = Connection::State;

  explicit Policy(const Limits& limits) : limits_(limits) {}

  // The accept phase's plan: how many connections to take now at most. While a stop takes what
  // is queued, all of them; else none while a stop is asked for or under way, while accepting
  // rests after running out of descriptors, while the store is full or has not been sent all but
  // a few, or while what the finished streams owe and the output holds passes the budget (what
  // open streams hold never counts); else a burst at most (kAcceptBurst), no more than the
  // store's room, and no more than the budget's room fits at what the largest stream the last
  // phase's first looks found finished will owe (ReportBound(0) when none), one at least.
  std::size_t PlanAccept(Time now, const Outside& outside);
  // Accepting ran out of descriptors at `now`: it rests for kAcceptRetry, or until one is freed.
  void OutOfDescriptors(Time now) { retry_at_ = now + kAcceptRetry; }
  // A connection taken at `now`, entered in the table; ids grow in the order accepted.
  Id Accepted(Time now);
  // One the last instance accepted at `accepted` and last heard from at `last`, being handled
  // at `stops` stops: its lifetime and quiet time go on from there, or, given up, it is due at
  // once (Cut::kGivenUp). REQUIRES: before any Accepted, in the order accepted.
  Id Adopted(Time accepted, Time last, std::uint32_t stops = 0);
  // All the last instance left, in any order: entered as Adopted in the order they were
  // accepted, so that the first accepted is read first. Their ids, in the order given.
  struct AdoptedTimes {
    Time accepted;
    Time last;
    std::uint32_t stops = 0;
  };
  std::vector<Id> AdoptedAll(const std::vector<AdoptedTimes>& left);
  // What a look at a socket found.
  struct Look {
    std::size_t bytes = 0;      // its payload so far, what was read into memory included
    std::size_t memory = 0;     // what the kernel counts for what it holds of it
    std::size_t in_memory = 0;  // what was read of it into memory
    bool ended = false;         // its sender has ended it
    // When its last byte came by the kernel's clock (TCP_INFO's time since, taken from the
    // loop's clock read at the look itself), which counts the time it waited in the listen
    // queue; when unknown, a count that grew says it came now.
    std::optional<Time> last;
  };
  // What the socket of `id` now holds. Returns a cut when the stream went over the limit.
  std::optional<Cut> Arrived(Id id, const Look& look, Time now);
  // Whether open stream `id`, which `needs` room (RoomFor) for `unread` bytes, gets it with
  // `output` held: a bigger buffer while what is held stays within the budget; a read into
  // memory while what the receiver holds in memory would, or when it is the first accepted of
  // those holding memory (or none does, and nothing else is held), so that one always moves;
  // else it is held back (kHold) until HeldWithRoom names it. Room given restarts its quiet
  // time.
  Room Grant(Id id, Room needs, std::size_t unread, std::size_t output, Time now);
  // Those held back that the room in memory now fits, first accepted first, a burst at most.
  std::vector<Id> HeldWithRoom(std::size_t output) const;
  // `id` is read or cut, and gone from the table; `freed` says that its descriptor was closed
  // (a kept one's stays open in the store a while), so that accepting may try again.
  void Removed(Id id, bool freed);

  // The read phase's plan: the finished streams to read this round, first accepted first, each
  // while the output has room within the budget for its report beside those of the ones before
  // it (the first whenever no output is held, so that something always moves); kReadBurst at
  // most, and none after the first once `for_at_most` has passed since the phase began, so that
  // signals, time-outs and the stop's bounds are seen between them however slow the reports are.
  struct ReadPlan {
    std::vector<Id> read;
    std::chrono::milliseconds for_at_most = kReadRound;
  };
  ReadPlan PlanRead(std::size_t output) const;
  // The open streams to cut now, and why: the lifetime; the end of a stop's grace; while what
  // open streams hold passes what the budget leaves, those quiet for kFloodQuiet (the quietest
  // first), then those open past kBudgetFloor (the longest open first), never one held back,
  // until it is back within it; while connections wait for descriptors or the store's slots,
  // those quiet for `idle`, the quietest first, as many as make room. A finished stream never;
  // kAcceptBurst cuts for room at once at most.
  std::vector<std::pair<Id, Cut>> Due(Time now, const Outside& outside) const;
  // When Due, the accept plan or a stop's verdicts may next say otherwise; max() when never.
  Time Deadline(Time now, const Outside& outside) const;
  // When the loop looks again, and whether the output's progress wakes it: at once (`now`) where
  // the next round has work already (a stop asked for, a listener that may be taken from with
  // room to accept, a finished stream with room, one held back that has room now), else at the
  // Deadline; woken by the output while something waits for its room (a finished stream, one
  // held back, a listener accepting waits for) or a stop goes on. `outside.waiting` counts
  // connections in the listen queue when `listener_ready`. The loop asks to be woken before it
  // reads what the output holds, so that room made in between is not missed.
  struct Next {
    Time at = Time::max();
    bool wake_on_output = false;
  };
  Next NextRound(Time now, bool listener_ready, const Outside& outside) const;

  // A stop is asked for (a signal, or the reports had enough): accepting takes nothing more, and
  // the stop begins at the round's end, when the stop's round says kBegin; it then takes what
  // waits in the listen queue when it may `take_queued`.
  void AskStop(bool take_queued);
  // Begins a stop: open streams get the grace, and nothing more is accepted, but for what waits
  // in the listen queue when it may take it (AskStop), whatever the budget, until ListenerClosed.
  // `written` is what the output has written so far, from which the stop's progress counts.
  void Stop(Time now, std::uint64_t written = 0);
  void ListenerClosed() { taking_queued_ = false; }
  bool Stopping() const { return stop_began_ != Time::max(); }
  // The stop's round: kBegin once one is asked for and has yet to begin. During a stop: the
  // output has written `written` bytes in all and holds `pending` more; it moves while the first
  // grows, or while it has nothing left to write. The stop's round: done
  // once nothing is left; else stalled once the output has not moved for `stall`, or past the
  // limit; else it goes on, and while the output moves the service manager is told, once a
  // kExtendEvery, to wait the stall bound and a margin longer (no further than the stop's limit
  // and the margin), so that the receiver's own verdict always comes before the manager's.
  StopPlan StopRound(Time now, std::uint64_t written, std::size_t pending);
  // The output's part of it alone, as StopRound begins with.
  void OutputAt(Time now, std::uint64_t written, std::size_t pending);
  bool Empty() const { return conns_.empty(); }

  // What the receiver holds with `output` bytes of output: what the finished streams owe, what
  // open streams hold, and the output; what cutting keeps within the budget.
  std::size_t HeldWith(std::size_t output) const { return owed_ + held_ + output; }
  // What accepting waits for: the finished streams' reports and the output.
  std::size_t OwedWith(std::size_t output) const { return owed_ + output; }
  // What the receiver itself holds in memory: what was read of open streams, the finished
  // streams' reports and the output.
  std::size_t InMemoryWith(std::size_t output) const { return owed_ + in_memory_ + output; }
  std::size_t Bytes(Id id) const { return conns_.at(id).bytes; }
  // When the last byte of `id` came, as its quiet time counts it.
  Time LastByte(Id id) const { return conns_.at(id).last; }
  State StateOf(Id id) const { return conns_.at(id).state; }
  std::size_t Count() const { return conns_.size(); }
  const Limits& limits() const { return limits_; }
  // The table of connections: the loop fills in and reads what it holds of each, and leaves the
  // rules' part to the policy.
  Connection& At(Id id) { return conns_.at(id); }
  Connection* Find(Id id) {
    const auto at = conns_.find(id);
    return at == conns_.end() ? nullptr : &at->second;
  }
  Connections& table() { return conns_; }

 private:
  // Whether a connection may be taken now, as PlanAccept says, burst and estimate aside.
  bool MayAccept(Time now, const Outside& outside) const;
  // How many open streams must be cut for the connections that wait for a descriptor or a slot
  // of the store (0 when nothing is short).
  std::size_t ShortFor(Time now, const Outside& outside) const;
  // Whether what open streams hold passes what the budget leaves them.
  bool OverBudget(std::size_t output) const { return HeldWith(output) > limits_.budget; }
  std::chrono::milliseconds FloodQuiet() const { return std::min(kFloodQuiet, limits_.idle); }
  // When the quiet time of `conn` counts from: its last byte, or the room last made for it.
  static Time QuietFrom(const Connection& conn) { return std::max(conn.last, conn.room_at); }
  // When its time open counts from for the floor: its acceptance, or the room last made for it,
  // since the time it waited for that was the receiver's. One held back is never past it.
  static Time FloorFrom(const Connection& conn) { return std::max(conn.accepted, conn.room_at); }
  static bool PastFloor(const Connection& conn, Time now) {
    return !conn.held && FloorFrom(conn) + kBudgetFloor <= now;
  }
  bool WithinLifetime(const Connection& conn, Time now) const {
    return conn.accepted + limits_.lifetime > now;
  }
  void Requiet(Id id, Connection& conn, Time last, Time room_at);
  // Whether open stream `id` may have `takes` more read into memory, `in_memory` held there.
  bool MayRead(Id id, std::size_t takes, std::size_t in_memory) const;

  Limits limits_;
  Connections conns_;
  // The open ones by the order accepted, the first reaching its lifetime first; and those not
  // held back by when their quiet time counts from, the first the quietest.
  std::set<Id> open_;
  std::set<std::pair<Time, Id>> by_quiet_;
  std::set<Id> held_back_;  // by the order accepted
  std::set<Id> holders_;    // open ones with bytes in memory, by the order accepted
  std::set<Id> finished_;   // by the order accepted: the first is read first
  std::set<Id> given_up_;
  std::size_t owed_ = 0;       // what the finished streams owe together
  std::size_t held_ = 0;       // what the open streams hold together
  std::size_t in_memory_ = 0;  // what was read of open streams into memory
  Id next_ = 0;
  Time retry_at_ = Time::min();    // accepting rests until then
  Time stop_began_ = Time::max();  // max() until a stop
  // The stop's output: what it had written at the last look, when it last moved, and when the
  // service manager was last told to wait longer (min() for never).
  std::uint64_t written_ = 0;
  Time progress_ = Time::min();
  Time told_ = Time::min();
  bool taking_queued_ = false;
  bool stop_asked_ = false;
  bool queue_asked_ = false;  // the stop asked for takes what is queued
  // What the accept plan counts each connection it takes at: the most a stream found finished by
  // its first look owed, in the last phase that looked at any; and the same of the looks since.
  std::size_t per_accepted_ = ReportBound(0);
  std::size_t looks_owed_ = 0;
  bool looked_ = false;
};

}  // namespace receiver
