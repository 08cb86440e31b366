#include "monitoring/logger/line_writer.h"

#include <cstdio>

namespace logger {

std::string Timestamp(const platform::LocalTime& t, bool microseconds) {
  char buf[64];
  const int n = microseconds
                    ? std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", t.year,
                                    t.month, t.day, t.hour, t.minute, t.second, t.microsecond)
                    : std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.year,
                                    t.month, t.day, t.hour, t.minute, t.second);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void AppendV(std::string& out, const char* format, va_list args) {
  va_list probe;
  va_copy(probe, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, probe);
  va_end(probe);
  if (n <= 0) return;
  const auto len = static_cast<std::size_t>(n);
  if (len < sizeof small) {
    out.append(small, len);
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + len + 1);
  (void)std::vsnprintf(out.data() + start, len + 1, format, args);
  out.resize(start + len);
}

void LineWriter::Printf(const char* format, ...) const {
  std::string line = Timestamp(platform::Now(), true);
  va_list args;
  va_start(args, format);
  AppendV(line, format, args);
  va_end(args);
  if (line.back() != '\n') line.push_back('\n');
  (void)platform::WriteAll(output_, line);
}

}  // namespace logger
