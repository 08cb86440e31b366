/*
 * Checks how the receiver turns a received byte stream into an event, and how events and malformed
 * streams are written as text and as JSON. Known images from the golden set go through AsString
 * into Decode; the resulting event, or the reason for refusing it, is compared with fixed values
 * or handed to the formatters. The formatting tests mostly reuse the event of the first image and
 * overwrite its trailing text, so they must set the UTF-8 flag with it, because Decode does not
 * run again. The last tests build characters byte by byte to cover whole ranges that must be
 * escaped, and the UTF-8 check itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "receiver/forms.h"
#include "tests/golden.h"
#include "tests/support.h"
#include "wire/code_page.h"

namespace {

// Built from the range, not from a C string, so zero bytes inside an image are kept and the size
// stays exact.
std::string AsString(const golden::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Decode, ReadsTheHandWrittenImagesBack) {
  for (const auto& image : golden::Images()) {
    const auto d = receiver::Decode(AsString(image.bytes));
    // Ends the whole test at the first image refused, since the comparisons below read its event.
    ASSERT_TRUE(d.ok) << image.name << ": " << d.reason;
    const auto& e = d.event;
    const auto& want = image.shown;
    EXPECT_EQ(e.size_pkt, want.size_pkt) << image.name;
    // The count of bytes received includes the two of the length field, which the field itself
    // leaves out: 177 received against a field of 175 for the first image.
    EXPECT_EQ(e.received, image.bytes.size()) << image.name;
    EXPECT_EQ(e.signature, "$Events$") << image.name;
    EXPECT_EQ(e.group, want.group) << image.name;
    EXPECT_EQ(e.video, want.video) << image.name;
    EXPECT_EQ(e.type_v, want.type_v) << image.name;
    EXPECT_EQ(e.param1, want.param1) << image.name;
    EXPECT_EQ(e.param2, want.param2) << image.name;
    EXPECT_EQ(e.msg, want.msg) << image.name;
    EXPECT_EQ(e.ext_msg, want.ext_msg) << image.name;
    EXPECT_EQ(e.trailing, image.args[7]) << image.name;
    EXPECT_TRUE(e.trailing_is_utf8) << image.name;
  }
}

TEST(Decode, NamesWhyAStreamIsMalformed) {
  // The first image is 177 bytes: the 174-byte record and 3 trailing ones, so its length field
  // holds 175, or 00 AF.
  const std::string good = AsString(golden::Images()[0].bytes);
  std::string bad_sign = good;
  // The signature starts at offset 2, after the length field; '#' is 23 in hex, the first byte the
  // expected reason lists.
  bad_sign[2] = '#';
  std::string bad_size = good;
  // Raises the low byte of the length field from AF to B0, so it says 176 while the stream keeps
  // its 177 bytes.
  bad_size[1] = '\xB0';
  // The short streams also disagree with their length field, or have none, so these cases fix the
  // order of the checks too: a stream below 174 bytes is reported as short before its field is
  // compared.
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

TEST(Decode, ReadsTheLengthFieldOnBothSidesOfTheWrap) {
  const struct {
    std::size_t received;
    // For example 65538 bytes received, less 2, is 65536, which is 0 in sixteen bits.
    std::uint16_t field;  // total less 2, modulo 65536
    bool wrapped;
  } cases[] = {
      {65535 + 2, 0xFFFF, false},
      {65536 + 2, 0x0000, true},
      {65537 + 2, 0x0001, true},
  };
  for (const auto& c : cases) {
    // Keeps the record alone and pads it with 'w' to the wanted size, then writes the field high
    // byte first. The old field is overwritten, so the padding may be of any length.
    std::string image = AsString(golden::Images()[0].bytes).substr(0, 174);
    image.resize(c.received, 'w');
    image[0] = static_cast<char>(c.field >> 8);
    image[1] = static_cast<char>(c.field & 0xFF);
    const auto d = receiver::Decode(image);
    ASSERT_TRUE(d.ok) << c.received << ": " << d.reason;
    EXPECT_EQ(d.event.size_pkt, c.field) << c.received;
    EXPECT_EQ(d.event.trailing.size(), c.received - 174) << c.received;
    // The text output mentions the modulus just where the total less 2 no longer fits the field;
    // 65537 bytes still fit, as 0xFFFF.
    EXPECT_EQ(receiver::FormatText("p", d.event).find("modulo 65536") != std::string::npos,
              c.wrapped)
        << c.received;
    // One short of what the field says is no event, on either side of the wrap.
    image.pop_back();
    EXPECT_FALSE(receiver::Decode(image).ok) << c.received;
  }
}

TEST(SingleByteText, UndoesTheConversionWhereItCanAndShowsTheRestAsBytes) {
  // The explicit length 9 keeps the zero byte in the "cut" case, where the text must end. Bytes
  // 80, BF and B5 become the code points of the same value, which the text output shows as \x80,
  // \xBF and \xB5, so the original byte can be read off.
  const struct {
    std::string in;
    const char* text;   // what JSON and the journal carry
    const char* shown;  // what the text output shows
  } cases[] = {
      {"\xCF\xF0\xE8\xE2\xE5\xF2", "Привет", "Привет"},
      {"\xA8\xB8", "Ёё", "Ёё"},
      {"\xC0\xFF", "Ая", "Ая"},
      {"plain 7", "plain 7", "plain 7"},
      {std::string("cut\0after", 9), "cut", "cut"},
      {"a\\b \"q\"\tend", "a\\b \"q\"\tend", "a\\\\b \"q\"\\x09end"},
      {"\x16\x7F\x80\xBF\x01", "\x16\x7F\u0080\u00BF\x01", "\\x16\\x7F\\x80\\xBF\\x01"},
      {"5\xB5m", "5\u00B5m", "5\\xB5m"},
  };
  for (const auto& c : cases) {
    const std::string text = wire::SingleByteText(c.in);
    EXPECT_EQ(text, c.text) << c.shown;
    // FieldText is given the converted text, not the raw bytes, so this checks the two steps
    // chained. Backslashes are doubled here and not in the conversion.
    EXPECT_EQ(receiver::FieldText(text), c.shown) << c.shown;
  }
}

TEST(Format, TextAndJsonCarryEveryField) {
  const auto d = receiver::Decode(AsString(golden::Images()[0].bytes));
  ASSERT_TRUE(d.ok);
  // The whole output is compared, so field order, column spacing and the final newline are all
  // fixed by this test.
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
            "\"trailing\":\"xyz\",\"trailing_hex\":null}\n");

  auto e = d.event;
  // The length is given because the literal holds a zero byte. With the flag false, the JSON
  // carries the bytes as hex and null for the text.
  e.trailing = std::string("\xFF\x00\n", 3);
  e.trailing_is_utf8 = false;
  EXPECT_NE(receiver::FormatJson("p", e).find("\"trailing\":null,\"trailing_hex\":\"FF 00 0A\"}"),
            std::string::npos);
  e.trailing = "tab\there \"q\"";
  e.trailing_is_utf8 = true;
  EXPECT_NE(receiver::FormatJson("p", e).find(R"("trailing":"tab\u0009here \"q\"")"),
            std::string::npos);
  // The 12 is counted from the replaced trailing text, not from the bytes first received. Quotes
  // stay bare here, while JSON escapes them.
  EXPECT_NE(receiver::FormatText("p", e).find("Trailing  12 bytes: tab\\x09here \"q\"\n"),
            std::string::npos);
}

TEST(Format, MalformedStreamsGetOneLineAndADump) {
  // The braces give the reason, the cut and the bytes, in that order; an empty cut becomes null in
  // JSON.
  EXPECT_EQ(receiver::FormatMalformedText("127.0.0.1:9", {"too short", {}, "abc"}),
            "malformed from 127.0.0.1:9: too short (3 bytes)\n"
            "   0000 61 62 63                                         |  abc              \n");
  EXPECT_EQ(receiver::FormatMalformedJson("127.0.0.1:9", {"too short", {}, "ab\x01"}),
            "{\"from\":\"127.0.0.1:9\",\"malformed\":\"too short\",\"cut\":null,\"received\":3,"
            "\"hex\":\"61 62 01\",\"omitted\":0}\n");
  EXPECT_EQ(receiver::FormatMalformedJson("p", {"r", "limit", ""}),
            "{\"from\":\"p\",\"malformed\":\"r\",\"cut\":\"limit\",\"received\":0,\"hex\":\"\","
            "\"omitted\":0}\n");
  // The dump's character column holds ASCII only: high bytes would be raw, invalid UTF-8.
  EXPECT_EQ(receiver::FormatMalformedText("p", {"r", {}, "\xC2\x9B\x1B\xFFok"}),
            "malformed from p: r (6 bytes)\n"
            "   0000 C2 9B 1B FF 6F 6B                                |  ....ok           \n");
}

TEST(Format, AMalformedReportShowsAPrefixAndCountsTheRest) {
  const std::string stream(40, 'a');
  // One full dump row, 78 characters with its newline.
  const std::string line =
      "   0000 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  |  aaaaaaaaaaaaaaaa \n";
  const struct {
    std::size_t shown;
    std::string dump;  // after the first line
    // Holds three spaces for each byte shown, as room for "61 "; the loop below fills in the
    // digits.
    std::string hex;
    std::size_t omitted;
  } cases[] = {
      {0, "   (40 more bytes not shown)\n", "", 40},
      {16, line + "   (24 more bytes not shown)\n", std::string(48, ' '), 24},
      {40, "", std::string(120, ' '), 0},
      {receiver::kShowAll, "", std::string(120, ' '), 0},
  };
  for (const auto& c : cases) {
    const std::string text = receiver::FormatMalformedText("p", {"r", {}, stream, c.shown});
    ASSERT_TRUE(text.starts_with("malformed from p: r (40 bytes)\n")) << c.shown;
    const std::string dump = text.substr(text.find('\n') + 1);
    if (c.omitted > 0) {
      EXPECT_EQ(dump, c.dump) << c.shown;
    } else {
      // Forty bytes make rows of 16, 16 and 8, and the last is padded to full width, hence three
      // times 78.
      EXPECT_EQ(dump.size(), 3 * 78U) << c.shown;
      EXPECT_EQ(dump.find("not shown"), std::string::npos) << c.shown;
    }
    std::string hex = c.hex;
    // Steps by three and replaces two characters, leaving the separator; the one after the last
    // byte is then dropped, so 16 bytes give 47 characters.
    for (std::size_t i = 0; i < hex.size(); i += 3) hex.replace(i, 2, "61");
    if (!hex.empty()) hex.pop_back();
    EXPECT_EQ(receiver::FormatMalformedJson("p", {"r", {}, stream, c.shown}),
              "{\"from\":\"p\",\"malformed\":\"r\",\"cut\":null,\"received\":40,\"hex\":\"" + hex +
                  "\",\"omitted\":" + std::to_string(c.omitted) + "}\n")
        << c.shown;
  }
}

TEST(Format, TrailingTextReachesATerminalEscaped) {
  // Literals are split where a hex digit follows an escape, since "\x9B2" would be read as one
  // longer escape. The "around" and "last" cases put neighbours beside a range to pin its ends:
  // U+2027 and U+202F stay while U+202E is escaped. JSON needs a surrogate pair above U+FFFF, so
  // U+E0001 becomes DB40 DC01.
  const struct {
    const char* name;
    std::string trailing;
    std::string text;  // as FormatText shows it
    std::string json;  // as FormatJson quotes it
  } cases[] = {
      {"escape sequence", "\x1B[31mred", "\\x1B[31mred", "\\u001B[31mred"},
      {"DEL", "a\x7F", "a\\x7F", "a\\u007F"},
      {"C1 CSI",
       "\xC2\x9B"
       "2J",
       "\\u{9B}2J", "\\u009B2J"},
      {"first C1 control, both its bytes",
       "a\xC2\x80"
       "b",
       "a\\u{80}b", "a\\u0080b"},
      {"C1 NEL", "\xC2\x85", "\\u{85}", "\\u0085"},
      {"last C1 control", "\xC2\x9F|\xC2\xA0", "\\u{9F}|\xC2\xA0", "\\u009F|\xC2\xA0"},
      {"around the overrides", "\xE2\x80\xA7\xE2\x80\xAE\xE2\x80\xAF",
       "\xE2\x80\xA7\\u{202E}\xE2\x80\xAF", "\xE2\x80\xA7\\u202E\xE2\x80\xAF"},
      {"around the isolates", "\xE2\x81\xA5\xE2\x81\xA9\xE2\x81\xAA",
       "\xE2\x81\xA5\\u{2069}\\u{206A}", "\xE2\x81\xA5\\u2069\\u206A"},
      {"right-to-left override", "abc\xE2\x80\xAEgpj.exe", "abc\\u{202E}gpj.exe",
       "abc\\u202Egpj.exe"},
      {"isolates", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u{2066}x\\u{2069}", "\\u2066x\\u2069"},
      {"marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u{200E}\\u{200F}\\u{61C}",
       "\\u200E\\u200F\\u061C"},
      {"byte order mark and zero-width space",
       "a\xEF\xBB\xBF"
       "b\xE2\x80\x8B"
       "c",
       "a\\u{FEFF}b\\u{200B}c", "a\\uFEFFb\\u200Bc"},
      {"soft hyphen, word joiner, invisible plus", "\xC2\xAD\xE2\x81\xA0\xE2\x81\xA4",
       "\\u{AD}\\u{2060}\\u{2064}", "\\u00AD\\u2060\\u2064"},
      {"a tag character", "\xF3\xA0\x80\x81", "\\u{E0001}", "\\uDB40\\uDC01"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       "a\\u{2028}b", "a\\u2028b"},
      {"Cyrillic and emoji stay", "Привет \xF0\x9F\x99\x82", "Привет \xF0\x9F\x99\x82",
       "Привет \xF0\x9F\x99\x82"},
      {"backslash", "a\\b", "a\\\\b", "a\\\\b"},
  };
  auto e = receiver::Decode(AsString(golden::Images()[0].bytes)).event;
  for (const auto& c : cases) {
    e.trailing = c.trailing;
    e.trailing_is_utf8 = wire::IsUtf8(c.trailing);
    // A case that was not valid UTF-8 would be testing the hex form instead of the escapes.
    ASSERT_TRUE(e.trailing_is_utf8) << c.name;
    const std::string text = receiver::FormatText("p", e);
    // The prefix and the newline anchor both ends, so nothing extra can stand before or after the
    // expected text.
    EXPECT_NE(text.find("bytes: " + c.text + "\n"), std::string::npos) << c.name << ": " << text;
    EXPECT_TRUE(testing_support::TerminalSafe(text)) << c.name;
    const std::string json = receiver::FormatJson("p", e);
    EXPECT_NE(json.find("\"trailing\":\"" + c.json + "\""), std::string::npos)
        << c.name << ": " << json;
    EXPECT_TRUE(testing_support::TerminalSafe(json)) << c.name;
  }
}

// `r` in UTF-8.
std::string Utf8(std::uint32_t r) {
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // The shift binds tighter than the "or": U+009B gives C0 | 2 and 80 | 1B, that is C2 9B.
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+202E gives E2 80 AE: its top four bits, then two groups of six.
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    // U+E0001 gives F3 A0 80 81.
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

TEST(Format, EveryCharacterThatIsPromisedEscapedIsEscapedInEveryForm) {
  auto e = receiver::Decode(AsString(golden::Images()[0].bytes)).event;
  int checked = 0;
  for (const auto& range : testing_support::UnsafeRanges()) {
    for (std::uint32_t r = range.first; r <= range.last; ++r, ++checked) {
      // Skips the checks but not the count, which rises in the loop's own step, so newline is
      // still one of the 65 controls.
      if (r == '\n') continue;
      // Built apart and moved in: GCC 12 warns, falsely, of overlapping copies where a short
      // literal is assigned or prepended to this string (-Wrestrict).
      std::string trailing = Utf8(r);
      trailing.insert(trailing.begin(), 'a');
      trailing.push_back('b');
      e.trailing = std::move(trailing);
      e.trailing_is_utf8 = true;
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", r);
      EXPECT_TRUE(testing_support::TerminalSafe(receiver::FormatText("p", e))) << hex;
      EXPECT_TRUE(testing_support::TerminalSafe(receiver::FormatJson("p", e))) << hex;
      EXPECT_TRUE(testing_support::TerminalSafe(receiver::TerminalText(e.trailing))) << hex;
    }
  }
  // Without this, an empty or shortened list of ranges would let the test pass having checked
  // little or nothing.
  EXPECT_EQ(checked, 237);  // 65 controls, 2 separators, 170 format characters
}

TEST(IsUtf8, RejectsEveryBrokenForm) {
  EXPECT_TRUE(wire::IsUtf8(""));
  EXPECT_TRUE(wire::IsUtf8("Привет, \xF0\x9F\x99\x82 \xEF\xBF\xBD"));
  // In order: a lone continuation byte, an overlong zero, a surrogate (U+D800), a value past
  // U+10FFFF, and a three-byte sequence cut after two.
  for (const char* bad : {"\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82"}) {
    EXPECT_FALSE(wire::IsUtf8(bad)) << receiver::Hex(bad);
  }
}

}  // namespace
