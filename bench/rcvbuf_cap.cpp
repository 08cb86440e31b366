// Preloaded into the receiver, caps each SO_RCVBUF it asks for at 212,992 bytes, a stock
// net.core.rmem_max, so that bench/flood shows on a machine whose limit was raised what a stock
// one does (the kernel then grants twice that).
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>

namespace {
constexpr int kStockRmemMax = 212992;
using SetSockOpt = int (*)(int, int, int, const void*, socklen_t);
}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  static const auto next = reinterpret_cast<SetSockOpt>(dlsym(RTLD_NEXT, "setsockopt"));
  if (level == SOL_SOCKET && name == SO_RCVBUF && len == sizeof(int)) {
    const int capped = std::min(*static_cast<const int*>(value), kStockRmemMax);
    return next(fd, level, name, &capped, len);
  }
  return next(fd, level, name, value, len);
}
