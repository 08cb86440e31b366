// The operating-system facilities the program leans on, besides TCP: working directory, host
// name, local time, append-only files, standard streams and sleeping.
#pragma once

#include <cerrno>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace platform {

// $PWD when it is absolute and names the same directory as "." (same device and inode),
// otherwise the system's answer. Fails when "." cannot be examined or the directory is gone.
Result<std::string> WorkingDirectory();

// The node name the kernel reports.
Result<std::string> HostName();

// Wall-clock time in the zone that TZ selects.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;  // truncated, 0 to 999999
};
LocalTime Now();

// A file opened for appending.
struct AppendFile {
  enum class Kind {
    kRegular,  // writes land whole and never wait
    kPipe,     // a FIFO: a write is whole only up to PIPE_BUF, and waits while it is full
    kOther,    // a terminal or device: a write may wait
  };
  Fd fd;
  Kind kind = Kind::kRegular;
  // Open only for a regular file whose last byte was not a line feed: a descriptor that reads
  // it, to see under the lock, just before the first line is written, whether it is still torn.
  Fd reader;
};

// Opens `path` write-only for appending, creating it with mode 0666 less the umask. Never
// waits: a FIFO that nobody reads is a failure. Only a regular file is read, to see whether it
// ends in a torn line; a FIFO is never opened for reading.
Result<AppendFile> OpenAppend(const std::string& path);

// Whether the regular file written through `writer` and read through `reader` ends in a line
// cut short, as opposed to one that another run is writing right now.
bool EndsInTornLine(int reader, int writer);

// Takes the advisory lock on `fd`, waiting at most `bound`: a holder that does not let go by
// then (stopped, or on a file system without locks) is done without.
bool LockWithin(int fd, std::chrono::milliseconds bound);
void UnlockFile(int fd);
// The same for a FIFO, waiting while it moves: a holder that writes, or a reader that reads,
// changes what it holds (FIONREAD). Only once nothing has moved for `bound` is it done without.
bool LockWhileMoving(int fd, std::chrono::milliseconds bound);

// Whether `path` still names the file open as `fd` (the same device and inode): not once the
// file has been renamed or removed, as a rotation does.
bool StillNamed(int fd, const std::string& path);

// Writes all of `data` to `fd`, resuming after partial writes and interrupts, and waiting for
// room when a non-blocking `fd` has none.
Error WriteAll(int fd, std::string_view data);

// Writes `pieces` one after the other with as few writev calls as the system allows: one, for
// a regular file opened for appending and no more than kMaxPieces pieces, so that the bytes land
// together; resumes as WriteAll does.
inline constexpr std::size_t kMaxPieces = 1024;
Error WriteAllPieces(int fd, std::span<const std::string_view> pieces);

// What a write that may wait made of its pieces.
struct BoundedWrite {
  std::size_t written = 0;  // bytes that went out, from the start
  bool stalled = false;     // the descriptor took nothing for the bound, and the rest was left
  Error err;                // a failed write, besides a stall
};

// Writes `pieces` as WriteAllPieces does, but leaves the rest once `fd` has taken nothing for
// `bound` (at once for a zero bound), whatever kind of descriptor it is and however it blocks.
// With `whole_lines`, each write is at most PIPE_BUF and ends at a line feed where one lies
// within that, so that a FIFO never holds part of a line beside another writer's. Interrupts
// the calling thread while it waits, with a signal of its own.
BoundedWrite WriteAllPiecesWithin(int fd, std::span<const std::string_view> pieces,
                                  std::chrono::milliseconds bound, bool whole_lines);

// How many bytes of `pieces` the next write of whole lines takes: at most `limit`, up to the
// last line feed within that, or `limit` (all, when less) when none lies there.
std::size_t NextWholeLines(std::span<const std::string_view> pieces, std::size_t limit);

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Whether `fd` is a terminal, so that a person reads it.
bool IsTerminal(int fd);

// Sleeps the whole `seconds`, resuming after interrupts.
void SleepSeconds(int seconds);

// Process-wide policy, for the top of a main only.
// Opens /dev/null on each of descriptors 0-2 that is closed, so that what is meant for standard
// output or error never lands in a file or socket opened later. Says which were closed.
struct StandardDescriptors {
  bool in_closed = false;
  bool out_closed = false;
  bool err_closed = false;
};
StandardDescriptors KeepStandardDescriptorsOpen();

// Raises the soft limit on open descriptors to the hard one, for a server of many connections;
// says whether it rose.
bool RaiseOpenFileLimit();

// `open_one()`, a call that makes a descriptor, once more after raising the soft limit when it
// failed for the limit alone: the sender spends no call on the limit while it has room.
template <typename OpenOne>
int OpenRaisingTheLimit(OpenOne open_one) {
  const int fd = open_one();
  if (fd >= 0 || errno != EMFILE || !RaiseOpenFileLimit()) return fd;
  return open_one();
}

// Gives every allocation of kOwnMapping bytes or more a mapping of its own, returned to the
// system when freed, so that a server's budget counts what it really holds (the allocator would
// otherwise raise that threshold as big blocks come and go, and keep what they leave).
inline constexpr std::size_t kOwnMapping = 64 << 10;
void MapLargeAllocations();

enum class Signal {
  kBrokenPipe,     // SIGPIPE: a write to a pipe or socket whose reader has gone
  kFileSizeLimit,  // SIGXFSZ: a write past RLIMIT_FSIZE
  kInterrupt,      // SIGINT
  kTerminate,      // SIGTERM
  kHangUp,         // SIGHUP: the terminal closed
};
// For signals whose default action ends the process although a failed call says the same.
void IgnoreSignal(Signal signal);
// Holds `signal` in every thread started afterwards too, for a descriptor to read it from.
void BlockSignal(Signal signal);

}  // namespace platform
