// TCP server for the bundled receiver: listens on a loopback port and reads many connections at
// once, each to the end of its stream, within an idle time-out, a lifetime and a memory budget
// that its unwritten output shares, until told to stop or signalled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"
#include "receiver/output.h"

namespace receiver {

using platform::Error;
using platform::Fd;
using platform::Result;

struct ServerSocket {
  Fd fd;
  std::uint16_t port = 0;  // the bound port, also when 0 was asked for
  Fd signals;              // where SIGINT, SIGTERM and SIGHUP arrive instead of ending it
  // Passed by the service manager, which keeps it open: the connections still queued at a stop
  // are left to the next instance instead of taken.
  bool inherited = false;
};

// Binds and listens on numeric IPv4 `host` and `port` (0 picks a free one), and takes SIGINT
// and SIGTERM for Serve. REQUIRES: both blocked in every thread (BlockSignal), so that a signal
// sent as soon as the port is known waits for Serve instead of ending the process.
Result<ServerSocket> Listen(std::string_view host, std::uint16_t port);

// The same for a listening socket that the service manager passed.
Result<ServerSocket> Adopt(Fd listener);

// Why a stream ended before its sender closed it.
enum class Cut {
  kNone,      // the sender closed it: the stream is whole
  kLimit,     // more than max_bytes came
  kIdle,      // no byte came for `idle`
  kError,     // reading failed, e.g. the peer reset the connection
  kLifetime,  // open for longer than `lifetime`
  kBudget,    // a big stream gone quiet when the open ones left no room within `budget`
  kStopped,   // still open when the grace after a signal ran out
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
  // Bytes held for open streams together: past it the largest is cut. Output not yet written
  // counts too: while both together pass it, no new connection is accepted.
  std::size_t budget = 64 << 20;
  std::chrono::milliseconds grace{2000};  // for the open streams after a signal
  std::function<void()> stopping;         // told when a signal begins the stop
};

enum class Ending {
  kDone,          // `done` said so
  kSignalled,     // stopped by a signal, every stream handed on
  kSecondSignal,  // a signal came while stopping: stop at once
  kOutputFailed,  // the output's writer failed
  kError,         // the server itself failed
};

struct Served {
  Ending ending = Ending::kDone;
  Error err;  // for Ending::kError
};

// Accepts and reads connections, handing each finished or cut stream to `done`, until `done`
// returns true, or SIGINT, SIGTERM or SIGHUP arrives. On a signal it stops listening, takes what
// is queued (unless the socket is inherited), gives the open streams `grace` to end and cuts the
// rest. Streams still open when
// `done` ends it are dropped unread. Decisions to cut are made after reading what is ready.
Served Serve(ServerSocket& server, const ServeOptions& options, const OutputQueue& output,
             const std::function<bool(const Stream&)>& done);

enum class Flushed { kWritten, kFailed, kSignalled, kTimedOut };

// Waits until `output` has written everything or failed, a signal arrives, or `limit` passes
// (never, when it is zero).
Flushed AwaitOutput(const ServerSocket& server, const OutputQueue& output,
                    std::chrono::milliseconds limit);

}  // namespace receiver
