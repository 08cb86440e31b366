/*
 * Turns one received stream into either a decoded event or a reason for refusing it, and renders
 * both as text or JSON. Decode checks the size, the signature and the length field in that order,
 * and fills the event only when all three hold. Fixed fields become UTF-8 text during decoding,
 * while trailing data keeps its raw bytes and a flag from IsUtf8 that tells the formatters whether
 * to print it as text or hex. Malformed streams are printed whole, as a dump or as hex.
 */
#include "tools/receiver/decoder.h"

#include "Ostrelle/event_packet.h"
#include "monitoring/logger/hex_dump.h"
#include "monitoring/settings/settings.h"

namespace receiver {
namespace {

namespace layout = ostrelle::layout;

// Returns a view into the stream, not a copy. An offset past the end would throw, so Decode checks
// the record size before its first call.
std::string_view Field(std::string_view stream, std::size_t offset, std::size_t size) {
  return stream.substr(offset, size);
}

std::uint8_t Byte(std::string_view stream, std::size_t offset) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the index itself is not
  // checked.
  return static_cast<std::uint8_t>(stream[offset]);
}

void AppendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else {  // the Cyrillic letters need two bytes, nothing here more
    // U+0401 becomes D0 81: 0x401 >> 6 is 0x10, and the low six bits are 1. Two bytes reach no
    // further than U+07FF.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Two upper-case hex digits for byte `b`.
void AppendHexPair(std::string& out, std::uint8_t b) {
  out += logger::toHex[b >> 4];
  out += logger::toHex[b & 0x0F];
}

// Bytes from 0x80 up are copied unchanged, so the result is valid JSON only if the text is already
// UTF-8; callers with raw bytes pass them through Hex first.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      AppendHexPair(out, b);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// "\xNN" for a byte that has no readable form.
void AppendByteEscape(std::string& out, std::uint8_t b) {
  out += "\\x";
  AppendHexPair(out, b);
}

// Valid UTF-8 for a terminal: control bytes as \xNN, a backslash doubled.
std::string EscapeControls(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Doubling keeps a literal \x0A in the data distinct from an escaped newline byte.
    if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7F) {
      AppendByteEscape(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string Dump(std::string_view stream) {
  std::string out;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(stream.data()),
                                            stream.size());
  logger::ForEachDumpLine(
      bytes, static_cast<std::int64_t>(bytes.size()),
      [&out](std::string_view line) { out.append(line.substr(0, line.size() - 2)).append("\n"); });
  return out;
}

}  // namespace

// A genuine U+FFFD takes three bytes and passes. Empty input counts as valid.
bool IsUtf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const settings::Rune rune = settings::DecodeRune(bytes, pos);
    // U+FFFD decoded from a single byte means that byte starts no valid sequence.
    if (rune.r == settings::kReplacementChar && rune.len == 1) return false;
    pos += rune.len;
  }
  return true;
}

std::string ShowSingleByte(std::string_view bytes) {
  // With no zero byte, find gives npos and substr then takes the whole field.
  const std::size_t end = bytes.find('\0');
  std::string out;
  for (const char c : bytes.substr(0, end)) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b >= 0xC0) {
      // The 64 letters from 0xC0 to 0xFF map in one run: 0xC0 gives U+0410 and 0xFF gives U+044F.
      // The two letters below lie outside it.
      AppendUtf8(out, 0x350U + b);
    } else if (b == 0xA8) {
      AppendUtf8(out, 0x401);
    } else if (b == 0xB8) {
      AppendUtf8(out, 0x451);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b <= 0x7E) {
      out += c;
    } else {
      AppendByteEscape(out, b);
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // Two digits and a separator per byte; the first byte has no separator, so this is one more than
  // needed.
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (!out.empty()) out += ' ';
    AppendHexPair(out, b);
  }
  return out;
}

