// The log file as the sender writes it: opened for appending without waiting, its torn last
// line found, its advisory lock taken within a bound or while its holder moves, its path looked
// at again after a rotation, and lines written within a bound of no progress. The receiver
// never links this.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"
#include "platform/system.h"

namespace logger {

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

// Opens `path` write-only for appending, creating it with mode 0666 less the umask. Never
// waits: a FIFO that nobody reads is a failure. Only a regular file is read, to see whether it
// ends in a torn line; a FIFO is never opened for reading.
platform::Result<AppendFile> OpenAppend(const std::string& path);

// Whether the regular file written through `writer` and read through `reader` ends in a line
// cut short, as opposed to one that another run is writing right now.
bool EndsInTornLine(int reader, int writer);

// Takes the advisory lock on `fd`, waiting at most `bound`: a holder that does not let go by
// then (stopped, or on a file system without locks) is done without.
bool LockWithin(int fd, std::chrono::milliseconds bound);
void UnlockFile(int fd);
// The same for a FIFO, waiting while it moves: a holder that writes, or a reader that reads,
// changes what it holds (FIONREAD). Only once nothing has moved for `bound` is it done without.
// Neither gives up before `not_before`, however little moves. With the lock had, `*moved` (when
// given) says when the FIFO last moved while it waited, or when it began to, so that a write
// that follows counts on from there.
bool LockWhileMoving(int fd, std::chrono::milliseconds bound,
                     std::chrono::steady_clock::time_point not_before = {},
                     std::chrono::steady_clock::time_point* moved = nullptr);

// What a FIFO shows of its movement: what it holds, and the times a write (its modification)
// and a read (its access) set. A full FIFO that moves may hold as much at every look.
struct FifoLook {
  int queued = -1;
  timespec written{};
  timespec read{};
  bool operator==(const FifoLook& o) const {
    return queued == o.queued && written.tv_sec == o.written.tv_sec &&
           written.tv_nsec == o.written.tv_nsec && read.tv_sec == o.read.tv_sec &&
           read.tv_nsec == o.read.tv_nsec;
  }
};
FifoLook LookAt(int fd);

// Whether `path` still names the file open as `fd` (the same device and inode): not once the
// file has been renamed or removed, as a rotation does.
bool StillNamed(int fd, const std::string& path);

// What a write that may wait made of its pieces.
struct BoundedWrite {
  std::size_t written = 0;  // bytes that went out, from the start
  bool stalled = false;     // the descriptor took nothing for the bound, and the rest was left
  platform::Error err;      // a failed write, besides a stall
};

// Writes `pieces` as WriteAllPieces does, but leaves the rest once `fd` has taken nothing for
// `bound` (at once for a zero bound), whatever kind of descriptor it is and however it blocks.
// With `whole_lines`, each write is at most PIPE_BUF and ends at a line feed where one lies
// within that, so that a FIFO never holds part of a line beside another writer's. It never gives
// up before `not_before`; the first `bound` counts from `since` when that is given (the last
// progress of a wait before it), else from now. Interrupts the calling thread while it waits,
// with a signal of its own.
BoundedWrite WriteAllPiecesWithin(int fd, std::span<const std::string_view> pieces,
                                  std::chrono::milliseconds bound, bool whole_lines,
                                  std::chrono::steady_clock::time_point not_before = {},
                                  std::chrono::steady_clock::time_point since = {});

// How many bytes of `pieces` the next write of whole lines takes: at most `limit`, up to the
// last line feed within that, or `limit` (all, when less) when none lies there.
std::size_t NextWholeLines(std::span<const std::string_view> pieces, std::size_t limit);

}  // namespace logger
