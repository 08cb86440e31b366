// The receiver's listening socket: bound here on a loopback port, or inherited from the service
// manager; either way with a receive buffer that holds the largest stream, where the kernel
// allows it, and the descriptor where the stopping signals arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace receiver {

struct ServerSocket {
  platform::Fd fd;
  std::uint16_t port = 0;  // the bound port, also when 0 was asked for
  platform::Fd signals;    // where SIGINT, SIGTERM and SIGHUP arrive instead of ending it
  // Passed by the service manager, which keeps it open: the connections still queued at a stop
  // are left to the next instance instead of taken.
  bool inherited = false;
};

// What Listen asks of the kernel for each connection's receive buffer, and what the server asks
// again of a connection that fills the one it has: room for the largest stream and the byte
// past it (the kernel grants at most twice net.core.rmem_max).
inline constexpr int kWantedBuffer = 2 << 20;
// The receive buffer socket `fd` has now, as the kernel reports it (twice what was asked); 0
// when it cannot be had.
std::size_t ReceiveBuffer(int fd);

// Binds and listens on numeric IPv4 `host` and `port` (0 picks a free one), and takes SIGINT,
// SIGTERM and SIGHUP for Serve. REQUIRES: all three blocked in every thread (BlockSignal), so
// that a signal sent as soon as the port is known waits for Serve instead of ending the process.
platform::Result<ServerSocket> Listen(std::string_view host, std::uint16_t port);

// The same for a listening socket that the service manager passed, whose buffer it has set.
platform::Result<ServerSocket> Inherit(platform::Fd listener);

}  // namespace receiver
