#include "wire/code_page.h"

namespace wire {
namespace {

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

Rune DecodeRune(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {lead, 1};

  // By lead byte: the sequence length and the range of the second byte, which is where
  // overlong forms, surrogates and values above U+10FFFF are ruled out (RFC 3629, section 4).
  std::size_t len = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::int32_t r = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    r = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    r = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    r = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (s.size() - pos < len) return {};

  const auto second = static_cast<unsigned char>(s[pos + 1]);
  if (second < low || second > high) return {};
  r = (r << 6) | (second & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    const auto next = static_cast<unsigned char>(s[pos + k]);
    if (!IsContinuation(next)) return {};
    r = (r << 6) | (next & 0x3F);
  }
  return {r, len};
}

std::uint8_t LetterToByte(std::int32_t r) {
  for (const CodePageRun& run : kCodePage) {
    if (r >= run.first && r < run.first + run.count) {
      return static_cast<std::uint8_t>(run.byte + (r - run.first));
    }
  }
  return static_cast<std::uint8_t>(r & 0xFF);
}

std::int32_t ByteToLetter(std::uint8_t b) {
  for (const CodePageRun& run : kCodePage) {
    if (b >= run.byte && b < run.byte + run.count) return run.first + (b - run.byte);
  }
  return -1;
}

std::string SingleByteText(std::string_view bytes) {
  const std::size_t end = bytes.find('\0');
  std::string out;
  for (const char c : bytes.substr(0, end)) {
    const auto b = static_cast<std::uint8_t>(c);
    const std::int32_t letter = ByteToLetter(b);
    const auto r = static_cast<std::uint32_t>(letter >= 0 ? letter : b);
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else {  // the Cyrillic letters and the bytes above 0x7F take two bytes, none more
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }
  return out;
}

bool IsUtf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Plain ASCII in a run, as most of a text is.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Rune rune = DecodeRune(bytes, pos);
    if (rune.r == kReplacementChar && rune.len == 1) return false;
    pos += rune.len;
  }
  return true;
}

}  // namespace wire
