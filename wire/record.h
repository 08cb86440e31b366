// The event record as it travels from the sender to the receiver: where each field lies, its
// signature, and the rule of its length field, with both directions of that field's bytes. It
// needs nothing of either program, so that the one who writes a record and the one who reads it
// share one contract. The wire image is the 174 record bytes followed by the trailing data:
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

namespace wire {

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

// What SizePkt holds for a wire image of `image_size` bytes: its length less the field's own
// two bytes, modulo 65536, as the sender wraps it. REQUIRES: image_size >= 2.
constexpr std::uint16_t SizeFieldFor(std::size_t image_size) {
  return static_cast<std::uint16_t>(image_size - 2);
}

// SizePkt's two bytes on the wire, most significant first, and back.
constexpr std::array<std::uint8_t, 2> SizeFieldBytes(std::uint16_t size) {
  return {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size & 0xFF)};
}
constexpr std::uint16_t ReadSizeField(std::span<const std::uint8_t, 2> bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace wire
