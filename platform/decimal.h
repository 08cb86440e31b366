// Decimal integers as the command line writes them: an optional "+" or "-", then one or more
// digits 0-9 and nothing else, within the signed 64-bit range. The record's numeric fields and
// the receiver's port are read by this one parser; it touches no system facility.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace platform {

enum class DecimalStatus {
  kOk,
  kSyntax,  // not of the form above (an empty text, a sign alone, any other character)
  kRange,   // of the form, but outside -2^63 .. 2^63-1
};

struct Decimal {
  std::int64_t value = 0;  // 0 unless kOk
  DecimalStatus status = DecimalStatus::kSyntax;
};

constexpr Decimal ParseDecimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  if (text.empty()) return {};
  for (const char c : text) {
    if (c < '0' || c > '9') return {};
  }
  // The magnitude is accumulated unsigned, so that the most negative value fits.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return {0, DecimalStatus::kRange};
    magnitude = magnitude * 10 + digit;
  }
  return {
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude),
      DecimalStatus::kOk};
}

}  // namespace platform
