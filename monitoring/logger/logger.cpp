#include "monitoring/logger/logger.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "monitoring/logger/hex_dump.h"
#include "platform/system.h"

namespace logger {
namespace {

using AppendKind = AppendFile::Kind;

// One logging call's lines as they wait for the log: a whole line in `text`; or its time stamp
// and tag in `text` and the rest in `more`, whose first piece is left for `text`; or a message
// line whose dump of `head` (a copy) and `tail` (the caller's) is made when it is written.
struct Item {
  std::string text;
  std::vector<std::string_view> more;
  std::vector<std::uint8_t> head;
  std::span<const std::uint8_t> tail;
  std::int64_t size = -1;   // the dump's length, until it is made; -1 for none
  std::size_t written = 0;  // of the block, by an earlier try
};

struct Log {
  Log(int fd, AppendKind kind, platform::Fd reader, std::string path)
      : writer(fd, kind, std::move(reader), std::move(path)) {}
  LineWriter writer;  // used by one thread at a time: the log's own, or the run's, under `busy`
  std::condition_variable ready;  // for the log's thread: an item, or the end
  std::condition_variable idle;   // for the run: the thread has put its item down
  std::deque<Item> queue;         // under `mu`, as everything below but `end` and `thread`
  bool busy = false;              // the log's thread is writing the first item, without `mu`
  bool ending = false;            // FinishBy has begun: the run writes what is left itself
  bool ended = false;             // and has: logging is off
  std::size_t dropped = 0;
  std::size_t dropped_for_lock = 0;  // of them, lines another run's lock kept out
  Deadline end;                      // the run's end, once FinishBy has said it
  std::thread thread;                // not joinable where none could be had
};

// Constant-initialised; the log is made by StartLog and never destroyed, so that nothing of the
// logger runs before main or after it.
std::mutex mu;
Log* current = nullptr;           // under `mu`
std::size_t standardDropped = 0;  // lines the standard streams did not take, under `mu`

// The message line and the dump lines of `item`, made into `item.text`; false without the
// memory for them.
bool MakeDump(Item& item) {
  const auto lines = static_cast<std::size_t>(item.size + 15) / 16;
  try {
    item.text.reserve(item.text.size() + lines * kDumpLineSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ForEachDumpLine(item.head, item.tail, item.size,
                  [&item](std::string_view line) { item.text.append(line); });
  item.size = -1;
  return true;
}

// What became of one try at an item's lines.
struct Tried {
  bool whole = false;
  std::size_t left = 0;  // lines not written; a line cut short, which still shows, not among them
  bool locked_out = false;
};

Tried TryBlock(LineWriter& writer, std::span<const std::string_view> block, std::size_t& written,
               const Deadline& until) {
  const auto result = writer.Write(block, written, until);
  written = result.bytes;
  if (result.whole) return {true, 0, false};
  const Rest rest = RestOf(block, written);
  return {false, rest.lines - (rest.mid_line && rest.lines > 0 ? 1 : 0), result.locked_out};
}

// The dump whose block could not be had, whole dump lines at a time after its message line, so
// that no line is ever cut; what does not go by `until` is left.
Tried WriteDumpInPieces(LineWriter& writer, Item& item, const Deadline& until) {
  std::array<char, 52 * kDumpLineSize> chunk;
  std::size_t used = 0;
  Tried tried{true, 0, false};
  const auto write = [&](std::string_view lines) {
    if (!tried.whole) {
      tried.left += static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
      return;
    }
    std::size_t written = 0;
    const std::string_view block[] = {lines};
    tried = TryBlock(writer, block, written, until);
  };
  write(item.text);
  ForEachDumpLine(item.head, item.tail, item.size, [&](std::string_view line) {
    if (used + line.size() > chunk.size()) {
      write({chunk.data(), used});
      used = 0;
    }
    std::copy(line.begin(), line.end(), chunk.begin() + static_cast<std::ptrdiff_t>(used));
    used += line.size();
  });
  if (used > 0) write({chunk.data(), used});
  tried.whole = true;  // what is left is left for good
  return tried;
}

Tried TryItemAsIs(LineWriter& writer, Item& item, const Deadline& until) {
  if (item.size >= 0 && !MakeDump(item)) return WriteDumpInPieces(writer, item, until);
  if (item.more.empty()) {
    const std::string_view block[] = {item.text};
    return TryBlock(writer, block, item.written, until);
  }
  item.more.front() = item.text;  // the item lies where it stays now
  return TryBlock(writer, item.more, item.written, until);
}

// TryItemAsIs, where memory that runs out on the way (a rotation's reopening, say) loses the
// item's lines, counted, and never ends the run by abort.
Tried TryItem(LineWriter& writer, Item& item, const Deadline& until) {
  try {
    return TryItemAsIs(writer, item, until);
  } catch (const std::bad_alloc&) {
    std::size_t lines = item.size > 0 ? static_cast<std::size_t>(item.size + 15) / 16 : 0;
    if (item.more.empty()) {
      const std::string_view block[] = {item.text};
      lines += RestOf(block, item.written).lines;
    } else {
      lines += RestOf(item.more, item.written).lines;
    }
    return {true, lines, false};
  }
}

// Counts what `tried` left of the first item, and lets it go where nothing more will come of it.
// REQUIRES: `mu` held.
void PutDown(Log& log, const Tried& tried, bool last) {
  if (!tried.whole && !last) return;
  log.dropped += tried.left;
  if (tried.locked_out) log.dropped_for_lock += tried.left;
  log.queue.pop_front();
}

// Writes the queue's items in order on the run's own thread, each waiting for the log until
// `until`. With `last`, the lines of an item not whole by then are dropped and counted and the
// next item tried, at once; else it stays first, for later.
// REQUIRES: `lock` holds `mu`, and the log's thread is not writing.
void Settle(Log& log, std::unique_lock<std::mutex>& lock, const Deadline& until, bool last) {
  while (!log.queue.empty()) {
    Item& item = log.queue.front();
    lock.unlock();
    const Tried tried = TryItem(log.writer, item, until);
    lock.lock();
    PutDown(log, tried, last);
    if (!tried.whole && !last) return;
  }
}

// The log's thread: writes what comes as it comes, waiting for the log as long as the run lasts,
// until the run takes over at its end.
void Serve(Log& log) {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    log.ready.wait(lock, [&log] { return !log.queue.empty() || log.ending; });
    if (log.ending) return;
    log.busy = true;
    Item& item = log.queue.front();  // stays put while others are queued behind it
    lock.unlock();
    const Tried tried = TryItem(log.writer, item, log.end);
    lock.lock();
    log.busy = false;
    // Not whole only once the end has come: the run tries the rest once more.
    PutDown(log, tried, false);
    log.idle.notify_one();
  }
}

// Queues `item` for the log. Without a thread, what the log takes at once goes now: nothing
// waits for the log before the event is sent.
// REQUIRES: `lock` holds `mu`, `current` is set.
void Hand(std::unique_lock<std::mutex>& lock, Item item) {
  Log& log = *current;
  if (log.ending) return;
  log.queue.push_back(std::move(item));
  if (log.thread.joinable()) {
    log.ready.notify_one();
    return;
  }
  const Deadline now(Clock::now());
  Settle(log, lock, now, false);
}

void logMsg(const char* typeMsg, const char* format, va_list msg) OSTRELLE_PRINTF(2, 0);
void logMsg(const char* typeMsg, const char* format, va_list msg) {
  std::unique_lock<std::mutex> lock(mu);
  if (current == nullptr) return;
  try {
    Item item;
    item.text = FormatLine(platform::Now(), typeMsg, format, msg);
    Hand(lock, std::move(item));
  } catch (const std::bad_alloc&) {
    // no memory for the line: it alone is lost
  }
}

void hexDump(const char* typeMsg, std::span<const std::uint8_t> head,
             std::span<const std::uint8_t> tail, std::int64_t size, const char* format, va_list msg)
    OSTRELLE_PRINTF(5, 0);
void hexDump(const char* typeMsg, std::span<const std::uint8_t> head,
             std::span<const std::uint8_t> tail, std::int64_t size, const char* format,
             va_list msg) {
  std::unique_lock<std::mutex> lock(mu);
  if (current == nullptr) return;
  // The message line and every dump line go out in one write, so that no other run's line can
  // come between them in a log that many runs share. The dump is made when it is written: the
  // caller's time is the event's.
  try {
    Item item;
    item.text = FormatLine(platform::Now(), typeMsg, format, msg);
    item.head.assign(head.begin(), head.end());
    item.tail = tail;
    item.size = std::max<std::int64_t>(size, 0);
    Hand(lock, std::move(item));
  } catch (const std::bad_alloc&) {
    // no memory for the line or the copy: they alone are lost
  }
}

void logPieces(const char* tag, std::span<const std::string_view> pieces) {
  std::unique_lock<std::mutex> lock(mu);
  if (current == nullptr) return;
  try {
    Item item;
    item.text = Timestamp(platform::Now(), true) + tag + ": ";
    const bool ends_line = !pieces.empty() && pieces.back().ends_with('\n');
    if (pieces.size() + 2 > platform::kMaxPieces) {
      // More pieces than one writev takes: the line is built whole, so it still lands at once.
      for (const std::string_view piece : pieces) item.text.append(piece);
      if (!ends_line) item.text.push_back('\n');
    } else {
      item.more.reserve(pieces.size() + 2);
      item.more.emplace_back();
      item.more.insert(item.more.end(), pieces.begin(), pieces.end());
      if (!ends_line) item.more.emplace_back("\n");
    }
    Hand(lock, std::move(item));
  } catch (const std::bad_alloc&) {
    // no memory for the line: it alone is lost
  }
}

// Ends the log `log` by `deadline`, as FinishBy says. REQUIRES: `lock` holds `mu`.
void Finish(Log& log, std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  if (log.ended) return;
  log.end.Set(deadline);
  log.ending = true;
  log.ready.notify_one();
  // The item the log's thread has in hand, whose waits end with the run; the rest and the end
  // here, so that the run never waits for the thread to wake only to find nothing to do.
  log.idle.wait(lock, [&log] { return !log.busy; });
  Settle(log, lock, log.end, true);
  log.writer.End();
  log.ended = true;
}

// Makes the log on `fd` the current one, ending one a test left behind.
void Begin(int fd, AppendKind kind, platform::Fd reader, std::string path) {
  std::unique_lock<std::mutex> lock(mu);
  if (current != nullptr) {
    Finish(*current, lock, Clock::now());
    if (current->thread.joinable()) {
      lock.unlock();
      current->thread.join();  // it has ended, or is about to: the run's end says so
      lock.lock();
    }
    delete current;
    current = nullptr;
  }
  Log* log = nullptr;
  try {
    log = new Log(fd, kind, std::move(reader), std::move(path));
  } catch (const std::bad_alloc&) {
    return;  // no memory for the log: the run goes on unlogged
  }
  try {
    log->thread = std::thread([log] { Serve(*log); });
  } catch (const std::system_error&) {
    // no thread: the run writes its lines itself
  } catch (const std::bad_alloc&) {
  }
  current = log;
}

}  // namespace

platform::Result<platform::Fd> StartLog(const std::string& filename) {
  auto [log, err] = logger::OpenAppend(filename);
  if (err) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (current != nullptr) Finish(*current, lock, Clock::now());
    }
    WriteStandard(platform::kStdout, err.text + "\n");
    return {{}, err};
  }
  Begin(log.fd.get(), log.kind, std::move(log.reader), filename);
  return {std::move(log.fd), {}};
}

