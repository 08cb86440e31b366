// The receiver's serving loop: accepts connections on the listening socket, learns from each
// socket what its sender has sent and whether it has finished, reads a finished stream whole when
// the policy says so, cuts what the policy cuts, and hands every stream on, until told to stop or
// signalled. The rules are the policy's (receiver/policy.h); this carries them out.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "receiver/listener.h"
#include "receiver/output.h"
#include "receiver/policy.h"
#include "receiver/store.h"

namespace receiver {

// One connection's whole stream, or as much of it as came before the cut.
struct Stream {
  std::string peer;   // "host:port"
  std::string bytes;  // what came, at most the stream limit
  Cut cut = Cut::kNone;
  std::string error;  // the cause, for Cut::kError
  // Kept by the service manager under `id` (receiver/store.h) until its report is written:
  // Release it then.
  bool kept = false;
  std::uint64_t id = 0;
};

// What a stream may take unless the command line says otherwise.
inline constexpr std::chrono::seconds kDefaultIdle{5};
inline constexpr std::chrono::seconds kDefaultLifetime{30};
inline constexpr std::size_t kDefaultBudgetMib = 64;

struct ServeOptions {
  std::chrono::milliseconds idle{kDefaultIdle};
  std::chrono::milliseconds lifetime{kDefaultLifetime};
  std::size_t budget = kDefaultBudgetMib << 20;  // see Limits::budget
  std::chrono::milliseconds grace{2000};         // for the open streams after a stop
  std::function<void()> stopping;                // told when a signal begins the stop
  // Where each connection is kept for a crash as it is accepted, when there is a store; its
  // bytes are then left where they are until the service manager lets it go.
  Store* store = nullptr;
};

enum class Ending {
  kDone,          // `done` said so, and every stream accepted was handed on
  kSignalled,     // stopped by a signal, every stream accepted handed on
  kSecondSignal,  // a signal came while stopping: stop at once
  kOverdue,       // a stop's streams were not all handed on in time: the output stalled
  kOutputFailed,  // the output's writer failed
  kError,         // the server itself failed
};

struct Served {
  Ending ending = Ending::kDone;
  platform::Error err;     // for Ending::kError
  std::size_t unread = 0;  // finished streams not handed on, for Ending::kOverdue
};

// What the kernel's TCP state and received count (TCP_INFO) say of a connection that is open
// or ended in order: the bytes it carries, whether its sender has ended it, and whether the
// count must be confirmed before it cuts the stream. The kernel reads the state before the
// count, so a sender's end landing between the two reads as one byte more while the state
// still says open: a stream sent whole at `limit` bytes would seem one past it.
struct TcpCount {
  std::size_t bytes = 0;
  bool ended = false;
  bool confirm = false;
};
inline constexpr std::uint8_t kTcpEstablished = 1;
inline constexpr std::uint8_t kTcpCloseWait = 8;
TcpCount CountFromTcpInfo(std::uint8_t state, std::uint64_t bytes_received, std::size_t limit);

// Serves until `done` returns true or SIGINT, SIGTERM or SIGHUP arrives; then stops accepting
// (taking what is queued first, unless the socket is inherited), gives the open streams `grace`
// to end, cuts the rest, and hands on every finished stream as the output takes it. The
// connections `adopted` from the last instance are served first; one it gave up on is handed
// on at once, unread, cut as Cut::kGivenUp.
Served Serve(ServerSocket& server, const ServeOptions& options, const OutputQueue& output,
             const std::function<bool(const Stream&)>& done, std::vector<Kept> adopted = {});

}  // namespace receiver
