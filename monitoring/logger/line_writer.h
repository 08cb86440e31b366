// The line writer behind the log: prints one time-stamped line per call, built whole in memory
// and handed to its file in one write, so concurrent runs appending to one file never tear a line.
#pragma once

#include <cstdarg>
#include <span>
#include <string>
#include <string_view>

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

class LineWriter {
 public:
  // `after_torn_line`: the file ends in a line that an earlier run could not finish, so the
  // first line written here starts with a line feed and never merges with it. `locked`: the
  // file's lock is held until that first line is written, so that no other run ends it too.
  explicit LineWriter(int output, bool after_torn_line = false, bool locked = false)
      : output_(output), line_feed_first_(after_torn_line), locked_(locked) {}

  // Writes FormatLine for the local time now in one write. Write errors are ignored, and a line
  // that cannot be built for lack of memory is dropped: the line is lost, nothing else.
  void Print(const char* tag, const char* format, va_list args) OSTRELLE_PRINTF(3, 0);

  // Writes the time stamp, `tag`, ": ", the pieces and a line feed as one line in one writev,
  // without copying the pieces (unless there are more than one writev takes).
  void PrintPieces(const char* tag, std::span<const std::string_view> pieces);

  // Writes `lines`, whole lines built by the caller, in one write.
  void WriteLines(std::string_view lines);

 private:
  // "\n" until the first write, when the file ended in a torn line; else nothing.
  std::string_view LineFeedFirst() const { return line_feed_first_ ? "\n" : ""; }
  // Writes `pieces` together; the torn line is then ended, and the file's lock let go.
  void Write(std::span<const std::string_view> pieces);

  int output_;
  bool line_feed_first_;
  bool locked_;
};

}  // namespace logger
