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

// One byte per character of `s`, made in one allocation of the final length.
std::vector<std::uint8_t> Utf8ToAscii(std::string_view s);

// The first out.size() bytes of Utf8ToAscii(s), or fewer when `s` runs out, written into `out`
// without converting the rest of `s`. Returns the number of bytes written.
std::size_t Utf8ToAsciiInto(std::span<std::uint8_t> out, std::string_view s);

// The code page's letters, the one table both directions read: runs of code points and the
// bytes they take. The 66 Russian letters; nothing else of Windows-1251.
struct CodePageRun {
  std::int32_t first;  // code point of the run's first letter
  std::uint8_t byte;   // its byte; the run's letters take consecutive bytes
  std::uint8_t count;
};
inline constexpr CodePageRun kCodePage[] = {
    {0x0401, 0xA8, 1},   // Ё
    {0x0410, 0xC0, 64},  // А to я
    {0x0451, 0xB8, 1},   // ё
};

// The single byte for code point `r`: its code-page byte, else the low byte of `r`.
std::uint8_t utf8ToByte(std::int32_t r);

// The letter that byte `b` stands for in the code page, or -1 when it stands for none (its
// code point cannot be told from the low-byte rule's other sources).
std::int32_t ByteToLetter(std::uint8_t b);

}  // namespace settings
