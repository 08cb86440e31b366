// One accepted connection as the rules count it (receiver/policy.h), from its acceptance until
// it is handed on: numbers and times only, one record in the policy's one table under the
// connection's id. What the loop holds of it (its descriptor, its peer, what was read of it,
// whether the service manager keeps it) is the loop's own, under the same id, and one act there
// ends both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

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
};

// Ids grow in the order accepted.
using ConnectionId = std::uint64_t;
using Connections = std::map<ConnectionId, Connection>;

}  // namespace receiver
