#include "Ostrelle/event_packet.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "monitoring/settings/settings.h"
#include "wire/code_page.h"

namespace ostrelle {
namespace {

// The first four characters of "%04d" applied to `value`: "0007", "-005", "1234" for 123456.
std::array<std::uint8_t, 4> FourDigits(std::int64_t value) {
  char text[24];
  (void)std::snprintf(text, sizeof text, "%04" PRId64, value);
  std::array<std::uint8_t, 4> out{};
  std::copy_n(text, out.size(), out.begin());
  return out;
}

// Whether `text` lower-cases to "avi" by the Unicode simple mapping. Only a, A; v, V; and i, I,
// U+0130 map to those letters.
bool IsAvi(std::string_view text) {
  constexpr std::array<std::array<std::int32_t, 3>, 3> kForms{
      {{'a', 'A', 'a'}, {'v', 'V', 'v'}, {'i', 'I', 0x0130}}};
  std::size_t pos = 0;
  for (const auto& forms : kForms) {
    if (pos >= text.size()) return false;
    const wire::Rune rune = wire::DecodeRune(text, pos);
    if (std::find(forms.begin(), forms.end(), rune.r) == forms.end()) return false;
    pos += rune.len;
  }
  return pos == text.size();
}

// Stores at most `limit` bytes of the single-byte form of `text` at the front of `field`; only
// that many characters are converted, however long the argument.
template <std::size_t N>
void PutText(std::array<std::uint8_t, N>& field, std::string_view text, std::size_t limit) {
  settings::Utf8ToAsciiInto(std::span<std::uint8_t>(field).first(limit), text);
}

}  // namespace

void EncodeTo(misc::Bytes& buf, const EventPacket& packet) {
  buf.reserve(buf.size() + layout::kRecordSize);
  misc::PutFixed16(buf, packet.SizePkt);
  misc::PutBytes(buf, packet.SignPkt);
  misc::PutFixed8(buf, packet.Group);
  misc::PutBytes(buf, packet.Video);
  misc::PutFixed8(buf, packet.TypeV);
  misc::PutBytes(buf, packet.Param1);
  misc::PutBytes(buf, packet.Param2);
  misc::PutBytes(buf, packet.Msg);
  misc::PutBytes(buf, packet.ExtMsg);
}

std::array<std::uint8_t, layout::kRecordSize> EncodeRecord(const EventPacket& packet) {
  misc::Bytes bytes;
  EncodeTo(bytes, packet);
  std::array<std::uint8_t, layout::kRecordSize> record{};
  std::copy_n(bytes.begin(), record.size(), record.begin());
  return record;
}

misc::Bytes WireImage(const EventPacket& packet, std::string_view titles) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(titles.data()),
                                            titles.size());
  misc::Bytes image;
  image.reserve(layout::kRecordSize + bytes.size());
  misc::SerializeInto(image, packet);
  misc::SerializeInto(image, bytes);
  return image;
}

EventPacket fillEventPacket(Args args) {
  EventPacket packet;
  // Swapped because the record is little-endian but the receiver reads the length big-endian.
  packet.SizePkt =
      misc::Swapbytes16(static_cast<std::uint16_t>(SIZE_EVENT_PCKT + args[arg::kTrailing].size()));
  std::copy(kSignature.begin(), kSignature.end(), packet.SignPkt.begin());
  packet.Group = static_cast<std::uint8_t>(misc::StrToInt(args[arg::kGroup], 1) & 0xFF);
  packet.Video = FourDigits(misc::StrToInt(args[arg::kVideo], 0));
  packet.TypeV = IsAvi(args[arg::kType]) ? 1 : 0;
  packet.Param1 = FourDigits(misc::StrToInt(args[arg::kParam1], 1));
  packet.Param2 = FourDigits(misc::StrToInt(args[arg::kParam2], 1000));
  PutText(packet.Msg, args[arg::kMsg], packet.Msg.size());
  if (args.size() > arg::kExtMsg) {
    PutText(packet.ExtMsg, args[arg::kExtMsg], packet.ExtMsg.size() - 1);
  }
  return packet;
}

}  // namespace ostrelle
