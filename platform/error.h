// Failures as values. An Error's text names the operation, the object and the cause, as in
// "connect 127.0.0.1:5000: Connection refused"; an empty text means success.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct Error {
  std::string text;

  explicit operator bool() const { return !text.empty(); }
};

// A result together with its error. When `err` is set, `value` holds its default.
template <typename T>
struct Result {
  T value{};
  Error err;
};

// "OP OBJECT: CAUSE", or "OP: CAUSE" when OBJECT is empty.
Error MakeError(std::string_view op, std::string_view object, std::string_view cause);

// MakeError with the system's description of errno value `errnum` as the cause.
Error ErrnoError(std::string_view op, std::string_view object, int errnum);

}  // namespace platform
