// Decoding of the sender's wire image back into readable fields, and the one table of those
// fields that every form of the receiver renders (receiver/forms.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace receiver {

struct DecodedEvent {
  std::uint16_t size_pkt = 0;  // as read, most significant byte first
  std::size_t received = 0;    // bytes of the whole wire image
  std::string signature;
  unsigned group = 0;
  // The text fields, back in UTF-8 as wire::SingleByteText gives them: what every form shows.
  std::string video;
  unsigned type_v = 0;
  std::string param1;
  std::string param2;
  std::string msg;
  std::string ext_msg;
  std::string trailing;  // the bytes after the record, unchanged
  bool trailing_is_utf8 = false;
};

struct Decoded {
  bool ok = false;
  std::string reason;  // why it did not decode, when !ok
  DecodedEvent event;
};

// Decodes one whole stream: at least the record, the signature, and a length field that agrees
// with the bytes received (modulo 65536, as the sender wraps it).
Decoded Decode(std::string_view stream);

// The record's fields after its signature, in their order, as every form names them: the text
// form's label, the JSON key and the journal field, where the field lies in the record, and the
// member it is decoded into: a byte shown in decimal, or text in the code page.
struct RecordField {
  std::string_view label;
  std::string_view json;
  std::string_view journal;
  std::size_t offset = 0;
  std::size_t size = 0;
  unsigned DecodedEvent::*number = nullptr;
  std::string DecodedEvent::*text = nullptr;
};
inline constexpr std::size_t kRecordFieldCount = 7;
extern const RecordField kRecordFields[kRecordFieldCount];

// The value of `field` in `event` as the forms write it before escaping: the number in decimal,
// or the text.
std::string ValueOf(const RecordField& field, const DecodedEvent& event);

}  // namespace receiver
