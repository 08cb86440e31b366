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
#include "receiver/service.h"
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

struct ServeOptions {
  Limits limits;  // the stream limit and the store's room are the server's own
  // Where each connection is kept for a crash as it is accepted, when there is a store; its
  // bytes are then left where they are until the service manager lets it go.
  Store* store = nullptr;
  // Told STOPPING=1 when a stop begins, and to wait longer while it moves.
  Notifier* notifier = nullptr;
};

enum class Ending {
  kDone,          // `done` said so, and every stream accepted was handed on and written
  kSignalled,     // stopped by a signal, every stream accepted handed on and written
  kSecondSignal,  // a signal came while stopping: stop at once
  kStalled,       // a stop's output took nothing for the stall bound
  kCeiling,       // a stop was not done within its limit
  kOutputFailed,  // the output's writer failed
  kError,         // the server itself failed
};

struct Served {
  Ending ending = Ending::kDone;
  platform::Error err;     // for Ending::kError
  std::size_t unread = 0;  // streams accepted and not handed on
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
// (taking what is queued first, unless the socket is inherited), gives the open streams the
// grace to end, cuts the rest, and hands on every finished stream as the output takes it,
// returning once all is written, or once the output stalls or the stop's limit passes. The
// connections `adopted` from the last instance are served first; one it gave up on is handed
// on at once, unread, cut as Cut::kGivenUp.
Served Serve(ServerSocket& server, const ServeOptions& options, const OutputQueue& output,
             const std::function<bool(const Stream&)>& done, std::vector<Kept> adopted = {});

}  // namespace receiver
