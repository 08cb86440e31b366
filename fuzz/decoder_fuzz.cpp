// The receiver's decoder on any byte stream: an event exactly when the stream is long enough,
// signed, and its length field agrees; a reason otherwise; formatting never fails.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "receiver/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const bool decodable = size >= 174 && stream.substr(2, 8) == "$Events$" &&
                         ((data[0] << 8) | data[1]) == static_cast<int>((size - 2) % 65536);
  const receiver::Decoded d = receiver::Decode(stream);
  FUZZ_CHECK(d.ok == decodable);
  if (d.ok) {
    FUZZ_CHECK(d.event.trailing == stream.substr(174));
    FUZZ_CHECK(d.event.group == data[10] && d.event.type_v == data[15]);
    const std::string text = receiver::FormatText("p", d.event);
    const std::string json = receiver::FormatJson("p", d.event);
    FUZZ_CHECK(receiver::IsUtf8(text) && receiver::IsUtf8(json));
    FUZZ_CHECK(json.find('\n') == json.size() - 1);
  } else {
    FUZZ_CHECK(!d.reason.empty());
    const std::string json = receiver::FormatMalformedJson("p", d.reason, stream);
    FUZZ_CHECK(receiver::IsUtf8(json) && json.find('\n') == json.size() - 1);
    (void)receiver::FormatMalformedText("p", d.reason, stream);
  }
  return 0;
}
