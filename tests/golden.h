// Wire images written by hand from the record layout, shared by the packet and decoder tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace golden {

using Bytes = std::vector<std::uint8_t>;

// Bytes from space-separated hex pairs.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) out.push_back(static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16)));
  return out;
}
inline Bytes Zeros(std::size_t n) { return Bytes(n, 0); }
inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length field as sent for `trailing` bytes of trailing data: (172 + trailing) modulo 65536,
// most significant byte first.
inline std::string SizeField(std::size_t trailing) {
  const std::size_t n = (172 + trailing) % 65536;
  return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

// The example event's arguments after the program name: `port`, group 1, video 7, type "avi",
// 2, 3, `trailing` and the message `msg`. ExampleImage makes its wire image.
inline std::vector<std::string> ExampleArgs(const std::string& port,
                                            const std::string& trailing = "xyz",
                                            const std::string& msg = "text") {
  return {port, "1", "7", "avi", "2", "3", trailing, msg};
}

// The wire image of ExampleArgs(port, trailing, msg) for an ASCII message `msg` (at most 120
// bytes), written from the record layout.
inline std::string ExampleImage(const std::string& trailing, const std::string& msg = "text") {
  std::string image = SizeField(trailing.size());
  image += "$Events$";
  image += '\x01';
  image += "0007";
  image += '\x01';
  image += "0002";
  image += "0003";
  image += msg + std::string(120 - msg.size(), '\0');
  image += std::string(30, '\0');
  return image + trailing;
}

// The record's fields as the receiver shows them: numbers, and text back in UTF-8.
struct Shown {
  std::uint16_t size_pkt;
  unsigned group;
  const char* video;
  unsigned type_v;
  const char* param1;
  const char* param2;
  const char* msg;
  const char* ext_msg;
};

struct Image {
  const char* name;
  std::vector<std::string> args;  // the whole argument vector, program name first
  Bytes bytes;
  Shown shown;
};

inline std::vector<std::string> Argv(std::vector<std::string> args) {
  args.insert(args.begin(), "ostrelle");
  return args;
}

inline const std::string kHundred(100, 'T');
inline const std::string kExt40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

inline const std::vector<Image>& Images() {
  static const std::vector<Image> images = {
      {"the example event",
       Argv(ExampleArgs("5000")),
       Text(ExampleImage("xyz")),
       {175, 1, "0007", 1, "0002", "0003", "text", ""}},
      {"empty trailing data",
       {"ostrelle", "5000", "0", "0", "AVI", "0", "0", "", "m", "e"},
       Cat({Hex("00 AC"), Text("$Events$"), Hex("00"), Text("0000"), Hex("01"), Text("0000"),
            Text("0000"), Text("m"), Zeros(119), Text("e"), Zeros(29)}),
       {172, 0, "0000", 1, "0000", "0000", "m", "e"}},
      {"wide values, Cyrillic, long texts",
       {"ostrelle", "5000", "300", "-5", "AV\xC4\xB0", "123456", "-1234", kHundred, "Привет",
        kExt40},
       Cat({Hex("01 10"), Text("$Events$"), Hex("2C"), Text("-005"), Hex("01"), Text("1234"),
            Text("-123"), Hex("CF F0 E8 E2 E5 F2"), Zeros(114),
            Text("0123456789abcdefghijklmnopqrs"), Zeros(1), Text(kHundred)}),
       {272, 44, "-005", 1, "1234", "-123", "Привет", "0123456789abcdefghijklmnopqrs"}},
  };
  return images;
}

}  // namespace golden
