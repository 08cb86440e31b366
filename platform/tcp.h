// TCP client for "host:port" addresses: dial with no time limit of our own, send a whole block
// without ever raising SIGPIPE, close.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

struct msghdr;

namespace platform {

// The port of an address: empty is 0; decimal digits with an optional "+" or "-" must lie in
// 0..65535; any other text is looked up as a TCP service name ("ssh" is 22). `address` only
// names the failing address in the error; `lookup_buffer` is the first size tried for the
// service entry, grown as the lookup asks.
Result<std::uint16_t> ResolvePort(std::string_view port, std::string_view address,
                                  std::size_t lookup_buffer = 1024);

struct Connection {
  Fd fd;
  std::string remote;  // "host:port" as dialled, for error texts
};

// Connects to `address`, a numeric IPv4 host, ":" and a port as ResolvePort reads it.
Result<Connection> Dial(std::string_view address);

// The system call that hands bytes to a connection; tests put a short sender in its place.
using SendMsg = ssize_t (*)(int fd, const ::msghdr* msg, int flags);

// Sends every byte of `head` and then of `tail` as one stream, both handed over together in each
// call and a short send resumed where it stopped, waiting while the system's buffers are full.
// Returns the number of bytes handed over; on failure the error names both ends of the
// connection.
Result<std::size_t> SendAll(const Connection& conn, std::span<const std::uint8_t> head,
                            std::span<const std::uint8_t> tail = {}, SendMsg send = nullptr);

}  // namespace platform
