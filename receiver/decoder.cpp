#include "receiver/decoder.h"

#include <cstring>

#include "receiver/journal_entry.h"
#include "wire/code_page.h"
#include "wire/hex.h"
#include "wire/record.h"

namespace receiver {
namespace {

namespace layout = wire::layout;

std::string_view Field(std::string_view stream, std::size_t offset, std::size_t size) {
  return stream.substr(offset, size);
}

std::uint8_t Byte(std::string_view stream, std::size_t offset) {
  return static_cast<std::uint8_t>(stream[offset]);
}

// Where the escapes below go: a string, or a count of the bytes they would take, so that a big
// report can be given its exact size before it is built.
struct Counter {
  std::size_t size = 0;
  Counter& operator+=(char) {
    ++size;
    return *this;
  }
  Counter& operator+=(std::string_view text) {
    size += text.size();
    return *this;
  }
};

// Two upper-case hex digits for byte `b`.
template <typename Out>
void AppendHexPair(Out& out, std::uint8_t b) {
  out += wire::HexDigit(static_cast<std::uint8_t>(b >> 4));
  out += wire::HexDigit(b);
}

// The bytes as hex pairs separated by spaces.
template <typename Out>
void AppendHex(Out& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    AppendHexPair(out, static_cast<std::uint8_t>(bytes[i]));
  }
}

// Invisible format characters (Unicode's category Cf) that are not bidirectional controls: a
// zero-width space or joiner, a byte order mark, an invisible operator shows as nothing, so a
// text that holds one reads as another.
bool InvisibleFormat(std::int32_t r) {
  return r == 0x00AD || (r >= 0x0600 && r <= 0x0605) || r == 0x06DD || r == 0x070F ||
         (r >= 0x0890 && r <= 0x0891) || r == 0x08E2 || r == 0x180E ||
         (r >= 0x200B && r <= 0x200D) || (r >= 0x2060 && r <= 0x2064) ||
         (r >= 0x206A && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) ||
         (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 ||
         (r >= 0xE0020 && r <= 0xE007F);
}

// Characters that would move the cursor, change the terminal's state, reorder what is shown or
// hide in it: C0 and C1 controls, DEL, the bidirectional marks, embeddings, overrides and
// isolates, the line and paragraph separators, and the invisible format characters.
bool Unsafe(std::int32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || InvisibleFormat(r);
}

// `r` in upper-case hex digits, at least two.
template <typename Out>
void AppendCodePointHex(Out& out, std::uint32_t r) {
  int shift = 28;
  while (shift > 4 && (r >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += wire::HexDigit(static_cast<std::uint8_t>(r >> shift));
}

// Whether `c` is printable ASCII that no rendering escapes: neither a quote nor a backslash.
constexpr bool Plain(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// Walks the characters of `text`: each run of plain ASCII goes to `plain` in one piece (a
// megabyte of text is one call, not a million), every other character to `each` with its code
// point, its bytes, and whether those are a valid sequence (a byte that starts none comes
// alone, as U+FFFD).
template <typename P, typename F>
void ForEachRune(std::string_view text, P&& plain, F&& each) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = pos;
    while (end < text.size() && Plain(text[end])) ++end;
    if (end > pos) {
      plain(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const wire::Rune rune = wire::DecodeRune(text, pos);
    const bool valid = !(rune.r == wire::kReplacementChar && rune.len == 1);
    each(rune.r, text.substr(pos, rune.len), valid);
    pos += rune.len;
  }
}

// The body of a JSON string literal. Unsafe characters are \u escapes, so the line is also safe
// to print; a byte that is not UTF-8 (never passed here) would become its \u00NN.
template <typename Out>
void AppendJsonBody(Out& out, std::string_view text) {
  const auto copy = [&out](std::string_view run) { out += run; };
  ForEachRune(text, copy, [&out](std::int32_t r, std::string_view bytes, bool valid) {
    if (!valid) r = static_cast<std::uint8_t>(bytes[0]);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (!valid || Unsafe(r)) {
      // Four digits a unit: past U+FFFF, a surrogate pair.
      const auto unit = [&out](std::uint32_t u) {
        out += "\\u";
        AppendHexPair(out, static_cast<std::uint8_t>(u >> 8));
        AppendHexPair(out, static_cast<std::uint8_t>(u & 0xFF));
      };
      const auto code = static_cast<std::uint32_t>(r);
      if (code < 0x10000) {
        unit(code);
      } else {
        unit(0xD800 + ((code - 0x10000) >> 10));
        unit(0xDC00 + ((code - 0x10000) & 0x3FF));
      }
    } else {
      out += bytes;
    }
  });
}

// A JSON string literal.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  AppendJsonBody(out, text);
  return out + "\"";
}

// "\xNN" for a byte that has no readable form.
template <typename Out>
void AppendByteEscape(Out& out, std::uint8_t b) {
  out += "\\x";
  AppendHexPair(out, b);
}

// TerminalText's escapes, appended to `out`.
template <typename Out>
void AppendTerminalText(Out& out, std::string_view text) {
  const auto copy = [&out](std::string_view run) { out += run; };
  ForEachRune(text, copy, [&out](std::int32_t r, std::string_view bytes, bool valid) {
    if (!valid || (r < 0x80 && Unsafe(r))) {
      AppendByteEscape(out, static_cast<std::uint8_t>(bytes[0]));
    } else if (r == '\\') {
      out += "\\\\";
    } else if (Unsafe(r)) {
      out += "\\u{";
      AppendCodePointHex(out, static_cast<std::uint32_t>(r));
      out += "}";
    } else {
      out += bytes;
    }
  });
}

// The bytes that Append(out) adds, counted by a first pass.
template <typename Append>
std::size_t Measure(Append&& append) {
  Counter counter;
  append(counter);
  return counter.size;
}

}  // namespace

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(Measure([text](auto& o) { AppendTerminalText(o, text); }));
  AppendTerminalText(out, text);
  return out;
}

namespace {

// Appends the dump lines of `stream` in the layout of the sender's log, so that the two can be
// read side by side, but ASCII only for a terminal (any other byte shows as ".") and each line
// ending in a line feed alone: 16 bytes a line, the offset's last four decimal digits, the bytes
// in hex, "|" and the bytes as characters, a short last line padded with spaces.
void AppendDump(std::string& out, std::string_view stream) {
  constexpr std::size_t kLine = 78;
  out.reserve(out.size() + (stream.size() + 15) / 16 * kLine);
  for (std::size_t start = 0; start < stream.size(); start += 16) {
    const std::string_view row = stream.substr(start, 16);
    char line[kLine];
    std::memset(line, ' ', kLine - 1);
    line[kLine - 1] = '\n';
    for (std::size_t digit = 0, offset = start % 10000; digit < 4; ++digit, offset /= 10) {
      line[6 - digit] = static_cast<char>('0' + offset % 10);
    }
    line[57] = '|';
    for (std::size_t i = 0; i < row.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(row[i]);
      line[8 + 3 * i] = wire::HexDigit(static_cast<std::uint8_t>(b >> 4));
      line[9 + 3 * i] = wire::HexDigit(b);
      line[60 + i] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
    }
    out.append(line, kLine);
  }
}

}  // namespace

std::string FieldText(std::string_view text) {
  std::string out;
  const auto copy = [&out](std::string_view run) { out += run; };
  ForEachRune(text, copy, [&out](std::int32_t r, std::string_view bytes, bool valid) {
    if (r == '\\') {
      out += "\\\\";
    } else if (valid && ((r >= 0x20 && r <= 0x7E) || r >= 0x100)) {
      out += bytes;
    } else {
      // A byte with no letter of its own: the sender's low-byte rule cannot be undone.
      AppendByteEscape(out, static_cast<std::uint8_t>(valid ? r : bytes[0]));
    }
  });
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  AppendHex(out, bytes);
  return out;
}

Decoded Decode(std::string_view stream) {
  Decoded d;
  if (stream.size() < layout::kRecordSize) {
    d.reason = "shorter than the " + std::to_string(layout::kRecordSize) + "-byte record";
    return d;
  }
  const std::string_view sign = Field(stream, layout::kSignPkt, wire::kSignature.size());
  if (sign != wire::kSignature) {
    d.reason = "wrong signature " + Hex(sign);
    return d;
  }
  const std::uint16_t size_pkt = wire::ReadSizeField(std::span<const std::uint8_t, 2>(
      reinterpret_cast<const std::uint8_t*>(stream.data()) + layout::kSizePkt, 2));
  const std::uint16_t expected = wire::SizeFieldFor(stream.size());
  if (size_pkt != expected) {
    d.reason = "length field " + std::to_string(size_pkt) + " disagrees with " +
               std::to_string(stream.size()) + " bytes received (expected " +
               std::to_string(expected) + ")";
    return d;
  }

  DecodedEvent& e = d.event;
  e.size_pkt = size_pkt;
  e.received = stream.size();
  e.signature = std::string(sign);
  e.group = Byte(stream, layout::kGroup);
  e.video = wire::SingleByteText(Field(stream, layout::kVideo, layout::kTypeV - layout::kVideo));
  e.type_v = Byte(stream, layout::kTypeV);
  e.param1 =
      wire::SingleByteText(Field(stream, layout::kParam1, layout::kParam2 - layout::kParam1));
  e.param2 = wire::SingleByteText(Field(stream, layout::kParam2, layout::kMsg - layout::kParam2));
  e.msg = wire::SingleByteText(Field(stream, layout::kMsg, layout::kExtMsg - layout::kMsg));
  e.ext_msg =
      wire::SingleByteText(Field(stream, layout::kExtMsg, layout::kRecordSize - layout::kExtMsg));
  e.trailing = std::string(stream.substr(layout::kRecordSize));
  e.trailing_is_utf8 = wire::IsUtf8(e.trailing);
  d.ok = true;
  return d;
}

std::string FormatText(const std::string& peer, const DecodedEvent& e) {
  const bool wrapped = e.received - 2 > 0xFFFF;
  std::string out = "event from " + peer + "\n";
  out += "  SizePkt   " + std::to_string(e.size_pkt) + " (agrees with " +
         std::to_string(e.received) + " bytes received" + (wrapped ? ", modulo 65536)" : ")") +
         "\n";
  out += "  SignPkt   " + e.signature + "\n";
  out += "  Group     " + std::to_string(e.group) + "\n";
  out += "  Video     " + FieldText(e.video) + "\n";
  out += "  TypeV     " + std::to_string(e.type_v) + "\n";
  out += "  Param1    " + FieldText(e.param1) + "\n";
  out += "  Param2    " + FieldText(e.param2) + "\n";
  out += "  Msg       " + FieldText(e.msg) + "\n";
  out += "  ExtMsg    " + FieldText(e.ext_msg) + "\n";
  out += "  Trailing  " + std::to_string(e.trailing.size()) + " bytes";
  // The trailing data, up to some 4 MiB of escapes, is written in place at its exact size.
  const std::string_view trailing = e.trailing;
  if (trailing.empty()) {
    out.reserve(out.size() + 1);
  } else if (e.trailing_is_utf8) {
    out.reserve(out.size() + 3 + Measure([trailing](auto& o) { AppendTerminalText(o, trailing); }));
    out += ": ";
    AppendTerminalText(out, trailing);
  } else {
    out.reserve(out.size() + 9 + 3 * trailing.size());
    out += " (hex): ";
    AppendHex(out, trailing);
  }
  out += '\n';
  return out;
}

std::string FormatMalformedText(const std::string& peer, const Malformed& m) {
  const std::string_view stream = m.bytes;
  std::string out = "malformed from " + peer + ": " + m.reason + " (" +
                    std::to_string(stream.size()) + " bytes)\n";
  const std::string_view head = stream.substr(0, m.shown);
  AppendDump(out, head);
  if (head.size() < stream.size()) {
    out += "   (" + std::to_string(stream.size() - head.size()) + " more bytes not shown)\n";
  }
  return out;
}

std::string FormatJson(const std::string& peer, const DecodedEvent& e) {
  std::string out = "{\"from\":" + JsonString(peer);
  out += ",\"received\":" + std::to_string(e.received);
  out += ",\"size_pkt\":" + std::to_string(e.size_pkt);
  out += ",\"size_agrees\":true";
  out += ",\"signature\":" + JsonString(e.signature);
  out += ",\"group\":" + std::to_string(e.group);
  out += ",\"video\":" + JsonString(e.video);
  out += ",\"type_v\":" + std::to_string(e.type_v);
  out += ",\"param1\":" + JsonString(e.param1);
  out += ",\"param2\":" + JsonString(e.param2);
  out += ",\"msg\":" + JsonString(e.msg);
  out += ",\"ext_msg\":" + JsonString(e.ext_msg);
  // Both keys always: the text when it is UTF-8, else the bytes in hex, written in place at
  // their exact size.
  const std::string_view trailing = e.trailing;
  if (e.trailing_is_utf8) {
    out.reserve(out.size() + 36 + Measure([trailing](auto& o) { AppendJsonBody(o, trailing); }));
    out += ",\"trailing\":\"";
    AppendJsonBody(out, trailing);
    out += "\",\"trailing_hex\":null}\n";
  } else {
    out.reserve(out.size() + 36 + 3 * trailing.size());
    out += ",\"trailing\":null,\"trailing_hex\":\"";
    AppendHex(out, trailing);  // hex digits and spaces need no escaping
    out += "\"}\n";
  }
  return out;
}

std::string JournalEvent(const std::string& peer, const DecodedEvent& e) {
  std::string entry;
  entry.reserve(1024 + e.trailing.size());
  AppendJournalField(entry, "MESSAGE",
                     "event from " + peer + ": group " + std::to_string(e.group) + ", type " +
                         std::to_string(e.type_v) + ", " + FieldText(e.msg));
  AppendJournalField(entry, "PRIORITY", "6");
  AppendJournalField(entry, "OSTRELLE_PEER", peer);
  AppendJournalField(entry, "OSTRELLE_RECEIVED", std::to_string(e.received));
  AppendJournalField(entry, "OSTRELLE_SIZE_PKT", std::to_string(e.size_pkt));
  AppendJournalField(entry, "OSTRELLE_SIZE_AGREES", "1");
  AppendJournalField(entry, "OSTRELLE_SIGNATURE", e.signature);
  AppendJournalField(entry, "OSTRELLE_GROUP", std::to_string(e.group));
  AppendJournalField(entry, "OSTRELLE_VIDEO", e.video);
  AppendJournalField(entry, "OSTRELLE_TYPEV", std::to_string(e.type_v));
  AppendJournalField(entry, "OSTRELLE_PARAM1", e.param1);
  AppendJournalField(entry, "OSTRELLE_PARAM2", e.param2);
  AppendJournalField(entry, "OSTRELLE_MSG", e.msg);
  AppendJournalField(entry, "OSTRELLE_EXTMSG", e.ext_msg);
  AppendJournalField(entry, "OSTRELLE_TRAILING", e.trailing);  // the bytes, whatever they are
  return entry;
}

std::string JournalMalformed(const std::string& peer, const Malformed& m) {
  const std::string_view stream = m.bytes;
  const std::string_view cut = m.cut;
  const std::string& reason = m.reason;
  const std::string_view head = stream.substr(0, m.shown);
  std::string entry;
  entry.reserve(512 + 2 * reason.size() + head.size());
  AppendJournalField(
      entry, "MESSAGE",
      "malformed from " + peer + ": " + reason + " (" + std::to_string(stream.size()) + " bytes)");
  AppendJournalField(entry, "PRIORITY", "4");
  AppendJournalField(entry, "OSTRELLE_PEER", peer);
  AppendJournalField(entry, "OSTRELLE_RECEIVED", std::to_string(stream.size()));
  AppendJournalField(entry, "OSTRELLE_MALFORMED", reason);
  if (!cut.empty()) AppendJournalField(entry, "OSTRELLE_CUT", cut);
  AppendJournalField(entry, "OSTRELLE_DATA", head);
  AppendJournalField(entry, "OSTRELLE_OMITTED", std::to_string(stream.size() - head.size()));
  return entry;
}

std::string FormatMalformedJson(const std::string& peer, const Malformed& m) {
  const std::string_view stream = m.bytes;
  const std::string_view cut = m.cut;
  const std::string& reason = m.reason;
  const std::string_view head = stream.substr(0, m.shown);
  std::string out;
  out.reserve(128 + peer.size() + 2 * reason.size() + 3 * head.size());
  out += "{\"from\":" + JsonString(peer) + ",\"malformed\":" + JsonString(reason) +
         ",\"cut\":" + (cut.empty() ? "null" : JsonString(cut)) +
         ",\"received\":" + std::to_string(stream.size()) + ",\"hex\":\"";
  AppendHex(out, head);  // hex digits and spaces need no escaping
  out += "\",\"omitted\":" + std::to_string(stream.size() - head.size()) + "}\n";
  return out;
}

}  // namespace receiver
