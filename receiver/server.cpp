#include "receiver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "platform/socket_address.h"

namespace receiver {

using platform::AddressText;
using platform::ErrnoError;
using platform::MakeError;

namespace {

using Clock = std::chrono::steady_clock;

// Idle time and lifetime are judged on a clock that runs only while the server reads: time
// spent holding back is never held against a sender.
using Reading = Clock::time_point;

struct Conn {
  Fd fd;
  Stream stream;
  Reading accepted;
  Reading last;               // when the last byte came
  std::size_t counted = 0;    // what it holds as the budget counts it: its allocation
  bool over = false;          // ended or cut, to be handed on
  bool parked = false;        // not watched while reading is held back
  std::size_t parked_at = 0;  // its place in Server::parked_
  std::uint64_t number = 0;   // in the order accepted
  bool waiting = false;       // set aside for room, in Server::waiting_, and off the idle clock
  std::size_t ending = 0;     // what it adds to Server::ending_ once over
  std::list<Conn>::iterator self;
  std::list<Conn*>::iterator quiet;  // its place in Server::by_last_
};

enum class Read { kNothing, kData, kOver };

class Server {
 public:
  Server(ServerSocket& socket, const ServeOptions& options, const OutputQueue& output,
         const std::function<bool(const Stream&)>& done)
      : socket_(socket), options_(options), output_(output), done_(done) {}

  Served Run();

 private:
  bool Watch(int fd, void* tag, std::uint32_t events);
  void Arm(Clock::time_point now);
  int Timeout(Clock::time_point now) const;
  void AcceptAll(Clock::time_point now, bool whatever_the_budget);
  Read ReadSome(Conn& conn);
  bool ReadReady(Conn& conn);
  void Count(Conn& conn);
  void Uncount(Conn& conn);
  void KeepWithinBudget();
  void End(Conn& conn, Cut cut);
  void HandOnEnded();
  void Expire(Clock::time_point now);
  void BeginStop(Clock::time_point now);
  Reading ReadingNow(Clock::time_point now) const;
  void Park(Conn& conn);
  void HoldOrResume(Clock::time_point now);
  std::size_t Backlog() const { return ending_ + output_.Held(); }
  bool Room(const Conn& conn, std::size_t claimed) const;
  template <class Enough>
  void CutWaiting(const Conn* spare, Enough enough);
  bool MakeRoom(const Conn& conn);
  void SetAside(Conn& conn);
  void TakeBack(Conn& conn, Clock::time_point now);
  void Readmit(Clock::time_point now);
  void Readable(Conn& conn, Clock::time_point now);

  ServerSocket& socket_;
  const ServeOptions& options_;
  const OutputQueue& output_;
  const std::function<bool(const Stream&)>& done_;

  Fd epoll_;
  std::list<Conn> open_;      // in the order accepted: the front reaches its lifetime first
  std::list<Conn*> by_last_;  // in the order of their last byte: the front is the quietest
  std::set<std::pair<std::size_t, Conn*>> by_size_;  // what each holds, the largest last
  std::size_t held_ = 0;                             // the sum of by_size_, kept as it changes
  // Streams ended but not yet reported: what they hold, and what their reports may take.
  std::size_t ending_ = 0;
  std::vector<Conn*> ended_;
  bool finished_ = false;
  bool armed_ = true;  // whether the listener is watched
  // Out of descriptors, the listener stays readable and accept keeps failing; it is left alone
  // until a connection ends or a moment has passed, instead of spinning.
  Clock::time_point retry_accept_ = Clock::time_point::min();
  bool stopping_ = false;
  Clock::time_point stop_at_ = Clock::time_point::max();
  // Back-pressure: while the open streams and the output not yet written fill the budget,
  // nothing is read; a connection with news meanwhile is parked, and rearmed on resuming.
  bool holding_ = false;
  Clock::time_point hold_began_;
  Clock::duration held_back_{0};  // what the reading clock lags behind the real one
  std::vector<Conn*> parked_;
  // Streams with bytes waiting in the kernel, set aside until there is room for them, by the
  // order accepted: the first is taken back first. One of them, the runner, is read whatever
  // the budget, so that something always moves.
  std::set<std::pair<std::uint64_t, Conn*>> waiting_;
  Conn* runner_ = nullptr;
  std::uint64_t accepted_ = 0;
};

// Tags for the descriptors that are not connections.
char signals_tag;
char listener_tag;
char output_tag;

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

Reading Server::ReadingNow(Clock::time_point now) const {
  return (holding_ ? hold_began_ : now) - held_back_;
}

// Stops watching `conn` until reading resumes: its bytes wait in the kernel's buffers. O(1).
// It is taken out of the set, not just silenced: a hang-up would still be reported every time.
void Server::Park(Conn& conn) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn.fd.get(), nullptr);
  conn.parked = true;
  conn.parked_at = parked_.size();
  parked_.push_back(&conn);
}

