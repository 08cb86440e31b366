// TCP server for the bundled receiver: listens on a loopback port and reads many connections at
// once, each to the end of its stream, within an idle time-out, a lifetime and a total memory
// budget, until told to stop or signalled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace platform {

struct ServerSocket {
  Fd fd;
  std::uint16_t port = 0;  // the bound port, also when 0 was asked for
  Fd signals;              // where SIGINT and SIGTERM arrive instead of ending the process
};

// Binds and listens on numeric IPv4 `host` and `port` (0 picks a free one), and takes SIGINT
// and SIGTERM for Serve. REQUIRES: both blocked in every thread (BlockSignals), so that a signal
// sent as soon as the port is known waits for Serve instead of ending the process.
Result<ServerSocket> Listen(std::string_view host, std::uint16_t port);

// Why a stream ended before its sender closed it.
enum class Cut {
  kNone,      // the sender closed it: the stream is whole
  kLimit,     // more than max_bytes came
  kIdle,      // no byte came for `idle`
  kError,     // reading failed, e.g. the peer reset the connection
  kLifetime,  // open for longer than `lifetime`
  kBudget,    // the largest stream when all of them together passed `budget`
};

// One connection's whole stream, or as much of it as came before the cut.
struct Stream {
  std::string peer;   // "host:port"
  std::string bytes;  // what came, at most max_bytes
  Cut cut = Cut::kNone;
  std::string error;  // the cause, for Cut::kError
};

struct ServeOptions {
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds lifetime{30000};
  std::size_t max_bytes = 1 << 20;
  std::size_t budget = 64 << 20;  // bytes held for all open streams together
};

// Accepts and reads connections until `done` returns true for a finished or cut stream, or
// SIGINT or SIGTERM arrives. Connections still open at that point are dropped unread.
Error Serve(const ServerSocket& server, const ServeOptions& options,
            const std::function<bool(const Stream&)>& done);

}  // namespace platform
