#include "monitoring/logger/log_file.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <ctime>

namespace logger {

using platform::ErrnoError;
using platform::Fd;
using platform::kMaxPieces;
using platform::OpenRaisingTheLimit;

namespace {

void Interrupted(int /*signal*/) {}
std::atomic<bool> handler_installed = false;

// Interrupts the calling thread's blocking calls every few milliseconds while it lives, so that
// a wait that has no time-out of its own (a blocking write, flock) returns and looks at the
// clock. The signal goes to this thread alone, so that another thread's calls are left be.
class Interrupter {
 public:
  Interrupter() {
    // Installed once; threads that race to it install the same.
    if (!handler_installed.load()) {
      struct sigaction action {};
      action.sa_handler = Interrupted;
      sigemptyset(&action.sa_mask);
      action.sa_flags = 0;  // no SA_RESTART: the interrupted call returns
      if (sigaction(SIGALRM, &action, nullptr) != 0) return;
      handler_installed.store(true);
    }
    // A mask inherited from the caller must not hold the signal back.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    if (pthread_sigmask(SIG_UNBLOCK, &alarm, &saved_) != 0) return;
    unmasked_ = true;
    // The kernel's own timer calls: the C library's wrappers would link its machinery for
    // timers that start threads, and the sender's every run would map it.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = gettid();
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    armed_ = true;
    constexpr long kEvery = 5'000'000;  // nanoseconds
    const itimerspec every{{0, kEvery}, {0, kEvery}};
    (void)syscall(SYS_timer_settime, timer_, 0, &every, nullptr);
  }
  ~Interrupter() {
    if (armed_) (void)syscall(SYS_timer_delete, timer_);
    if (unmasked_) (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

 private:
  int timer_ = 0;  // the kernel's id of the timer
  sigset_t saved_{};
  bool unmasked_ = false;
  bool armed_ = false;
};

// Whether the file of `size` bytes read through `reader` ends in anything but a line feed; a
// byte that cannot be read counts as one.
bool EndsUnended(int reader, off_t size) {
  char last = '\n';
  return size > 0 && pread(reader, &last, 1, size - 1) == 1 && last != '\n';
}

// The mark of a line cut short: a modification time no write sets.
constexpr timespec kCutMark{0, 424242};

// NextWholeLines for the pieces `first` and then `rest`.
std::size_t WholeLines(std::string_view first, std::span<const std::string_view> rest,
                       std::size_t limit) {
  std::size_t taken = 0;
  std::size_t last_feed = 0;  // bytes up to and with the last line feed seen, 0 for none
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    const std::string_view piece = i == 0 ? first : rest[i - 1];
    const bool over = taken + piece.size() > limit;
    const std::string_view within = over ? piece.substr(0, limit - taken) : piece;
    if (const auto at = within.rfind('\n'); at != std::string_view::npos) {
      last_feed = taken + at + 1;
    }
    if (over) return last_feed != 0 ? last_feed : limit;
    taken += piece.size();
  }
  return taken;  // all that is left fits
}

}  // namespace

platform::Result<AppendFile> OpenAppend(const std::string& path) {
  // The log holds text only, so it gets no execute bits. O_NONBLOCK makes a FIFO without a
  // reader fail at once instead of waiting for one, and a full one say so instead of waiting;
  // it means nothing for a regular file.
  Fd fd(OpenRaisingTheLimit([&path] {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  }));
  if (!fd.valid()) return {{}, ErrnoError("open", path, errno)};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return {{}, ErrnoError("fstat", path, errno)};
  if (!S_ISREG(st.st_mode)) {
    const auto kind = S_ISFIFO(st.st_mode) ? AppendFile::Kind::kPipe : AppendFile::Kind::kOther;
    return {{std::move(fd), kind, {}}, {}};
  }
  if (st.st_size == 0) return {{std::move(fd), AppendFile::Kind::kRegular, {}}, {}};

  // Its last byte, read through a descriptor of its own; one that may not be read is taken to
  // end whole. Should the path have become a FIFO meanwhile, a non-blocking reader neither
  // waits nor disturbs the FIFO's own reader.
  Fd reader(OpenRaisingTheLimit(
      [&path] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  // Only its last byte is read now: whether it is a line being written is looked at when the
  // first line is, off the event's way, since that look waits for a write in progress.
  if (!reader.valid() || !EndsUnended(reader.get(), st.st_size)) {
    return {{std::move(fd), AppendFile::Kind::kRegular, {}}, {}};
  }
  return {{std::move(fd), AppendFile::Kind::kRegular, std::move(reader)}, {}};
}

bool EndsInTornLine(int reader, int writer) {
  struct stat st {};
  if (fstat(writer, &st) != 0) return false;
  // Another run's line may be half copied right now, since the size grows a page at a time during
  // a write. An empty write waits for any write in progress, which holds the file's own lock: a
  // size that has moved on after it was such a line, one that has not was cut.
  if (!EndsUnended(reader, st.st_size)) return false;
  const char none = 0;
  const ssize_t barrier = write(writer, &none, 0);
  (void)barrier;
  struct stat again {};
  return fstat(writer, &again) == 0 && again.st_size == st.st_size;
}

bool LockUntil(int fd, const Deadline& until) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // A file system without locks is written without.
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (until.Passed()) return false;
    // flock has no time-out of its own: a holder that lets go is seen within a millisecond.
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

void UnlockFile(int fd) { (void)flock(fd, LOCK_UN); }

bool MarkCutLine(int fd) {
  const timespec times[2] = {{0, UTIME_OMIT}, kCutMark};
  return futimens(fd, times) == 0;
}

bool CutLineMarked(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_mtim.tv_sec == kCutMark.tv_sec &&
         st.st_mtim.tv_nsec == kCutMark.tv_nsec;
}

bool StillNamed(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat path_st {};
  // Where either cannot be looked at, the open file is kept: a look that fails moves nothing.
  if (fstat(fd, &open_st) != 0) return true;
  if (stat(path.c_str(), &path_st) != 0) return errno != ENOENT;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

std::size_t NextWholeLines(std::span<const std::string_view> pieces, std::size_t limit) {
  if (pieces.empty() || limit == 0) return 0;
  return WholeLines(pieces.front(), pieces.subspan(1), limit);
}

namespace {

// The loop behind both writes: `give_up(last)` is when to leave the rest, given the time of the
// last progress.
template <typename GiveUp>
BoundedWrite WritePieces(int fd, std::span<const std::string_view> pieces, bool whole_lines,
                         GiveUp give_up) {
  BoundedWrite out;
  Clock::time_point progress = Clock::now();
  iovec vec[kMaxPieces];
  std::size_t index = 0;   // the piece the next write begins in
  std::size_t offset = 0;  // and where in it
  while (index < pieces.size()) {
    if (offset == pieces[index].size()) {
      ++index;
      offset = 0;
      continue;
    }
    const std::string_view first = pieces[index].substr(offset);
    const auto rest = pieces.subspan(index + 1);
    std::size_t want = whole_lines ? WholeLines(first, rest, PIPE_BUF) : SIZE_MAX;
    int count = 0;
    for (std::size_t i = 0; want > 0 && count < static_cast<int>(kMaxPieces); ++i) {
      if (i > rest.size()) break;
      const std::string_view piece = i == 0 ? first : rest[i - 1];
      const std::size_t take = std::min(piece.size(), want);
      vec[count++] = {const_cast<char*>(piece.data()), take};
      want -= take;
    }
    const ssize_t n = writev(fd, vec, count);
    if (n > 0) {
      out.written += static_cast<std::size_t>(n);
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        const std::size_t step = std::min(left, pieces[index].size() - offset);
        offset += step;
        left -= step;
        if (offset == pieces[index].size() && left > 0) {
          ++index;
          offset = 0;
        }
      }
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      out.err = ErrnoError("write", "", errno);
      return out;
    }
    const auto now = Clock::now();
    const auto end = give_up(progress);
    if (now >= end) {
      out.stalled = true;
      return out;
    }
    if (n < 0 && errno != EINTR) {
      // No room: waited for, a slice at a time, since the deadline may be set meanwhile.
      constexpr auto kSlice = std::chrono::milliseconds(10);
      const auto wait = std::min<Clock::duration>(end - now, kSlice);
      pollfd waiter{fd, POLLOUT, 0};
      (void)poll(&waiter, 1,
                 static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
  }
  return out;
}

}  // namespace

BoundedWrite WriteUntil(int fd, std::span<const std::string_view> pieces, bool whole_lines,
                        const Deadline& until) {
  return WritePieces(fd, pieces, whole_lines, [&until](Clock::time_point) { return until.Get(); });
}

BoundedWrite WriteWithin(int fd, std::span<const std::string_view> pieces,
                         std::chrono::milliseconds bound) {
  const Interrupter interrupter;
  return WritePieces(fd, pieces, false, [bound](Clock::time_point last) { return last + bound; });
}

}  // namespace logger
