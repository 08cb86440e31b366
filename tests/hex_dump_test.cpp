/*
 * Checks the layout of dump lines and the way a dump reaches the log. A local helper collects the
 * lines that ForEachDumpLine hands to its callback, and the tests compare them with lines written
 * by hand, with the same bytes dumped as one piece, or with the bytes parsed back out of the hex
 * column. The HexDumpInf tests log into a file of their own and read it back, because there the
 * order of the lines matters too.
 */
#include "monitoring/logger/hex_dump.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "monitoring/logger/logger.h"
#include "tests/log_fixture.h"

namespace {

std::vector<std::string> Dump(const std::vector<std::uint8_t>& data, std::int64_t size) {
  std::vector<std::string> lines;
  // Each view is copied into a string, so the collected lines do not depend on how long the line's
  // storage lives.
  logger::ForEachDumpLine(data, size, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::vector<std::uint8_t> Iota(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(ForEachDumpLine, TwoPiecesDumpAsOneBlock) {
  // The record and the trailing data lie apart; the line that spans both must read as one.
  const std::vector<std::uint8_t> whole = Iota(200);
  // A line holds 16 bytes, so 1, 15, 17, 174 and 199 cut inside a line, 16 cuts between two, and 0
  // and 200 leave one piece empty. At 174 the cut falls after 14 bytes of the line at offset 160.
  for (const std::size_t split : {0U, 1U, 15U, 16U, 17U, 174U, 199U, 200U}) {
    const std::span<const std::uint8_t> all(whole);
    std::vector<std::string> lines;
    logger::ForEachDumpLine(all.first(split), all.subspan(split), 200,
                            [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, Dump(whole, 200)) << split;
  }
}

struct GoldenCase {
  const char* name;
  std::vector<std::uint8_t> data;
  std::vector<std::string> want;
};

// The character column shows 00, 1F, 7F and 80 as dots, while 81, AD, C0 and FF pass through as
// raw bytes. A short line is padded, so its ending stays in the same columns as in a full one.
TEST(HexDump, MatchesHandWrittenLines) {
  const GoldenCase cases[] = {
      {"sixteen bytes",
       Iota(16),
       {"   0000 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  |  ................ \r\n"}},
      {"seventeen bytes",
       Iota(17),
       {"   0000 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  |  ................ \r\n",
        "   0016 10                                               |  .                \r\n"}},
      {"character column",
       {0x24, 0x45, 0x76, 0x65, 0x00, 0x7F, 0x80, 0xAD, 0xC0, 0x20, 0x7E, 0x81, 0xFF, 0x1F},
       {"   0000 24 45 76 65 00 7F 80 AD C0 20 7E 81 FF 1F        |  $Eve...\xAD\xC0 ~\x81\xFF.   "
        "\r\n"}},
      {"empty block", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(c.data, static_cast<std::int64_t>(c.data.size())), c.want) << c.name;
  }
}

TEST(HexDump, SizeBoundsTheDump) {
  const auto data = Iota(40);
  EXPECT_TRUE(Dump(data, 0).empty());
  EXPECT_TRUE(Dump(data, -5).empty());
  const auto lines = Dump(data, 16);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].substr(0, 8), "   0000 ");
}

TEST(HexDump, OffsetShowsItsLastFourDecimalDigits) {
  const auto lines = Dump(std::vector<std::uint8_t>(10016, 0x41), 10016);
  // 10016 / 16 = 626 lines; the last one starts at offset 10000, whose last four digits are 0000.
  ASSERT_EQ(lines.size(), 626U);
  EXPECT_EQ(lines[1].substr(0, 8), "   0016 ");
  EXPECT_EQ(lines[624].substr(0, 8), "   9984 ");
  EXPECT_EQ(lines[625].substr(0, 8), "   0000 ");
}

// Reads the bytes back from the hex column of dump lines.
std::vector<std::uint8_t> ParseBack(const std::vector<std::string>& lines) {
  std::vector<std::uint8_t> out;
  for (const auto& line : lines) {
    // The sixteen pairs start at columns 8, 11 and so on up to 53; a blank where a pair should
    // start marks the end of a short last line.
    for (std::size_t col = 8; col < 56; col += 3) {
      if (line[col] == ' ') break;
      out.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(col, 2), nullptr, 16)));
    }
  }
  return out;
}

TEST(HexDump, ParsesBackToTheBlockForAnyLength) {
  // The fixed seed makes a failing length fail again with the same bytes.
  std::mt19937 gen(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t n = 0; n <= 300; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(gen));
    const auto lines = Dump(data, static_cast<std::int64_t>(n));
    ASSERT_EQ(lines.size(), (n + 15) / 16) << n;
    for (const auto& line : lines) {
      // The size is checked first because the checks below and ParseBack index into the line. The
      // characters take columns 60 to 75 and the ending 76 to 78, which makes 79 in all.
      ASSERT_EQ(line.size(), logger::kDumpLineSize);
      ASSERT_EQ(line.substr(55, 5), "  |  ");
      ASSERT_EQ(line.substr(76), " \r\n");
    }
    ASSERT_EQ(ParseBack(lines), data) << n;
  }
}

TEST(Memset, FillsEveryByteWhateverTheLength) {
  for (std::size_t n : {1U, 2U, 3U, 5U, 64U, 79U, 80U, 1000U}) {
    std::vector<char> buf(n, 'x');
    logger::Memset(buf, ' ');
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(n, ' ')) << n;
  }
}

class HexDumpInf : public LogTest {};

TEST_F(HexDumpInf, WritesTheMessageLineThenTheDump) {
  const std::vector<std::uint8_t> data = {0x24, 0x45, 0x76, 0x65, 0x6E, 0x74, 0x73, 0x24, 0x00,
                                          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x41};
  logger::LogInf("before");
  logger::HexDumpInf(data, static_cast<std::int64_t>(data.size()), "SocketTx: (Size=%d)", 17);
  logger::LogInf("after");
  const std::vector<std::string> want = {
      "INF: before",
      "INF: SocketTx: (Size=17)",
      "   0000 24 45 76 65 6E 74 73 24 00 01 02 03 04 05 06 07  |  $Events$........ \r",
      "   0016 41                                               |  A                \r",
      "INF: after",
  };
  EXPECT_EQ(Lines(), want);
}

TEST_F(HexDumpInf, EmptyBlockLeavesOnlyTheMessageLine) {
  logger::HexDumpInf({}, 0, "SocketTx: (Size=%d)", 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"INF: SocketTx: (Size=0)"});
}

}  // namespace
