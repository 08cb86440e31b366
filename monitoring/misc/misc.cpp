#include "monitoring/misc/misc.h"

#include <limits>

#include "monitoring/logger/logger.h"
#include "platform/system.h"

namespace misc {

std::string GetComputerName() {
  auto [sCompName, err] = platform::HostName();
  if (err) {
    logger::LogErr("Error in the function \"GetComputerName\": %s ", err.text.c_str());
    return "unknown";
  }
  return sCompName;
}

platform::Result<std::int64_t> ParseInt(std::string_view str) {
  const auto fail = [str](std::string_view reason) -> platform::Result<std::int64_t> {
    std::string quoted;
    quoted.reserve(str.size() + 2);
    quoted.append("\"").append(str).append("\"");
    return {0, platform::MakeError("parsing", quoted, reason)};
  };

  std::string_view digits = str;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid syntax");
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }

  // Accumulate the magnitude unsigned, so the most negative value fits.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return fail("value out of range");
    magnitude = magnitude * 10 + digit;
  }
  const auto value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return {value, {}};
}

std::int64_t StrToInt(std::string_view str, std::int64_t def) {
  auto [value, err] = ParseInt(str);
  if (err) {
    logger::LogErr("Conversion error in the function \"strToInt\": %s ", err.text.c_str());
    return def;
  }
  return value;
}

}  // namespace misc