// Holds reading back while reports to be made or written wait and, with the open streams, fill
// the budget; resumes once they have drained to three quarters of it (or wholly), so as not to
// flap. Streams alone past the budget are set aside or cut instead: waiting frees nothing.
void Server::HoldOrResume(Clock::time_point now) {
  const std::size_t backlog = Backlog();
  const std::size_t held = held_ + backlog;
  if (!holding_) {
    if (backlog == 0 || held < options_.budget) return;
    holding_ = true;
    hold_began_ = now;
    return;
  }
  if (backlog > 0 && held > options_.budget / 4 * 3) return;
  holding_ = false;
  held_back_ += now - hold_began_;
  for (Conn* conn : parked_) {
    conn->parked = false;
    if (!Watch(conn->fd.get(), conn, EPOLLIN | EPOLLRDHUP)) End(*conn, Cut::kError);
  }
  parked_.clear();
  Readmit(now);
}

// Whether `conn` waits on its sender: everything sent has been read and the stream goes on.
// Only such a stream is cut to make room; one whose bytes wait in the kernel is set aside.
bool WaitsOnSender(const Conn& conn) {
  char byte = 0;
  return recv(conn.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

constexpr std::size_t kRead = 65536;  // what one read takes at most

// What the next read of `conn` may add to what it holds: a read's worth, and the eighth more that
// its buffer grows by (ReadSome).
std::size_t Growth(const Conn& conn, std::size_t max_bytes) {
  const std::string& bytes = conn.stream.bytes;
  if (bytes.size() + kRead <= bytes.capacity()) return 0;
  const std::size_t grown = std::min(max_bytes, bytes.size() + kRead + bytes.size() / 8);
  return grown > conn.counted ? grown - conn.counted : 0;
}

bool Server::Room(const Conn& conn, std::size_t claimed) const {
  return held_ + Backlog() + claimed + Growth(conn, options_.max_bytes) <= options_.budget;
}

// Cuts the largest streams that wait on their senders, all but `spare`, until `enough()`; the
// first few of the largest are looked at, no more, and none that holds less than a read: an
// ordinary event whose sender pauses before it closes is never cut to make room.
template <class Enough>
void Server::CutWaiting(const Conn* spare, Enough enough) {
  constexpr int kLooks = 16;
  int looks = 0;
  // `next` is one past the one looked at, so that End erasing that one leaves it valid.
  for (auto next = by_size_.end(); next != by_size_.begin() && looks < kLooks && !enough();
       ++looks) {
    const auto at = std::prev(next);
    Conn& other = *at->second;
    if (other.counted < kRead) break;
    if (&other != spare && WaitsOnSender(other)) {
      End(other, Cut::kBudget);
    } else {
      next = at;
    }
  }
}

bool Server::MakeRoom(const Conn& conn) {
  CutWaiting(&conn, [&] { return Room(conn, 0); });
  return Room(conn, 0);
}

// Sets `conn` aside while there is no room for it: its bytes wait in the kernel, and neither its
// idle time nor a cut runs meanwhile.
void Server::SetAside(Conn& conn) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn.fd.get(), nullptr);
  by_last_.erase(conn.quiet);
  conn.waiting = true;
  waiting_.emplace(conn.number, &conn);
}

void Server::TakeBack(Conn& conn, Clock::time_point now) {
  waiting_.erase({conn.number, &conn});
  conn.waiting = false;
  conn.last = ReadingNow(now);
  conn.quiet = by_last_.insert(by_last_.end(), &conn);
  if (!Watch(conn.fd.get(), &conn, EPOLLIN | EPOLLRDHUP)) End(conn, Cut::kError);
}

