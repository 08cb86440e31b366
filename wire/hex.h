// Bytes as upper-case hex digits, as the log's dump and the receiver's reports write them, and
// the digits back to their values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wire {

inline constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// The digit of `nibble`, 0 to 15.
constexpr char HexDigit(std::uint8_t nibble) { return kHexDigits[nibble & 0x0F]; }

// The value of hex digit `c`, either case; none for any other character.
constexpr std::optional<std::uint8_t> HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

}  // namespace wire
