#include "platform/system.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace platform {

Result<std::string> WorkingDirectory() {
  struct stat dot {};
  if (stat(".", &dot) != 0) return {{}, ErrnoError("stat", ".", errno)};

  // The logical directory the user sees (through symbolic links) is kept when it is right.
  const char* pwd = std::getenv("PWD");
  struct stat st {};
  // PWD is inherited text that a chdir does not update, hence the comparison with ".".
  if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &st) == 0 && st.st_dev == dot.st_dev &&
      st.st_ino == dot.st_ino) {
    return {pwd, {}};
  }

  std::vector<char> buf(256);
  // The buffer doubles, 256, 512, 1024 and so on, while getcwd answers ERANGE.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {{}, ErrnoError("getcwd", "", errno)};
    buf.resize(buf.size() * 2);
  }
  return {std::string(buf.data()), {}};
}

Result<std::string> HostName() {
  struct utsname names {};
  if (uname(&names) != 0) return {{}, ErrnoError("uname", "", errno)};
  return {names.nodename, {}};
}

LocalTime Now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm {};
  localtime_r(&now.tv_sec, &tm);
  // struct tm counts years from 1900 and months from 0; 1999 ns becomes 1 microsecond.
  return {tm.tm_year + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          static_cast<int>(now.tv_nsec / 1000)};
}

Error WriteAll(int fd, std::string_view data) {
  const std::string_view whole[] = {data};
  return WriteAllPieces(fd, whole);
}

Error WriteAllPieces(int fd, std::span<const std::string_view> pieces) {
  // Linux refuses a writev of more than 1024 entries, so a longer list goes out in batches of
  // kMaxPieces.
  iovec vec[kMaxPieces];
  while (!pieces.empty()) {
    std::size_t count = 0;
    for (; count < pieces.size() && count < kMaxPieces; ++count) {
      vec[count] = {const_cast<char*>(pieces[count].data()), pieces[count].size()};
    }
    std::size_t done = 0;  // pieces of this batch fully written
    while (done < count) {
      const ssize_t n = writev(fd, vec + done, static_cast<int>(count - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        // A descriptor inherited non-blocking is waited on, never given up for being full.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          struct pollfd waiter {
            fd, POLLOUT, 0
          };
          // Whatever wakes poll, an error or hang-up included, writev is tried again and reports
          // the outcome.
          if (poll(&waiter, 1, -1) < 0 && errno != EINTR) return ErrnoError("poll", "", errno);
          continue;
        }
        return ErrnoError("write", "", errno);
      }
      // Skips what went out, and resumes in the middle of a piece after a partial write.
      auto left = static_cast<std::size_t>(n);
      while (done < count && left >= vec[done].iov_len) left -= vec[done++].iov_len;
      // Pieces of 5 and 10 bytes with 8 written: the first is skipped, left drops to 3, and the
      // second resumes at offset 3 with 7 bytes to go. An empty piece is skipped even when left is
      // 0, so a batch ending in one still finishes.
      if (done < count) {
        vec[done].iov_base = static_cast<char*>(vec[done].iov_base) + left;
        vec[done].iov_len -= left;
      }
    }
    pieces = pieces.subspan(count);
  }
  return {};
}

StandardDescriptors KeepStandardDescriptorsOpen() {
  // One poll tells all three apart: a closed descriptor answers POLLNVAL.
  pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  // No events are asked for, as POLLNVAL is reported regardless, and the zero timeout makes poll
  // answer at once.
  while (poll(fds, 3, 0) < 0 && errno == EINTR) {
  }
  bool closed[3] = {false, false, false};
  for (int fd = 0; fd <= 2; ++fd) {
    // Descriptors below `fd` are open by now, so open() hands out `fd` itself.
    closed[fd] = (fds[fd].revents & POLLNVAL) != 0;
    if (closed[fd]) (void)open("/dev/null", O_RDWR);
  }
  return {closed[0], closed[1], closed[2]};
}

bool RaiseOpenFileLimit() {
  rlimit files{};
  // A soft limit already at the hard one gives false, which keeps OpenRaisingTheLimit from
  // repeating a call that would fail again.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return false;
  files.rlim_cur = files.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

void MapLargeAllocations() {
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMapping));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kOwnMapping));
}

void ShareOneHeap() { (void)mallopt(M_ARENA_MAX, 1); }

namespace {

int Number(Signal signal) {
  switch (signal) {
    case Signal::kBrokenPipe:
      return SIGPIPE;
    case Signal::kFileSizeLimit:
      return SIGXFSZ;
    case Signal::kInterrupt:
      return SIGINT;
    case Signal::kTerminate:
      return SIGTERM;
    case Signal::kHangUp:
      return SIGHUP;
  }
  // Reached only by a value outside the enumerators; 0 is no valid signal number.
  return 0;
}

}  // namespace

void IgnoreSignal(Signal signal) { (void)std::signal(Number(signal), SIG_IGN); }

// Changes the mask of the calling thread only. Threads copy the mask of their creator when they
// start, so those already running keep their own.
void BlockSignal(Signal signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, Number(signal));
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

void SleepUntil(std::chrono::steady_clock::time_point until) {
  // The steady clock is CLOCK_MONOTONIC: an absolute sleep on it resumes where it was.
  const auto since = until.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec at{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace platform
