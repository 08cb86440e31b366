#include "monitoring/logger/logger.h"

#include <mutex>
#include <optional>

#include "monitoring/logger/hex_dump.h"
#include "platform/system.h"

namespace logger {
namespace {

// Constant-initialised: nothing of the logger runs before main.
std::optional<int> file;
std::optional<LineWriter> currLogger;
std::mutex mu;

void logMsg(const char* typeMsg, const char* format, va_list msg) OSTRELLE_PRINTF(2, 0);
void logMsg(const char* typeMsg, const char* format, va_list msg) {
  const std::lock_guard<std::mutex> lock(mu);
  if (!file) return;
  currLogger->Print(typeMsg, format, msg);
}

void hexDump(const char* typeMsg, std::span<const std::uint8_t> head,
             std::span<const std::uint8_t> tail, std::int64_t size, const char* format, va_list msg)
    OSTRELLE_PRINTF(5, 0);
void hexDump(const char* typeMsg, std::span<const std::uint8_t> head,
             std::span<const std::uint8_t> tail, std::int64_t size, const char* format,
             va_list msg) {
  const std::lock_guard<std::mutex> lock(mu);
  if (!file) return;
  currLogger->Print(typeMsg, format, msg);
  const int out = currLogger->Output();
  ForEachDumpLine(head, tail, size,
                  [out](std::string_view line) { (void)platform::WriteAll(out, line); });
}

}  // namespace

platform::Result<platform::Fd> StartLog(const std::string& filename) {
  auto [log, err] = platform::OpenAppend(filename);
  if (err) {
    file.reset();
    (void)platform::WriteAll(platform::kStdout, err.text + "\n");
    return {{}, err};
  }
  file = log.fd.get();
  currLogger.emplace(log.fd.get(), log.ends_in_torn_line);
  return {std::move(log.fd), {}};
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

void PrintFatal(const std::string& text) {
  (void)platform::WriteAll(platform::kStderr, Timestamp(platform::Now(), false) + text + "\n");
}

}  // namespace logger
