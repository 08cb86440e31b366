// TCP server for the bundled receiver: listens on a loopback port and reads many connections at
// once, each to the end of its stream, with an idle time-out, until told to stop or signalled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

struct ServerSocket {
  int fd = -1;
  std::uint16_t port = 0;  // the bound port, also when 0 was asked for
  int signals = -1;        // where SIGINT and SIGTERM arrive instead of ending the process
};

// Binds and listens on numeric IPv4 `host` and `port` (0 picks a free one). From then on SIGINT
// and SIGTERM are held for Serve, so a signal sent as soon as the port is known is not lost.
Result<ServerSocket> Listen(std::string_view host, std::uint16_t port);

// One connection's whole stream.
struct Stream {
  std::string peer;        // "host:port"
  std::string bytes;       // what came, at most max_bytes
  bool timed_out = false;  // no byte came for `idle` and the stream was cut there
  bool too_long = false;   // more than max_bytes came and the stream was cut there
};

struct ServeOptions {
  std::chrono::milliseconds idle{5000};
  std::size_t max_bytes = 1 << 20;
};

// Accepts and reads connections until `done` returns true for a finished stream, or SIGINT or
// SIGTERM arrives. Connections still open at that point are dropped unread.
Error Serve(const ServerSocket& server, const ServeOptions& options,
            const std::function<bool(const Stream&)>& done);

void Close(const ServerSocket& server);

}  // namespace platform
