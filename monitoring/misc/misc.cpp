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

namespace {

std::string_view Reason(platform::DecimalStatus status) {
  return status == platform::DecimalStatus::kRange ? "value out of range" : "invalid syntax";
}

}  // namespace

platform::Result<std::int64_t> ParseInt(std::string_view str) {
  const platform::Decimal d = platform::ParseDecimal(str);
  if (d.status == platform::DecimalStatus::kOk) return {d.value, {}};
  std::string quoted;
  quoted.reserve(str.size() + 2);
  quoted.append("\"").append(str).append("\"");
  return {0, platform::MakeError("parsing", quoted, Reason(d.status))};
}

std::int64_t StrToInt(std::string_view str, std::int64_t def) {
  const platform::Decimal d = platform::ParseDecimal(str);
  if (d.status == platform::DecimalStatus::kOk) return d.value;
  // ParseInt's error text, in pieces that point into `str`: an argument may be as long as the
  // system passes, and this runs between connecting and sending, where no copy may fail.
  const std::string_view pieces[] = {"Conversion error in the function \"strToInt\": parsing \"",
                                     str, "\": ", Reason(d.status), " "};
  logger::LogErrPieces(pieces);
  return def;
}

}  // namespace misc
