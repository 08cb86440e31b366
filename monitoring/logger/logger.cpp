#include "monitoring/logger/logger.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "monitoring/logger/hex_dump.h"
#include "platform/system.h"

namespace logger {
namespace {

// Constant-initialised: nothing of the logger runs before main.
std::optional<int> file;
std::optional<LineWriter> currLogger;
std::mutex mu;
std::size_t standardDropped = 0;  // lines the standard streams did not take, under `mu`

// What the log's own thread writes, in order: whole lines, or a message line and the dump of
// `head` (a copy) and `tail` (the trailing data, in the argument vector) to go with it.
struct Pending {
  std::string lines;
  std::vector<std::uint8_t> head;
  std::span<const std::uint8_t> tail;
  std::int64_t size = -1;  // the dump's length; -1 for lines alone
};
struct Background {
  std::condition_variable ready;
  std::deque<Pending> queue;  // under `mu`
  bool closing = false;       // under `mu`
  std::thread writer;
  platform::Fd reopened;
};
std::optional<Background> background;
std::string logPath;  // as StartLog opened it, looked at again before each background write

void writeDumpInPieces(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                       std::int64_t size);

// Appends the dump lines of `head` and `tail` to `block`; without the memory for them, writes
// `block` and then the dump in pieces of whole lines, and returns false.
bool appendDump(std::string& block, std::span<const std::uint8_t> head,
                std::span<const std::uint8_t> tail, std::int64_t size) {
  const std::size_t lines = size > 0 ? (static_cast<std::size_t>(size) + 15) / 16 : 0;
  try {
    block.reserve(block.size() + lines * kDumpLineSize);
  } catch (const std::bad_alloc&) {
    if (!block.empty()) currLogger->WriteLines(block);
    writeDumpInPieces(head, tail, size);
    return false;
  }
  ForEachDumpLine(head, tail, size, [&block](std::string_view line) { block.append(line); });
  return true;
}

// A rotation may have renamed the log while the run waited: its later lines go to the file its
// path names now.
// REQUIRES: `mu` held.
void followRotation(Background& b) {
  if (logPath.empty() || logger::StillNamed(*file, logPath)) return;
  auto [log, err] = logger::OpenAppend(logPath);
  if (err) return;  // the lines go to the renamed file, which still takes them
  currLogger->Reopened(log.fd.get(), log.kind);
  file = log.fd.get();
  b.reopened = std::move(log.fd);
}

void writeInBackground(Background& b) {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    b.ready.wait(lock, [&b] { return !b.queue.empty() || b.closing; });
    if (b.queue.empty()) return;
    Pending next = std::move(b.queue.front());
    b.queue.pop_front();
    followRotation(b);
    lock.unlock();
    if (next.size < 0 || appendDump(next.lines, next.head, next.tail, next.size)) {
      currLogger->WriteLines(next.lines);
    }
    lock.lock();
  }
}

// Hands `item` to the log's thread. REQUIRES: `mu` held, the thread running.
void handOn(Pending item) {
  background->queue.push_back(std::move(item));
  background->ready.notify_one();
}

void logMsg(const char* typeMsg, const char* format, va_list msg) OSTRELLE_PRINTF(2, 0);
void logMsg(const char* typeMsg, const char* format, va_list msg) {
  const std::lock_guard<std::mutex> lock(mu);
  if (!file) return;
  if (!background) {
    currLogger->Print(typeMsg, format, msg);
    return;
  }
  try {
    Pending line;
    line.lines = FormatLine(platform::Now(), typeMsg, format, msg);
    handOn(std::move(line));
  } catch (const std::bad_alloc&) {
    // no memory for the line: it alone is lost
  }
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
  std::string block;
  try {
    block = FormatLine(platform::Now(), typeMsg, format, msg);
  } catch (const std::bad_alloc&) {
    // No memory for the message line: it alone is lost, and `block` stays empty.
  }
  if (background) {
    // The dump is made by the log's thread: the caller's time is the event's.
    try {
      handOn({std::move(block), {head.begin(), head.end()}, tail, size});
      return;
    } catch (const std::bad_alloc&) {
      return;  // no memory to hand it on: the block alone is lost
    }
  }
  if (appendDump(block, head, tail, size)) currLogger->WriteLines(block);
}

}  // namespace

