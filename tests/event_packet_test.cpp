/*
 * Checks how command-line style arguments become the packet sent to the receiver, both as separate
 * fields and as the final bytes. Arguments go through fillEventPacket, and Wire then joins the
 * packet with the trailing data into one image: a 174-byte head followed by that data. Field tests
 * stop at the packet, while layout and length tests compare whole images. Parsing also writes to
 * the log, so some tests check that good input logs nothing and bad input logs exact lines.
 */
#include "Ostrelle/event_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/golden.h"
#include "tests/log_fixture.h"

namespace {

using misc::Bytes;
using ostrelle::fillEventPacket;

using golden::Cat;
using golden::Hex;
using golden::Text;
using golden::Zeros;

// Needs at least eight arguments, because args[7] is the trailing data, which is passed separately
// from the packet.
Bytes Wire(const std::vector<std::string_view>& args) {
  return ostrelle::WireImage(fillEventPacket(args), args[7]);
}

class EventPacketTest : public LogTest {};

TEST_F(EventPacketTest, WireImagesMatchHandWrittenBytes) {
  for (const auto& image : golden::Images()) {
    const std::vector<std::string_view> args(image.args.begin(), image.args.end());
    const Bytes got = Wire(args);
    ASSERT_EQ(got.size(), image.bytes.size()) << image.name;
    EXPECT_EQ(got, image.bytes) << image.name;
  }
  EXPECT_EQ(Raw(), "");
}

// The length field is 16 bits, high byte first, and counts everything after itself: 172 bytes of
// head plus the trailing data. It wraps modulo 65536, so a receiver cannot rely on it for long
// data.
TEST_F(EventPacketTest, LengthFieldWrapsWhileAllTrailingDataIsSent) {
  const struct {
    std::size_t trailing;
    Bytes size_field;
  } cases[] = {
      {65535 - 172, Hex("FF FF")},
      {65536 - 172, Hex("00 00")},
      {65537 - 172, Hex("00 01")},
      {131071, Hex("00 AB")},  // (172 + 131071) mod 65536 = 171
  };
  for (const auto& c : cases) {
    const std::string titles(c.trailing, 'z');
    const Bytes got = Wire({"o", "1", "1", "1", "avi", "1", "1", titles, "m"});
    ASSERT_EQ(got.size(), 174 + c.trailing);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), c.size_field) << c.trailing;
    EXPECT_EQ(std::string(got.begin() + 174, got.end()), titles);
  }
}

// The group keeps only its low 8 bits, so 300 becomes 44 and -1 becomes 255. The other numbers
// become four characters: zeros go after the sign (-5 gives "-005"), and longer text keeps its
// first four characters.
TEST_F(EventPacketTest, NumericFieldsFollowTheirRules) {
  const struct {
    const char* group;
    std::uint8_t want_group;
    const char* number;
    const char* want_text;
  } cases[] = {
      {"300", 44, "7", "0007"},
      {"256", 0, "0", "0000"},
      {"-1", 255, "-5", "-005"},
      {"255", 255, "123456", "1234"},
      {"+2", 2, "-1234", "-123"},
      {"0", 0, "9999", "9999"},
      {"-256", 0, "-9223372036854775808", "-922"},
  };
  for (const auto& c : cases) {
    const auto p = fillEventPacket(std::vector<std::string_view>{"o", "1", c.group, c.number, "x",
                                                                 c.number, c.number, "", ""});
    EXPECT_EQ(p.Group, c.want_group) << c.group;
    const Bytes want = Text(c.want_text);
    EXPECT_EQ(Bytes(p.Video.begin(), p.Video.end()), want) << c.number;
    EXPECT_EQ(Bytes(p.Param1.begin(), p.Param1.end()), want) << c.number;
    EXPECT_EQ(Bytes(p.Param2.begin(), p.Param2.end()), want) << c.number;
  }
  EXPECT_EQ(Raw(), "");
}

// Each field has its own default: 1 for the group, then 0, 1 and 1000.
TEST_F(EventPacketTest, BadNumbersTakeDefaultsAfterErrorLinesInArgumentOrder) {
  const auto p = fillEventPacket(
      std::vector<std::string_view>{"o", "1", "g", "", "avi", "p1", "12ab", "", ""});
  EXPECT_EQ(p.Group, 1);
  EXPECT_EQ(Bytes(p.Video.begin(), p.Video.end()), Text("0000"));
  EXPECT_EQ(Bytes(p.Param1.begin(), p.Param1.end()), Text("0001"));
  EXPECT_EQ(Bytes(p.Param2.begin(), p.Param2.end()), Text("1000"));
  const std::string err = "ERR: Conversion error in the function \"strToInt\": parsing ";
  const std::vector<std::string> want = {
      err + "\"g\": invalid syntax ",
      err + "\"\": invalid syntax ",
      err + "\"p1\": invalid syntax ",
      err + "\"12ab\": invalid syntax ",
  };
  EXPECT_EQ(Lines(), want);
}

TEST_F(EventPacketTest, TypeVIsOneExactlyForAviInAnyCase) {
  const struct {
    const char* in;
    std::uint8_t want;
  } cases[] = {
      {"avi", 1},
      {"AVI", 1},
      {"Avi", 1},
      {"aVi", 1},
      {"AV\xC4\xB0", 1},
      {" avi", 0},
      {"avi ", 0},
      {"av", 0},
      {"avii", 0},
      {"mp4", 0},
      {"", 0},
      {"AV\xC4", 0},
      {"\xC4\xB0"
       "av",
       0},
      {"avı", 0},
      {"a\xFFvi", 0},
  };
  for (const auto& c : cases) {
    const auto p =
        fillEventPacket(std::vector<std::string_view>{"o", "1", "1", "1", c.in, "1", "1", "", ""});
    EXPECT_EQ(p.TypeV, c.want) << c.in;
  }
}

TEST_F(EventPacketTest, TextFieldsAreCutToTheirRoom) {
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "Щ";
  const std::string ascii40(40, 'e');

  auto p = fillEventPacket(
      std::vector<std::string_view>{"o", "1", "1", "1", "avi", "1", "1", "", cyrillic, ascii40});
  // Each two-byte UTF-8 letter becomes the single Windows-1251 byte D9, so 120 letters fill Msg
  // with no terminator.
  EXPECT_EQ(Bytes(p.Msg.begin(), p.Msg.end()), Bytes(120, 0xD9));
  // ExtMsg, unlike Msg, keeps its last byte zero: 29 of the 40 characters survive.
  EXPECT_EQ(Bytes(p.ExtMsg.begin(), p.ExtMsg.end()), Cat({Bytes(29, 'e'), Zeros(1)}));

  // The tenth argument is optional; without it ExtMsg is all zeros.
  p = fillEventPacket(std::vector<std::string_view>{"o", "1", "1", "1", "avi", "1", "1", "", "m"});
  EXPECT_EQ(Bytes(p.ExtMsg.begin(), p.ExtMsg.end()), Zeros(30));
}

}  // namespace
