#include "monitoring/logger/logger.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <optional>

#include "monitoring/logger/hex_dump.h"
#include "platform/system.h"

namespace logger {
namespace {

// Constant-initialised: nothing of the logger runs before main.
std::optional<int> file;
std::optional<LineWriter> currLogger;
std::mutex mu;
std::size_t standardDropped = 0;  // lines the standard streams did not take, under `mu`

void logMsg(const char* typeMsg, const char* format, va_list msg) OSTRELLE_PRINTF(2, 0);
void logMsg(const char* typeMsg, const char* format, va_list msg) {
  const std::lock_guard<std::mutex> lock(mu);
  if (!file) return;
  currLogger->Print(typeMsg, format, msg);
}

// Whole dump lines at a time, for a dump whose block cannot be had: no line is ever cut.
void writeDumpInPieces(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                       std::int64_t size) {
  std::array<char, 52 * kDumpLineSize> chunk;
  std::size_t used = 0;
  ForEachDumpLine(head, tail, size, [&](std::string_view line) {
    if (used + line.size() > chunk.size()) {
      currLogger->WriteLines({chunk.data(), used});
      used = 0;
    }
    std::copy(line.begin(), line.end(), chunk.begin() + static_cast<std::ptrdiff_t>(used));
    used += line.size();
  });
  if (used > 0) currLogger->WriteLines({chunk.data(), used});
}

void hexDump(const char* typeMsg, std::span<const std::uint8_t> head,
             std::span<const std::uint8_t> tail, std::int64_t size, const char* format, va_list msg)
    OSTRELLE_PRINTF(5, 0);
void hexDump(const char* typeMsg, std::span<const std::uint8_t> head,
             std::span<const std::uint8_t> tail, std::int64_t size, const char* format,
             va_list msg) {
  const std::lock_guard<std::mutex> lock(mu);
  if (!file) return;
  // The message line and every dump line go out in one write, so that no other run's line can
  // come between them in a log that many runs share.
  const std::size_t lines = size > 0 ? (static_cast<std::size_t>(size) + 15) / 16 : 0;
  std::string block;
  try {
    block = FormatLine(platform::Now(), typeMsg, format, msg);
  } catch (const std::bad_alloc&) {
    // No memory for the message line: it alone is lost, and `block` stays empty.
  }
  try {
    block.reserve(block.size() + lines * kDumpLineSize);
  } catch (const std::bad_alloc&) {
    if (!block.empty()) currLogger->WriteLines(block);
    writeDumpInPieces(head, tail, size);
    return;
  }
  ForEachDumpLine(head, tail, size, [&block](std::string_view line) { block.append(line); });
  currLogger->WriteLines(block);
}

}  // namespace

platform::Result<platform::Fd> StartLog(const std::string& filename) {
  auto [log, err] = platform::OpenAppend(filename);
  if (err) {
    file.reset();
    WriteStandard(platform::kStdout, err.text + "\n");
    return {{}, err};
  }
  file = log.fd.get();
  currLogger.emplace(log.fd.get(), log.kind, std::move(log.reader));
  return {std::move(log.fd), {}};
}

void StartLogOn(int fd) {
  file = fd;
  currLogger.emplace(fd);
}

void LogInf(const char* format, ...) {
  va_list msg;
  va_start(msg, format);
  logMsg("INF", format, msg);
  va_end(msg);
}

void LogErr(const char* format, ...) {
  va_list msg;
  va_start(msg, format);
  logMsg("ERR", format, msg);
  va_end(msg);
}

void HexDumpInf(std::span<const std::uint8_t> Data, std::int64_t size, const char* format, ...) {
  va_list msg;
  va_start(msg, format);
  hexDump("INF", Data, {}, size, format, msg);
  va_end(msg);
}

void HexDumpInf(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                const char* format, ...) {
  va_list msg;
  va_start(msg, format);
  hexDump("INF", head, tail, static_cast<std::int64_t>(head.size() + tail.size()), format, msg);
  va_end(msg);
}

void LogInfPieces(std::span<const std::string_view> pieces) {
  const std::lock_guard<std::mutex> lock(mu);
  if (!file) return;
  currLogger->PrintPieces("INF", pieces);
}

void LogErrPieces(std::span<const std::string_view> pieces) {
  const std::lock_guard<std::mutex> lock(mu);
  if (!file) return;
  currLogger->PrintPieces("ERR", pieces);
}

void WriteStandard(int fd, std::string_view text) {
  const std::string_view pieces[] = {text};
  const auto result = platform::WriteAllPiecesWithin(fd, pieces, kStallBound, false);
  if (!result.stalled) return;
  const std::lock_guard<std::mutex> lock(mu);
  standardDropped += LinesLeft(pieces, result.written);
}

std::size_t DroppedLines() {
  const std::lock_guard<std::mutex> lock(mu);
  return standardDropped + (currLogger ? currLogger->Dropped() : 0);
}

void ReportDropped() {
  const std::size_t dropped = DroppedLines();
  if (dropped == 0) return;
  const std::string line =
      Timestamp(platform::Now(), false) + "ostrelle: " + std::to_string(dropped) +
      (dropped == 1 ? " line" : " lines") + " dropped: the output took nothing for " +
      std::to_string(kStallBound.count()) + " ms\n";
  const std::string_view pieces[] = {line};
  (void)platform::WriteAllPiecesWithin(platform::kStderr, pieces, kStallBound, false);
}

void PrintFatal(const std::string& text) {
  (void)platform::WriteAll(platform::kStderr, Timestamp(platform::Now(), false) + text + "\n");
}

}  // namespace logger
