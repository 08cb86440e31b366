// What one connection's stream is once it is handed on to be reported: its bytes, how it ended,
// and the id it goes by in the service manager's store and in the journal, so that a stream
// reported twice across a crash can be told as one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace receiver {

// Why a stream ended before its sender closed it.
enum class Cut {
  kNone,      // the sender closed it: the stream is whole
  kLimit,     // more came than the stream limit
  kIdle,      // quiet for `idle` while a waiting connection needed a descriptor or a slot
  kError,     // reading failed, e.g. the peer reset the connection
  kLifetime,  // open for longer than `lifetime`
  kBudget,    // quiet for kFloodQuiet while a waiting connection needed the budget, or no memory
  kStopped,   // still open when the grace after a stop ran out
  kGivenUp,   // being handled each time the receiver stopped, twice: never read again
};

// One connection's whole stream, or as much of it as came before the cut.
struct Stream {
  std::string peer;   // "host:port"
  std::string bytes;  // what came, at most the stream limit
  Cut cut = Cut::kNone;
  std::string error;  // the cause, for Cut::kError
  // Its id, and whether the service manager keeps it under that id (receiver/store.h) until
  // its report is written: the report is then pushed to the output with `id` as its token.
  std::uint64_t id = 0;
  bool kept = false;
};

// A stream's name: its id in 16 lower-case hex digits, as the store has always named them, so
// that what an older instance stored is still known.
std::string StreamName(std::uint64_t id);
std::optional<std::uint64_t> ParseStreamName(std::string_view name);

}  // namespace receiver