platform::Result<platform::Fd> StartLog(const std::string& filename) {
  auto [log, err] = logger::OpenAppend(filename);
  if (err) {
    file.reset();
    WriteStandard(platform::kStdout, err.text + "\n");
    return {{}, err};
  }
  file = log.fd.get();
  currLogger.emplace(log.fd.get(), log.kind, std::move(log.reader));
  logPath = filename;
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

namespace {

void logPieces(const char* tag, std::span<const std::string_view> pieces) {
  const std::lock_guard<std::mutex> lock(mu);
  if (!file) return;
  if (!background) {
    currLogger->PrintPieces(tag, pieces);
    return;
  }
  try {
    // A copy, in one allocation: the pieces' owner may be gone when the thread writes the line.
    std::string line = Timestamp(platform::Now(), true) + tag + ": ";
    std::size_t size = line.size() + 1;
    for (const std::string_view piece : pieces) size += piece.size();
    line.reserve(size);
    for (const std::string_view piece : pieces) line.append(piece);
    if (line.back() != '\n') line.push_back('\n');
    Pending item;
    item.lines = std::move(line);
    handOn(std::move(item));
  } catch (const std::bad_alloc&) {
    // no memory for the line: it alone is lost
  }
}

}  // namespace

void LogInfPieces(std::span<const std::string_view> pieces) { logPieces("INF", pieces); }

void LogErrPieces(std::span<const std::string_view> pieces) { logPieces("ERR", pieces); }

void WriteInBackground() {
  const std::lock_guard<std::mutex> lock(mu);
  if (!file || background || !currLogger) return;
  background.emplace();
  try {
    background->writer = std::thread([] { writeInBackground(*background); });
  } catch (const std::system_error&) {
    background.reset();  // no thread: the lines are written as they come
  }
}

void PatientUntil(std::chrono::steady_clock::time_point until) {
  // Without `mu`, which the log's thread may hold while it writes: the writer was made before
  // the thread, and what it is told here is atomic.
  if (currLogger) currLogger->PatientUntil(until);
}

void FinishWriting() {
  bool joining = false;
  {
    const std::lock_guard<std::mutex> lock(mu);
    if (background) {
      background->closing = true;
      background->ready.notify_one();
      joining = true;
    }
  }
  if (joining) background->writer.join();
  const std::lock_guard<std::mutex> lock(mu);
  if (currLogger) currLogger->Finish();
}

void WriteStandard(int fd, std::string_view text) {
  const std::string_view pieces[] = {text};
  const auto result = logger::WriteAllPiecesWithin(fd, pieces, kStallBound, false);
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
  std::size_t for_lock = 0;
  {
    const std::lock_guard<std::mutex> lock(mu);
    if (currLogger) for_lock = currLogger->DroppedForTheLock();
  }
  // The cause as it was: a reader that took nothing, or another run that held the lock and
  // moved nothing.
  const std::string cause = for_lock == 0 ? "the output took nothing"
                            : for_lock == dropped
                                ? "another run held the log's lock and moved nothing"
                                : "the output took nothing, or another run held the log's lock "
                                  "and moved nothing,";
  const std::string line = Timestamp(platform::Now(), false) +
                           "ostrelle: " + std::to_string(dropped) +
                           (dropped == 1 ? " line" : " lines") + " dropped: " + cause + " for " +
                           std::to_string(kStallBound.count()) + " ms\n";
  const std::string_view pieces[] = {line};
  (void)logger::WriteAllPiecesWithin(platform::kStderr, pieces, kStallBound, false);
}

void PrintFatal(const std::string& text) {
  (void)platform::WriteAll(platform::kStderr, Timestamp(platform::Now(), false) + text + "\n");
}

}  // namespace logger
