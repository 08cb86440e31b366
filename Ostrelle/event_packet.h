// The event record sent to the receiver, in the sender's own names, and how it is filled from
// the command line. Its byte layout is the wire contract's (wire/record.h), which the receiver
// reads too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Ostrelle/command_line.h"
#include "monitoring/misc/misc.h"
#include "wire/record.h"

namespace ostrelle {

namespace layout = ::wire::layout;

inline constexpr std::string_view kSignature = wire::kSignature;

// The record's size without its SizePkt field: what SizePkt holds for an event with no
// trailing data.
inline constexpr std::uint16_t SIZE_EVENT_PCKT = wire::SizeFieldFor(layout::kRecordSize);

struct EventPacket {
  std::uint16_t SizePkt = 0;  // stored byte-swapped, see Swapbytes16
  std::array<std::uint8_t, layout::kGroup - layout::kSignPkt> SignPkt{};
  std::uint8_t Group = 0;
  std::array<std::uint8_t, layout::kTypeV - layout::kVideo> Video{};
  std::uint8_t TypeV = 0;
  std::array<std::uint8_t, layout::kParam2 - layout::kParam1> Param1{};
  std::array<std::uint8_t, layout::kMsg - layout::kParam2> Param2{};
  std::array<std::uint8_t, layout::kExtMsg - layout::kMsg> Msg{};
  std::array<std::uint8_t, layout::kRecordSize - layout::kExtMsg> ExtMsg{};
};

static_assert(sizeof(EventPacket::SignPkt) == kSignature.size());
static_assert(sizeof(EventPacket::SizePkt) + sizeof(EventPacket::SignPkt) +
                  sizeof(EventPacket::Group) + sizeof(EventPacket::Video) +
                  sizeof(EventPacket::TypeV) + sizeof(EventPacket::Param1) +
                  sizeof(EventPacket::Param2) + sizeof(EventPacket::Msg) +
                  sizeof(EventPacket::ExtMsg) ==
              layout::kRecordSize);

// Appends the 174 record bytes, field by field in declaration order.
void EncodeTo(misc::Bytes& buf, const EventPacket& packet);

// The 174 record bytes, encoded into a buffer of their own.
std::array<std::uint8_t, layout::kRecordSize> EncodeRecord(const EventPacket& packet);

// The wire image: the encoded record followed by `titles` (the trailing data) unchanged.
misc::Bytes WireImage(const EventPacket& packet, std::string_view titles);

// The record for the event that `args` describes; bad numbers log one "ERR" line each, in the
// order of group, video, param1 and param2. REQUIRES: args.size() >= kMinArgs.
EventPacket fillEventPacket(Args args);

}  // namespace ostrelle
