// The receiver's serving loop: accepts connections on the listening socket, learns from each
// socket what its sender has sent and whether it has finished, reads a finished stream whole when
// the policy says so, cuts what the policy cuts, and hands every stream on, until told to stop or
// signalled. The rules are the policy's (receiver/policy.h); this carries them out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"
#include "receiver/listener.h"
#include "receiver/output.h"
#include "receiver/policy.h"
#include "receiver/report.h"
#include "receiver/service.h"
#include "receiver/store.h"
#include "receiver/stream.h"

namespace receiver {

struct ServeOptions {
  Limits limits;  // every limit the loop applies, as the caller set them
  // Where each connection is kept for a crash as it is accepted, when there is a store; its
  // bytes are then left where they are until the service manager lets it go, once the output
  // has written the report pushed with the stream's id as its token.
  Store* store = nullptr;
  // Told STOPPING=1 when a stop begins, and to wait longer while it moves; it carries the
  // store's messages too, and the loop sends what waits as the socket takes it.
  Notifier* notifier = nullptr;
};

enum class Ending {
  kDone,          // the reports had enough, and every stream accepted was handed on and written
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
  std::size_t unsent = 0;  // messages the service manager never took
};

// What the loop hands each stream to: its report made (receiver/report.h) and queued on the
// output, and whether the receiver has done what it was asked: so many events, or streams
// (0 for no end).
class Reports {
 public:
  Reports(const ReportSettings& settings, OutputQueue& output, long events_wanted,
          long streams_wanted);
  void Report(const Stream& stream);
  bool Enough() const;

 private:
  const ReportSettings& settings_;
  OutputQueue& output_;
  long events_wanted_;
  long streams_wanted_;
  long events_ = 0;
  long streams_ = 0;
};

// Serves until `reports` has had enough or SIGINT, SIGTERM or SIGHUP arrives; then stops
// accepting (taking what is queued first on a signal, unless the socket is inherited), gives the
// open streams the grace to end, cuts the rest, and hands on every finished stream as the output
// takes it, returning once all is written, or once the output stalls or the stop's limit
// passes. The connections `adopted` from the last instance are served first; one it gave up on
// is handed on at once, unread, cut as Cut::kGivenUp.
Served Serve(ServerSocket& server, const ServeOptions& options, OutputQueue& output,
             Reports& reports, std::vector<Kept> adopted = {});

}  // namespace receiver
