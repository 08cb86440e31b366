/*
 * Turns one received byte stream into an event, or into the reason for refusing it. Decode checks
 * the minimum size before it reads anything, then the signature, then the length field, and fills
 * the event only once all three agree. The table kRecordFields drives the filling: a row says
 * where a value lies and which member of DecodedEvent takes it. ValueOf follows the same rows the
 * other way, from event to text.
 */
#include "receiver/decoder.h"

#include <span>

#include "receiver/escape.h"
#include "wire/code_page.h"
#include "wire/record.h"

namespace receiver {

namespace layout = wire::layout;

// Each row sets exactly one of the two member pointers, number or text; ValueOf relies on this, as
// it uses text unchecked when number is null. A text field's size is the distance to the next
// field's offset, or to the end of the record for the last.
const RecordField kRecordFields[kRecordFieldCount] = {
    {"Group", "group", "OSTRELLE_GROUP", layout::kGroup, 1, &DecodedEvent::group, nullptr},
    {"Video", "video", "OSTRELLE_VIDEO", layout::kVideo, layout::kTypeV - layout::kVideo, nullptr,
     &DecodedEvent::video},
    {"TypeV", "type_v", "OSTRELLE_TYPEV", layout::kTypeV, 1, &DecodedEvent::type_v, nullptr},
    {"Param1", "param1", "OSTRELLE_PARAM1", layout::kParam1, layout::kParam2 - layout::kParam1,
     nullptr, &DecodedEvent::param1},
    {"Param2", "param2", "OSTRELLE_PARAM2", layout::kParam2, layout::kMsg - layout::kParam2,
     nullptr, &DecodedEvent::param2},
    {"Msg", "msg", "OSTRELLE_MSG", layout::kMsg, layout::kExtMsg - layout::kMsg, nullptr,
     &DecodedEvent::msg},
    {"ExtMsg", "ext_msg", "OSTRELLE_EXTMSG", layout::kExtMsg, layout::kRecordSize - layout::kExtMsg,
     nullptr, &DecodedEvent::ext_msg},
};

std::string ValueOf(const RecordField& field, const DecodedEvent& event) {
  return field.number != nullptr ? std::to_string(event.*field.number) : event.*field.text;
}

namespace {

std::string_view Field(std::string_view stream, std::size_t offset, std::size_t size) {
  return stream.substr(offset, size);
}

std::uint8_t Byte(std::string_view stream, std::size_t offset) {
  // Where char is signed, a byte of 200 would otherwise become -56.
  return static_cast<std::uint8_t>(stream[offset]);
}

}  // namespace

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
  // Computed from the whole stream, so bytes after the record must be counted in the length field
  // too.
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
  for (const RecordField& f : kRecordFields) {
    if (f.number != nullptr) e.*f.number = Byte(stream, f.offset);
    if (f.text != nullptr) e.*f.text = wire::SingleByteText(Field(stream, f.offset, f.size));
  }
  // Empty when the stream is exactly one record long. These bytes are kept as received, unlike the
  // text fields, which go through SingleByteText.
  e.trailing = std::string(stream.substr(layout::kRecordSize));
  e.trailing_is_utf8 = wire::IsUtf8(e.trailing);
  d.ok = true;
  return d;
}

}  // namespace receiver
