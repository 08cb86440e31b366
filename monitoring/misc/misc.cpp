#include "monitoring/misc/misc.h"

#include "monitoring/logger/logger.h"
#include "platform/decimal.h"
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

  const platform::Decimal d = platform::ParseDecimal(str);
  if (d.status == platform::DecimalStatus::kSyntax) return fail("invalid syntax");
  if (d.status == platform::DecimalStatus::kRange) return fail("value out of range");
  return {d.value, {}};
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
