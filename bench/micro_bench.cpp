// Micro-benchmarks of the sender's hot paths: text conversion, the dump formatter, building the
// wire image, and formatting a message line.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelle/event_packet.h"
#include "monitoring/logger/hex_dump.h"
#include "monitoring/logger/line_writer.h"
#include "monitoring/settings/settings.h"

namespace {

// Appends whole units only, so the result can fall short of `bytes` but never exceeds it: 131071
// with the 11-byte "event text " gives 131065. `unit` must not be empty, or the loop would never
// end.
std::string Repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

const std::string kAscii = Repeat("event text ", 131071);
const std::string kCyrillic = Repeat("Тревога ", 131071);
// No valid character starts at any byte here: 0xFF never occurs in UTF-8, 0xE2 0x82 lacks its
// third byte, and 0xC0 0x80 is an overlong form.
const std::string kBroken = Repeat("\xFF\xE2\x82\xC0\x80", 131071);

void Utf8ToAscii(benchmark::State& state, const std::string* text) {
  // At 120 bytes the Cyrillic text is cut after eight 15-byte units, so no letter is split.
  const std::string_view s = std::string_view(*text).substr(0, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(settings::Utf8ToAscii(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(Utf8ToAscii, ascii, &kAscii)->Arg(120)->Arg(131071);
BENCHMARK_CAPTURE(Utf8ToAscii, cyrillic, &kCyrillic)->Arg(120)->Arg(131071);
BENCHMARK_CAPTURE(Utf8ToAscii, broken, &kBroken)->Arg(120)->Arg(131071);

void HexDump(benchmark::State& state) {
  const std::vector<std::uint8_t> block(static_cast<std::size_t>(state.range(0)), 0xC1);
  for (auto _ : state) {
    std::size_t bytes = 0;
    // Summing the lengths gives each line a use, and DoNotOptimize then keeps the sum from being
    // discarded.
    logger::ForEachDumpLine(block, state.range(0),
                            [&bytes](std::string_view line) { bytes += line.size(); });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(HexDump)->Arg(174)->Arg(174 + 131071);

void FillAndSerialize(benchmark::State& state) {
  const std::string trailing(static_cast<std::size_t>(state.range(0)), 't');
  // The views point into `trailing`, which must outlive them; args[7] is that same text.
  const std::vector<std::string_view> args = {
      "ostrelle", "5000", "1", "7", "avi", "2", "3", trailing, "Тревога: движение у ворот",
      "камера 3"};
  for (auto _ : state) {
    const ostrelle::EventPacket packet = ostrelle::fillEventPacket(args);
    benchmark::DoNotOptimize(ostrelle::WireImage(packet, args[7]));
  }
}
BENCHMARK(FillAndSerialize)->Arg(3)->Arg(131071);

// GCC takes the attribute in this position on a declaration but not on a definition, hence the
// separate declaration.
std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line =
      logger::FormatLine(platform::LocalTime{2026, 12, 16, 9, 7, 2, 451}, "INF", format, args);
  va_end(args);
  return line;
}

void FormatLine(benchmark::State& state) {
  const std::string params = Repeat("<arg> ", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Line("Params: %s", params.c_str()));
}
BENCHMARK(FormatLine)->Arg(60)->Arg(131071);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
