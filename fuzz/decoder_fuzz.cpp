// The receiver's decoder on any byte stream: an event exactly when the stream is long enough,
// signed, and its length field agrees; a reason otherwise; formatting never fails, and the
// journal entry keeps every byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "receiver/forms.h"
#include "receiver/journal_entry.h"
#include "wire/code_page.h"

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
    FUZZ_CHECK(wire::IsUtf8(text) && wire::IsUtf8(json));
    FUZZ_CHECK(json.find('\n') == json.size() - 1);
    // The journal entry carries the trailing data byte for byte, and a one-line summary.
    int fields = 0;
    bool trailing = false;
    receiver::ForEachJournalField(receiver::JournalEvent("p", d.event), [&](std::string_view f) {
      ++fields;
      if (f.starts_with("MESSAGE=")) FUZZ_CHECK(f.find('\n') == std::string_view::npos);
      if (f.starts_with("OSTRELLE_TRAILING=")) trailing = f.substr(18) == stream.substr(174);
    });
    FUZZ_CHECK(fields == 15 && trailing);
  } else {
    FUZZ_CHECK(!d.reason.empty());
    const std::string json = receiver::FormatMalformedJson("p", {d.reason, {}, stream});
    FUZZ_CHECK(wire::IsUtf8(json) && json.find('\n') == json.size() - 1);
    (void)receiver::FormatMalformedText("p", {d.reason, {}, stream});
  }
  return 0;
}
