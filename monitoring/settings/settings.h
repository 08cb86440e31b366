// UTF-8 to single-byte text for the record's text fields: the 66 Russian letters take their
// Windows-1251 bytes, every other character keeps the low byte of its code point, and each byte
// that starts no valid UTF-8 sequence becomes 0xFD, the low byte of U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace settings {

inline constexpr std::int32_t kReplacementChar = 0xFFFD;

struct Rune {
  std::int32_t r = kReplacementChar;
  std::size_t len = 1;  // bytes taken from the text
};

// The character that starts at s[pos]: a well-formed UTF-8 sequence (RFC 3629: shortest form,
// no surrogates, at most U+10FFFF), or U+FFFD covering that one byte.
// REQUIRES: pos < s.size().
Rune DecodeRune(std::string_view s, std::size_t pos);

// The number of characters of `s` as DecodeRune walks it.
std::size_t CountRunes(std::string_view s);

// One byte per character of `s`, made in one allocation of the final length.
std::vector<std::uint8_t> Utf8ToAscii(std::string_view s);

// The first out.size() bytes of Utf8ToAscii(s), or fewer when `s` runs out, written into `out`
// without converting the rest of `s`. Returns the number of bytes written.
std::size_t Utf8ToAsciiInto(std::span<std::uint8_t> out, std::string_view s);

// The single byte for code point `r`.
std::uint8_t utf8ToByte(std::int32_t r);

}  // namespace settings
