#include "platform/error.h"

#include <cstring>

namespace platform {

Error MakeError(std::string_view op, std::string_view object, std::string_view cause) {
  Error err;
  err.text.reserve(op.size() + object.size() + cause.size() + 3);
  err.text.append(op);
  if (!object.empty()) {
    err.text.append(" ").append(object);
  }
  err.text.append(": ").append(cause);
  return err;
}

Error ErrnoError(std::string_view op, std::string_view object, int errnum) {
  char buf[128];
  // The GNU strerror_r returns its text, which may or may not live in buf.
  const char* cause = strerror_r(errnum, buf, sizeof buf);
  return MakeError(op, object, cause);
}

}  // namespace platform
