// The connections the service manager keeps for the receiver (its file-descriptor store), so
// that a receiver that dies (SIGKILL, an abort, the OOM killer) loses none it had accepted:
// each is stored as it is taken and removed once its report is written, and a new instance is
// passed them and finishes them first. Beside them one table, shared memory stored under a
// fixed name, says of each stream what a new instance must know.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"
#include "receiver/service.h"
#include "receiver/stream.h"

namespace receiver {

// How many connections are kept at once, at most; the service unit's FileDescriptorStoreMax=
// is this and one more, for the table. The service manager hands all their names to the next
// instance in one environment string, and compares each one stored with every other.
inline constexpr std::size_t kMostKept = 2048;
inline constexpr std::size_t kStoreMax = kMostKept + 1;
// How many accepted connections may wait to be sent to the store, at most: a receiver killed
// meanwhile loses those, and no more. The service manager looks at each one stored beside all it
// holds (some 500 us an event under tools/check-service), so a few keep pace.
inline constexpr std::size_t kMostUnstored = 16;

// The table's name in the store; a stream's is its StreamName (receiver/stream.h).
inline constexpr std::string_view kTableName = "streams";
// Whether a passed descriptor's name is one the store gave: the table's or a stream's.
bool StoredName(std::string_view name);

// What the service manager passed back of the store, sorted: the table, and the connections by
// their ids. A descriptor under a stream's name that is no TCP socket is closed, unused.
struct FromStore {
  platform::Fd table;
  std::vector<std::pair<std::uint64_t, platform::Fd>> streams;
};
FromStore SortStored(std::vector<std::pair<std::string, platform::Fd>>&& stored);

// A new stream id, never 0: random at the start, then counting, so that none repeats across
// instances and boots. Any thread.
std::uint64_t NewStreamId();

using Clock = std::chrono::steady_clock;

// One entry of the table, as the shared memory holds it. Times are the monotonic clock's, which
// every process of a boot shares.
struct KeptEntry {
  std::uint64_t id = 0;
  std::int64_t accepted_ns = 0;
  std::int64_t last_byte_ns = 0;
  std::uint32_t used = 0;
  std::uint32_t handling = 0;  // its report was being made or written
  std::uint32_t stops = 0;     // receivers that stopped while handling it
  std::uint32_t unused = 0;
};

// What a new instance makes of a stream it was passed, by what the table says of it (nothing
// when `entry` is null: stored just before the table was written).
struct Adoption {
  Clock::time_point accepted;
  Clock::time_point last_byte;
  std::uint32_t stops = 0;  // receivers that stopped while handling it: the policy gives it up
};
Adoption AdoptionOf(const KeptEntry* entry, Clock::time_point now);

// A connection the last instance left, with what its table says.
struct Kept {
  std::uint64_t id = 0;
  platform::Fd fd;
  Adoption adoption;
};

// The store's messages go through the loop's one socket to the service manager (`notifier`),
// never waiting: a connection's own descriptor goes with its message, no copy, and stays open
// until that message has gone; a stream let go before its message went is never sent at all.
class Store {
 public:
  // Takes the table the last instance left (`table` valid), or makes one and stores it. Fails
  // where shared memory cannot be had.
  static platform::Result<std::unique_ptr<Store>> Open(platform::Fd table, Notifier& notifier);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The streams `passed` (named by their ids) that the table knows or not, adopted: entered
  // again under their ids, the rest of the table cleared.
  std::vector<Kept> Adopt(std::vector<std::pair<std::uint64_t, platform::Fd>>&& passed,
                          Clock::time_point now);

  // Stores `fd` under `id`; the descriptor stays the caller's, open, until it hands it back by
  // HandBack. Returns false when kMostKept are kept already.
  bool Keep(int fd, std::uint64_t id, Clock::time_point accepted);
  // The caller is done with the descriptor of `id`: closed here once its message has gone.
  void HandBack(std::uint64_t id, platform::Fd fd);
  // The last byte of `id` came at `at`.
  void Arrived(std::uint64_t id, Clock::time_point at);
  // The report of `id` is being made and written: a stop from now on counts against it.
  void Handling(std::uint64_t id);
  // The report of `id` is written: the service manager lets the connection go.
  void Release(std::uint64_t id);
  std::size_t Count() const { return slots_.size(); }
  // Connections kept whose descriptors the service manager has not been sent yet.
  std::size_t Unstored() const { return notifier_.Carrying(); }

 private:
  Store(platform::Fd table, KeptEntry* entries, Notifier& notifier);
  void FindFree();
  KeptEntry* EntryOf(std::uint64_t id);

  platform::Fd table_;
  KeptEntry* entries_;  // kMostKept of them, mapped shared
  Notifier& notifier_;
  std::unordered_map<std::uint64_t, std::size_t> slots_;  // id to its entry
  std::vector<std::size_t> free_;
  // Descriptors the loop is done with whose messages still wait.
  std::unordered_map<std::uint64_t, platform::Fd> closing_;
};

}  // namespace receiver
