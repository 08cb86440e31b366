#include "receiver/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace receiver {

using platform::ErrnoError;
using platform::Fd;
using platform::MakeError;
using platform::Result;

namespace {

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

// The receive buffer a TCP socket starts with (net.ipv4.tcp_rmem's middle value), or 0.
std::size_t DefaultReceiveBuffer() {
  const int fd = open("/proc/sys/net/ipv4/tcp_rmem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  // "least start most": the second of the three.
  const char* const end = text + n;
  const char* at = std::find_if(static_cast<const char*>(text), end,
                                [](char c) { return c == ' ' || c == '\t'; });
  at = std::find_if(at, end, [](char c) { return c != ' ' && c != '\t'; });
  std::size_t start = 0;
  const auto [stop, ec] = std::from_chars(at, end, start);
  return ec == std::errc() && stop != at ? start : 0;
}

// Urgent bytes stay in the stream: otherwise one of them hides every byte from FIONREAD and
// stops a read at its mark. Accepted connections inherit it.
void KeepUrgentInline(int fd) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
}

}  // namespace

std::size_t ReceiveBuffer(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size > 0
             ? static_cast<std::size_t>(size)
             : 0;
}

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
  // Before listen: the window scale offered to senders follows from it.
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kWantedBuffer, sizeof kWantedBuffer);
  KeepUrgentInline(fd.get());
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    return {{}, ErrnoError("listen", address, errno)};
  }
  ServerSocket server{std::move(fd), 0, std::move(signals)};
  server.port = BoundPort(server.fd.get());
  return {std::move(server), {}};
}

Result<ServerSocket> Inherit(Fd listener) {
  auto [signals, signals_err] = StopSignals();
  if (signals_err) return {{}, signals_err};
  // Passed without either flag: the loop needs it non-blocking, and nothing started here may
  // keep it.
  const int flags = fcntl(listener.get(), F_GETFL);
  if (flags < 0 || fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(listener.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return {{}, ErrnoError("fcntl", "the passed socket", errno)};
  }
  KeepUrgentInline(listener.get());
  // A socket passed with the kernel's default buffer (its unit sets no ReceiveBuffer=) grows it
  // only as a stream is read, so a stream left unread stops at it: such a socket is given what
  // Listen asks for; connections accepted from now on inherit it. One its manager set is kept.
  const std::size_t default_buffer = DefaultReceiveBuffer();
  if (default_buffer != 0 && ReceiveBuffer(listener.get()) == default_buffer) {
    setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &kWantedBuffer, sizeof kWantedBuffer);
  }
  ServerSocket server{std::move(listener), 0, std::move(signals), true};
  server.port = BoundPort(server.fd.get());
  return {std::move(server), {}};
}

}  // namespace receiver
