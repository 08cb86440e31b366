// Small helpers: the host name with a fallback, decimal parsing with a default, 16-bit byte
// swapping, and little-endian serialisation into fresh byte blocks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace misc {

using Bytes = std::vector<std::uint8_t>;

// The machine's host name, or "unknown" after an "ERR" line.
std::string GetComputerName();

// `str` read as a signed 64-bit decimal: an optional sign, one or more digits, nothing else.
// The error quotes the input and says "invalid syntax" or "value out of range".
platform::Result<std::int64_t> ParseInt(std::string_view str);

// ParseInt's value, or `def` after an "ERR" line, which points into `str` until it is written:
// REQUIRES: `str` lasts until the log ends (an argument, or a literal, does).
std::int64_t StrToInt(std::string_view str, std::int64_t def);

constexpr std::uint16_t Swapbytes16(std::uint16_t val) {
  return static_cast<std::uint16_t>((val << 8) | (val >> 8));
}

// Encoding primitives: fields in order, multi-byte integers least significant byte first.
inline void PutFixed8(Bytes& buf, std::uint8_t val) { buf.push_back(val); }
inline void PutFixed16(Bytes& buf, std::uint16_t val) {
  buf.push_back(static_cast<std::uint8_t>(val & 0xFF));
  buf.push_back(static_cast<std::uint8_t>(val >> 8));
}
// What PutFixed16 wrote at the front of `bytes`. REQUIRES: bytes.size() >= 2.
inline std::uint16_t GetFixed16(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}
inline void PutBytes(Bytes& buf, std::span<const std::uint8_t> bytes) {
  buf.insert(buf.end(), bytes.begin(), bytes.end());
}

// A byte block encodes as its bytes, unchanged.
inline void EncodeTo(Bytes& buf, std::span<const std::uint8_t> data) { PutBytes(buf, data); }

// Appends the encoding of `data`: a record type provides EncodeTo(Bytes&, const T&) beside it.
template <typename T>
void SerializeInto(Bytes& buf, const T& data) {
  EncodeTo(buf, data);
}

// The encoding of `data` in a fresh block that belongs to the caller.
template <typename T>
Bytes Serialize(const T& data) {
  Bytes buf;
  SerializeInto(buf, data);
  return buf;
}

}  // namespace misc
