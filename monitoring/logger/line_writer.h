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

class LineWriter {
 public:
  explicit LineWriter(int output) : output_(output) {}

  // Writes the local time stamp with microseconds and the expansion of `format`, then a line
  // feed unless the text already ends with one. Write errors are ignored: the line is lost.
  void Printf(const char* format, ...) const OSTRELLE_PRINTF(2, 3);

  // The file descriptor lines go to, for raw writes to the same file.
  int Output() const { return output_; }

 private:
  int output_;
};

}  // namespace logger
