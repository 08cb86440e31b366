// The line writer behind the log: time-stamped lines built whole in memory, and blocks of them
// handed to the log file each as one piece, so that concurrent runs never tear a line.
#pragma once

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

// How long a write to a standard stream may hold the run up while it takes nothing: those
// streams are shared, and the event is worth more than a line.
inline constexpr std::chrono::milliseconds kStandardBound{100};

// Writes blocks of whole lines to the log, each as one piece of it: a regular file in one write;
// a FIFO in pieces of whole lines under the file's lock, which every run takes, so that a block
// stays together; a terminal or device as it takes them. Every wait (for room, for the lock)
// lasts until a deadline at most. One thread at a time.
class LineWriter {
 public:
  static constexpr std::chrono::milliseconds kLookAgain{100};

  // `kind`: how writes to `output` behave. `torn_reader`, open when the file ended in a torn
  // line when it was opened, reads it again under the lock just before the first block is
  // written, so that only one of the runs started together ends that line with a line feed.
  // `path`, when given, is looked at again before a block once kLookAgain has passed since the
  // last look (a rotation takes longer than that to matter), and opened again when a rotation
  // has moved the file. The writer owns `torn_reader` and what it opens itself, never `output`.
  LineWriter(int output, logger::AppendFile::Kind kind, platform::Fd torn_reader, std::string path)
      : output_(output),
        kind_(kind),
        torn_reader_(std::move(torn_reader)),
        path_(std::move(path)) {}

  // Writes `block`, whole lines, past its first `from` bytes (what an earlier call wrote of it),
  // waiting for the log until `until`. Says how much of the block has gone out (all of it after
  // a failed write, which is not looked into further), whether that is all of it, and whether
  // the lock kept it out.
  struct Written {
    std::size_t bytes = 0;
    bool whole = false;
    bool locked_out = false;
  };
  Written Write(std::span<const std::string_view> block, std::size_t from, const Deadline& until);

  // The run's end: a line of ours cut short in a FIFO is marked for the next run, and the lock
  // let go.
  void End();

 private:
  void FollowRotation();

  int output_;
  logger::AppendFile::Kind kind_;
  platform::Fd torn_reader_;
  std::string path_;
  platform::Fd reopened_;                    // the file opened again after a rotation
  Clock::time_point looked_ = Clock::now();  // at the path, last
  bool locked_ = false;    // a FIFO's lock is held, until the block under way has gone whole
  bool mid_line_ = false;  // what went to the FIFO last ends in the middle of a line
};

// What is left of `pieces` past their first `written` bytes: its lines (line feeds), and
// whether those bytes end in the middle of one.
struct Rest {
  std::size_t lines = 0;
  bool mid_line = false;
};
Rest RestOf(std::span<const std::string_view> pieces, std::size_t written);

}  // namespace logger
