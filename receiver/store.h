// The connections the service manager keeps for the receiver (its file-descriptor store), so
// that a receiver that dies (SIGKILL, an abort, the OOM killer) loses none it had accepted:
// each is stored as it is taken and removed once its report is written, and a new instance is
// passed them and finishes them first. Beside them one table, shared memory stored under a
// fixed name, says of each stream what a new instance must know.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"

namespace receiver {

// How many connections are kept at once, at most; the service unit's FileDescriptorStoreMax=
// is this and one more, for the table. The service manager hands all their names to the next
// instance in one environment string, and compares each one stored with every other.
inline constexpr std::size_t kMostKept = 2048;
inline constexpr std::size_t kStoreMax = kMostKept + 1;

// The table's name in the store; a stream's is its id in 16 hex digits.
inline constexpr std::string_view kTableName = "streams";
std::string StreamName(std::uint64_t id);
std::optional<std::uint64_t> ParseStreamName(std::string_view name);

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
  std::uint32_t stops = 0;
  bool give_up = false;  // being handled in each of two stops: reported, never read again
};
Adoption Adopt(const KeptEntry* entry, Clock::time_point now);

// A connection the last instance left, with what its table says.
struct Kept {
  std::uint64_t id = 0;
  platform::Fd fd;
  Adoption adoption;
};

class Store {
 public:
  // Takes the table the last instance left (`table` valid), or makes one and stores it, and
  // starts the thread that talks to the service manager: its datagrams never hold up the
  // serving loop. Fails where shared memory cannot be had.
  static platform::Result<std::unique_ptr<Store>> Open(platform::Fd table);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The streams `passed` (named by their ids) that the table knows or not, adopted: entered
  // again under their ids, the rest of the table cleared.
  std::vector<Kept> Take(std::vector<std::pair<std::uint64_t, platform::Fd>>&& passed,
                         Clock::time_point now);

  // Stores a copy of `fd` under `id`. Returns false when kMostKept are kept already.
  bool Keep(int fd, std::uint64_t id, Clock::time_point accepted);
  // The last byte of `id` came at `at`.
  void Arrived(std::uint64_t id, Clock::time_point at);
  // The report of `id` is being made and written: a stop from now on counts against it.
  void Handling(std::uint64_t id);
  // The report of `id` is written: the service manager lets the connection go. Any thread.
  void Release(std::uint64_t id);
  std::size_t Count() const;

 private:
  struct Message {
    std::string text;
    platform::Fd fd;  // the copy to store, if any
  };
  Store(platform::Fd table, KeptEntry* entries);
  void FindFree();
  KeptEntry* EntryOf(std::uint64_t id);
  void Send(std::string text, platform::Fd fd);
  void Run();

  platform::Fd table_;
  KeptEntry* entries_;  // kMostKept of them, mapped shared
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::unordered_map<std::uint64_t, std::size_t> slots_;  // id to its entry
  std::vector<std::size_t> free_;
  std::deque<Message> queue_;
  bool closing_ = false;
  std::thread sender_;
};

}  // namespace receiver
