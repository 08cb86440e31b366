#include "platform/exec.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

const char* BesideSelf(const char* program, char* buf, std::size_t size) {
  if (program[0] == '/') return program;
  const ssize_t n = readlink("/proc/self/exe", buf, size);
  if (n <= 0 || static_cast<std::size_t>(n) >= size) return program;
  // The folder of the executable, then the program's path from there.
  std::size_t end = static_cast<std::size_t>(n);
  while (end > 0 && buf[end - 1] != '/') --end;
  const std::size_t length = std::strlen(program);
  if (end + length + 1 > size) return program;
  std::memcpy(buf + end, program, length + 1);
  return buf;
}

void ExecAs(const char* program, const char* invocation, int argc, char** argv) {
  // An empty argument vector has no slot for the invocation path: it gets one of its own.
  char* alone[] = {const_cast<char*>(invocation), nullptr};
  if (argc > 0) argv[0] = const_cast<char*>(invocation);
  execv(program, argc > 0 ? argv : alone);
  const char* cause = std::strerror(errno);
  iovec line[] = {{const_cast<char*>("ostrelle: cannot run "), 21},
                  {const_cast<char*>(program), std::strlen(program)},
                  {const_cast<char*>(": "), 2},
                  {const_cast<char*>(cause), std::strlen(cause)},
                  {const_cast<char*>("\n"), 1}};
  const ssize_t written = writev(2, line, 5);
  (void)written;  // nothing is left to tell of a standard error that fails
}

}  // namespace platform
