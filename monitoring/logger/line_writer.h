// The line writer behind the log: prints one time-stamped line per call, built whole in memory
// and handed to its file in one write, so concurrent runs appending to one file never tear a line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "monitoring/logger/log_file.h"
#include "platform/system.h"

#define OSTRELLE_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

namespace logger {

// "YYYY/MM/DD HH:MM:SS.uuuuuu " with microseconds, "YYYY/MM/DD HH:MM:SS " without.
std::string Timestamp(const platform::LocalTime& t, bool microseconds);

// Appends the printf-style expansion of `format` with `args` to `out`.
void AppendV(std::string& out, const char* format, va_list args) OSTRELLE_PRINTF(2, 0);

// The time stamp of `t` with microseconds, `tag`, ": ", the expansion of `format`, and a line
// feed unless the text already ends with one. Only `format` is read for conversions.
std::string FormatLine(const platform::LocalTime& t, const char* tag, const char* format,
                       va_list args) OSTRELLE_PRINTF(3, 0);

// How long a write to the log or to a standard stream, or the wait for the log's lock, may hold
// a run up while nothing moves: the event is worth more than a line, and its sender must close
// on time.
inline constexpr std::chrono::milliseconds kStallBound{100};

class LineWriter {
 public:
  // `kind`: how writes to `output` behave. `torn_reader`, open when the file ended in a torn
  // line when it was opened, reads it again under the file's lock just before the first line is
  // written, so that only one of the runs started together ends that line with a line feed.
  // The writer owns `torn_reader` and closes it after the first line; it has no destructor of
  // its own, so that the process-wide log needs nothing run before main or after it.
  explicit LineWriter(int output,
                      logger::AppendFile::Kind kind = logger::AppendFile::Kind::kRegular,
                      platform::Fd torn_reader = {})
      : output_(output), kind_(kind), torn_reader_(torn_reader.Release()) {}

  // Writes FormatLine for the local time now in one write. Write errors are ignored, and a line
  // that cannot be built for lack of memory is dropped: the line is lost, nothing else.
  void Print(const char* tag, const char* format, va_list args) OSTRELLE_PRINTF(3, 0);

  // Writes the time stamp, `tag`, ": ", the pieces and a line feed as one line in one writev,
  // without copying the pieces (unless there are more than one writev takes).
  void PrintPieces(const char* tag, std::span<const std::string_view> pieces);

  // Writes `lines`, whole lines built by the caller, in one write.
  void WriteLines(std::string_view lines);

  // Lines left out because the output took nothing for kStallBound, or its lock could not be
  // had while nothing moved for it, after the close (before it, they are kept for later).
  std::size_t Dropped() const { return dropped_; }
  // Those of them left out because another run held a FIFO's lock while nothing moved.
  std::size_t DroppedForTheLock() const { return dropped_for_lock_; }

  // Writes to `output` from now on, a file of `kind` opened again at the log's path.
  void Reopened(int output, logger::AppendFile::Kind kind) {
    Finish();
    output_ = output;
    kind_ = kind;
    stalled_ = false;
  }

  // Until `until`, a write to a FIFO or terminal waits for its output however long nothing
  // moves: nothing waits on the lines before then (the event's close comes at `until`). Any
  // thread.
  void PatientUntil(std::chrono::steady_clock::time_point until) {
    patient_until_.store(until.time_since_epoch().count());
  }

  // Writes what was kept and ends a line that a stall cut short in a FIFO, within
  // kStallBound (what still cannot go is dropped), and lets its lock go: before the log is
  // closed, so that the next run's line never runs into it.
  void Finish();

 private:
  // Writes `pieces` together, the first of them an empty slot for the line feed that ends a torn
  // line. To a FIFO, in pieces of whole lines under the file's lock, which every run takes, so
  // that a block of lines stays together; to anything but a regular file, within kStallBound,
  // and at once once the output has stalled.
  void Write(std::span<std::string_view> pieces);
  // Writes `lines` to a FIFO or terminal behind what is owed. A line that cannot go out while
  // `keeping` (before the event's close) is kept, to go first next time; after it, dropped.
  void Send(std::span<const std::string_view> lines, bool keeping);
  bool Keeping() const;
  // Keeps what `all` holds past its first `written` bytes; false without the memory for it.
  bool Keep(std::span<const std::string_view> all, std::size_t written);

  int output_;
  logger::AppendFile::Kind kind_;
  int torn_reader_;                // -1 once the first line is written
  bool stalled_ = false;           // the last write was left for a stall
  logger::FifoLook stalled_look_;  // what a FIFO showed then
  std::atomic<std::chrono::steady_clock::rep> patient_until_ = 0;
  // A line was cut short in a FIFO: its line feed comes before anything else.
  bool cut_line_ = false;
  // The FIFO holds a line of this run's that is not finished: this run keeps the FIFO's lock
  // until it is, so that no other run's line is written into it.
  bool holding_ = false;
  // Lines, or the rest of one, that could not go out before the close: written before
  // anything else.
  std::string kept_;
  std::size_t dropped_ = 0;
  std::size_t dropped_for_lock_ = 0;
};

// Whether the first `written` bytes of `pieces` end at the end of a line (or are none).
bool EndsAtLine(std::span<const std::string_view> pieces, std::size_t written);

// Lines (line feeds) in `pieces` past their first `written` bytes.
std::size_t LinesLeft(std::span<const std::string_view> pieces, std::size_t written);

}  // namespace logger
