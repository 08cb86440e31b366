#include "tools/receiver/decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/golden.h"

namespace {

std::string AsString(const golden::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Decode, ReadsTheHandWrittenImagesBack) {
  const auto& images = golden::Images();
  const struct {
    std::uint16_t size_pkt;
    unsigned group;
    const char* video;
    unsigned type_v;
    const char* param1;
    const char* param2;
    const char* msg;
    const char* ext_msg;
  } want[] = {
      {175, 1, "0007", 1, "0002", "0003", "text", ""},
      {172, 0, "0000", 1, "0000", "0000", "m", "e"},
      {272, 44, "-005", 1, "1234", "-123", "Привет", "0123456789abcdefghijklmnopqrs"},
  };
  ASSERT_EQ(images.size(), std::size(want));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto d = receiver::Decode(AsString(images[i].bytes));
    ASSERT_TRUE(d.ok) << images[i].name << ": " << d.reason;
    const auto& e = d.event;
    EXPECT_EQ(e.size_pkt, want[i].size_pkt) << images[i].name;
    EXPECT_EQ(e.received, images[i].bytes.size());
    EXPECT_EQ(e.signature, "$Events$");
    EXPECT_EQ(e.group, want[i].group);
    EXPECT_EQ(e.video, want[i].video);
    EXPECT_EQ(e.type_v, want[i].type_v);
    EXPECT_EQ(e.param1, want[i].param1);
    EXPECT_EQ(e.param2, want[i].param2);
    EXPECT_EQ(e.msg, want[i].msg);
    EXPECT_EQ(e.ext_msg, want[i].ext_msg);
    EXPECT_EQ(e.trailing, images[i].args[7]);
    EXPECT_TRUE(e.trailing_is_utf8);
  }
}

TEST(Decode, NamesWhyAStreamIsMalformed) {
  const std::string good = AsString(golden::Images()[0].bytes);
  std::string bad_sign = good;
  bad_sign[2] = '#';
  std::string bad_size = good;
  bad_size[1] = '\xB0';
  const struct {
    const char* name;
    std::string stream;
    const char* reason;
  } cases[] = {
      {"empty", "", "shorter than the 174-byte record"},
      {"short", good.substr(0, 173), "shorter than the 174-byte record"},
      {"signature", bad_sign, "wrong signature 23 45 76 65 6E 74 73 24"},
      {"length", bad_size, "length field 176 disagrees with 177 bytes received (expected 175)"},
      {"extra byte", good + "!",
       "length field 175 disagrees with 178 bytes received (expected 176)"},
  };
  for (const auto& c : cases) {
    const auto d = receiver::Decode(c.stream);
    EXPECT_FALSE(d.ok) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

TEST(Decode, AcceptsALengthFieldThatWrapped) {
  std::string image = AsString(golden::Images()[0].bytes).substr(0, 174);
  image += std::string(65536 - 172, 'w');
  image[0] = 0;
  image[1] = 0;
  const auto d = receiver::Decode(image);
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.event.trailing.size(), 65536U - 172U);
  EXPECT_NE(receiver::FormatText("p", d.event).find("modulo 65536"), std::string::npos);
}

TEST(ShowSingleByte, UndoesTheConversionWhereItCan) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"\xA8\xB8", "Ёё"},
      {"\xC0\xFF", "Ая"},
      {"plain 7", "plain 7"},
      {std::string("cut\0after", 9), "cut"},
      {"a\\b", "a\\\\b"},
      {"\x16\x7F\x80\xBF\x01", "\\x16\\x7F\\x80\\xBF\\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(receiver::ShowSingleByte(c.in), c.want) << c.want;
}

TEST(Format, TextAndJsonCarryEveryField) {
  const auto d = receiver::Decode(AsString(golden::Images()[0].bytes));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(receiver::FormatText("127.0.0.1:9", d.event),
            "event from 127.0.0.1:9\n"
            "  SizePkt   175 (agrees with 177 bytes received)\n"
            "  SignPkt   $Events$\n"
            "  Group     1\n"
            "  Video     0007\n"
            "  TypeV     1\n"
            "  Param1    0002\n"
            "  Param2    0003\n"
            "  Msg       text\n"
            "  ExtMsg    \n"
            "  Trailing  3 bytes: xyz\n");
  EXPECT_EQ(receiver::FormatJson("127.0.0.1:9", d.event),
            "{\"from\":\"127.0.0.1:9\",\"received\":177,\"size_pkt\":175,\"size_agrees\":true,"
            "\"signature\":\"$Events$\",\"group\":1,\"video\":\"0007\",\"type_v\":1,"
            "\"param1\":\"0002\",\"param2\":\"0003\",\"msg\":\"text\",\"ext_msg\":\"\","
            "\"trailing\":\"xyz\"}\n");

  auto e = d.event;
  e.trailing = std::string("\xFF\x00\n", 3);
  e.trailing_is_utf8 = false;
  EXPECT_NE(receiver::FormatJson("p", e).find("\"trailing_hex\":\"FF 00 0A\""), std::string::npos);
  e.trailing = "tab\there \"q\"";
  e.trailing_is_utf8 = true;
  EXPECT_NE(receiver::FormatJson("p", e).find(R"("trailing":"tab\u0009here \"q\"")"),
            std::string::npos);
  EXPECT_NE(receiver::FormatText("p", e).find("Trailing  12 bytes: tab\\x09here \"q\"\n"),
            std::string::npos);
}

TEST(Format, MalformedStreamsGetOneLineAndADump) {
  EXPECT_EQ(receiver::FormatMalformedText("127.0.0.1:9", "too short", "abc"),
            "malformed from 127.0.0.1:9: too short (3 bytes)\n"
            "   0000 61 62 63                                         |  abc              \n");
  EXPECT_EQ(receiver::FormatMalformedJson("127.0.0.1:9", "too short", "ab\x01"),
            "{\"from\":\"127.0.0.1:9\",\"malformed\":\"too short\",\"received\":3,"
            "\"hex\":\"61 62 01\"}\n");
}

TEST(IsUtf8, RejectsEveryBrokenForm) {
  EXPECT_TRUE(receiver::IsUtf8(""));
  EXPECT_TRUE(receiver::IsUtf8("Привет, \xF0\x9F\x99\x82 \xEF\xBF\xBD"));
  for (const char* bad : {"\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82"}) {
    EXPECT_FALSE(receiver::IsUtf8(bad)) << receiver::Hex(bad);
  }
}

}  // namespace
