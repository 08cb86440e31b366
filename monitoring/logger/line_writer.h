// The line writer behind the log: prints one time-stamped line per call, built whole in memory
// and handed to its file in one write, so concurrent runs appending to one file never tear a line.
#pragma once

#include <cstdarg>
#include <string>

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
  explicit LineWriter(int output) : output_(output) {}

  // Writes FormatLine for the local time now in one write. Write errors are ignored: the line
  // is lost.
  void Print(const char* tag, const char* format, va_list args) const OSTRELLE_PRINTF(3, 0);

  // The file descriptor lines go to, for raw writes to the same file.
  int Output() const { return output_; }

 private:
  int output_;
};

}  // namespace logger
