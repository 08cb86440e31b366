/*
 * Fills a line buffer, then stores characters through two cursors, each moved on by its own
 * stores.
 */
#include "monitoring/logger/hex_dump.h"

#include <algorithm>

namespace logger {

void Memset(std::span<char> dest, char val) {
  dest[0] = val;
  for (std::size_t filled = 1; filled < dest.size(); filled *= 2) {
    // Caps the last copy: with 80 bytes and 64 filled, 16 are copied.
    const std::size_t n = std::min(filled, dest.size() - filled);
    std::copy_n(dest.begin(), n, dest.begin() + static_cast<std::ptrdiff_t>(filled));
  }
}

void initPos(int& pos, int& charpos) {
  pos = 8;
  charpos = 60;
}

void setValAndIncPos(DumpBuffer& dest, int& pos, char val) {
  dest[static_cast<std::size_t>(pos)] = val;
  ++pos;
}

char DumpChar(std::uint8_t b) {
  // 0x80 fails both tests and becomes a dot.
  if (b > 0x80) return static_cast<char>(b);
  if (b >= 0x20 && b <= 0x7E) return static_cast<char>(b);
  return '.';
}

}  // namespace logger
