// The log file as the sender writes it: opened for appending without waiting, its torn last
// line found, its advisory lock and its room waited for until a deadline, its path looked at
// again after a rotation, a line cut short in a FIFO marked for the next run. The receiver never
// links this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"
#include "platform/system.h"

namespace logger {

using Clock = std::chrono::steady_clock;

// A time that another thread may set later; never, until it does.
class Deadline {
 public:
  Deadline() = default;
  explicit Deadline(Clock::time_point at) { Set(at); }
  void Set(Clock::time_point at) { at_.store(at.time_since_epoch().count()); }
  Clock::time_point Get() const { return Clock::time_point(Clock::duration(at_.load())); }
  bool Passed() const { return Clock::now() >= Get(); }

 private:
  std::atomic<Clock::rep> at_ = std::numeric_limits<Clock::rep>::max();
};

// A file opened for appending.
struct AppendFile {
  enum class Kind {
    kRegular,  // writes land whole and never wait
    kPipe,     // a FIFO: a write is whole only up to PIPE_BUF, and waits while it is full
    kOther,    // a terminal or device: a write may wait
  };
  platform::Fd fd;
  Kind kind = Kind::kRegular;
  // Open only for a regular file whose last byte was not a line feed: a descriptor that reads
  // it, to see under the lock, just before the first line is written, whether it is still torn.
  platform::Fd reader;
};

// Opens `path` write-only and non-blocking for appending, creating it with mode 0666 less the
// umask. Never waits: a FIFO that nobody reads is a failure, and a write in progress is not
// waited for. Only a regular file's last byte is read; a FIFO is never opened for reading.
platform::Result<AppendFile> OpenAppend(const std::string& path);

// Whether the regular file written through `writer` and read through `reader` ends in a line
// cut short, as opposed to one that another run is writing right now.
bool EndsInTornLine(int reader, int writer);

// Takes the advisory lock on `fd`, trying until `until` passes (once, when it has); false only
// when another holds it still. A file system without locks counts as taken.
bool LockUntil(int fd, const Deadline& until);
void UnlockFile(int fd);

// A FIFO keeps nothing a later run could read back, so a line cut short in it is marked on the
// FIFO itself (its modification time, which any write sets anew); the next run to take the lock
// ends the line first. Marking needs the FIFO's owner (or root): false where it cannot be done.
bool MarkCutLine(int fd);
bool CutLineMarked(int fd);

// Whether `path` still names the file open as `fd` (the same device and inode): not once the
// file has been renamed or removed, as a rotation does.
bool StillNamed(int fd, const std::string& path);

// What a write that may wait made of its pieces.
struct BoundedWrite {
  std::size_t written = 0;  // bytes that went out, from the start
  bool stalled = false;     // the rest was left when the wait ended
  platform::Error err;      // a failed write, besides a stall
};

// Writes `pieces` to `fd`, which the caller opened non-blocking, waiting for room until `until`
// passes; then leaves the rest. With `whole_lines`, each write is at most PIPE_BUF and ends at a
// line feed where one lies within that, so that a FIFO never holds part of a line beside another
// writer's.
BoundedWrite WriteUntil(int fd, std::span<const std::string_view> pieces, bool whole_lines,
                        const Deadline& until);

// Writes `pieces` to `fd`, a standard stream that may block, and leaves the rest once it has
// taken nothing for `bound`. Interrupts the calling thread while it waits, with a signal of its
// own, since the descriptor is shared and stays as its owner set it.
BoundedWrite WriteWithin(int fd, std::span<const std::string_view> pieces,
                         std::chrono::milliseconds bound);

// How many bytes of `pieces` the next write of whole lines takes: at most `limit`, up to the
// last line feed within that, or `limit` (all, when less) when none lies there.
std::size_t NextWholeLines(std::span<const std::string_view> pieces, std::size_t limit);

}  // namespace logger
