#include "platform/system.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
  if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &st) == 0 && st.st_dev == dot.st_dev &&
      st.st_ino == dot.st_ino) {
    return {pwd, {}};
  }

  std::vector<char> buf(256);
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
  return {tm.tm_year + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          static_cast<int>(now.tv_nsec / 1000)};
}

namespace {

// Whether the file of `size` bytes, read through `reader`, ends in a line cut short. Another
// run's line may be half copied right now, since the size grows a page at a time during a
// write. An empty write on `writer` waits for any write in progress, which holds the file's
// lock: a size that has moved on after it was such a line, one that has not was cut.
bool EndsInTornLine(int reader, int writer, off_t size) {
  char last = '\n';
  if (size == 0 || pread(reader, &last, 1, size - 1) != 1 || last == '\n') return false;
  const ssize_t barrier = write(writer, &last, 0);
  (void)barrier;
  struct stat again {};
  return fstat(writer, &again) == 0 && again.st_size == size;
}

// Takes the advisory lock on `fd` within a second; a holder that does not let go
// by then (stopped, or on a file system without locks) is not waited for.
bool LockBriefly(int fd) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    struct timespec pause {
      0, 2000000
    };
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

Result<AppendFile> OpenAppend(const std::string& path) {
  // The log holds text only, so it gets no execute bits. O_NONBLOCK makes a FIFO without a
  // reader fail at once instead of waiting for one; it means nothing for a regular file and is
  // cleared for anything else.
  Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return {{}, ErrnoError("open", path, errno)};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return {{}, ErrnoError("fstat", path, errno)};
  if (!S_ISREG(st.st_mode)) {
    if (fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return {{}, ErrnoError("fcntl", path, errno)};
    return {{std::move(fd)}, {}};
  }
  if (st.st_size == 0) return {{std::move(fd)}, {}};

  // Its last byte, read through a descriptor of its own; one that may not be read is taken to
  // end whole. Should the path have become a FIFO meanwhile, a non-blocking reader neither
  // waits nor disturbs the FIFO's own reader.
  const Fd reader(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!reader.valid() || !EndsInTornLine(reader.get(), fd.get(), st.st_size)) {
    return {{std::move(fd)}, {}};
  }
  // Runs that start together would each end the same line: under the lock, only the first
  // still finds it torn.
  const bool locked = LockBriefly(fd.get());
  const bool torn = fstat(fd.get(), &st) == 0 && EndsInTornLine(reader.get(), fd.get(), st.st_size);
  if (locked && !torn) UnlockFile(fd.get());
  return {{std::move(fd), torn, locked && torn}, {}};
}

void UnlockFile(int fd) { (void)flock(fd, LOCK_UN); }

Error WriteAll(int fd, std::string_view data) {
  const std::string_view whole[] = {data};
  return WriteAllPieces(fd, whole);
}

Error WriteAllPieces(int fd, std::span<const std::string_view> pieces) {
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
          if (poll(&waiter, 1, -1) < 0 && errno != EINTR) return ErrnoError("poll", "", errno);
          continue;
        }
        return ErrnoError("write", "", errno);
      }
      // Skips what went out, and resumes in the middle of a piece after a partial write.
      auto left = static_cast<std::size_t>(n);
      while (done < count && left >= vec[done].iov_len) left -= vec[done++].iov_len;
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

void RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &files);
}

void MapLargeAllocations() {
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMapping));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kOwnMapping));
}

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
  return 0;
}

}  // namespace

void IgnoreSignal(Signal signal) { (void)std::signal(Number(signal), SIG_IGN); }

void BlockSignal(Signal signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, Number(signal));
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

void SleepSeconds(int seconds) {
  struct timespec left {
    seconds, 0
  };
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
