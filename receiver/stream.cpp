/*
 * Converts a stream's id to its fixed-width hex name and back. Each accepted name is exactly the
 * one StreamName gives for that id.
 */
#include "receiver/stream.h"

#include <cctype>

#include "wire/hex.h"

namespace receiver {

namespace {
constexpr std::size_t kNameDigits = 16;
}  // namespace

std::string StreamName(std::uint64_t id) {
  std::string name(kNameDigits, '0');
  // Fills from the last digit to the first, so short ids keep their leading zeros: 0x2F gives
  // fourteen zeros, then "2f".
  for (std::size_t i = kNameDigits; i-- > 0; id >>= 4) {
    name[i] = static_cast<char>(std::tolower(wire::HexDigit(static_cast<std::uint8_t>(id & 15))));
  }
  return name;
}

std::optional<std::uint64_t> ParseStreamName(std::string_view name) {
  std::uint64_t id = 0;
  if (name.size() != kNameDigits) return std::nullopt;
  for (const char c : name) {
    // Lower case only: one id has one name.
    const auto value = wire::HexValue(c);
    if (!value || (c >= 'A' && c <= 'F')) return std::nullopt;
    // Sixteen digits of four bits fill the 64 bits exactly, so the shift never pushes out a set
    // bit.
    id = id << 4 | *value;
  }
  return id;
}

}  // namespace receiver
