// The operating-system facilities both programs lean on, besides TCP: working directory, host
// name, local time, whole writes, standard streams, signals and sleeping.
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

// Writes all of `data` to `fd`, resuming after partial writes and interrupts, and waiting for
// room when a non-blocking `fd` has none.
Error WriteAll(int fd, std::string_view data);

// Writes `pieces` one after the other with as few writev calls as the system allows: one, for
// a regular file opened for appending and no more than kMaxPieces pieces, so that the bytes land
// together; resumes as WriteAll does.
inline constexpr std::size_t kMaxPieces = 1024;
Error WriteAllPieces(int fd, std::span<const std::string_view> pieces);

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Whether `fd` is a terminal, so that a person reads it.
bool IsTerminal(int fd);

// Sleeps until `until`, resuming after interrupts.
void SleepUntil(std::chrono::steady_clock::time_point until);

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

// One heap for every thread of the process: a thread that allocates little spares the arena of
// its own that it would otherwise map (a 64 MiB reservation and three system calls).
void ShareOneHeap();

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
