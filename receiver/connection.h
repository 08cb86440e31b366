// One accepted connection, as the receiver knows it from its acceptance until it is handed on:
// what the rules count of it (receiver/policy.h), what the loop holds of it (its descriptor,
// what was read of it), and where the service manager keeps it (receiver/store.h). One record
// in one table, keyed by one id, that the policy keeps and the loop fills; removing it is one
// act.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/fd.h"

namespace receiver {

struct Connection {
  using Time = std::chrono::steady_clock::time_point;
  enum class State {
    kOpen,      // its sender may send more
    kFinished,  // its sender has ended it: it waits for the output, never cut
    kGivenUp,   // adopted and given up: due at once, never read
  };

  // What the rules count.
  State state = State::kOpen;
  Time accepted;
  Time last;  // when its last byte came, by the kernel's clock where it tells
  // When the receiver last made room for it (a bigger buffer, a read into memory): a stream
  // held back sends nothing, so its quiet time counts from then.
  Time room_at = Time::min();
  std::size_t bytes = 0;
  std::size_t in_memory = 0;  // what was read of it into memory
  std::size_t counted = 0;    // what it adds to what is held, or, finished, to what is owed
  std::size_t wanted = 0;     // held back: what it needs read into memory
  bool held = false;          // wanted room the budget did not have: its window is closed
  bool probed = false;        // its socket was looked at: its first look starts no quiet time

  // What the loop holds.
  platform::Fd fd;
  std::string peer;              // "host:port"
  bool closed_in_order = false;  // the kernel saw its sender's end, not a reset
  bool raised = false;           // its receive buffer was raised once it filled half of it
  // Its start, read into memory where even a raised buffer could not hold it unread.
  std::string drained;

  // Its stream id, and whether the service manager keeps it under that id.
  std::uint64_t stream = 0;
  bool kept = false;
};

// Ids grow in the order accepted.
using ConnectionId = std::uint64_t;
using Connections = std::map<ConnectionId, Connection>;

}  // namespace receiver