Decoded Decode(std::string_view stream) {
  Decoded d;
  if (stream.size() < layout::kRecordSize) {
    d.reason = "shorter than the " + std::to_string(layout::kRecordSize) + "-byte record";
    return d;
  }
  const std::string_view sign = Field(stream, layout::kSignPkt, ostrelle::kSignature.size());
  if (sign != ostrelle::kSignature) {
    d.reason = "wrong signature " + Hex(sign);
    return d;
  }
  // Most significant byte first: the sender swaps it on purpose.
  const auto size_pkt = static_cast<std::uint16_t>(Byte(stream, layout::kSizePkt) << 8 |
                                                   Byte(stream, layout::kSizePkt + 1));
  // The field counts what follows its own two bytes, modulo 65536: 174 bytes received expect 172,
  // and 65538 expect 0.
  const auto expected = static_cast<std::uint16_t>(stream.size() - 2);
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
  // Each width is the distance to the next field's offset, so the offsets must stay in record
  // order and without gaps.
  e.video = ShowSingleByte(Field(stream, layout::kVideo, layout::kTypeV - layout::kVideo));
  e.type_v = Byte(stream, layout::kTypeV);
  e.param1 = ShowSingleByte(Field(stream, layout::kParam1, layout::kParam2 - layout::kParam1));
  e.param2 = ShowSingleByte(Field(stream, layout::kParam2, layout::kMsg - layout::kParam2));
  e.msg = ShowSingleByte(Field(stream, layout::kMsg, layout::kExtMsg - layout::kMsg));
  e.ext_msg = ShowSingleByte(Field(stream, layout::kExtMsg, layout::kRecordSize - layout::kExtMsg));
  // A stream of exactly the record size is allowed and gives empty trailing data.
  e.trailing = std::string(stream.substr(layout::kRecordSize));
  e.trailing_is_utf8 = IsUtf8(e.trailing);
  d.ok = true;
  return d;
}

std::string FormatText(const std::string& peer, const DecodedEvent& e) {
  // The first wrapped size is 65538 bytes, where the field reads 0. Decode guarantees a full
  // record, so the subtraction cannot go below zero.
  const bool wrapped = e.received - 2 > 0xFFFF;
  std::string out = "event from " + peer + "\n";
  out += "  SizePkt   " + std::to_string(e.size_pkt) + " (agrees with " +
         std::to_string(e.received) + " bytes received" + (wrapped ? ", modulo 65536)" : ")") +
         "\n";
  out += "  SignPkt   " + e.signature + "\n";
  out += "  Group     " + std::to_string(e.group) + "\n";
  out += "  Video     " + e.video + "\n";
  out += "  TypeV     " + std::to_string(e.type_v) + "\n";
  out += "  Param1    " + e.param1 + "\n";
  out += "  Param2    " + e.param2 + "\n";
  out += "  Msg       " + e.msg + "\n";
  out += "  ExtMsg    " + e.ext_msg + "\n";
  out += "  Trailing  " + std::to_string(e.trailing.size()) + " bytes" +
         (e.trailing.empty()   ? std::string()
          : e.trailing_is_utf8 ? ": " + EscapeControls(e.trailing)
                               : " (hex): " + Hex(e.trailing)) +
         "\n";
  return out;
}

std::string FormatMalformedText(const std::string& peer, const std::string& reason,
                                std::string_view stream) {
  return "malformed from " + peer + ": " + reason + " (" + std::to_string(stream.size()) +
         " bytes)\n" + Dump(stream);
}

std::string FormatJson(const std::string& peer, const DecodedEvent& e) {
  std::string out = "{\"from\":" + JsonString(peer);
  out += ",\"received\":" + std::to_string(e.received);
  out += ",\"size_pkt\":" + std::to_string(e.size_pkt);
  // Constant because Decode yields no event when the length field disagrees.
  out += ",\"size_agrees\":true";
  out += ",\"signature\":" + JsonString(e.signature);
  out += ",\"group\":" + std::to_string(e.group);
  out += ",\"video\":" + JsonString(e.video);
  out += ",\"type_v\":" + std::to_string(e.type_v);
  out += ",\"param1\":" + JsonString(e.param1);
  out += ",\"param2\":" + JsonString(e.param2);
  out += ",\"msg\":" + JsonString(e.msg);
  out += ",\"ext_msg\":" + JsonString(e.ext_msg);
  // The key changes with the form, so a reader can tell hex digits from text that happens to look
  // like them.
  if (e.trailing_is_utf8) {
    out += ",\"trailing\":" + JsonString(e.trailing);
  } else {
    out += ",\"trailing_hex\":" + JsonString(Hex(e.trailing));
  }
  return out + "}\n";
}

std::string FormatMalformedJson(const std::string& peer, const std::string& reason,
                                std::string_view stream) {
  // The bytes go out as hex whatever they hold, since a refused stream has no known encoding.
  return "{\"from\":" + JsonString(peer) + ",\"malformed\":" + JsonString(reason) +
         ",\"received\":" + std::to_string(stream.size()) + ",\"hex\":" + JsonString(Hex(stream)) +
         "}\n";
}

}  // namespace receiver
