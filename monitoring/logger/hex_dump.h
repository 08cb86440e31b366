// Hex dump lines of a byte block, 16 bytes to a line of exactly 79 bytes:
//
//   | columns | content                                                           |
//   |---------|-------------------------------------------------------------------|
//   | 0-2     | three spaces                                                      |
//   | 3-6     | offset of the line's first byte, four decimal digits, each mod 10 |
//   | 7       | space                                                             |
//   | 8-55    | per byte: two upper-case hex digits and a space                   |
//   | 56      | space                                                             |
//   | 57      | "|"                                                               |
//   | 58-59   | two spaces                                                        |
//   | 60-75   | per byte: 0x20-0x7E and 0x81-0xFF as themselves, others as "."   |
//   | 76      | space                                                             |
//   | 77-78   | carriage return, line feed                                        |
//
// A short last line is padded with spaces; an empty block has no line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace logger {

inline constexpr int WS = 32;
inline constexpr std::size_t kDumpLineSize = 79;
inline constexpr std::string_view toHex = "0123456789ABCDEF";

using DumpBuffer = std::array<char, 80>;

// Fills every byte of `dest` with `val`, doubling the filled front part at each step.
// REQUIRES: dest is not empty.
void Memset(std::span<char> dest, char val);

// Puts the hex column at 8 and the character column at 60.
void initPos(int& pos, int& charpos);

// Stores `val` at dest[pos] and advances pos by one.
void setValAndIncPos(DumpBuffer& dest, int& pos, char val);

// The character-column form of byte `b`.
char DumpChar(std::uint8_t b);

// Calls emit(std::string_view line) once for each dump line of the first `size` bytes of `Data`,
// reusing one line buffer. Nothing is emitted for a size of 0 or below.
// REQUIRES: size <= Data.size().
template <typename Emit>
void ForEachDumpLine(std::span<const std::uint8_t> Data, std::int64_t size, Emit&& emit) {
  DumpBuffer text;
  int pos = 0;
  int charpos = 0;
  initPos(pos, charpos);
  Memset(text, static_cast<char>(WS));
  const std::string_view line(text.data(), kDumpLineSize);

  std::int64_t i = 0;
  for (; i <= size; ++i) {
    if (i % 16 == 0) {
      if (i > 0) emit(line);
      text[3] = static_cast<char>('0' + (i / 1000) % 10);
      text[4] = static_cast<char>('0' + (i / 100) % 10);
      text[5] = static_cast<char>('0' + (i / 10) % 10);
      text[6] = static_cast<char>('0' + i % 10);
      text[7] = ' ';
      text[57] = '|';
      text[77] = '\r';
      text[78] = '\n';
      text[79] = 0;
      initPos(pos, charpos);
    }
    if (i == size) break;
    const std::uint8_t b = Data[static_cast<std::size_t>(i)];
    setValAndIncPos(text, pos, toHex[b >> 4]);
    setValAndIncPos(text, pos, toHex[b & 0x0F]);
    setValAndIncPos(text, pos, ' ');
    setValAndIncPos(text, charpos, DumpChar(b));
  }

  if (i > 0 && i % 16 != 0) {
    for (; i % 16 != 0; ++i) {
      setValAndIncPos(text, pos, ' ');
      setValAndIncPos(text, pos, ' ');
      setValAndIncPos(text, pos, ' ');
      setValAndIncPos(text, charpos, ' ');
    }
    emit(line);
  }
}

}  // namespace logger
