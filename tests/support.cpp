/*
 * Runs programs as child processes for the tests and plays the peers they talk to. Start prepares
 * the environment and arguments, forks, and returns once the child has reached exec; Wait then
 * drains its outputs, reaps it and reports status and resource use. Around these, sockets on the
 * loopback address accept, reset or delay connections, and text helpers build the expected log
 * lines or strip their time stamps. Waits on children and sockets are mostly bounded by a deadline
 * whose passing is reported as a test failure. Descriptors are plain integers, so who closes them
 * is a matter of convention between the functions.
 */
#include "tests/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Environment starts from this list; in a child without an explicit program path, RunChild
// replaces it before execvp.
extern char** environ;

#include "tests/golden.h"

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrelle-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X in the buffer, so tmpl holds the real path from
  // here on.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form does not throw on a failed removal, which matters in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file. Listener::Serve
// relies on this while it waits for a file that may not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling symbolic link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

const char* BinaryPath() { return OSTRELLE_BINARY; }
const char* ReceiverPath() { return OSTRELLE_RECEIVER; }

namespace {

// Waits until `fd` is readable or `deadline` passes; false (and a test failure) on the latter.
bool AwaitReadable(int fd, std::chrono::steady_clock::time_point deadline, const char* what) {
  for (;;) {
    // Worked out anew on each turn, so an interrupted poll does not lengthen the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd waiter {
      fd, POLLIN, 0
    };
    // A negative timeout would make poll wait without end; 0 still reports data that is already
    // there. A hang-up also gives a positive result, and the caller's read then finds the end.
    const int rc = poll(&waiter, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc < 0 && errno == EINTR) continue;
    ADD_FAILURE() << what << ": nothing within the deadline";
    return false;
  }
}

std::chrono::steady_clock::time_point IoDeadline() {
  return std::chrono::steady_clock::now() + kIoDeadline;
}

}  // namespace

