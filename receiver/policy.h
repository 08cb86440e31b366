// The receiver's rules, apart from its loop: what each connection holds, whether to accept,
// which finished stream to read next, which streams have broken a time-out, the limit or the
// flood rule, and what a stop does. It sees numbers and times and returns decisions; it makes
// no system call, so that a table shows every rule without a clock.
//
// The model: the kernel holds each stream until its sender has finished. An open stream is not
// read; what it holds is learnt from its socket. A finished stream is read once, whole, when the
// output has room for its report, and is never cut for room.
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

namespace receiver {

// Why a stream ended before its sender closed it.
enum class Cut {
  kNone,      // the sender closed it: the stream is whole
  kLimit,     // more came than the stream limit
  kIdle,      // no byte came for `idle`
  kError,     // reading failed, e.g. the peer reset the connection
  kLifetime,  // open for longer than `lifetime`
  kBudget,    // quiet for kFloodQuiet while what is held filled the budget, or no memory for it
  kStopped,   // still open when the grace after a stop ran out
  kGivenUp,   // being handled each time the receiver stopped, twice: never read again
};

// The most a stream may carry, whatever its buffer holds.
inline constexpr std::size_t kMaxStream = std::size_t{1} << 20;
// What the kernel and the receiver keep for a connection beyond its bytes.
inline constexpr std::size_t kConnectionOverhead = 2048;
// How long an open stream must have sent nothing before the flood rule may cut it: a sender
// closes one second after its last byte, so no real sender is ever cut by it.
inline constexpr std::chrono::milliseconds kFloodQuiet{2000};
// How long finished streams have after a stop's grace to be read and written.
inline constexpr std::chrono::milliseconds kStopDrain{2000};

// What a report of a stream of `size` bytes may take at most: six bytes of escapes a byte
// (JSON's \u0001), and its lines around them.
constexpr std::size_t ReportBound(std::size_t size) { return 6 * size + 4096; }

// The stream limit that a receive buffer of `granted` bytes (as getsockopt reports it, twice
// what it holds in payload) gives: its payload less a margin, so that one byte past the limit
// still fits and shows the stream went over it, and at most kMaxStream (also when unknown, 0).
constexpr std::size_t StreamLimit(std::size_t granted) {
  if (granted == 0) return kMaxStream;
  const std::size_t payload = granted / 2;
  constexpr std::size_t kMargin = 64 << 10;
  return payload <= 2 * kMargin ? payload / 2 : std::min(kMaxStream, payload - kMargin);
}

struct Limits {
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds lifetime{30000};
  std::size_t stream_limit = kMaxStream;
  // Everything held on the receiver's behalf: the kernel's buffers of accepted streams, the
  // overhead of each, and the output not yet written.
  std::size_t budget = std::size_t{64} << 20;
  std::chrono::milliseconds grace{2000};  // for open streams after a stop
  // How many connections the service manager may keep at once for a crash (receiver/store.h):
  // kept from acceptance until their reports are written.
  std::size_t most_kept = std::numeric_limits<std::size_t>::max();
};

class Policy {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Id = std::uint64_t;

  enum class State {
    kOpen,      // its sender may send more
    kFinished,  // its sender has ended it: it waits for the output, never cut
  };

  explicit Policy(const Limits& limits) : limits_(limits) {}

  // Whether a new connection may be taken now, with `output` bytes of output held and `kept`
  // connections kept for a crash: while the connections' overhead and the output leave room in
  // the budget, and the keeping has room.
  bool MayAccept(std::size_t output, std::size_t kept = 0) const;
  // A connection taken at `now`; ids grow in the order accepted.
  Id Accepted(Time now);
  // One the last instance accepted at `accepted` and last heard from at `last`: its lifetime
  // and idle time go on from there. REQUIRES: before any Accepted, in the order accepted.
  Id Adopted(Time accepted, Time last);
  // What the socket of `id` now holds, `bytes` of payload and `memory` as the kernel counts it,
  // and whether its sender has ended it. Returns a cut when the stream went over the limit.
  std::optional<Cut> Arrived(Id id, std::size_t bytes, std::size_t memory, bool ended, Time now);
  // `id` is read or cut, and gone.
  void Removed(Id id);

  // The finished stream to read next, first accepted first: when the output has room within the
  // budget for its report, or when no output is held at all, so that something always moves.
  std::optional<Id> NextToRead(std::size_t output) const;
  // The open streams to cut now, and why: the idle time, the lifetime, the end of a stop's
  // grace, and while what is held fills the budget, those quiet for kFloodQuiet, the quietest
  // first, until it no longer does.
  std::vector<std::pair<Id, Cut>> Due(Time now, std::size_t output) const;
  // When Due may next have something; max() when never.
  Time Deadline(Time now, std::size_t output) const;

  // Begins a stop: nothing more is accepted, open streams get the grace.
  void Stop(Time now);
  bool Stopping() const { return grace_end_ != Time::max(); }
  // Whether the stop's time for reading finished streams has run out.
  bool StopOverdue(Time now) const { return Stopping() && now >= grace_end_ + kStopDrain; }
  bool Empty() const { return conns_.empty(); }
  // Whether finished streams wait for the output to make room.
  bool Waiting() const { return !finished_.empty(); }

  // What is held with `output` bytes of output: what the budget is compared with.
  std::size_t Held(std::size_t output) const { return held_ + output; }
  std::size_t Bytes(Id id) const { return conns_.at(id).bytes; }
  State StateOf(Id id) const { return conns_.at(id).state; }
  const Limits& limits() const { return limits_; }

 private:
  struct Conn {
    State state = State::kOpen;
    Time accepted;
    Time last;  // when its last byte came
    std::size_t bytes = 0;
    std::size_t counted = 0;  // what it adds to held_
  };

  Limits limits_;
  std::map<Id, Conn> conns_;
  // The open ones by the order accepted, the first reaching its lifetime first; and by their
  // last byte, the first the quietest.
  std::set<Id> open_;
  std::set<std::pair<Time, Id>> by_last_;
  std::set<Id> finished_;  // by the order accepted: the first is read first
  std::size_t held_ = 0;   // what the connections hold together
  Id next_ = 0;
  Time grace_end_ = Time::max();  // max() until a stop
};

}  // namespace receiver
