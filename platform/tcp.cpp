/*
 * Turns an address into a connected socket and sends blocks over it. Dial checks the text first,
 * one colon, then a numeric host, then the port through ResolvePort, so a malformed address costs
 * no socket. The socket belongs to an Fd from its creation, so each error return closes it. The
 * Connection that Dial returns carries the remote address text, which SendAll needs for its write
 * errors.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/decimal.h"
#include "platform/socket_address.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr std::size_t kMaxServiceBuffer = 1 << 20;

Result<std::uint16_t> LookUpService(const std::string& name, std::string_view address,
                                    std::size_t buffer_size) {
  struct servent entry {};
  struct servent* found = nullptr;
  std::vector<char> buf(buffer_size);
  int rc = 0;
  // An entry with many aliases needs more room than usual; ERANGE asks for it.
  while ((rc = getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found)) ==
             ERANGE &&
         buf.size() < kMaxServiceBuffer) {
    // From the default 1024 bytes, ten doublings reach the 1 MiB cap; an ERANGE at that size is
    // returned as the error.
    buf.resize(buf.size() * 2);
  }
  // getservbyname_r returns its error code instead of leaving it in errno. An unknown name is no
  // error to it: rc is 0 and found is null.
  if (rc != 0) return {0, ErrnoError("dial", address, rc)};
  if (found == nullptr) return {0, MakeError("dial", address, "unknown port")};
  // s_port is an int holding a 16-bit port in network byte order.
  return {ntohs(static_cast<std::uint16_t>(found->s_port)), {}};
}

// Waits for a connect that an interrupt left running and returns its outcome as errno would.
int FinishConnect(int fd) {
  struct pollfd waiter {
    fd, POLLOUT, 0
  };
  while (poll(&waiter, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // The socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
  // the two apart, with 0 for success.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

Result<std::uint16_t> ResolvePort(std::string_view port, std::string_view address,
                                  std::size_t lookup_buffer) {
  if (port.empty()) return {0, {}};
  const Decimal number = ParseDecimal(port);
  // Only what is not a number reaches the service database, which costs a hundred system calls.
  if (number.status == DecimalStatus::kSyntax) {
    return LookUpService(std::string(port), address, lookup_buffer);
  }
  // "70000" and "-1" are numbers, so they are refused here and not tried as service names.
  if (number.status == DecimalStatus::kRange || number.value < 0 || number.value > 65535) {
    return {0, MakeError("dial", address, "invalid port")};
  }
  return {static_cast<std::uint16_t>(number.value), {}};
}

Result<Connection> Dial(std::string_view address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return {{}, MakeError("dial", address, "missing port")};
  // This also turns away IPv6 literals such as "::1".
  if (address.find(':', colon + 1) != std::string_view::npos) {
    return {{}, MakeError("dial", address, "too many colons")};
  }
  const std::string host(address.substr(0, colon));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return {{}, MakeError("dial", address, "host is not a numeric IPv4 address")};
  }
  auto [port, err] = ResolvePort(address.substr(colon + 1), address);
  if (err) return {{}, err};
  addr.sin_port = htons(port);

  Fd fd(OpenRaisingTheLimit([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  if (!fd.valid()) return {{}, ErrnoError("socket", "", errno)};
  const int rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int cause = rc == 0 ? 0 : errno;
  // An interrupted connect goes on in the kernel, and calling it again would not give its result,
  // so the outcome is waited for instead.
  if (cause == EINTR) cause = FinishConnect(fd.get());
  if (cause != 0) return {{}, ErrnoError("connect", AddressText(addr), cause)};
  return {Connection{std::move(fd), AddressText(addr)}, {}};
}

Result<std::size_t> SendAll(const Connection& conn, std::span<const std::uint8_t> head,
                            std::span<const std::uint8_t> tail, SendMsg send) {
  if (send == nullptr) send = ::sendmsg;
  const std::size_t total = head.size() + tail.size();
  std::size_t sent = 0;
  while (sent < total) {
    // What is left of each piece; the head is gone once `sent` has passed it.
    const std::span<const std::uint8_t> rest_head = head.subspan(std::min(sent, head.size()));
    // With a head of 10 bytes and a tail of 20, sent at 6 leaves 4 of the head and the whole tail;
    // sent at 14 leaves no head and the tail from offset 4. The min above keeps the head's offset
    // within its size.
    const std::span<const std::uint8_t> rest_tail =
        tail.subspan(sent > head.size() ? sent - head.size() : 0);
    iovec pieces[2] = {{const_cast<std::uint8_t*>(rest_head.data()), rest_head.size()},
                       {const_cast<std::uint8_t*>(rest_tail.data()), rest_tail.size()}};
    msghdr msg{};
    // Once the head is used up, the message starts at the second entry. As sent is below total, at
    // least one byte is left to offer.
    msg.msg_iov = rest_head.empty() ? pieces + 1 : pieces;
    msg.msg_iovlen = rest_head.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a write to a closed connection into a plain EPIPE error.
    const ssize_t n = send(conn.fd.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because getsockname may overwrite errno.
      const int cause = errno;
      sockaddr_in local{};
      socklen_t len = sizeof local;
      getsockname(conn.fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
      return {sent, ErrnoError("write", AddressText(local) + "->" + conn.remote, cause)};
    }
    sent += static_cast<std::size_t>(n);
  }
  return {sent, {}};
}

}  // namespace platform
