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

#include <algorithm>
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
inline void Memset(std::span<char> dest, char val) {
  dest[0] = val;
  for (std::size_t filled = 1; filled < dest.size(); filled *= 2) {
    const std::size_t n = std::min(filled, dest.size() - filled);
    std::copy_n(dest.begin(), n, dest.begin() + static_cast<std::ptrdiff_t>(filled));
  }
}

// Puts the hex column at 8 and the character column at 60.
inline void initPos(int& pos, int& charpos) {
  pos = 8;
  charpos = 60;
}

// Stores `val` at dest[pos] and advances pos by one.
inline void setValAndIncPos(DumpBuffer& dest, int& pos, char val) {
  dest[static_cast<std::size_t>(pos)] = val;
  ++pos;
}

// The character-column form of byte `b`: printable ASCII and bytes above 0x80 as themselves.
constexpr char DumpChar(std::uint8_t b) {
  if (b > 0x80) return static_cast<char>(b);
  if (b >= 0x20 && b <= 0x7E) return static_cast<char>(b);
  return '.';
}

// Per byte value: its two hex digits and its character-column form, looked up rather than
// computed, since a dump of a long trailing block is most of a run's work.
struct DumpForm {
  char high;
  char low;
  char shown;
};
constexpr std::array<DumpForm, 256> MakeDumpForms() {
  std::array<DumpForm, 256> forms{};
  for (std::size_t b = 0; b != forms.size(); ++b) {
    forms[b] = {toHex[b >> 4], toHex[b & 0x0F], DumpChar(static_cast<std::uint8_t>(b))};
  }
  return forms;
}
inline constexpr std::array<DumpForm, 256> kDumpForms = MakeDumpForms();

// Columns 3-6: the four decimal digits of `offset`, each taken modulo 10.
inline void SetOffset(DumpBuffer& text, std::int64_t offset) {
  text[3] = static_cast<char>('0' + (offset / 1000) % 10);
  text[4] = static_cast<char>('0' + (offset / 100) % 10);
  text[5] = static_cast<char>('0' + (offset / 10) % 10);
  text[6] = static_cast<char>('0' + offset % 10);
}

// Columns 3-6 moved on by 16, with carries up to the hundreds; the thousands are left to
// SetOffset, which runs whenever a line's offset passes a multiple of 1000.
inline void AdvanceOffsetBy16(DumpBuffer& text) {
  int units = text[6] - '0' + 6;
  int tens = text[5] - '0' + 1 + units / 10;
  text[6] = static_cast<char>('0' + units % 10);
  text[5] = static_cast<char>('0' + tens % 10);
  if (tens >= 10) text[4] = static_cast<char>(text[4] + 1);
}

// Stores byte `b` in both columns: two hex digits and a space at pos, its form at charpos.
inline void PutByte(DumpBuffer& text, int& pos, int& charpos, std::uint8_t b) {
  const DumpForm& form = kDumpForms[b];
  setValAndIncPos(text, pos, form.high);
  setValAndIncPos(text, pos, form.low);
  ++pos;  // the separating space, which nothing else ever overwrites
  setValAndIncPos(text, charpos, form.shown);
}

// Calls emit(std::string_view line) once for each dump line of the first `size` bytes of `head`
// followed by `tail`, as one block, reusing one line buffer. Nothing is emitted for a size of 0
// or below. REQUIRES: size <= head.size() + tail.size().
template <typename Emit>
void ForEachDumpLine(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                     std::int64_t size, Emit&& emit) {
  DumpBuffer text;
  Memset(text, static_cast<char>(WS));
  text[7] = ' ';
  text[57] = '|';
  text[77] = '\r';
  text[78] = '\n';
  text[79] = 0;
  const std::string_view line(text.data(), kDumpLineSize);

  int pos = 0;
  int charpos = 0;
  const auto split = static_cast<std::int64_t>(head.size());
  std::uint8_t straddling[16];
  for (std::int64_t start = 0; start < size; start += 16) {
    if (start % 1000 < 16) {
      SetOffset(text, start);
    } else {
      AdvanceOffsetBy16(text);
    }
    initPos(pos, charpos);
    const std::uint8_t* bytes = nullptr;
    if (start + 16 <= split) {
      bytes = head.data() + start;
    } else if (start >= split) {
      bytes = tail.data() + (start - split);
    } else {  // the one line that begins in `head` and ends in `tail`
      for (std::int64_t k = 0; k < 16 && start + k < size; ++k) {
        const std::int64_t at = start + k;
        straddling[k] = at < split ? head[static_cast<std::size_t>(at)]
                                   : tail[static_cast<std::size_t>(at - split)];
      }
      bytes = straddling;
    }
    if (size - start >= 16) {
      // A full line: a fixed count the compiler unrolls.
      for (int k = 0; k < 16; ++k) PutByte(text, pos, charpos, bytes[k]);
    } else {
      const auto count = static_cast<int>(size - start);
      for (int k = 0; k < count; ++k) PutByte(text, pos, charpos, bytes[k]);
      // A short last line: the columns of the missing bytes are blanked.
      for (int k = count; k < 16; ++k) {
        setValAndIncPos(text, pos, ' ');
        setValAndIncPos(text, pos, ' ');
        setValAndIncPos(text, pos, ' ');
        setValAndIncPos(text, charpos, ' ');
      }
    }
    emit(line);
  }
}

// The same for the first `size` bytes of one block. REQUIRES: size <= Data.size().
template <typename Emit>
void ForEachDumpLine(std::span<const std::uint8_t> Data, std::int64_t size, Emit&& emit) {
  ForEachDumpLine(Data, {}, size, std::forward<Emit>(emit));
}

}  // namespace logger
