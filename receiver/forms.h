// The three forms the receiver gives an event or a stream that does not decode: text blocks,
// JSON lines and journal entries, each rendering the record's fields from one table
// (receiver/decoder.h) with the escapes of receiver/escape.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "receiver/decoder.h"
#include "receiver/escape.h"

namespace receiver {

// How much of a stream that does not decode its report shows.
inline constexpr std::size_t kShowAll = static_cast<std::size_t>(-1);
inline constexpr std::size_t kDefaultShown = 512;  // the record and the start of the rest

// A stream that is no event, as every form reports it.
struct Malformed {
  std::string reason;                 // why it is none
  std::string_view cut;               // why it was cut short, by name ("limit"), or empty
  std::string_view bytes;             // what came
  std::size_t shown = kDefaultShown;  // how many of them the report shows
};

// Text for people, each line valid UTF-8 with no control or bidirectional formatting character
// but its line feed. A multi-line block:
std::string FormatText(const std::string& peer, const DecodedEvent& event);
// One line, then the hex dump of the first `shown` bytes of what came and, when that is not
// all, a line that says how many bytes it leaves out.
std::string FormatMalformedText(const std::string& peer, const Malformed& stream);

// One JSON object and a line feed, with the same keys for every event ("trailing" holds the
// text when it is UTF-8, "trailing_hex" the bytes otherwise, the other one null) and for every
// malformed stream ("cut" names why the stream was cut short, or is null; "hex" holds the first
// `shown` bytes, "omitted" counts the rest).
std::string FormatJson(const std::string& peer, const DecodedEvent& event);
std::string FormatMalformedJson(const std::string& peer, const Malformed& stream);

// One journal entry (receiver/journal_entry.h). MESSAGE is a one-line summary, PRIORITY 6 for
// an event and 4 for a stream that is none, and every value has a field of its own named
// OSTRELLE_ and the value's name.
std::string JournalEvent(const std::string& peer, const DecodedEvent& event);
std::string JournalMalformed(const std::string& peer, const Malformed& stream);

}  // namespace receiver
