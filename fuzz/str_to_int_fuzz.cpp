// ParseInt and StrToInt against std::from_chars with the sign rule: an optional "+" or "-",
// then digits only, within the signed 64-bit range.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "monitoring/misc/misc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  // from_chars takes "-" but not "+", and nothing may follow the digits.
  std::string_view body = s;
  if (body.size() > 1 && body[0] == '+' && body[1] != '-') body.remove_prefix(1);
  std::int64_t want = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), want);
  const bool whole = end == body.data() + body.size();
  const bool accept = !body.empty() && ec == std::errc() && whole;
  // Bad syntax anywhere wins over a value too large.
  const bool out_of_range = ec == std::errc::result_out_of_range && whole;

  const auto [value, err] = misc::ParseInt(s);
  FUZZ_CHECK(accept == !err);
  if (accept) {
    FUZZ_CHECK(value == want);
    FUZZ_CHECK(misc::StrToInt(s, 1) == want && misc::StrToInt(s, 2) == want);
  } else {
    FUZZ_CHECK(misc::StrToInt(s, 1) == 1 && misc::StrToInt(s, 2) == 2);
    const std::string quoted = "parsing \"" + std::string(s) + "\": ";
    FUZZ_CHECK(err.text.rfind(quoted, 0) == 0);
    const std::string_view reason = std::string_view(err.text).substr(quoted.size());
    FUZZ_CHECK(reason == (out_of_range ? "value out of range" : "invalid syntax"));
  }
  return 0;
}
