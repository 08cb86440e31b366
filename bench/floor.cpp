// The floor for bench/process: a minimal static program that makes the system calls a run of
// the sender must make and writes the same kind of log, with C library calls only (no C++
// runtime; the heap only for the dump's one block). What the sender costs beyond this is its
// own.
//
//   floor PORT GROUP VIDEO TYPE PARAM1 PARAM2 TRAILING MSG
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int log_fd = -1;

// Writes the time stamp and `tag` of a line into `out` (64 bytes); returns its length.
size_t Stamp(char* out, const char* tag) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  localtime_r(&now.tv_sec, &t);
  const int n = std::snprintf(out, 64, "%04d/%02d/%02d %02d:%02d:%02d.%06ld %s: ", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                              now.tv_nsec / 1000, tag);
  return static_cast<size_t>(n);
}

// Writes one time-stamped line: the stamp and `text`, in one writev with the long part as is.
void Line(const char* tag, const char* text, const char* rest = "") {
  char head[64];
  const size_t n = Stamp(head, tag);
  iovec v[4] = {{head, n},
                {const_cast<char*>(text), std::strlen(text)},
                {const_cast<char*>(rest), std::strlen(rest)},
                {const_cast<char*>("\n"), 1}};
  (void)!writev(log_fd, v, 4);
}

}  // namespace

int main(int argc, char** argv) {
  pollfd std_fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  poll(std_fds, 3, 0);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct stat dot {};
  struct stat pwd {};
  stat(".", &dot);
  const char* cwd = std::getenv("PWD");
  if (cwd != nullptr) stat(cwd, &pwd);
  char path[4096];
  std::snprintf(path, sizeof path, "%s/Ostrelle.log", cwd != nullptr ? cwd : ".");
  // Write-only, so that a FIFO's waiting reader is never woken and left; the last byte of a
  // regular file is read through a descriptor of its own.
  log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  struct stat st {};
  fstat(log_fd, &st);
  char last = '\n';
  if (st.st_size > 0) {
    const int reader = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    (void)!pread(reader, &last, 1, st.st_size - 1);
    close(reader);
  }
  utsname names{};
  uname(&names);
  Line("INF", "\"Ostrelle\" Version: " OSTRELLE_VERSION " (PC:", names.nodename);
  if (argc < 9) return 0;
  Line("INF", "Params: ", argv[7]);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    Line("ERR", "Connection to \"Kelvory\" has failed connect 127.0.0.1:", std::strerror(errno));
    Line("INF", "Program is stopped.");
    close(log_fd);
    return 0;
  }
  Line("INF", "Connection to \"Kelvory\" is successful Address=127.0.0.1:", argv[1]);
  unsigned char record[174] = {};
  std::memcpy(record + 2, "$Events$", 8);
  const size_t trailing = std::strlen(argv[7]);
  iovec image[2] = {{record, sizeof record}, {argv[7], trailing}};
  msghdr msg{};
  msg.msg_iov = image;
  msg.msg_iovlen = 2;
  (void)sendmsg(fd, &msg, MSG_NOSIGNAL);
  // The SocketTx line and the whole dump in one write, from a table: the dump lines go out as
  // one block with their message line, so that no other run's line comes between them.
  static char pairs[256][2];
  static char shown[256];
  static const char kHex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    pairs[b][0] = kHex[b >> 4];
    pairs[b][1] = kHex[b & 15];
    shown[b] = b < 0x20 || b >= 0x7F ? '.' : static_cast<char>(b);
  }
  const size_t total = sizeof record + trailing;
  const size_t lines = (total + 15) / 16;
  char* block = static_cast<char*>(std::malloc(64 + lines * 79));
  if (block == nullptr) return 0;
  const size_t head = Stamp(block, "INF");
  const int n = std::snprintf(block + head, 32, "SocketTx: (Size=%zu)\n", total);
  char* text = block + head + static_cast<size_t>(n);
  for (size_t start = 0; start < total; start += 16, text += 79) {
    std::memset(text, ' ', 79);
    text[57] = '|';
    text[77] = '\r';
    text[78] = '\n';
    text[3] = static_cast<char>('0' + (start / 1000) % 10);
    text[4] = static_cast<char>('0' + (start / 100) % 10);
    text[5] = static_cast<char>('0' + (start / 10) % 10);
    text[6] = static_cast<char>('0' + start % 10);
    const size_t count = total - start < 16 ? total - start : 16;
    for (size_t k = 0; k < count; ++k) {
      const size_t at = start + k;
      const auto b =
          at < sizeof record ? record[at] : static_cast<unsigned char>(argv[7][at - sizeof record]);
      text[8 + 3 * k] = pairs[b][0];
      text[9 + 3 * k] = pairs[b][1];
      text[60 + k] = shown[b];
    }
  }
  (void)!write(log_fd, block, static_cast<size_t>(text - block));
  std::free(block);
  timespec second{1, 0};
  nanosleep(&second, nullptr);
  close(fd);
  Line("INF", "Program is stopped.");
  close(log_fd);
  return 0;
}
