// The event record sent to the receiver, its one byte layout, and how it is filled from the
// command line. The wire image is the 174 record bytes followed by the trailing data:
//
//   | offset | size | field   | content                                                      |
//   |--------|------|---------|--------------------------------------------------------------|
//   | 0      | 2    | SizePkt | wire image length less 2, mod 65536, most significant first |
//   | 2      | 8    | SignPkt | "$Events$", no terminator                                   |
//   | 10     | 1    | Group   | low 8 bits of argument 2                                     |
//   | 11     | 4    | Video   | argument 3 as "%04d" text, first four characters             |
//   | 15     | 1    | TypeV   | 1 when argument 4 lower-cases to "avi", else 0               |
//   | 16     | 4    | Param1  | argument 5 as "%04d" text, first four characters             |
//   | 20     | 4    | Param2  | argument 6 as "%04d" text, first four characters             |
//   | 24     | 120  | Msg     | argument 8, single-byte, zero-filled, no terminator if full  |
//   | 144    | 30   | ExtMsg  | argument 9, single-byte, at most 29 bytes, zero-filled       |
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Ostrelle/command_line.h"
#include "monitoring/misc/misc.h"

namespace ostrelle {

namespace layout {
inline constexpr std::size_t kSizePkt = 0;
inline constexpr std::size_t kSignPkt = 2;
inline constexpr std::size_t kGroup = 10;
inline constexpr std::size_t kVideo = 11;
inline constexpr std::size_t kTypeV = 15;
inline constexpr std::size_t kParam1 = 16;
inline constexpr std::size_t kParam2 = 20;
inline constexpr std::size_t kMsg = 24;
inline constexpr std::size_t kExtMsg = 144;
inline constexpr std::size_t kRecordSize = 174;
}  // namespace layout

inline constexpr std::string_view kSignature = "$Events$";

// The record's size without its SizePkt field.
inline constexpr std::uint16_t SIZE_EVENT_PCKT = layout::kRecordSize - 2;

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
