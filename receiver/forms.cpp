#include "receiver/forms.h"

#include <cstdint>
#include <cstring>

#include "receiver/journal_entry.h"
#include "wire/hex.h"

namespace receiver {
namespace {

// The text form's labels are padded to this, so that the values line up.
constexpr std::size_t kLabelWidth = 10;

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

std::string FormatText(const std::string& peer, const DecodedEvent& e) {
  const bool wrapped = e.received - 2 > 0xFFFF;
  std::string out = "event from " + peer + "\n";
  out += "  SizePkt   " + std::to_string(e.size_pkt) + " (agrees with " +
         std::to_string(e.received) + " bytes received" + (wrapped ? ", modulo 65536)" : ")") +
         "\n";
  out += "  SignPkt   " + e.signature + "\n";
  for (const RecordField& f : kRecordFields) {
    out += "  ";
    out += f.label;
    out.append(kLabelWidth - f.label.size(), ' ');
    out += f.text != nullptr ? FieldText(e.*f.text) : std::to_string(e.*f.number);
    out += '\n';
  }
  out += "  Trailing  " + std::to_string(e.trailing.size()) + " bytes";
  // The trailing data, up to some 4 MiB of escapes, is written in place at its exact size.
  const std::string_view trailing = e.trailing;
  if (trailing.empty()) {
    out.reserve(out.size() + 1);
  } else if (e.trailing_is_utf8) {
    out.reserve(out.size() + 3 + TerminalTextSize(trailing));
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
  for (const RecordField& f : kRecordFields) {
    out += ",\"";
    out += f.json;
    out += "\":";
    out += f.text != nullptr ? JsonString(e.*f.text) : std::to_string(e.*f.number);
  }
  // Both keys always: the text when it is UTF-8, else the bytes in hex, written in place at
  // their exact size.
  const std::string_view trailing = e.trailing;
  if (e.trailing_is_utf8) {
    out.reserve(out.size() + 36 + JsonBodySize(trailing));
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
  for (const RecordField& f : kRecordFields) AppendJournalField(entry, f.journal, ValueOf(f, e));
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