// Reads one byte at a time so that nothing after the newline is taken from the pipe and a later
// ReadUntil or Wait still gets it. The deadline covers the whole line. At the end of the stream or
// on a time-out the part read so far is returned, without a newline. A negative fd means the
// child's standard output.
std::string ReadLine(const Child& child, int fd) {
  if (fd < 0) fd = child.out_fd;
  std::string line;
  char c = 0;
  const auto deadline = IoDeadline();
  while (AwaitReadable(fd, deadline, "a line from the child") && read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void Signal(const Child& child, int signal) { kill(child.pid, signal); }

// With keep_open the connected socket is returned and the caller must close it, by CloseFd or
// Reset; otherwise it is closed here and -1 is returned.
int SendRaw(std::uint16_t port, const std::string& bytes, bool keep_open) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect");
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A peer that closes early just ends the sending; MSG_NOSIGNAL keeps that from killing the
    // test with SIGPIPE.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (keep_open) return fd;
  close(fd);
  return -1;
}

void CloseFd(int fd) { close(fd); }

void Reset(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of an orderly end.
  const linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// The link's folder, not the binary's, becomes the working folder in Invocation. A second link in
// the same folder throws, because the name is taken.
std::string LinkBinary(const std::string& dir) {
  const std::string link = dir + "/ostrelle";
  std::filesystem::create_symlink(OSTRELLE_BINARY, link);
  return link;
}

RunSpec Invocation(const std::string& binary, std::vector<std::string> args) {
  RunSpec run;
  run.exec = binary;
  run.argv.push_back(binary);
  for (auto& arg : args) run.argv.push_back(std::move(arg));
  // parent_path works on the text alone, so a symbolic link is not resolved: "/t/ostrelle" gives
  // "/t".
  run.cwd = std::filesystem::path(binary).parent_path().string();
  return run;
}

namespace {

// Width of the blank field that RunChild overwrites with the pid. The largest int has 10 digits,
// so the number and its terminator fit.
constexpr std::size_t kPidDigits = 12;

// Later steps win over earlier ones: the inherited variables, then the removals, then run.env, and
// last the variables for passed descriptors.
std::vector<std::string> Environment(const RunSpec& run) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Split at the first equals sign, so a value may hold more of them: "A=b=c" gives the name A
    // and the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Whatever service manager runs the tests (a container's, a CI's) is not the children's: a
  // test that plays one says so in `run.env`.
  for (const char* theirs : {"NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"}) {
    vars.erase(theirs);
  }
  // An entry without a value removes the variable from the child, which differs from setting it to
  // an empty string.
  for (const auto& [name, value] : run.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  if (run.listen_fd >= 0) {
    // The listener comes first, then the stored descriptors. With two stored as a and b the count
    // is 3 and the names are "listener:a:b", the order in which RunChild puts them on 3, 4 and 5.
    vars["LISTEN_FDS"] = std::to_string(1 + run.stored_fds.size());
    vars["LISTEN_PID"] = std::string(kPidDigits, ' ');  // the child's, written after the fork
    if (!run.stored_fds.empty()) {
      std::string names = "listener";
      for (const auto& [fd, name] : run.stored_fds) names += ":" + name;
      vars["LISTEN_FDNAMES"] = names;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The program that runs the target's binaries, with its arguments; empty for a native build.
const std::vector<std::string>& Emulator() {
  static const std::vector<std::string> emulator = {OSTRELLE_EMULATOR};
  return emulator;
}

// What a shell would run for `name`: itself when it has a slash, else the first executable
// file of that name in `path_var`.
std::string SearchPath(const std::string& name, const std::string& path_var) {
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  // The comparison includes the end so that a trailing colon counts as an empty entry, which means
  // the current folder. For "/bin:" the second turn has start 5, equal to the size, and tries ".".
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    const std::string dir = end == start ? "." : path_var.substr(start, end - start);
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Nothing was found: the bare name goes on, and the failure shows when the program is started.
  return name;
}

// The argument vector that starts `exec` as `argv`[0] sees it, through the emulator if any:
// the emulator keeps the invocation path the program is given.
std::vector<std::string> EmulatedArgv(const std::string& exec, std::vector<std::string> argv) {
  std::vector<std::string> out = Emulator();
  // The option sets the argument zero that the program sees, and it must precede the program's
  // path. An emulator q, the path /b/x and the arguments {x, 1} give: q -0 x /b/x 1.
  out.push_back("-0");
  out.push_back(argv.empty() ? std::string() : argv[0]);
  out.push_back(exec);
  if (!argv.empty()) out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged. It is not const because RunChild writes the pid into one of the strings. The closing
// null is what exec needs to find the end.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool Emulated() { return !Emulator().empty(); }

namespace {

// The forked child: takes `run`'s descriptors, limits and folder, then runs the program.
// `terminal`, when not empty, names the pty slave that becomes standard error.
[[noreturn]] void RunChild(const RunSpec& run, const int out[2], const int err[2],
                           const char* terminal, const std::string& exec,
                           std::vector<char*>& argv_p, std::vector<char*>& env_p, pid_t test) {
  // Killed with the test, also when its time-out kills it: no program it started outlives it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) _exit(126);
  // A descriptor made by dup2 has no close-on-exec flag, so 1 and 2 survive exec while the pipe
  // ends they came from are closed.
  dup2(out[1], 1);
  dup2(err[1], 2);
  if (terminal[0] != '\0') {
    // The pty's slave side, opened here so that the parent never holds it open.
    const int slave = open(terminal, O_RDWR | O_NOCTTY);
    // Status 126 marks a preparation step that failed in the child; 127, at the end, marks a
    // failed exec.
    if (slave < 0) _exit(126);
    termios raw{};
    tcgetattr(slave, &raw);
    // Raw mode stops the terminal from turning "\n" into "\r\n", so the test reads the bytes as
    // the program wrote them.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    dup2(slave, 2);
    close(slave);
  }
  // What the child ignores must be its own doing, not inherited from the test.
  signal(SIGPIPE, run.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  // An ignored signal stays ignored across exec. With the default action, a write beyond
  // max_file_size ends the program unless it handles the signal itself.
  signal(SIGXFSZ, SIG_DFL);
  // With the reading end closed before exec, a write to standard output meets a broken pipe:
  // SIGPIPE, or EPIPE if that signal is ignored.
  if (run.stdout_reader_gone) {
    int gone[2];
    if (pipe(gone) != 0) _exit(126);
    close(gone[0]);
    dup2(gone[1], 1);
    close(gone[1]);
  }
  // The flag belongs to the writing end, which has its own open file description, so the test's
  // reads from the other end still block. If stdout_full is set as well, the pipe made below
  // replaces this one.
  if (run.stdout_nonblocking) fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  if (run.stdout_full) {
    // Its reading end stays open in the child, which never reads it.
    int full[2];
    // Non-blocking while it is being filled: the loop below ends when the write fails on a full
    // pipe, where a blocking one would hang.
    if (pipe2(full, O_NONBLOCK) != 0) _exit(126);
    const char block[4096] = {};
    while (write(full[1], block, sizeof block) > 0) {
    }
    // Blocking again, so that the program's write to the full pipe waits instead of failing with
    // EAGAIN.
    fcntl(full[1], F_SETFL, 0);
    dup2(full[1], 1);
    close(full[1]);
    // Descriptor 100 is clear of the low numbers that passed sockets take. Were the reading end
    // closed, writes would fail with EPIPE instead of blocking.
    if (dup2(full[0], 100) < 0) _exit(126);
    close(full[0]);
  }
  // Zero is a valid mask, so a negative value is what leaves the inherited one in place.
  if (run.umask >= 0) umask(static_cast<mode_t>(run.umask));
  if (run.max_file_size > 0) {
    // Soft and hard limit are both set, so an unprivileged program cannot raise the limit again.
    const rlimit limit{static_cast<rlim_t>(run.max_file_size),
                       static_cast<rlim_t>(run.max_file_size)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (run.max_address_space > 0) {
    const rlimit limit{static_cast<rlim_t>(run.max_address_space),
                       static_cast<rlim_t>(run.max_address_space)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(126);
  // The process already stands in the folder, so the program starts in one that no longer has a
  // name. A folder that is not empty fails here.
  if (run.remove_cwd && rmdir(run.cwd.c_str()) != 0) _exit(126);
  if (run.soft_open_files > 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The hard limit is kept, so the program may still raise its own soft limit up to it.
    // max_open_files below sets both and overrides this.
    limit.rlim_cur = static_cast<rlim_t>(run.soft_open_files);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  if (run.max_open_files > 0) {
    const rlimit limit{static_cast<rlim_t>(run.max_open_files),
                       static_cast<rlim_t>(run.max_open_files)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  // Nothing else of the test (or of whatever started it) reaches the program; `ready` among
  // them, whose closing at exec tells the test that the program runs.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (run.stdout_full) fcntl(100, F_SETFD, 0);  // the full pipe's reading end, held unread
  // Runs after the redirections, so listing 0, 1 or 2 starts the program without that standard
  // stream.
  for (const int fd : run.closed_fds) close(fd);
  if (run.listen_fd >= 0) {
    // Each first out of the way, so that none is overwritten before it is moved into place.
    constexpr int kAside = 1000;
    const std::size_t n = run.stored_fds.size();
    for (std::size_t i = 0; i < n; ++i) {
      // The open-file limits set above already apply: with stored descriptors, a soft limit of
      // 1000 or less makes this step fail. The copies at 1000 and up close at exec.
      if (dup3(run.stored_fds[i].first, kAside + static_cast<int>(i), O_CLOEXEC) < 0) _exit(126);
    }
    // dup2 clears the close-on-exec flag on its copy, but does nothing when source and target are
    // the same. A listener already on 3 would keep the flag set by close_range and vanish at exec,
    // so the next line clears it by hand.
    if (run.listen_fd != 3 && dup2(run.listen_fd, 3) != 3) _exit(126);
    if (run.listen_fd == 3) fcntl(3, F_SETFD, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // Stored descriptor i lands on 4 + i, directly after the listener, as the LISTEN_FDS
      // convention expects.
      if (dup2(kAside + static_cast<int>(i), 4 + static_cast<int>(i)) < 0) _exit(126);
    }
    // Written in place: nothing may be allocated between fork and exec.
    for (char* entry : env_p) {
      if (entry != nullptr && std::strncmp(entry, "LISTEN_PID=", 11) == 0) {
        char* digits = entry + 11;
        // A pid of 4321 overwrites the first four blanks and the terminator goes right behind it,
        // so the remaining blanks are no longer part of the value.
        const auto [end, ec] = std::to_chars(digits, digits + kPidDigits, getpid());
        if (ec != std::errc()) _exit(126);
        *end = '\0';
      }
    }
  }
  if (!exec.empty()) {
    execve(exec.c_str(), argv_p.data(), env_p.data());
  } else {
    // execvp searches the PATH in environ, so the child's own list must be in place first;
    // otherwise the test's PATH would decide.
    environ = env_p.data();
    execvp(argv_p[0], argv_p.data());
  }
  _exit(127);
}

// Waits, within kIoDeadline, until the child's exec (or its end) has closed `ready`.
bool ReachedExec(int ready) {
  // Nothing is ever written to this pipe. When its last writing end closes, poll reports a
  // hang-up, which makes the result positive. The parent must have closed its own writing end
  // before this call, or the wait would run to its limit.
  pollfd waiter{ready, POLLIN, 0};
  int rc = 0;
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIoDeadline);
  while ((rc = poll(&waiter, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

}  // namespace

Child Start(const RunSpec& run) {
  // The strings and pointer lists are built before the fork because another thread may hold the
  // allocator's lock at that moment, and in the child that lock would never be released.
  std::vector<std::string> env = Environment(run);
  std::string path_var;
  for (const auto& e : env) {
    // Taken from the child's variables and not from the test's, since run.env may have changed
    // PATH.
    if (e.rfind("PATH=", 0) == 0) path_var = e.substr(5);
  }
  std::string exec = run.exec;
  std::vector<std::string> argv = run.argv;
  if (!Emulator().empty()) {
    // The emulator is given a path to open, so the search that execvp would otherwise do is done
    // here.
    argv = EmulatedArgv(exec.empty() ? SearchPath(argv.at(0), path_var) : exec, argv);
    exec = Emulator().front();
  }
  // Made after the last change to argv and env; a later change could move the strings and leave
  // these pointers dangling.
  std::vector<char*> argv_p = Pointers(argv);
  std::vector<char*> env_p = Pointers(env);

  // Under qemu-user a forked child can hang on a lock of the emulator's before it reaches exec.
  // It still holds the test's own output, so the whole test run would wait for it: it is killed
  // and forked again.
  for (int attempt = 1;; ++attempt) {
    int out[2];
    int err[2];
    int ready[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    // An empty name tells RunChild that standard error stays on the pipe.
    char terminal[128] = "";
    if (run.stderr_terminal) {
      // Standard error is read from a pty's master side instead of the pipe.
      close(err[0]);
      // The master side takes the place of the pipe's reading end, so Wait and ReadLine need not
      // know the difference. The slave must be unlocked before the child can open it by name.
      err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0 ||
          ptsname_r(err[0], terminal, sizeof terminal) != 0) {
        throw std::runtime_error("pty");
      }
    }
    // Taken before the fork for the child to compare with getppid. If the test dies before the
    // child's prctl call, no death signal comes; the changed parent reveals this and the child
    // exits.
    const pid_t test = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) RunChild(run, out, err, terminal, exec, argv_p, env_p, test);
    // The parent's copies of the writing ends must go: while they are open, neither the end of the
    // child's output nor its exec could be seen on the reading ends.
    close(out[1]);
    close(err[1]);
    close(ready[1]);
    const bool running = ReachedExec(ready[0]);
    close(ready[0]);
    // After the third attempt the child is returned even though it never reached exec, with a
    // failure recorded, so the caller still has something to wait for.
    if (running || attempt == 3) {
      if (!running) ADD_FAILURE() << "child " << pid << " never reached exec";
      return {pid, out[0], err[0]};
    }
    kill(pid, SIGKILL);
    // Reaps the killed child so that it does not stay behind as a zombie; the next turn makes new
    // pipes.
    waitpid(pid, nullptr, 0);
    close(out[0]);
    close(err[0]);
  }
}

// Reads both outputs together, because a child blocked on one full pipe would never finish while
// the test waited on the other. It closes the two descriptors and reaps the process, so the
// caller's Child must not be used again.
RunResult Wait(Child child, std::chrono::seconds deadline) {
  RunResult result;
  // poll skips a negative descriptor, so an output handed over by TakeOutput is neither read nor
  // closed here.
  struct pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = (child.out_fd >= 0 ? 1 : 0) + (child.err_fd >= 0 ? 1 : 0);
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool killed = false;
  // Setting killed also lifts the time limit from the later poll and wait4 calls, so the failure
  // is reported once.
  const auto kill_late_child = [&] {
    ADD_FAILURE() << "child " << child.pid << " still running after " << deadline.count()
                  << " s; killed";
    kill(child.pid, SIGKILL);
    killed = true;
  };
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    const int rc =
        killed ? poll(fds, 2, -1) : poll(fds, 2, static_cast<int>(std::max<long>(left.count(), 0)));
    if (rc == 0) {
      kill_late_child();
      continue;
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // An error other than EINTR counts as the end too: a pty's master side gives EIO, not 0,
        // once the slave has been closed.
        close(fds[i].fd);
        // With -1 in place poll ignores this entry, and the loop ends when both have gone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  for (;;) {
    // A child may close its outputs and run on, so until the deadline this asks without blocking,
    // every 5 ms. wait4 is used because it also returns the resource use of this one child.
    const pid_t done = wait4(child.pid, &status, killed ? 0 : WNOHANG, &usage);
    if (done == child.pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && std::chrono::steady_clock::now() >= end) {
      kill_late_child();
    } else if (done == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  result.max_rss_kb = usage.ru_maxrss;
  // Seconds and microseconds are summed apart: 1 s 200000 us of user time and 0 s 300000 us of
  // system time give 1.5.
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // A child ended by a signal has no exit code, so one of the two fields keeps its initial value.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {

// A TCP socket bound to a free loopback port, with a receive buffer of `buffer` bytes when that
// is above 0 (forced where the caller may, as a service manager does; else up to rmem_max).
int BoundSocket(std::uint16_t* port, int buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before anyone listens, because accepted connections take their buffer size from the
  // listening socket.
  if (fd >= 0 && buffer > 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  // The address was bound with port 0, which lets the kernel choose; the chosen number has to be
  // read back. The socket does not listen yet, so connections are refused until the caller calls
  // listen.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Plays one peer on an accepted connection, which it owns and closes on each path. The first three
// kinds return early with no bytes and leave the end time unset; the others go on to read the
// stream to its end.
Received Handle(int conn, Peer peer) {
  Received got;
  if (peer == Peer::kReset) {
    const linger hard{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(conn);
    return got;
  }
  if (peer == Peer::kFinThenReset) {
    // The sender's side is then half-closed, so the reset makes its next write EPIPE: the one
    // error that raises SIGPIPE unless the write says otherwise.
    shutdown(conn, SHUT_WR);
    char buf[4096];
    if (read(conn, buf, sizeof buf) < 0) ADD_FAILURE() << "read: " << std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const linger hard{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(conn);
    return got;
  }
  if (peer == Peer::kCloseUnread) {
    // Gives the sender's data time to arrive. Closing a socket that still holds unread data makes
    // Linux send a reset, not an orderly end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(conn);
    return got;
  }
  // Leaves the sender facing a reader that takes nothing for three seconds, then reads as usual.
  if (peer == Peer::kReadLate) std::this_thread::sleep_for(std::chrono::seconds(3));
  if (peer == Peer::kAnswerAndRead) {
    const char answer[] = "ACK from the receiver\n";
    (void)send(conn, answer, sizeof answer - 1, MSG_NOSIGNAL);
  }
  // Moved forward after each read, so the limit bounds a silence and not the whole transfer.
  auto last = std::chrono::steady_clock::now();
  char buf[65536];
  for (;;) {
    if (!AwaitReadable(conn, last + kIoDeadline, "the rest of a stream")) break;
    const ssize_t n = read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Both the end of the stream and an error such as a reset stop the reading; the bytes received
    // before it are kept.
    if (n <= 0) break;
    got.bytes.append(buf, static_cast<std::size_t>(n));
    last = std::chrono::steady_clock::now();
  }
  got.ended = std::chrono::steady_clock::now();
  close(conn);
  return got;
}

}  // namespace

Listener::Listener() {
  fd_ = BoundSocket(&port_);
  if (listen(fd_, 512) != 0) throw std::runtime_error("listen");
}

Listener::~Listener() { close(fd_); }

std::future<std::vector<Received>> Listener::Serve(Peer peer, int count) {
  const int fd = fd_;
  // The thread works on copies of the descriptor and the wait settings, so changing those settings
  // later does not affect a running Serve. The Listener itself must outlive the work, since its
  // destructor closes the descriptor.
  return std::async(std::launch::async, [fd, peer, count, path = wait_path_, text = wait_text_] {
    std::vector<std::future<Received>> handlers;
    for (int i = 0; i < count; ++i) {
      // On a time-out the result holds fewer entries than count, and the failure is already
      // recorded.
      if (!AwaitReadable(fd, IoDeadline(), "a connection")) break;
      const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) break;
      // The connection is accepted but not handled until the file holds the text, which also holds
      // up the next accept.
      if (!path.empty()) {
        const auto deadline = IoDeadline();
        while (ReadFile(path).find(text) == std::string::npos) {
          if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << path << " never held " << text;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      // Each connection gets its own thread, so a slow peer does not delay the next one. The
      // results are collected in the order of acceptance.
      handlers.push_back(std::async(std::launch::async, Handle, conn, peer));
    }
    std::vector<Received> all;
    for (auto& h : handlers) all.push_back(h.get());
    return all;
  });
}

// The port was bound a moment ago and never listened on, so a connection to it is refused as long
// as no other process takes it.
std::uint16_t RefusedPort() {
  std::uint16_t port = 0;
  close(BoundSocket(&port));
  return port;
}

namespace {

// Whether `line` holds a time stamp as the log writes one ("2026/12/18 05:30:00.123456 ") at
// `at`.
bool StampAt(const std::string& line, std::size_t at) {
  // A d stands for a digit, and the rest must match exactly. The shape is 27 characters long, the
  // number that Merged and LogLines count with.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (at + kShape.size() > line.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[at + i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

// Whether another line begins inside `line`, after its start: two lines merged into one.
bool Merged(const std::string& line) {
  for (const char* tag : {"INF: ", "ERR: "}) {
    // A line's own tag sits at 27, right after its stamp, so the search starts at 28. A tag found
    // at 60 means a merged line if a stamp starts at 33.
    for (std::size_t at = line.find(tag, 28); at != std::string::npos;
         at = line.find(tag, at + 1)) {
      if (StampAt(line, at - 27)) return true;
    }
  }
  return false;
}

}  // namespace

// Returns the lines without their stamps, so they can be compared with fixed text. Continuation
// lines, which begin with three spaces, are kept whole. Anything else is marked BAD STAMP, so that
// a comparison fails and shows the line.
std::vector<std::string> LogLines(const std::string& log) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a newline is still taken.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    // Tested first, because two merged lines also begin with a valid stamp and would pass as one
    // good line.
    if (Merged(line)) {
      lines.push_back("BAD STAMP: merged: " + line.substr(0, 200));
    } else if (line.rfind("   ", 0) == 0) {
      lines.push_back(line);
    } else if (std::regex_search(line, kStamp)) {
      lines.push_back(line.substr(27));
    } else {
      lines.push_back("BAD STAMP: " + line);
    }
  }
  return lines;
}

::testing::AssertionResult SameLines(const char* got_text, const char* want_text,
                                     const std::vector<std::string>& got,
                                     const std::vector<std::string>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  // When one list is the beginning of the other, the index is just past the shorter one, and that
  // side shows "(none)". Long lines are cut at 300 characters.
  const auto shown = [](const std::vector<std::string>& lines, std::size_t at) {
    return at < lines.size() ? "\"" + lines[at].substr(0, 300) + "\"" : std::string("(none)");
  };
  return ::testing::AssertionFailure()
         << got_text << " and " << want_text << " differ first at line " << i + 1 << " of "
         << got.size() << " and " << want.size() << ":\n  got:  " << shown(got, i)
         << "\n  want: " << shown(want, i);
}

std::string VersionLine() {
  utsname names{};
  // The host name is read at run time, so the expected line fits whichever machine runs the test.
  uname(&names);
  return std::string("INF: \"Ostrelle\" Version: ") + kVersion + " (PC:" + names.nodename +
         " OS:linux ARCH:" OSTRELLE_EXPECTED_ARCH ").";
}

std::string ParamsLine(const std::vector<std::string>& args) {
  std::string line = "INF: Params: ";
  // The last parameter is followed by a space too: {"a", "b"} gives "<a> <b> " after the prefix.
  for (const auto& a : args) line += "<" + a + "> ";
  return line;
}

std::string ConnectedLine(const std::string& port) {
  return "INF: Connection to \"Kelvory\" is successful Address=127.0.0.1:" + port + ")";
}

std::vector<std::string> SuccessLog(const std::vector<std::string>& args, const std::string& image,
                                    const std::vector<std::string>& after_connect) {
  // The first argument is taken as the port, so args must not be empty.
  std::vector<std::string> want = {VersionLine(), ParamsLine(args), ConnectedLine(args[0])};
  want.insert(want.end(), after_connect.begin(), after_connect.end());
  want.push_back("INF: SocketTx: (Size=" + std::to_string(image.size()) + ")");
  for (const auto& line : ExpectedDump(image)) want.push_back(line);
  want.push_back("INF: Program is stopped.");
  return want;
}

const std::vector<CodePointRange>& UnsafeRanges() {
  // Written from the Unicode Character Database (15.0), not from the receiver's tables.
  static const std::vector<CodePointRange> ranges = {
      // Cc: the C0 controls, DEL and the C1 controls.
      {0x0000, 0x001F},
      {0x007F, 0x009F},
      // Zl and Zp: the line and paragraph separators.
      {0x2028, 0x2029},
      // Cf: every format character, the bidirectional marks, embeddings, overrides and isolates
      // among them.
      {0x00AD, 0x00AD},
      {0x0600, 0x0605},
      {0x061C, 0x061C},
      {0x06DD, 0x06DD},
      {0x070F, 0x070F},
      {0x0890, 0x0891},
      {0x08E2, 0x08E2},
      {0x180E, 0x180E},
      {0x200B, 0x200F},
      {0x202A, 0x202E},
      {0x2060, 0x2064},
      {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD},
      {0x110CD, 0x110CD},
      {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  return ranges;
}

namespace {

bool Unsafe(std::uint32_t r) {
  for (const CodePointRange& range : UnsafeRanges()) {
    // Both ends of a range belong to it, so a single character is written with the same value
    // twice.
    if (r >= range.first && r <= range.last) return true;
  }
  return false;
}

}  // namespace

// Decodes the text strictly as UTF-8 and refuses it at the first malformed sequence or unsafe code
// point. A newline is let through, although it lies within the first unsafe range.
bool TerminalSafe(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80                 ? 1
                            : b >= 0xC2 && b <= 0xDF ? 2
                            : b >= 0xE0 && b <= 0xEF ? 3
                            : b >= 0xF0 && b <= 0xF4 ? 4
                                                     : 0;
    // Length 0 stands for a byte that cannot begin a sequence, such as a lone continuation or C0,
    // C1 and F5 upward. The second test stops a sequence cut off by the end of the text.
    if (len == 0 || i + len > text.size()) return false;
    // The shift leaves the lead byte's payload bits: for two bytes the mask is 0x1F. D0 9F gives
    // 0x10, then 0x10 << 6 | 0x1F, which is U+041F.
    std::uint32_t r = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      r = r << 6 | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by that length. It refuses overlong
    // forms: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes require.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < least[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    if (r != '\n' && Unsafe(r)) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> ExpectedDump(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t off = 0; off < bytes.size(); off += 16) {
    char head[16];
    // The offset is kept to four digits: the line at 10000 is labelled 0000 again.
    std::snprintf(head, sizeof head, "   %04zu ", off % 10000);
    std::string hex;
    std::string chars;
    for (std::size_t k = off; k < off + 16; ++k) {
      if (k >= bytes.size()) {
        // A short last line is filled up, three blanks for the missing hex pair and one for the
        // character, so that the columns stay aligned.
        hex += "   ";
        chars += ' ';
        continue;
      }
      const auto b = static_cast<unsigned char>(bytes[k]);
      char pair[4];
      std::snprintf(pair, sizeof pair, "%02X ", b);
      hex += pair;
      // Controls, 0x7F and 0x80 appear as dots, while bytes from 0x81 up are copied raw, so a dump
      // line need not be valid UTF-8.
      const bool shown = (b >= 0x20 && b <= 0x7E) || b >= 0x81;
      chars += shown ? static_cast<char>(b) : '.';
    }
    lines.push_back(head + hex + " |  " + chars + " \r");
  }
  return lines;
}

// The receiver.

HeldSocket::HeldSocket(int buffer) {
  fd = BoundSocket(&port, buffer);
  // The kernel completes connections into this queue without an accept, so clients can connect and
  // send before a receiver is given the socket.
  if (listen(fd, 4096) != 0) ADD_FAILURE() << "no socket to hold: " << std::strerror(errno);
}

RunSpec ReceiverRun(std::vector<std::string> options, RunSpec run) {
  // Replaces the program and the arguments of the given run; its other settings, such as limits
  // and descriptors, stay.
  run.exec = ReceiverPath();
  run.argv = {"ostrelle-recv"};
  run.argv.insert(run.argv.end(), options.begin(), options.end());
  return run;
}

RunSpec ReceiverOn(int listen_fd, std::vector<std::string> options) {
  RunSpec run;
  run.listen_fd = listen_fd;
  return ReceiverRun(std::move(options), std::move(run));
}

RunResult SendExample(std::uint16_t port, const std::string& msg) {
  // The folder holds the link and is also the program's working folder, so it has to last until
  // the run is over; whatever was written there goes with it.
  TempDir tmp;
  return RunProgram(
      Invocation(LinkBinary(tmp.path()), golden::ExampleArgs(std::to_string(port), "xyz", msg)));
}

Receiver StartReceiver(std::vector<std::string> options, RunSpec run) {
  // Looked up before the options are moved away in the next statement.
  const bool json = std::find(options.begin(), options.end(), "--json") != options.end();
  run = ReceiverRun(std::move(options), std::move(run));
  Receiver r;
  r.child = Start(run);
  // Under --json standard output holds JSON only: the port comes on standard error.
  const std::string first = ReadLine(r.child, json ? r.child.err_fd : -1);
  std::smatch m;
  // The whole line must match, newline included, so a line cut off by a time-out or by the
  // program's end is not taken for a port.
  if (std::regex_match(first, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)"))) {
    r.port = static_cast<std::uint16_t>(std::stoi(m[1]));
  } else {
    // No port, no test: the receiver goes now, not at the end of the run.
    Signal(r.child, SIGKILL);
    const auto got = Wait(r.child);
    ADD_FAILURE() << "no listening line but \"" << first << "\"; stderr: " << got.err;
    // Wait has already closed the descriptors and reaped the process, so their old numbers must
    // not be used again.
    r.child = {};
  }
  return r;
}

// Hands the descriptor over to the caller, who must close it. The -1 left behind makes Wait skip
// this output.
int TakeOutput(Receiver& recv) {
  const int out = recv.child.out_fd;
  recv.child.out_fd = -1;
  return out;
}

// One deadline covers the whole output, however steadily it comes. The descriptor is left open for
// the caller.
std::string ReadToEnd(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  char buf[1 << 16];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd waiter{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&waiter, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "output did not end within the deadline";
      break;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

bool AwaitUnread(int fd, int bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kIoDeadline;
  int unread = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asks the kernel how many bytes are waiting without taking them, so a later reader still gets
    // them.
    if (ioctl(fd, FIONREAD, &unread) == 0 && unread >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Counts the markers while keeping just a short tail of the output, so its memory does not grow
// with the output's length. The deadline bounds each silence, not the whole run.
std::vector<int> CountToEnd(int fd, const std::vector<std::string>& markers) {
  std::vector<int> counts(markers.size());
  std::size_t longest = 0;
  for (const auto& m : markers) longest = std::max(longest, m.size());
  std::string window;  // the end of what came before, shorter than the longest marker, and more
  char buf[1 << 16];
  for (;;) {
    pollfd waiter{fd, POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kChildDeadline);
    if (poll(&waiter, 1, static_cast<int>(wait.count())) <= 0) {
      ADD_FAILURE() << "no output for " << kChildDeadline.count() << " s";
      break;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    const std::size_t before = window.size();
    window.append(buf, static_cast<std::size_t>(n));
    // Only those that end in the new bytes: the others were counted already.
    for (std::size_t i = 0; i < markers.size(); ++i) {
      for (std::size_t at = window.find(markers[i]); at != std::string::npos;
           at = window.find(markers[i], at + 1)) {
        // With the marker "abc", a kept "ab" and a new "cab", the match ends at 3, beyond the 2
        // old bytes, and counts. A short marker lying wholly in the kept tail does not count
        // again.
        if (at + markers[i].size() > before) ++counts[i];
      }
    }
    window.erase(0, window.size() - std::min(window.size(), longest - 1));
  }
  return counts;
}

// Stops once the marker has been seen the wanted number of times, or at the end of the output. The
// text returned may run on past the last marker, because it is read in blocks.
std::string ReadUntil(const Child& child, const std::string& marker, int want) {
  std::string text;
  char buf[1 << 16];
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kIoDeadline);
  for (int seen = 0; seen < want;) {
    pollfd ready{child.out_fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) {
      // Looks for the start of the last line, stepping over a newline that ends the text.
      const std::size_t last = text.rfind('\n', text.size() < 2 ? 0 : text.size() - 2);
      ADD_FAILURE() << "no output for " << kIoDeadline.count() << " s, after " << seen << " of "
                    << want << " markers; the last line began: "
                    << text.substr(last == std::string::npos ? 0 : last + 1, 200);
      break;
    }
    const ssize_t n = read(child.out_fd, buf, sizeof buf);
    if (n <= 0) break;
    // Starts one byte less than a marker before the old end: with 100 bytes and a marker of 5 that
    // is 96. This finds a marker split between two reads but not one that was already complete.
    const std::size_t from = text.size() < marker.size() ? 0 : text.size() - marker.size() + 1;
    text.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = text.find(marker, from); at != std::string::npos;
         at = text.find(marker, at + 1)) {
      ++seen;
    }
  }
  return text;
}

std::map<std::string, int> Messages(const std::string& text) {
  std::map<std::string, int> seen;
  const std::string key = "\"msg\":\"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    // The value ends at the next quote, so a message with an escaped quote is cut there. Two
    // records with "msg":"done" give done a count of 2.
    ++seen[text.substr(from, text.find('"', from) - from)];
  }
  return seen;
}

}  // namespace testing_support
