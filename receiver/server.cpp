#include "receiver/server.h"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/socket_address.h"

namespace receiver {

using platform::AddressText;
using platform::ErrnoError;
using platform::Fd;

namespace {

using Id = Policy::Id;

// epoll tags: the descriptors that are not connections, then each connection's id past them.
constexpr std::uint64_t kSignalsTag = 0;
constexpr std::uint64_t kListenerTag = 1;
constexpr std::uint64_t kOutputTag = 2;
constexpr std::uint64_t kNotifyTag = 3;
constexpr std::uint64_t kFirstConnTag = 4;

// What a stream whose whole cannot be had for lack of memory is reported with.
constexpr std::size_t kScarceHead = 512;

// What the loop holds of one connection: ended, with everything it is part of, by
// Server::EndConnection alone.
struct Socket {
  Fd fd;
  std::string peer;              // "host:port"
  bool closed_in_order = false;  // the kernel saw its sender's end, not a reset
  bool raised = false;           // its receive buffer was raised once it filled half of it
  // Its start, read into memory where even a raised buffer could not hold it unread.
  std::string drained;
  std::uint64_t stream_id = 0;
  bool kept = false;  // the service manager keeps it under `stream_id`
};

class Server {
 public:
  Server(ServerSocket& socket, const ServeOptions& options, OutputQueue& output, Reports& reports)
      : socket_(socket),
        options_(options),
        output_(output),
        reports_(reports),
        policy_(options.limits) {}

  Served Run(std::vector<Kept> adopted);

 private:
  bool Watch(int fd, std::uint64_t tag, std::uint32_t events);
  Outside OutsideNow(bool with_waiting) const;
  std::size_t WaitingToBeAccepted() const;
  int Timeout(Clock::time_point now);
  std::vector<Id> Accept(Clock::time_point now);
  bool Hold(Id id, Socket&& socket);
  void LookAndWatch(Id id, Clock::time_point now);
  platform::Error PrepareAdopted(Socket& sock);
  void AdoptAll(std::vector<Kept> adopted, Clock::time_point now);
  std::size_t KeptCount() const { return options_.store != nullptr ? options_.store->Count() : 0; }
  void Probe(Id id, std::uint32_t events, Clock::time_point now);
  struct SocketMemory {
    std::size_t held = 0;
    std::size_t buffer = 0;
  };
  static SocketMemory MemoryOf(int fd);
  bool MakeRoom(Id id, Socket& sock, std::size_t bytes, const SocketMemory& memory,
                Clock::time_point now);
  Stream Read(Id id, std::size_t expected, bool whole);
  void ReadWhatHasRoom();
  void ReadFinished(Id id);
  void CutOpen(Id id, Cut cut);
  void HandOn(Id id, Stream stream);
  void EndConnection(Id id);
  void BeginStop(Clock::time_point now);
  void WatchNotifier();
  void LetGoWritten();
  Served End(Served served);
  std::optional<Served> StopGoesOn(Clock::time_point now);