// Takes back the streams set aside, first accepted first, as far as there is room for each;
// the first is the runner when there is none. Called after every round, so that room made by
// a stream that has ended or gone quiet is used at once.
void Server::Readmit(Clock::time_point now) {
  std::size_t claimed = 0;
  while (!holding_ && !waiting_.empty()) {
    Conn& conn = *waiting_.begin()->second;
    const bool run = runner_ == nullptr;
    // Room may be made by cutting streams that wait on their senders, the runner among them.
    if (!run && !Room(conn, claimed) && (claimed > 0 || !MakeRoom(conn))) return;
    if (run) runner_ = &conn;
    claimed += Growth(conn, options_.max_bytes);
    TakeBack(conn, now);
  }
}

// A connection has news: read it, or park it while holding back, or set it aside when there is
// no room for what it brings and none can be made.
void Server::Readable(Conn& conn, Clock::time_point now) {
  if (conn.over || conn.parked || conn.waiting) return;
  if (holding_) {
    Park(conn);
    return;
  }
  if (&conn != runner_ && !Room(conn, 0) && !MakeRoom(conn)) {
    SetAside(conn);
    Readmit(now);  // names a runner if there is none
    return;
  }
  if (ReadSome(conn) == Read::kOver) HoldOrResume(now);  // its report may be what tips the budget
}

bool Server::Watch(int fd, void* tag, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Watches the listener while a connection can be taken: descriptors are left, and the open
// streams and the output not yet written have not spent the budget (the kernel's backlog holds
// the senders meanwhile).
void Server::Arm(Clock::time_point now) {
  const bool want = !stopping_ && !holding_ && now >= retry_accept_ &&
                    held_ + ending_ + output_.Held() <= options_.budget;
  if (want == armed_) return;
  epoll_event ev{};
  ev.events = want ? std::uint32_t{EPOLLIN} : 0U;
  ev.data.ptr = &listener_tag;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket_.fd.get(), &ev);
  armed_ = want;
}

int Server::Timeout(Clock::time_point now) const {
  auto deadline = stop_at_;
  // The reading clock stands still while holding back, so its deadlines come only after.
  if (!holding_ && !by_last_.empty()) {
    deadline = std::min(deadline, by_last_.front()->last + held_back_ + options_.idle);
  }
  if (!holding_ && !open_.empty()) {
    deadline = std::min(deadline, open_.front().accepted + held_back_ + options_.lifetime);
  }
  if (!armed_ && now < retry_accept_) deadline = std::min(deadline, retry_accept_);
  if (deadline == Clock::time_point::max()) return -1;
  if (deadline <= now) return 0;
  // Rounded up, so that the deadline has passed when the wait ends.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

void Server::AcceptAll(Clock::time_point now, bool whatever_the_budget) {
  while (!finished_ &&
         (whatever_the_budget || held_ + ending_ + output_.Held() <= options_.budget)) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Fd fd(accept4(socket_.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                  SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        retry_accept_ = now + kAcceptRetry;
      }
      return;
    }
    const int raw = fd.get();
    Conn& conn = open_.emplace_back();
    conn.fd = std::move(fd);
    conn.stream.peer = AddressText(peer);
    conn.accepted = conn.last = ReadingNow(now);
    conn.self = std::prev(open_.end());
    conn.number = accepted_++;
    conn.quiet = by_last_.insert(by_last_.end(), &conn);
    Count(conn);
    if (!Watch(raw, &conn, EPOLLIN | EPOLLRDHUP)) End(conn, Cut::kError);
  }
}

void Server::Count(Conn& conn) {
  conn.counted = AllocatedSize(conn.stream.bytes);
  held_ += conn.counted;
  by_size_.emplace(conn.counted, &conn);
}

void Server::Uncount(Conn& conn) {
  held_ -= conn.counted;
  by_size_.erase({conn.counted, &conn});
  conn.counted = 0;
}

