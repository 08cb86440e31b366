// Decoding of the sender's wire image back into readable fields, and the three forms the receiver
// gives an event or a stream that does not decode: text blocks, JSON lines and journal entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace receiver {

struct DecodedEvent {
  std::uint16_t size_pkt = 0;  // as read, most significant byte first
  std::size_t received = 0;    // bytes of the whole wire image
  std::string signature;
  unsigned group = 0;
  // The text fields, back in UTF-8 as wire::SingleByteText gives them: what every form shows.
  std::string video;
  unsigned type_v = 0;
  std::string param1;
  std::string param2;
  std::string msg;
  std::string ext_msg;
  std::string trailing;  // the bytes after the record, unchanged
  bool trailing_is_utf8 = false;
};

struct Decoded {
  bool ok = false;
  std::string reason;  // why it did not decode, when !ok
  DecodedEvent event;
};

// Decodes one whole stream: at least the record, the signature, and a length field that agrees
// with the bytes received (modulo 65536, as the sender wraps it).
Decoded Decode(std::string_view stream);

// Such a text as the text output shows it: Cyrillic and printable ASCII as they are, a
// backslash doubled, every other character as \xNN of its byte, so that no guess is shown.
std::string FieldText(std::string_view text);

// "a b c": two upper-case hex digits per byte, separated by spaces.
std::string Hex(std::string_view bytes);

// `text` safe to print on a terminal: valid UTF-8 whose control, bidirectional formatting and
// separator characters are shown as \xNN below U+0080 and \u{N} above, a backslash doubled.
std::string TerminalText(std::string_view text);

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
