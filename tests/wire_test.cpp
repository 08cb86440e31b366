/*
 * Checks the byte-level encodings against each other: the sender's length field against the wire
 * library's, code page letters against bytes, and hex digits against values. Both directions are
 * run where they exist, so a table changed on one side only is caught.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "Ostrelle/event_packet.h"
#include "wire/code_page.h"
#include "wire/hex.h"
#include "wire/record.h"

namespace {

// The sizes straddle the 16-bit limit. For a 174-byte record, 131071 trailing bytes make an image
// of 131245, and 131243 is stored modulo 65536 as 171.
TEST(Wire, TheLengthFieldReadsBackWhatTheSenderWrites) {
  // The sender's own path (its swap, then a little-endian put) against the contract's bytes.
  for (const std::size_t trailing : {std::size_t{0}, std::size_t{3}, std::size_t{65361},
                                     std::size_t{65362}, std::size_t{131071}}) {
    const std::size_t image = wire::layout::kRecordSize + trailing;
    ostrelle::EventPacket packet;
    packet.SizePkt =
        misc::Swapbytes16(static_cast<std::uint16_t>(ostrelle::SIZE_EVENT_PCKT + trailing));
    const auto record = ostrelle::EncodeRecord(packet);
    const auto want = wire::SizeFieldBytes(wire::SizeFieldFor(image));
    EXPECT_EQ(record[0], want[0]) << trailing;
    EXPECT_EQ(record[1], want[1]) << trailing;
    EXPECT_EQ(wire::ReadSizeField(std::span<const std::uint8_t, 2>(record.data(), 2)),
              static_cast<std::uint16_t>(image - 2))
        << trailing;
  }
}

TEST(Wire, EveryLetterOfTheCodePageComesBack) {
  int letters = 0;
  for (const wire::CodePageRun& run : wire::kCodePage) {
    for (int i = 0; i < run.count; ++i, ++letters) {
      const std::int32_t letter = run.first + i;
      const std::uint8_t byte = wire::LetterToByte(letter);
      // Within a run, letters and bytes rise together, so one offset serves both.
      EXPECT_EQ(byte, run.byte + i);
      EXPECT_EQ(wire::ByteToLetter(byte), letter);
    }
  }
  EXPECT_EQ(letters, 66);
  // A byte of no letter stands for its own code point: ASCII, and the low-byte rule's bytes.
  EXPECT_EQ(wire::ByteToLetter('A'), -1);
  // Up to the first zero byte.
  const std::string_view bytes("\xC0\xE9 A\x03\xA0\0rest", 11);
  // The view's explicit length of 11 carries the text past the zero byte, which proves the cut is
  // made by SingleByteText.
  EXPECT_EQ(wire::SingleByteText(bytes), "\u0410\u0439 A\x03\u00A0");
}

TEST(Wire, HexDigitsBothWays) {
  for (int v = 0; v < 16; ++v) {
    const char digit = wire::HexDigit(static_cast<std::uint8_t>(v));
    EXPECT_EQ(wire::HexValue(digit), v);
    EXPECT_EQ(wire::HexValue(static_cast<char>(std::tolower(digit))), v);
  }
  // '/' and ':' are the ASCII neighbours of '0' and '9', and 'G' follows 'F', so a range check off
  // by one fails here.
  for (const char c : {'G', 'g', ' ', '\0', '/', ':'}) EXPECT_FALSE(wire::HexValue(c)) << c;
}

}  // namespace