// One read of what is there.
Read Server::ReadSome(Conn& conn) {
  char buf[kRead];
  // One byte past the limit is enough to know the stream went over it.
  std::string& bytes = conn.stream.bytes;
  const std::size_t room = options_.max_bytes - bytes.size();
  const ssize_t n = read(conn.fd.get(), buf, std::min(sizeof buf, room + 1));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read::kNothing;
  if (n < 0) {
    conn.stream.error = ErrnoError("read", conn.stream.peer, errno).text;
    End(conn, Cut::kError);
    return Read::kOver;
  }
  if (n == 0) {
    End(conn, Cut::kNone);
    return Read::kOver;
  }
  conn.last = ReadingNow(Clock::now());
  by_last_.splice(by_last_.end(), by_last_, conn.quiet);
  const auto got = static_cast<std::size_t>(n);
  const std::size_t take = std::min(got, room);
  if (bytes.size() + take > bytes.capacity()) {
    // Grown into a buffer of the new size, copied: a string's own growth would double it.
    try {
      std::string grown;
      // To what it needs and an eighth more, never double: what it allocates stays close to
      // what it holds, and an ordinary event takes one small block, not a mapping of its own.
      grown.reserve(std::min(options_.max_bytes, bytes.size() + take + bytes.size() / 8));
      grown.append(bytes);
      bytes.swap(grown);
    } catch (const std::bad_alloc&) {
      End(conn, Cut::kBudget);  // no memory for more of it: cut, reported from what it has
      return Read::kOver;
    }
  }
  bytes.append(buf, take);
  if (got > room) {
    End(conn, Cut::kLimit);
    return Read::kOver;
  }
  // The buffer grows a few dozen times per stream at most, and the ordered index with it.
  if (AllocatedSize(bytes) != conn.counted) {
    Uncount(conn);
    Count(conn);
    KeepWithinBudget();
  }
  return conn.over ? Read::kOver : Read::kData;
}

// Reads everything that is ready, the end of the stream included; true when it is over.
bool Server::ReadReady(Conn& conn) {
  Read r = Read::kData;
  while (r == Read::kData) r = ReadSome(conn);
  return r == Read::kOver;
}

// Past the budget, the largest streams that wait on their senders are cut: a flood of big slow
// streams is cut, and ordinary events, which are small, still come through. A stream whose
// bytes wait in the kernel is never cut for the budget: only the runner may pass it.
void Server::KeepWithinBudget() {
  CutWaiting(nullptr, [this] { return held_ <= options_.budget; });
}

// What the report of a stream of `size` bytes may take at most: six bytes of escapes a byte
// (JSON's \u0001), and its lines around them.
std::size_t ReportBound(std::size_t size) { return 6 * size + 4096; }

// Marks `conn` as over, to be handed on once this round's events are read. What it holds, and
// what its report may take, count until the report is made.
void Server::End(Conn& conn, Cut cut) {
  if (conn.over) return;
  conn.over = true;
  conn.stream.cut = cut;
  conn.ending = AllocatedSize(conn.stream.bytes) + ReportBound(conn.stream.bytes.size());
  ending_ += conn.ending;
  Uncount(conn);
  if (&conn == runner_) runner_ = nullptr;
  if (conn.waiting) {
    waiting_.erase({conn.number, &conn});
    conn.waiting = false;
  } else {
    by_last_.erase(conn.quiet);
  }
  if (conn.parked) {
    Conn* last = parked_.back();
    last->parked_at = conn.parked_at;
    parked_[conn.parked_at] = last;
    parked_.pop_back();
    conn.parked = false;
  }
  ended_.push_back(&conn);
}

void Server::HandOnEnded() {
  for (Conn* conn : ended_) {
    conn->fd.Close();
    if (!finished_) finished_ = done_(conn->stream);
    ending_ -= conn->ending;
    open_.erase(conn->self);
    retry_accept_ = Clock::time_point::min();  // a descriptor is free again
  }
  ended_.clear();
}

// Cuts what has been quiet or open too long, or every stream once the grace is over, each only
// after reading what it has sent: time lost elsewhere is never held against a sender.
void Server::Expire(Clock::time_point now) {
  const Reading reading = ReadingNow(now);
  while (!holding_ && !by_last_.empty() && by_last_.front()->last + options_.idle <= reading) {
    Conn& conn = *by_last_.front();
    if (!ReadReady(conn) && conn.last + options_.idle <= reading) End(conn, Cut::kIdle);
  }
  for (Conn& conn : open_) {
    if ((holding_ || conn.accepted + options_.lifetime > reading) && now < stop_at_) break;
    if (conn.over || ReadReady(conn)) continue;  // one set aside is whole: it is read now
    End(conn, now >= stop_at_ ? Cut::kStopped : Cut::kLifetime);
  }
  HandOnEnded();
}

