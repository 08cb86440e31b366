/*
 * Checks integer parsing, byte swapping, record encoding and the host name against expected
 * results. The tests built on LogTest also compare the log text through Raw() or Lines(), so a
 * stray or missing error line fails them just as a wrong value does. The byte swap is checked
 * while compiling.
 */
#include "monitoring/misc/misc.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdint>
#include <limits>

#include "tests/log_fixture.h"

namespace {

class StrToInt : public LogTest {};

TEST_F(StrToInt, AcceptsSignedDecimalsSilently) {
  const struct {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"0042", 42},
      {"+7", 7},
      {"-3", -3},
      {"-0", 0},
      {"0", 0},
      {"300", 300},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-0009223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  // The default 77 is none of the wanted values, so a parse that fell back to it cannot pass.
  for (const auto& c : cases) EXPECT_EQ(misc::StrToInt(c.in, 77), c.want) << c.in;
  EXPECT_EQ(Raw(), "");
}

TEST_F(StrToInt, RejectsAnythingElseWithOneErrorLineAndTheDefault) {
  const struct {
    const char* in;
    const char* reason;
  } cases[] = {
      {"", "invalid syntax"},
      {"-", "invalid syntax"},
      {"+", "invalid syntax"},
      {"12a", "invalid syntax"},
      {"1_000", "invalid syntax"},
      {"0x10", "invalid syntax"},
      {" 5", "invalid syntax"},
      {"5 ", "invalid syntax"},
      {"+-5", "invalid syntax"},
      {"1e3", "invalid syntax"},
      {"\xD9\xA3", "invalid syntax"},  // an Arabic-Indic digit is not a decimal digit here
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  // Gathers one expected line per case, in table order, trailing space included; the single
  // comparison after the loop therefore also catches extra, missing or reordered lines.
  std::vector<std::string> want;
  for (const auto& c : cases) {
    EXPECT_EQ(misc::StrToInt(c.in, 77), 77) << c.in;
    want.push_back(std::string("ERR: Conversion error in the function \"strToInt\": parsing \"") +
                   c.in + "\": " + c.reason + " ");
  }
  EXPECT_EQ(Lines(), want);
}

TEST(Swapbytes16, ExchangesTheTwoBytes) {
  // Being static_assert operands, these calls need Swapbytes16 to stay constexpr.
  static_assert(misc::Swapbytes16(0x0110) == 0x1001);
  static_assert(misc::Swapbytes16(0x00AC) == 0xAC00);
  static_assert(misc::Swapbytes16(0xFF00) == 0x00FF);
  static_assert(misc::Swapbytes16(0x1234) == 0x3412);
}

// A record of the kind Serialize takes: one integer of each width the system encodes.
struct Pair {
  std::uint16_t wide;
  std::uint8_t narrow;
  std::array<std::uint8_t, 2> tail;
};
// Serialize is given only a Pair, so this overload has to stay in Pair's namespace, where
// argument-dependent lookup finds it. The order of the Put calls is the order of the bytes.
void EncodeTo(misc::Bytes& buf, const Pair& p) {
  misc::PutFixed16(buf, p.wide);
  misc::PutFixed8(buf, p.narrow);
  misc::PutBytes(buf, p.tail);
}

TEST(Serialize, EncodesRecordsLittleEndianAndBlocksUnchanged) {
  // 0x1234 gives 0x34 then 0x12, followed by 0xAB and the two tail bytes with no padding or length
  // between them.
  EXPECT_EQ(misc::Serialize(Pair{0x1234, 0xAB, {0x01, 0x02}}),
            (misc::Bytes{0x34, 0x12, 0xAB, 0x01, 0x02}));
  const misc::Bytes block = {0x00, 0xFF, 0x10};
  EXPECT_EQ(misc::Serialize(std::span<const std::uint8_t>(block)), block);
  EXPECT_TRUE(misc::Serialize(std::span<const std::uint8_t>()).empty());
}

class GetComputerName : public LogTest {};

TEST_F(GetComputerName, IsTheNodeNameAndLogsNothing) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(misc::GetComputerName(), names.nodename);
  EXPECT_EQ(Raw(), "");
}

}  // namespace
