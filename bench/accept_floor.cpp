// The floor for bench/flood's throughput scenario: the least a receiver can do per event. It
// listens on 127.0.0.1 (a free port), prints "listening on 127.0.0.1:PORT", then, one connection
// at a time, accepts, reads the stream to its end and writes one short line.
//
//   accept_floor
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  char buf[1 << 16];
  for (long events = 0;; ++events) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    long got = 0;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got += n;
    close(fd);
    char line[64];
    const int n =
        std::snprintf(line, sizeof line, "{\"event\":%ld,\"received\":%ld}\n", events, got);
    if (write(1, line, static_cast<size_t>(n)) != n) return 1;
  }
}
