// The record's single-byte text, both ways: UTF-8 to the byte each character is sent as (the 66
// Russian letters take their Windows-1251 bytes, every other character the low byte of its code
// point, a byte that starts no valid UTF-8 sequence 0xFD, the low byte of U+FFFD), and a byte
// back to the character it stands for. One table of letters serves both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

inline constexpr std::int32_t kReplacementChar = 0xFFFD;

struct Rune {
  std::int32_t r = kReplacementChar;
  std::size_t len = 1;  // bytes taken from the text
};

// The character that starts at s[pos]: a well-formed UTF-8 sequence (RFC 3629: shortest form,
// no surrogates, at most U+10FFFF), or U+FFFD covering that one byte.
// REQUIRES: pos < s.size().
Rune DecodeRune(std::string_view s, std::size_t pos);

// The code page's letters: runs of code points and the bytes they take. The 66 Russian
// letters; nothing else of Windows-1251.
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

// The byte code point `r` is sent as: its code-page byte, else the low byte of `r`.
std::uint8_t LetterToByte(std::int32_t r);

// The letter that byte `b` stands for in the code page, or -1 when it stands for none (its
// code point cannot be told from the low-byte rule's other sources).
std::int32_t ByteToLetter(std::uint8_t b);

// Single-byte text back to UTF-8, up to its first zero byte: the Russian letters back to
// Cyrillic, every other byte as the code point of its own value (U+0000 to U+00FF), which is
// what the sender made of that character; those above U+007F may have come from other
// characters too (the low-byte rule cannot be undone).
std::string SingleByteText(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8.
bool IsUtf8(std::string_view bytes);

}  // namespace wire
