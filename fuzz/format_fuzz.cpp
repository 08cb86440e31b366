// The log's own %s and %d expansion against vsnprintf: formats built from the input, with
// literal bytes, %%, and up to three conversions whose values come from the input too.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "monitoring/logger/line_writer.h"

// The formats are made at run time on purpose.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

std::string Ours(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out;
  logger::AppendV(out, format, args);
  va_end(args);
  return out;
}

std::string Theirs(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  va_end(args);
  return out;
}

// The value for conversion `i`: a text or an int, as its type bit says.
struct Values {
  unsigned types = 0;  // bit i set: conversion i is %d
  std::string texts[3];
  int ints[3] = {0, 0, 0};
  bool null_text = false;  // the first text is passed as a null pointer
};

const char* Text(const Values& v, int i) {
  return i == 0 && v.null_text ? nullptr : v.texts[i].c_str();
}

// Calls `f` with the format and the three values, each with the type its conversion expects.
template <typename F>
std::string Apply(F f, const std::string& format, const Values& v) {
  const char* fmt = format.c_str();
  switch (v.types) {
    case 0:
      return f(fmt, Text(v, 0), Text(v, 1), Text(v, 2));
    case 1:
      return f(fmt, v.ints[0], Text(v, 1), Text(v, 2));
    case 2:
      return f(fmt, Text(v, 0), v.ints[1], Text(v, 2));
    case 3:
      return f(fmt, v.ints[0], v.ints[1], Text(v, 2));
    case 4:
      return f(fmt, Text(v, 0), Text(v, 1), v.ints[2]);
    case 5:
      return f(fmt, v.ints[0], Text(v, 1), v.ints[2]);
    case 6:
      return f(fmt, Text(v, 0), v.ints[1], v.ints[2]);
    default:
      return f(fmt, v.ints[0], v.ints[1], v.ints[2]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string format;
  Values v;
  int conversions = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (b == '%' && i + 1 < size) {
      const std::uint8_t what = data[++i];
      if (what % 3 == 0 || conversions == 3) {
        format += "%%";
      } else if (what % 3 == 1) {
        format += "%s";
        // The next bytes up to a zero byte (or the end) are its text.
        std::string& text = v.texts[conversions];
        while (i + 1 < size && data[i + 1] != 0) text += static_cast<char>(data[++i]);
        if (conversions == 0 && text.empty()) v.null_text = (what & 0x80) != 0;
        ++conversions;
      } else {
        format += "%d";
        std::uint32_t value = 0;
        for (int k = 0; k < 4 && i + 1 < size; ++k) value = value << 8 | data[++i];
        v.ints[conversions] = static_cast<int>(value);
        v.types |= 1U << conversions;
        ++conversions;
      }
    } else if (b != 0 && b != '%') {
      format += static_cast<char>(b);
    }
  }
  const std::string ours = Apply([](const char* f, auto... a) { return Ours(f, a...); }, format, v);
  const std::string theirs =
      Apply([](const char* f, auto... a) { return Theirs(f, a...); }, format, v);
  FUZZ_CHECK(ours == theirs);
  return 0;
}
