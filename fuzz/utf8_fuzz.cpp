// Utf8ToAscii against a decoder written differently: decode by the lead byte's length first,
// then reject overlong forms, surrogates and values past U+10FFFF by the code point's range.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "monitoring/settings/settings.h"

namespace {

struct Char {
  std::int32_t cp;
  std::size_t len;
};

Char ReferenceDecode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  std::size_t len = 0;
  std::int32_t cp = 0;
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (pos + len > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  const std::int32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

std::uint8_t ReferenceByte(std::int32_t cp) {
  if (cp == 0x401) return 0xA8;
  if (cp == 0x451) return 0xB8;
  if (cp >= 0x410 && cp <= 0x44F) return static_cast<std::uint8_t>(0xC0 + (cp - 0x410));
  return static_cast<std::uint8_t>(cp & 0xFF);
}

// The UTF-8 of the letter or ASCII character that input byte `b` picks.
std::string Pick(std::uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  const std::int32_t cp = b < 0xC0 ? (b % 2 == 0 ? 0x401 : 0x451) : 0x410 + (b - 0xC0);
  return {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  std::vector<std::uint8_t> want;
  for (std::size_t pos = 0; pos < s.size();) {
    const Char c = ReferenceDecode(s, pos);
    want.push_back(ReferenceByte(c.cp));
    pos += c.len;
  }
  FUZZ_CHECK(settings::Utf8ToAscii(s) == want);
  std::vector<std::uint8_t> half(want.size() / 2 + size % 3);
  const std::size_t n = settings::Utf8ToAsciiInto(half, s);
  FUZZ_CHECK(n == std::min(half.size(), want.size()));
  FUZZ_CHECK(std::equal(half.begin(), half.begin() + static_cast<std::ptrdiff_t>(n), want.begin()));

  // Letters and ASCII round-trip: the bytes come back as the code page positions.
  std::string text;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < size; ++i) {
    text += Pick(data[i]);
    const std::uint8_t b = data[i];
    bytes.push_back(b < 0x80 ? b : b < 0xC0 ? (b % 2 == 0 ? 0xA8 : 0xB8) : b);
  }
  FUZZ_CHECK(settings::Utf8ToAscii(text) == bytes);
  return 0;
}
