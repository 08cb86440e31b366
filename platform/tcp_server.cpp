#include "platform/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <list>
#include <vector>

#include "platform/socket_address.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Open {
  Fd fd;
  Stream stream;
  Clock::time_point accepted;
  Clock::time_point last;  // when the last byte came
  std::size_t slot = 0;    // its entry in this round's pollfds
};

// Reads what is there; returns true when the stream is over or cut.
bool ReadSome(Open& conn, std::size_t max_bytes) {
  char buf[65536];
  const ssize_t n = read(conn.fd.get(), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  if (n < 0) {
    conn.stream.cut = Cut::kError;
    conn.stream.error = ErrnoError("read", conn.stream.peer, errno).text;
    return true;
  }
  if (n == 0) return true;
  conn.last = Clock::now();
  const std::size_t room = max_bytes - conn.stream.bytes.size();
  const auto got = static_cast<std::size_t>(n);
  conn.stream.bytes.append(buf, got < room ? got : room);
  if (got > room) conn.stream.cut = Cut::kLimit;
  return conn.stream.cut != Cut::kNone;
}

bool Larger(const Open& a, const Open& b) {
  return a.stream.bytes.capacity() < b.stream.bytes.capacity();
}

// What the open streams hold, counted by what they have allocated.
std::size_t Held(const std::list<Open>& open) {
  std::size_t held = 0;
  for (const Open& conn : open) held += conn.stream.bytes.capacity();
  return held;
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
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  Fd signals(signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return {{}, ErrnoError("signalfd", "", errno)};

  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {{}, ErrnoError("socket", "", errno)};
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    return {{}, ErrnoError("listen", address, errno)};
  }
  socklen_t len = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return {ServerSocket{std::move(fd), ntohs(addr.sin_port), std::move(signals)}, {}};
}

Error Serve(const ServerSocket& server, const ServeOptions& options,
            const std::function<bool(const Stream&)>& done) {
  std::list<Open> open;
  bool finished = false;
  // Out of descriptors, the listener stays readable and accept keeps failing; it is left alone
  // until a connection ends or a moment has passed, instead of spinning.
  bool accepting = true;
  constexpr int kAcceptRetryMs = 100;
  Error err;
  // Closes `it` and hands its stream on; returns the next open connection.
  const auto finish = [&](std::list<Open>::iterator it) {
    it->fd.Close();
    finished = done(it->stream);
    return open.erase(it);
  };
  while (!finished) {
    std::vector<pollfd> fds = {{server.signals.get(), POLLIN, 0},
                               {accepting ? server.fd.get() : -1, POLLIN, 0}};
    auto deadline = Clock::time_point::max();
    for (Open& conn : open) {
      conn.slot = fds.size();
      fds.push_back({conn.fd.get(), POLLIN, 0});
      deadline = std::min({deadline, conn.last + options.idle, conn.accepted + options.lifetime});
    }
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    if (!accepting && (timeout < 0 || timeout > kAcceptRetryMs)) timeout = kAcceptRetryMs;
    const bool was_accepting = accepting;
    accepting = true;
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("poll", "", errno);
      break;
    }
    if (fds[0].revents != 0) break;

    const auto now = Clock::now();
    for (auto it = open.begin(); it != open.end() && !finished;) {
      bool over = fds[it->slot].revents != 0 && ReadSome(*it, options.max_bytes);
      if (!over && now - it->last >= options.idle) {
        it->stream.cut = Cut::kIdle;
        over = true;
      }
      if (!over && now - it->accepted >= options.lifetime) {
        it->stream.cut = Cut::kLifetime;
        over = true;
      }
      // Past the budget, the largest streams go first, checked after every read: a flood of
      // big slow streams is cut, and ordinary events, which are small, still come through.
      while (!over && !finished && Held(open) > options.budget) {
        const auto largest = std::max_element(open.begin(), open.end(), Larger);
        largest->stream.cut = Cut::kBudget;
        if (largest == it) {
          over = true;
        } else {
          finish(largest);
        }
      }
      it = over ? finish(it) : std::next(it);
    }

    // Then every connection waiting to be accepted, so a burst is taken in one round.
    while (!finished && was_accepting && fds[1].revents != 0) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      Fd fd(accept4(server.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                    SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) {
        if (errno == EMFILE || errno == ENFILE) accepting = false;
        break;
      }
      const auto at = Clock::now();
      open.push_back({std::move(fd), Stream{AddressText(peer), {}, Cut::kNone, {}}, at, at});
    }
  }

  return err;  // the connections still open close with `open`
}

}  // namespace platform