  ServerSocket& socket_;
  const ServeOptions& options_;
  OutputQueue& output_;
  Reports& reports_;
  Policy policy_;
  // What the loop holds of each connection, under its id in the policy's table.
  std::unordered_map<Id, Socket> sockets_;
  Fd epoll_;
  bool listen_ready_ = false;  // the listen queue may hold connections
  bool signalled_ = false;     // a signal asked for the stop
  bool notify_watched_ = false;
};

bool Server::Watch(int fd, std::uint64_t tag, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

Outside Server::OutsideNow(bool with_waiting) const {
  return {output_.Held(), KeptCount(), with_waiting ? WaitingToBeAccepted() : 0,
          options_.store != nullptr ? options_.store->Unstored() : 0};
}

// The listen queue's length, as the kernel reports it for a listening socket; one, when it
// cannot be had (an emulator may give back only the first field), since the listener's edge said
// that some came.
std::size_t Server::WaitingToBeAccepted() const {
  if (!socket_.fd.valid() || !listen_ready_) return 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(socket_.fd.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked) {
    return 1;
  }
  return info.tcpi_unacked;
}

// When the wait for events ends, in ms (-1 for never). Woken by the output's progress where the
// policy asks for it: asked before what the output holds is read, so that no room made in
// between is missed.
int Server::Timeout(Clock::time_point now) {
  Policy::Next next = policy_.NextRound(now, listen_ready_, OutsideNow(true));
  if (next.wake_on_output && next.at > now) {
    output_.WakeWhenWritten();
    next = policy_.NextRound(now, listen_ready_, OutsideNow(true));
  }
  if (next.at == Clock::time_point::max()) return -1;
  if (next.at <= now) return 0;
  // Rounded up, so that the deadline has passed when the wait ends.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next.at - now).count();
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Takes as many connections as the policy's plan says, or all the listen queue holds if fewer,
// and tells it when the descriptors ran out; each taken is kept in the store first of all, so
// that a receiver that dies from here on loses nothing of it. The ids of those held, to be
// looked at.
std::vector<Id> Server::Accept(Clock::time_point now) {
  std::vector<Id> taken;
  if (!socket_.fd.valid()) return taken;
  const std::size_t plan = policy_.PlanAccept(now, OutsideNow(false));
  for (std::size_t accepted = 0; accepted < plan;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Fd fd(accept4(socket_.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                  SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        listen_ready_ = false;
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        policy_.OutOfDescriptors(now);
      }
      break;
    }
    Socket sock;
    sock.fd = std::move(fd);
    sock.peer = AddressText(peer);
    sock.stream_id = NewStreamId();
    if (Store* store = options_.store) sock.kept = store->Keep(sock.fd.get(), sock.stream_id, now);
    const Id id = policy_.Accepted(now);
    ++accepted;
    if (Hold(id, std::move(sock))) taken.push_back(id);
  }
  return taken;
}

bool Server::Hold(Id id, Socket&& socket) {
  try {
    sockets_.emplace(id, std::move(socket));
    return true;
  } catch (const std::bad_alloc&) {
    // No memory to hold it: gone at once, its descriptor closed (a kept one handed back).
    if (socket.kept) options_.store->HandBack(socket.stream_id, std::move(socket.fd));
    policy_.Removed(id, !socket.kept);
    return false;
  }
}

void Server::LookAndWatch(Id id, Clock::time_point now) {
  // What it brought already counts before the next accept phase plans: a burst queued with
  // its bytes is taken a phase at a time, as the last phase's looks found them.
  Probe(id, 0, now);
  // One that has ended already (or was cut) is never watched: it waits to be read.
  const Connection* conn = policy_.Find(id);
  if (conn == nullptr || conn->state != Policy::State::kOpen) return;
  const Socket& sock = sockets_.at(id);
  // Edge-triggered: the bytes stay unread, and would keep a level-triggered socket ready. What
  // came since the look is reported by the first wait: a socket added ready is reported at once.
  if (!Watch(sock.fd.get(), kFirstConnTag + id, EPOLLIN | EPOLLRDHUP | EPOLLET)) {
    HandOn(id, {sock.peer, {}, Cut::kError, ErrnoError("epoll_ctl", "", errno).text});
  }
}

// The connections the last instance left, in the order it accepted them, before any new one.
void Server::AdoptAll(std::vector<Kept> adopted, Clock::time_point now) {
  std::vector<Policy::AdoptedTimes> left;
  left.reserve(adopted.size());
  for (const Kept& k : adopted) {
    left.push_back({k.adoption.accepted, k.adoption.last_byte, k.adoption.stops});
  }
  const std::vector<Id> ids = policy_.AdoptedAll(left);
  // Looked at in the order accepted, the ids' order.
  std::vector<std::size_t> in_order(adopted.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  std::sort(in_order.begin(), in_order.end(),
            [&ids](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  for (const std::size_t i : in_order) {
    Kept& k = adopted[i];
    Socket sock;
    sock.fd = std::move(k.fd);
    sock.kept = options_.store != nullptr;
    sock.stream_id = k.id;
    // A socket the loop could not make non-blocking, or whose peer it cannot name, is never
    // looked at or watched: it is handed on at once, cut as an error that says why.
    const platform::Error err = PrepareAdopted(sock);
    if (!Hold(ids[i], std::move(sock))) continue;
    if (err) {
      HandOn(ids[i], {sockets_.at(ids[i]).peer, {}, Cut::kError, err.text});
    } else {
      LookAndWatch(ids[i], now);
    }
  }
}

// An adopted socket made as an accepted one is: closed on exec, non-blocking, its peer named.
platform::Error Server::PrepareAdopted(Socket& sock) {
  const int fd = sock.fd.get();
  sock.peer = "unknown";
  const int flags = fcntl(fd, F_GETFL);
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
      fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return ErrnoError("fcntl", "an adopted connection", errno);
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return ErrnoError("getpeername", "an adopted connection", errno);
  }
  sock.peer = AddressText(peer);
  return {};
}

// Learns from the socket what has come, whether the sender has ended it, and how long ago its
// last byte came by the kernel's clock: one call gives them all (all it has received lies
// unread, or was drained), and the kernel's count of what it holds is asked only while the
// stream is open.
void Server::Probe(Id id, std::uint32_t events, Clock::time_point now) {
  // Its events may come in the same round as its removal.
  const Connection* found = policy_.Find(id);
  if (found == nullptr || found->state != Policy::State::kOpen) return;
  Socket& sock = sockets_.at(id);
  const int fd = sock.fd.get();
  Policy::Look look;
  look.ended = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  const bool known = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                     len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(std::uint64_t);
  if (known && (info.tcpi_state == kTcpEstablished || info.tcpi_state == kTcpCloseWait)) {
    const TcpCount count =
        CountFromTcpInfo(info.tcpi_state, info.tcpi_bytes_received, policy_.limits().stream_limit);
    look.bytes = count.bytes;
    look.ended = look.ended || count.ended;
    // From the clock now, not the round's: a round that looks at many takes a while.
    look.last = Clock::now() - std::chrono::milliseconds(info.tcpi_last_data_recv);
    sock.closed_in_order = count.ended;
    // What lies unread and what was drained are all of it, its end not counted.
    if (int queued = 0; count.confirm && ioctl(fd, FIONREAD, &queued) == 0) {
      look.bytes =
          std::min(look.bytes, sock.drained.size() + static_cast<std::size_t>(std::max(queued, 0)));
    }
  } else if (int queued = 0; ioctl(fd, FIONREAD, &queued) == 0) {
    look.ended = look.ended || known;  // reset, or otherwise past its end
    look.bytes = sock.drained.size() + static_cast<std::size_t>(std::max(queued, 0));
  } else {
    look.ended = true;  // reading it tells why
  }
  if (!look.ended && look.bytes > 0) {
    const SocketMemory memory = MemoryOf(fd);
    look.memory = memory.held;
    if (look.bytes <= policy_.limits().stream_limit &&
        MakeRoom(id, sock, look.bytes, memory, now)) {
      look.memory = MemoryOf(fd).held;
    }
  }
  // What it takes, not what it holds; an empty string takes nothing of its own.
  look.in_memory = sock.drained.empty() ? 0 : sock.drained.capacity();
  const auto last = policy_.LastByte(id);
  const auto cut = policy_.Arrived(id, look, now);
  // The table says what the policy counts from, for the next instance's quiet time.
  if (sock.kept && policy_.LastByte(id) != last) {
    options_.store->Arrived(sock.stream_id, policy_.LastByte(id));
  }
  if (cut) CutOpen(id, *cut);
}

// What the kernel counts for a socket's receive side, and the buffer it allows; zeros when it
// cannot be had.
Server::SocketMemory Server::MemoryOf(int fd) {
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof meminfo;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &len) != 0) return {};
  return {meminfo[SK_MEMINFO_RMEM_ALLOC], meminfo[SK_MEMINFO_RCVBUF]};
}

// A stream left unread can grow only to what its socket's buffer holds: once it fills half of
// it, the buffer is raised (a connection queued before the listener's was raised keeps the
// one it was made with), and a look at one byte sends the sender the window it opened, which
// it would otherwise learn of only at its next probe, seconds later. Where the raised buffer
// fills too, what lies unread is read into memory, which the budget counts as the stream's.
// Either only as the policy grants it: else the stream waits in the kernel, its window closed.
// Whether it read any into memory.
bool Server::MakeRoom(Id id, Socket& sock, std::size_t bytes, const SocketMemory& memory,
                      Clock::time_point now) {
  const std::size_t unread = bytes - std::min(bytes, sock.drained.size());
  const Room needs = RoomFor(unread, memory.held, memory.buffer, sock.raised);
  // What reading it takes: a string grows to at least twice what it had.
  const std::size_t had = sock.drained.empty() ? 0 : sock.drained.capacity();
  const std::size_t want = sock.drained.size() + unread;
  const std::size_t takes = want <= had ? 0 : std::max(want, 2 * had) - had;
  Room room = policy_.Grant(id, needs, needs == Room::kRaise ? unread : takes, output_.Held(), now);
  const int fd = sock.fd.get();
  if (room == Room::kRaise) {
    sock.raised = true;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kWantedBuffer, sizeof kWantedBuffer);
    if (ReceiveBuffer(fd) > memory.buffer) {
      char byte = 0;
      (void)recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return false;
    }
    room = policy_.Grant(id, Room::kDrain, takes, output_.Held(), now);
  }
  if (room != Room::kDrain) return false;
  const std::size_t from = sock.drained.size();
  try {
    sock.drained.resize(from + unread);
  } catch (const std::bad_alloc&) {
    sock.drained.resize(from);
    return false;
  }
  ssize_t n = 0;
  while ((n = recv(fd, sock.drained.data() + from, unread, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  sock.drained.resize(from + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return n > 0;
}

// Reads what the socket holds after what was drained of it, `expected` bytes or more in all, up
// to one byte past the stream limit; those and no more when they are known to be `whole`.
Stream Server::Read(Id id, std::size_t expected, bool whole) {
  Socket& sock = sockets_.at(id);
  const std::size_t limit = policy_.limits().stream_limit;
  Stream stream;
  stream.peer = sock.peer;
  std::string& bytes = stream.bytes;
  bytes = std::move(sock.drained);
  const std::size_t start = bytes.size();
  // A kept stream is left in the kernel for the next instance, should this one die before its
  // report is written: each look sees it from where the drained part ends, so each looks at all
  // of the rest.
  const int peek = sock.kept ? MSG_PEEK : 0;
  std::size_t got = start;
  try {
    // One allocation of what is there, and the byte that tells whether more came.
    bytes.resize(std::max(start, std::min(expected, limit) + 1));
  } catch (const std::bad_alloc&) {
    stream.cut = Cut::kBudget;
    bytes.resize(std::max(start, std::min(kScarceHead, expected)));
  }
  for (;;) {
    if (got == bytes.size()) {
      if (got > limit || stream.cut == Cut::kBudget) break;
      try {
        bytes.resize(std::min(limit + 1, got + got / 8 + 4096));
      } catch (const std::bad_alloc&) {
        stream.cut = Cut::kBudget;
        break;
      }
    }
    const std::size_t from = peek != 0 ? start : got;
    const ssize_t n =
        recv(sock.fd.get(), bytes.data() + from, bytes.size() - from, MSG_DONTWAIT | peek);
    if (n > 0) {
      if (peek != 0 && from + static_cast<std::size_t>(n) <= got) break;  // nothing more came
      got = from + static_cast<std::size_t>(n);
      // Its sender has ended it in order: nothing follows, and no call is spent on learning so.
      if (whole && got == expected) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      stream.cut = Cut::kError;
      stream.error = ErrnoError("read", sock.peer, errno).text;
    }
    break;
  }
  if (got > limit) {
    got = limit;
    stream.cut = Cut::kLimit;
  }
  bytes.resize(got);
  return stream;
}

// Reads the finished streams of the policy's plan, in its order, for as long as it says.
void Server::ReadWhatHasRoom() {
  const Policy::ReadPlan plan = policy_.PlanRead(output_.Held());
  const auto start = Clock::now();
  for (std::size_t i = 0; i < plan.read.size(); ++i) {
    if (i > 0 && Clock::now() - start >= plan.for_at_most) return;
    ReadFinished(plan.read[i]);
  }
}

void Server::ReadFinished(Id id) {
  HandOn(id, Read(id, policy_.Bytes(id), sockets_.at(id).closed_in_order));
}

void Server::CutOpen(Id id, Cut cut) {
  if (cut == Cut::kGivenUp) {
    HandOn(id, {sockets_.at(id).peer, {}, cut, {}});
    return;
  }
  Stream stream = Read(id, policy_.Bytes(id), false);
  stream.cut = CutWith(cut, stream.cut);
  HandOn(id, stream);
}

// Hands the connection's stream on and ends the connection. Once the reports have had enough,
// what was accepted is handed on all the same, and the stop begins at the round's end.
void Server::HandOn(Id id, Stream stream) {
  const Socket& sock = sockets_.at(id);
  stream.kept = sock.kept;
  stream.id = sock.stream_id;
  // Its report is made from here on: a stop now counts against it in the store's table.
  if (stream.kept) options_.store->Handling(stream.id);
  EndConnection(id);
  reports_.Report(stream);
  if (reports_.Enough()) policy_.AskStop(false);
}

// Undoes all a connection is part of: the policy's table, the loop's, and its descriptor, closed
// here, or handed back to the store, which closes it once the service manager has been told.
void Server::EndConnection(Id id) {
  const auto at = sockets_.find(id);
  const bool kept = at != sockets_.end() && at->second.kept;
  if (kept) options_.store->HandBack(at->second.stream_id, std::move(at->second.fd));
  policy_.Removed(id, !kept);
  if (at != sockets_.end()) sockets_.erase(at);
}

// Stops listening after taking what the stop's plan takes of what is queued: after a signal,
// all of it, unless the service manager keeps the socket: then they wait there for the next
// instance, which loses none of them.
void Server::BeginStop(Clock::time_point now) {
  policy_.Stop(now, output_.Written());
  if (options_.notifier != nullptr) options_.notifier->Send("STOPPING=1");
  for (const Id id : Accept(now)) LookAndWatch(id, now);
  policy_.ListenerClosed();
  // Out of the epoll set first: the service manager's copy keeps a passed socket alive, and a
  // closed descriptor's registration could no longer be removed.
  if (socket_.fd.valid()) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket_.fd.get(), nullptr);
  socket_.fd.Close();
  listen_ready_ = false;
}

// The notify socket is watched for room only while a message waits for it.
void Server::WatchNotifier() {
  Notifier* notifier = options_.notifier;
  if (notifier == nullptr || !notifier->active() || notifier->pending() == notify_watched_) return;
  epoll_event ev{};
  ev.events = notifier->pending() ? std::uint32_t{EPOLLOUT} : 0U;
  ev.data.u64 = kNotifyTag;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, notifier->fd(), &ev);
  notify_watched_ = notifier->pending();
}

// The stop's phase: begins one asked for; during one, notes the output's progress, tells the
// service manager to wait longer while it moves, and ends the stop once all is written, or with
// what is left once it stalls or passes its limit.
std::optional<Served> Server::StopGoesOn(Clock::time_point now) {
  StopPlan plan = policy_.StopRound(now, output_.Written(), output_.Pending());
  if (plan.verdict == StopVerdict::kBegin) {
    BeginStop(now);
    plan = policy_.StopRound(now, output_.Written(), output_.Pending());
  }
  switch (plan.verdict) {
    case StopVerdict::kDone:
      return Served{signalled_ ? Ending::kSignalled : Ending::kDone, {}, 0};
    case StopVerdict::kStalled:
      return Served{Ending::kStalled, {}, policy_.Count()};
    case StopVerdict::kCeiling:
      return Served{Ending::kCeiling, {}, policy_.Count()};
    case StopVerdict::kGoOn:
    case StopVerdict::kBegin:
      break;
  }
  if (plan.extend_by && options_.notifier != nullptr) {
    const auto by = std::chrono::duration_cast<std::chrono::microseconds>(*plan.extend_by);
    options_.notifier->Send("EXTEND_TIMEOUT_USEC=" + std::to_string(by.count()));
  }
  return std::nullopt;
}

Served Server::Run(std::vector<Kept> adopted) {
  epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return {Ending::kError, ErrnoError("epoll_create1", "", errno)};
  // The listener edge-triggered: each connection that joins its queue wakes the loop once,
  // which accepts while the policy lets it, and otherwise knows that some wait.
  if (!Watch(socket_.signals.get(), kSignalsTag, EPOLLIN) ||
      !Watch(socket_.fd.get(), kListenerTag, EPOLLIN | EPOLLET) ||
      !Watch(output_.wake_fd(), kOutputTag, EPOLLIN)) {
    return {Ending::kError, ErrnoError("epoll_ctl", "", errno)};
  }
  if (Notifier* notifier = options_.notifier; notifier != nullptr && notifier->active()) {
    if (!Watch(notifier->fd(), kNotifyTag, 0)) {
      return {Ending::kError, ErrnoError("epoll_ctl", "", errno)};
    }
  }
  AdoptAll(std::move(adopted), Clock::now());
  epoll_event events[256];
  for (;;) {
    Clock::time_point now = Clock::now();
    output_.Kick();
    WatchNotifier();
    const int n =
        epoll_wait(epoll_.get(), events, static_cast<int>(std::size(events)), Timeout(now));
    if (n < 0 && errno != EINTR) return {Ending::kError, ErrnoError("epoll_wait", "", errno)};
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kSignalsTag) {
        signalfd_siginfo info{};
        while (read(socket_.signals.get(), &info, sizeof info) < 0 && errno == EINTR) {
        }
        if (signalled_) return End({Ending::kSecondSignal, {}, policy_.Count()});
        signalled_ = true;
        policy_.AskStop(!socket_.inherited);
      } else if (tag == kListenerTag) {
        listen_ready_ = socket_.fd.valid();
      } else if (tag == kOutputTag) {
        output_.Acknowledge();
        LetGoWritten();
        if (output_.Failed()) return End({Ending::kOutputFailed, {}, policy_.Count()});
      } else if (tag == kNotifyTag) {
        options_.notifier->Flush();
      } else {
        Probe(tag - kFirstConnTag, events[i].events, now);
      }
    }
    // The round's phases, each carrying out the policy's plan: accept, the first looks, cut,
    // read, the second looks at those held back for room, which no event would bring (their
    // windows are closed), and the stop.
    if (listen_ready_) {
      for (const Id id : Accept(now)) LookAndWatch(id, now);
    }
    for (const auto& [id, cut] : policy_.Due(now, OutsideNow(true))) CutOpen(id, cut);
    ReadWhatHasRoom();
    for (const Id id : policy_.HeldWithRoom(output_.Held())) Probe(id, 0, now);
    if (auto served = StopGoesOn(now)) return End(*served);
  }
}

// The reports written are let go from the store, in the order written.
void Server::LetGoWritten() {
  if (Store* store = options_.store) {
    for (const std::uint64_t id : output_.TakeWritten()) store->Release(id);
  }
}

// What the service manager is owed at the end: each report written let go, and each connection
// still held, stored, sent while its socket takes them, for at most kLastWords of no progress
// (a second signal ends it at once; after one nothing more is said).
Served Server::End(Served served) {
  LetGoWritten();
  for (auto& [id, sock] : sockets_) {
    if (sock.kept) options_.store->HandBack(sock.stream_id, std::move(sock.fd));
  }
  Notifier* notifier = options_.notifier;
  if (notifier == nullptr || served.ending == Ending::kSecondSignal) return served;
  while (notifier->Flush()) {
    pollfd fds[] = {{notifier->fd(), POLLOUT, 0}, {socket_.signals.get(), POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(kLastWords.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) break;
  }
  served.unsent = notifier->Unsent();
  return served;
}

}  // namespace

Reports::Reports(const ReportSettings& settings, OutputQueue& output, long events_wanted,
                 long streams_wanted)
    : settings_(settings),
      output_(output),
      events_wanted_(events_wanted),
      streams_wanted_(streams_wanted) {}

void Reports::Report(const Stream& stream) {
  receiver::Report report = Describe(stream, settings_);
  events_ += report.event ? 1 : 0;
  ++streams_;
  output_.Push(std::move(report.text), stream.kept ? stream.id : 0);
}

bool Reports::Enough() const {
  return (events_wanted_ > 0 && events_ >= events_wanted_) ||
         (streams_wanted_ > 0 && streams_ >= streams_wanted_);
}

Served Serve(ServerSocket& server, const ServeOptions& options, OutputQueue& output,
             Reports& reports, std::vector<Kept> adopted) {
  return Server(server, options, output, reports).Run(std::move(adopted));
}

}  // namespace receiver