// Stops listening after taking every connection already queued, unless the service manager
// keeps the socket: then they wait there for the next instance, which loses none of them.
void Server::BeginStop(Clock::time_point now) {
  stopping_ = true;
  stop_at_ = now + options_.grace;
  if (options_.stopping) options_.stopping();
  if (!socket_.inherited) AcceptAll(now, true);
  socket_.fd.Close();
}

Served Server::Run() {
  epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return {Ending::kError, ErrnoError("epoll_create1", "", errno)};
  if (!Watch(socket_.signals.get(), &signals_tag, EPOLLIN) ||
      !Watch(socket_.fd.get(), &listener_tag, EPOLLIN) ||
      !Watch(output_.wake_fd(), &output_tag, EPOLLIN)) {
    return {Ending::kError, ErrnoError("epoll_ctl", "", errno)};
  }
  epoll_event events[256];
  while (!finished_) {
    Clock::time_point now = Clock::now();
    if (!stopping_) Arm(now);
    const int n =
        epoll_wait(epoll_.get(), events, static_cast<int>(std::size(events)), Timeout(now));
    if (n < 0 && errno != EINTR) return {Ending::kError, ErrnoError("epoll_wait", "", errno)};
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &signals_tag) {
        signalfd_siginfo info{};
        while (read(socket_.signals.get(), &info, sizeof info) < 0 && errno == EINTR) {
        }
        if (stopping_) return {Ending::kSecondSignal, {}};
        BeginStop(now);
      } else if (tag == &listener_tag) {
        if (!stopping_) AcceptAll(now, false);
      } else if (tag == &output_tag) {
        output_.Acknowledge();
        if (output_.Failed()) return {Ending::kOutputFailed, {}};
        HoldOrResume(now);
      } else {
        Readable(*static_cast<Conn*>(tag), now);
      }
    }
    HandOnEnded();
    HoldOrResume(now);
    Readmit(now);
    if (!finished_) Expire(now);
    if (stopping_ && open_.empty()) return {Ending::kSignalled, {}};
  }
  return {Ending::kDone, {}};  // the connections still open close with `open_`
}

}  // namespace

namespace {

// Where the stopping signals arrive.
Result<Fd> StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  Fd signals(signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return {{}, ErrnoError("signalfd", "", errno)};
  return {std::move(signals), {}};
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

Result<ServerSocket> Listen(std::string_view host, std::uint16_t port) {
  const std::string address = std::string(host) + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    return {{}, MakeError("listen", address, "host is not a numeric IPv4 address")};
  }
  auto [signals, signals_err] = StopSignals();
  if (signals_err) return {{}, signals_err};

  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {{}, ErrnoError("socket", "", errno)};
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    return {{}, ErrnoError("listen", address, errno)};
  }
  const std::uint16_t bound = BoundPort(fd.get());
  return {ServerSocket{std::move(fd), bound, std::move(signals)}, {}};
}

Result<ServerSocket> Adopt(Fd listener) {
  auto [signals, signals_err] = StopSignals();
  if (signals_err) return {{}, signals_err};
  // Passed without either flag: the loop needs it non-blocking, and nothing started here may
  // keep it.
  const int flags = fcntl(listener.get(), F_GETFL);
  if (flags < 0 || fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(listener.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return {{}, ErrnoError("fcntl", "the passed socket", errno)};
  }
  const std::uint16_t bound = BoundPort(listener.get());
  return {ServerSocket{std::move(listener), bound, std::move(signals), true}, {}};
}

Served Serve(ServerSocket& server, const ServeOptions& options, const OutputQueue& output,
             const std::function<bool(const Stream&)>& done) {
  return Server(server, options, output, done).Run();
}

Flushed AwaitOutput(const ServerSocket& server, const OutputQueue& output,
                    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (output.Failed()) return Flushed::kFailed;
    if (output.Pending() == 0) return Flushed::kWritten;
    int timeout = -1;
    if (limit.count() > 0) {
      const auto now = Clock::now();
      if (now >= deadline) return Flushed::kTimedOut;
      timeout =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    pollfd fds[] = {{server.signals.get(), POLLIN, 0}, {output.wake_fd(), POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) return Flushed::kFailed;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      while (read(server.signals.get(), &info, sizeof info) < 0 && errno == EINTR) {
      }
      return Flushed::kSignalled;
    }
    if (fds[1].revents != 0) output.Acknowledge();
  }
}

}  // namespace receiver
