#include "platform/system.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

Result<Fd> OpenAppend(const std::string& path) {
  // The log holds text only, so it gets no execute bits. O_NONBLOCK makes a FIFO without a
  // reader fail at once instead of waiting for one; writes block again after the open.
  Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return {{}, ErrnoError("open", path, errno)};
  if (fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return {{}, ErrnoError("fcntl", path, errno)};
  return {std::move(fd), {}};
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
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
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

StandardDescriptors KeepStandardDescriptorsOpen() {
  bool closed[3] = {false, false, false};
  for (int fd = 0; fd <= 2; ++fd) {
    // Descriptors below `fd` are open by now, so open() hands out `fd` itself.
    closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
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

void SleepSeconds(int seconds) {
  struct timespec left {
    seconds, 0
  };
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