void StartLogOn(int fd) { Begin(fd, AppendKind::kRegular, {}, ""); }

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

void LogInfPieces(std::span<const std::string_view> pieces) { logPieces("INF", pieces); }

void LogErrPieces(std::span<const std::string_view> pieces) { logPieces("ERR", pieces); }

void CatchUp(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu);
  if (current == nullptr || current->thread.joinable() || current->ending) return;
  const Deadline by(until);
  Settle(*current, lock, by, false);
}

void FinishBy(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu);
  if (current != nullptr) Finish(*current, lock, deadline);
}

void WriteStandard(int fd, std::string_view text) {
  const std::string_view pieces[] = {text};
  const auto result = logger::WriteWithin(fd, pieces, kStandardBound);
  if (!result.stalled) return;
  const Rest rest = RestOf(pieces, result.written);
  const std::lock_guard<std::mutex> lock(mu);
  standardDropped += rest.lines;
}

std::size_t DroppedLines() {
  const std::lock_guard<std::mutex> lock(mu);
  return standardDropped + (current != nullptr ? current->dropped : 0);
}

void ReportDropped() {
  std::size_t log_output = 0;
  std::size_t log_lock = 0;
  std::size_t standard = 0;
  {
    const std::lock_guard<std::mutex> lock(mu);
    if (current != nullptr) {
      log_lock = current->dropped_for_lock;
      log_output = current->dropped - log_lock;
    }
    standard = standardDropped;
  }
  const std::size_t dropped = log_output + log_lock + standard;
  if (dropped == 0) return;
  // Each cause as it was: the log that took nothing more, another run's hold on its lock, a
  // standard stream that took nothing.
  std::string causes;
  const auto add = [&causes](std::size_t count, const char* cause) {
    if (count == 0) return;
    if (!causes.empty()) causes += ", or ";
    causes += cause;
  };
  add(log_output, "the log took no more of them before the run's end");
  add(log_lock, "another run held the log's lock until the run's end");
  const std::string standard_cause =
      "standard output or error took nothing for " + std::to_string(kStandardBound.count()) + " ms";
  add(standard, standard_cause.c_str());
  const std::string line = Timestamp(platform::Now(), false) +
                           "ostrelle: " + std::to_string(dropped) +
                           (dropped == 1 ? " line" : " lines") + " dropped: " + causes + "\n";
  const std::string_view pieces[] = {line};
  (void)logger::WriteWithin(platform::kStderr, pieces, kStandardBound);
}

void PrintFatal(const std::string& text) {
  (void)platform::WriteAll(platform::kStderr, Timestamp(platform::Now(), false) + text + "\n");
}

}  // namespace logger
