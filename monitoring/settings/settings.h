// UTF-8 to single-byte text for the record's text fields, by the code page of the wire contract
// (wire/code_page.h): the 66 Russian letters take their Windows-1251 bytes, every other
// character keeps the low byte of its code point, and each byte that starts no valid UTF-8
// sequence becomes 0xFD, the low byte of U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace settings {

// One byte per character of `s`, made in one allocation of the final length.
std::vector<std::uint8_t> Utf8ToAscii(std::string_view s);

// The first out.size() bytes of Utf8ToAscii(s), or fewer when `s` runs out, written into `out`
// without converting the rest of `s`. Returns the number of bytes written.
std::size_t Utf8ToAsciiInto(std::span<std::uint8_t> out, std::string_view s);

// The single byte for code point `r`: its code-page byte, else the low byte of `r`
// (wire::LetterToByte, the table both programs read).
std::uint8_t utf8ToByte(std::int32_t r);

}  // namespace settings
