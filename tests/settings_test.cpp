/*
 * Checks a conversion from UTF-8 to one byte per character through three entry points: one returns
 * a vector, one maps a single code point, one fills the caller's buffer. The expected bytes of the
 * first two are written out as literals, so they do not depend on the converter's own table. The
 * vector form then serves as the reference for the buffer form, tried with every room from nothing
 * to one byte more than needed.
 */
#include "monitoring/settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Convert(std::string_view s) { return settings::Utf8ToAscii(s); }

struct Case {
  const char* name;
  std::string in;
  Bytes want;
};

TEST(Utf8ToAscii, ConvertsByTheTable) {
  // Outside the Russian letters the expected byte is the low eight bits of the code point: U+20AC
  // gives 0xAC and U+1F642 gives 0x42.
  const Case cases[] = {
      {"empty", "", {}},
      {"ascii", "Hello, 7!", {'H', 'e', 'l', 'l', 'o', ',', ' ', '7', '!'}},
      {"nul and controls", std::string("\0\t\x7F", 3), {0x00, 0x09, 0x7F}},
      {"russian", "Привет", {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}},
      {"yo", "Ёё", {0xA8, 0xB8}},
      {"latin low byte", "é", {0xE9}},
      {"euro low byte", "€", {0xAC}},
      {"ukrainian i keeps its low byte", "і", {0x56}},
      {"numero sign", "№", {0x16}},
      {"em dash", "—", {0x14}},
      {"U+0400", "Ѐ", {0x00}},
      {"U+0100", "Ā", {0x00}},
      {"beyond U+FFFF", "\xF0\x9F\x99\x82", {0x42}},
      {"largest code point", "\xF4\x8F\xBF\xBF", {0xFF}},
      {"replacement char itself", "\xEF\xBF\xBD", {0xFD}},
      {"mixed", "a Я-1", {'a', ' ', 0xDF, '-', '1'}},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.in), c.want) << c.name;
}

TEST(Utf8ToAscii, GivesOneFDForEveryByteThatStartsNoValidSequence) {
  // After a failed sequence decoding resumes one byte later: E2 82 41 gives FD for E2, FD for the
  // now lone 82, then 'A'. Some literals are split because a hex escape would swallow a following
  // letter such as b.
  const Case cases[] = {
      {"stray 0xFF",
       "a\xFF"
       "b",
       {'a', 0xFD, 'b'}},
      {"lone continuation", "\x80", {0xFD}},
      {"cut three-byte sequence",
       "\xE2\x82"
       "A",
       {0xFD, 0xFD, 'A'}},
      {"lead byte at the end", "x\xD0", {'x', 0xFD}},
      {"overlong two-byte", "\xC0\x80", {0xFD, 0xFD}},
      {"overlong C1", "\xC1\xBF", {0xFD, 0xFD}},
      {"overlong three-byte", "\xE0\x80\xAF", {0xFD, 0xFD, 0xFD}},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", {0xFD, 0xFD, 0xFD, 0xFD}},
      {"surrogate", "\xED\xA0\x80", {0xFD, 0xFD, 0xFD}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFD, 0xFD, 0xFD, 0xFD}},
      {"F5 lead", "\xF5\x80", {0xFD, 0xFD}},
      {"continuation that is ascii",
       "\xD0"
       "A",
       {0xFD, 'A'}},
      {"broken then valid", "\xE2\x82\xD0\x9F", {0xFD, 0xFD, 0xCF}},
      {"four-byte cut after three",
       "\xF0\x9F\x99"
       "!",
       {0xFD, 0xFD, 0xFD, '!'}},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.in), c.want) << c.name;
}

TEST(Utf8ToAscii, PlacesAllRussianLettersOnTheirSingleBytePositions) {
  // The alphabet in the single-byte code page's order, and its byte positions, written out.
  const std::string upper = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ";
  const std::string lower = "абвгдежзийклмнопрстуфхцчшщъыьэюя";
  Bytes want;
  // The counter is an int because a uint8_t would wrap after 0xFF and the loop would not end.
  for (int b = 0xC0; b <= 0xFF; ++b) want.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(Convert(upper + lower), want);
  EXPECT_EQ(Convert("Ё"), Bytes{0xA8});
  EXPECT_EQ(Convert("ё"), Bytes{0xB8});
}

TEST(Utf8ToAscii, KeepsOneBytePerCharacter) {
  std::string text;
  // This letter takes two bytes in UTF-8, so 260 bytes go in and 130 must come out.
  for (int i = 0; i < 130; ++i) text += "ж";
  const Bytes out = Convert(text);
  ASSERT_EQ(out.size(), 130U);
  for (auto b : out) ASSERT_EQ(b, 0xE6);
  EXPECT_EQ(settings::Utf8ToAscii(text).size(), 130U);
}

TEST(Utf8ToByte, MapsTheRangeEdges) {
  // One step outside 0x0410 to 0x044F the low byte returns: 0x040F gives 0x0F, 0x0450 gives 0x50.
  const struct {
    std::int32_t r;
    std::uint8_t want;
  } cases[] = {
      {0x040F, 0x0F}, {0x0410, 0xC0}, {0x044F, 0xFF}, {0x0450, 0x50},
      {0x0401, 0xA8}, {0x0451, 0xB8}, {0x00FF, 0xFF}, {0xFFFD, 0xFD},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::utf8ToByte(c.r), c.want) << std::hex << c.r;
}

}  // namespace

namespace {

TEST(Utf8ToAsciiInto, StopsWhenTheRoomIsFull) {
  const std::string texts[] = {"", "abc", "Привет", "a\xFF\xE2\x82Ж\xF0\x9F\x99\x82z"};
  for (const auto& text : texts) {
    const Bytes whole = Convert(text);
    for (std::size_t room = 0; room <= whole.size() + 1; ++room) {
      // None of the texts converts to 0xEE, so the filler left after n shows that nothing was
      // written there.
      Bytes out(room, 0xEE);
      const std::size_t n = settings::Utf8ToAsciiInto(out, text);
      ASSERT_EQ(n, std::min(room, whole.size())) << text << " room " << room;
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
                Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
      EXPECT_EQ(std::count(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0xEE),
                static_cast<std::ptrdiff_t>(room - n));
    }
  }
}

}  // namespace
