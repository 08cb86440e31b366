// The dump formatter: one 79-byte line per 16 bytes, columns where the layout puts them, and the
// hex and character columns read back to the block.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "monitoring/logger/hex_dump.h"

namespace {

// Expects upper-case digits: 'C' gives 'C' - 'A' + 10 = 12.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> block(data, size);
  std::vector<std::uint8_t> back;
  std::size_t lines = 0;
  logger::ForEachDumpLine(block, static_cast<std::int64_t>(size), [&](std::string_view line) {
    FUZZ_CHECK(line.size() == 79);
    const std::size_t offset = lines * 16;
    // Adding 10000 and dropping the leading 1 zero-pads to four digits: offset 16 gives "0016",
    // and offset 10000 wraps to "0000".
    const std::string digits = std::to_string(10000 + offset % 10000).substr(1);
    FUZZ_CHECK(line.substr(0, 3) == "   " && line.substr(3, 4) == digits && line[7] == ' ');
    FUZZ_CHECK(line.substr(55, 5) == "  |  " && line.substr(76) == " \r\n");
    for (std::size_t k = 0; k < 16; ++k) {
      const std::string_view hex = line.substr(8 + 3 * k, 3);
      const char shown = line[60 + k];
      // Past the block's end both columns must be blank, and skipping them keeps padding out of
      // `back`: 18 bytes leave 14 blank cells on the second line.
      if (offset + k >= size) {
        FUZZ_CHECK(hex == "   " && shown == ' ');
        continue;
      }
      FUZZ_CHECK(hex[2] == ' ');
      const auto b = static_cast<std::uint8_t>(HexValue(hex[0]) * 16 + HexValue(hex[1]));
      back.push_back(b);
      // Control bytes, 0x7F and 0x80 must show as a dot; bytes from 0x81 up must appear unchanged.
      const bool itself = (b >= 0x20 && b <= 0x7E) || b >= 0x81;
      FUZZ_CHECK(shown == (itself ? static_cast<char>(b) : '.'));
    }
    ++lines;
  });
  // Rounds up: 17 bytes need two lines, an empty block none.
  FUZZ_CHECK(lines == (size + 15) / 16);
  FUZZ_CHECK(back == std::vector<std::uint8_t>(data, data + size));
  return 0;
}
