/*
 * Closes a descriptor at most once, by forgetting its number first.
 */
#include "platform/fd.h"

#include <unistd.h>

namespace platform {

void Fd::Close() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

}  // namespace platform
