/*
 * Turns UTF-8 text into single bytes by decoding it twice, first to count characters and size the
 * block, then to fill it.
 */
#include "monitoring/settings/settings.h"

#include "wire/code_page.h"

namespace settings {

std::vector<std::uint8_t> Utf8ToAscii(std::string_view s) {
  std::size_t count = 0;  // the characters of `s`, so that the block is made once
  for (std::size_t pos = 0; pos < s.size(); pos += wire::DecodeRune(s, pos).len) ++count;
  std::vector<std::uint8_t> bufAscii(count);
  Utf8ToAsciiInto(bufAscii, s);
  return bufAscii;
}

std::size_t Utf8ToAsciiInto(std::span<std::uint8_t> out, std::string_view s) {
  std::size_t written = 0;
  // `pos` counts input bytes and `written` output bytes: a two-byte letter moves them by 2 and 1.
  for (std::size_t pos = 0; pos < s.size() && written < out.size(); ++written) {
    const wire::Rune rune = wire::DecodeRune(s, pos);
    out[written] = utf8ToByte(rune.r);
    pos += rune.len;
  }
  return written;
}

std::uint8_t utf8ToByte(std::int32_t r) { return wire::LetterToByte(r); }

}  // namespace settings
