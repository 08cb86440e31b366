// Floods a real ostrelle-recv and measures how ordinary events fare meanwhile: the latency from
// a probe's close to its line on the receiver's output (p50, p99), the receiver's CPU time, peak
// resident set and output bytes. The reader of that output keeps up.
//
//   flood RECEIVER streams [CLIENTS=300] [BYTES=1000000] [SECONDS=12] [BUDGET_MIB=64]
//       CLIENTS slow streams of BYTES bytes each, then one byte every two seconds
//   flood RECEIVER trickle [CLIENTS=16000] [SECONDS=12]
//       CLIENTS connections that each send one byte every two seconds
//   flood RECEIVER stalled [CLIENTS=50] [BUDGET_MIB=4] [text|json]
//       a reader that reads nothing for 10 s, then all: CLIENTS connections are made first, then
//       each sends one 1 MiB event of control bytes in turn and closes; peak RSS above the idle
//       receiver's against the budget, and how many events came out whole or were cut
//   flood RECEIVER throughput FLOOR [SECONDS=5] [CPU]
//       8 client threads send ordinary events as fast as they can for SECONDS; events decoded
//       and printed (JSON, to a reader that keeps up) per second and CPU time per event, beside
//       the same run of FLOOR (bench's accept_floor: accept, read to the end, one short line);
//       with CPU, each program pinned alone to that core and the clients kept off it
//   flood RECEIVER senders SENDER [CLIENTS=500] [BUDGET_MIB=64] [NICE=0]
//       CLIENTS real senders (SENDER, the built ostrelle) at once, each with 131,071 bytes of
//       trailing data, run at NICE: how many events came out whole or were cut, and the peaks
//   flood RECEIVER hostile KIND [CLIENTS] [BUDGET_MIB=64] [stock]
//       CLIENTS hostile connections of KIND, then, a second later, 20 real events one after
//       another, each a client that connects, sends 1,174 bytes and closes: each one's wait from
//       its connect to its report (p50, p99, worst), how the hostile streams ended, and the peak
//       of the receiver's RSS plus what its accepted sockets hold (ss's skmem r). KIND:
//         stalled   `$Events$` and 1 MB, then nothing, never closing (CLIENTS=300)
//         trickling 1 MB, then a byte every 0.5-1 s (CLIENTS=36)
//         trickling-small  the same after 200 KB (CLIENTS=1)
//         slow      1 MB in 16 KiB pieces every 50 ms, then the close (CLIENTS=300)
//         quiet     nothing at all (CLIENTS=4000)
//         backlog   64 KB, then nothing, more of them than the listen queue holds (CLIENTS=5000)
//       `stock` preloads rcvbuf_cap into the receiver: each buffer it asks for is capped as a
//       stock net.core.rmem_max caps it.
// Each scenario but throughput also gives the peak of the kernel's TCP memory above what it was
// before (/proc/net/sockstat: every TCP socket of this network namespace, the clients' too),
// since the receiver leaves each stream in the kernel until its sender has finished.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// `cpu`, when not -1: the one core the program runs on.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd, int cpu = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(127);
  }
  // Standard error too: under --json the "listening on" line goes there, before any report.
  if (out_fd >= 0) {
    dup2(out_fd, 1);
    dup2(out_fd, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Sends all of `data`; false when the receiver cut the connection.
bool SendAll(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The port in the receiver's first line, "listening on 127.0.0.1:PORT", read from `fd`; 0 when
// that line does not come.
std::uint16_t ListeningPort(int fd) {
  std::string first;
  for (char c = 0; c != '\n' && read(fd, &c, 1) == 1;) first += c;
  if (first.rfind("listening on 127.0.0.1:", 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::atoi(first.c_str() + 23));
}

// An ordinary event: the record for 1 7 avi 2 3 with message `msg`, and three bytes after it.
std::string Probe(const std::string& msg) {
  std::string image(2, '\0');
  image += "$Events$";
  image += '\x01';
  image += "0007";
  image += '\x01';
  image += "00020003";
  image += msg + std::string(120 - msg.size(), '\0') + std::string(30, '\0') + "xyz";
  const std::size_t size = image.size() - 2;
  image[0] = static_cast<char>(size >> 8);
  image[1] = static_cast<char>(size & 0xFF);
  return image;
}

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User and system time the process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t after_name = text.rfind(')');
  if (after_name == std::string::npos) return -1;
  // Fields after the name: state is the 3rd of the line; utime and stime the 14th and 15th.
  const char* p = text.c_str() + after_name + 2;
  for (int field = 3; field < 14; ++field) p = std::strchr(p, ' ') + 1;
  char* end = nullptr;
  const double utime = std::strtod(p, &end);
  const double stime = std::strtod(end, nullptr);
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The kernel's TCP memory now, in KiB: the "mem" pages of /proc/net/sockstat.
long TcpMemoryKiB() {
  std::ifstream stat("/proc/net/sockstat");
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const std::size_t at = line.find(" mem ");
    if (at == std::string::npos) return -1;
    return std::strtol(line.c_str() + at + 5, nullptr, 10) * (sysconf(_SC_PAGESIZE) / 1024);
  }
  return -1;
}

// Samples the kernel's TCP memory every 20 ms while it lives; Peak is the most above the
// first sample.
class KernelShare {
 public:
  KernelShare() : base_(TcpMemoryKiB()), thread_([this] { Run(); }) {}
  ~KernelShare() { Stop(); }
  KernelShare(const KernelShare&) = delete;
  KernelShare& operator=(const KernelShare&) = delete;
  long Peak() {
    Stop();
    return peak_ - base_;
  }

 private:
  void Run() {
    while (!done_) {
      peak_ = std::max(peak_.load(), TcpMemoryKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long base_;
  std::atomic<long> peak_ = 0;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The stalled-reader scenario.
int Stalled(const std::string& receiver, long clients, const std::string& budget, bool json) {
  int out[2];
  if (pipe(out) != 0) return 1;
  std::vector<std::string> argv = {
      receiver, "--budget", budget, "--streams", std::to_string(clients), "--timeout", "10"};
  if (json) argv.emplace_back("--json");
  const pid_t recv = Spawn(argv, out[1]);
  close(out[1]);
  const std::uint16_t port = ListeningPort(out[0]);
  if (port == 0) return 1;
  const long idle = StatusKiB(recv, "VmHWM:");
  KernelShare kernel;

  std::string image = Probe("stalled");
  image.resize(1 << 20, '\x01');
  const std::size_t size = image.size() - 2;
  image[0] = static_cast<char>((size >> 8) & 0xFF);
  image[1] = static_cast<char>(size & 0xFF);
  std::vector<int> fds;
  for (long i = 0; i < clients; ++i) fds.push_back(Connect(port));
  std::atomic<long> sent_whole = 0;
  std::thread sender([&] {
    for (const int fd : fds) {
      if (fd >= 0 && SendAll(fd, image)) ++sent_whole;
      if (fd >= 0) close(fd);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::string text;
  char buf[1 << 16];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  sender.join();
  int status = 0;
  rusage usage{};
  wait4(recv, &status, 0, &usage);
  const long kernel_peak = kernel.Peak();
  const auto count = [&text](const std::string& what) {
    long n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  };
  const long whole = count(json ? "\"received\":1048576,\"size_pkt\":65534,\"size_agrees\":true"
                                : "  Trailing  1048402 bytes: ");
  const long cut = count(json ? "\"cut\":\"" : "truncated: ");
  std::printf(
      "stalled reader, %s, budget %s MiB, %ld events of 1 MiB sent in full of %ld:\n"
      "  peak RSS %ld KiB, %ld KiB above the idle receiver, the kernel's TCP memory %ld KiB "
      "(budget + 8 MiB is %ld KiB); events out whole %ld, cut %ld; output %zu bytes; exit %s "
      "%d\n",
      json ? "JSON" : "text", budget.c_str(), sent_whole.load(), clients, usage.ru_maxrss,
      usage.ru_maxrss - idle, kernel_peak, (std::atol(budget.c_str()) + 8) * 1024, whole, cut,
      text.size(), WIFSIGNALED(status) ? "signal" : "status",
      WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  return 0;
}

struct Rate {
  double per_second = -1;
  double cpu_us_per_event = -1;  // the receiver's user and system time per event
};

// Events per second through `argv` (a receiver that prints "listening on" and then one line per
// event), from 8 client threads sending for `seconds`; with `cpu` (not -1), the program runs
// on that core alone and the clients and the reader on the others.
Rate EventsPerSecond(const std::vector<std::string>& argv, long seconds, int cpu) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t recv = Spawn(argv, out[1], cpu);
  cpu_set_t others;
  CPU_ZERO(&others);
  if (cpu >= 0) {
    sched_getaffinity(0, sizeof others, &others);
    CPU_CLR(cpu, &others);
  }
  const auto keep_off = [&] {
    if (cpu >= 0) sched_setaffinity(0, sizeof others, &others);
  };
  close(out[1]);
  const std::uint16_t port = ListeningPort(out[0]);
  if (port == 0) return {};
  std::atomic<long> lines = 0;
  std::atomic<long> sent = 0;
  std::atomic<Clock::rep> last_line = 0;
  std::thread reader([&] {
    keep_off();
    char buf[1 << 16];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
      last_line = Clock::now().time_since_epoch().count();
    }
  });
  const std::string image = Probe("throughput");
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      keep_off();
      while (Clock::now() < end) {
        const int fd = Connect(port);
        if (fd < 0) continue;
        if (SendAll(fd, image)) ++sent;
        close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  // Every event sent is waited for, within a bound.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (lines < sent && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long got = lines.load();
  const auto finished = Clock::time_point(Clock::duration(last_line.load()));
  const double cpu_time = CpuSeconds(recv);
  kill(recv, SIGTERM);
  waitpid(recv, nullptr, 0);
  reader.join();
  if (got < sent) std::printf("  %ld of %ld events came out\n", got, sent.load());
  return {static_cast<double>(got) / std::chrono::duration<double>(finished - start).count(),
          got > 0 ? cpu_time * 1e6 / static_cast<double>(got) : -1};
}

// The real-senders scenario.
int Senders(const std::string& receiver, const std::string& sender, long clients,
            const std::string& budget, int niceness) {
  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t recv =
      Spawn({receiver, "--json", "--budget", budget, "--streams", std::to_string(clients)}, out[1]);
  close(out[1]);
  const std::uint16_t listening = ListeningPort(out[0]);
  if (listening == 0) return 1;
  const std::string port = std::to_string(listening);
  const long idle = StatusKiB(recv, "VmHWM:");
  // One folder for every sender's log, as a program that calls it many times at once has.
  char dir_template[] = "/tmp/flood-senders-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string linked = dir + "/ostrelle";
  std::filesystem::create_symlink(std::filesystem::absolute(sender), linked);
  KernelShare kernel;
  const auto start = Clock::now();
  const std::string trailing(131071, 't');
  std::vector<pid_t> runs;
  std::vector<Clock::time_point> forked;
  for (long i = 0; i < clients; ++i) {
    forked.push_back(Clock::now());
    const pid_t pid = fork();
    if (pid == 0) {
      if (niceness != 0 && nice(niceness) == -1) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(linked.c_str(), linked.c_str(), port.c_str(), "1", "7", "avi", "2", "3",
            trailing.c_str(), "m", static_cast<char*>(nullptr));
      _exit(127);
    }
    runs.push_back(pid);
  }
  // Each run's life, from its fork to its exit: a bound on how long it held its connection.
  int failed = 0;
  std::vector<double> lives_s;
  std::thread reaper([&] {
    std::vector<bool> done(runs.size(), false);
    for (std::size_t left = runs.size(); left > 0;) {
      for (std::size_t i = 0; i < runs.size(); ++i) {
        int status = 0;
        if (done[i] || waitpid(runs[i], &status, WNOHANG) != runs[i]) continue;
        done[i] = true;
        --left;
        lives_s.push_back(std::chrono::duration<double>(Clock::now() - forked[i]).count());
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string text;
  char buf[1 << 16];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  reaper.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  int status = 0;
  wait4(recv, &status, 0, &usage);
  const long kernel_peak = kernel.Peak();
  std::filesystem::remove_all(dir);
  long whole = 0;
  const std::string marker = "\"received\":131245,\"size_pkt\":171,\"size_agrees\":true";
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    ++whole;
  }
  long cut = 0;
  for (std::size_t at = text.find("\"cut\":\""); at != std::string::npos;
       at = text.find("\"cut\":\"", at + 1)) {
    ++cut;
  }
  std::printf(
      "%ld real senders with 131,071 bytes of trailing data at once, budget %s MiB, %.1f s:\n"
      "  events out whole %ld, cut %ld, senders failed %d; a run's life p50 %.2f s, p99 %.2f s, "
      "longest %.2f s; peak RSS %ld KiB, %ld above the idle receiver, the kernel's TCP memory "
      "%ld KiB (budget + 8 MiB is %ld KiB); exit %d\n",
      clients, budget.c_str(), took, whole, cut, failed, Percentile(lives_s, 0.5),
      Percentile(lives_s, 0.99), Percentile(lives_s, 1.0), usage.ru_maxrss, usage.ru_maxrss - idle,
      kernel_peak, (std::atol(budget.c_str()) + 8) * 1024,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return whole == clients ? 0 : 1;
}

// What the receiver's accepted sockets hold as the kernel counts it (ss's skmem r), in KiB.
long AcceptedSocketsKiB(std::uint16_t port) {
  const std::string command =
      "ss -tmnH state connected '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  FILE* ss = popen(command.c_str(), "r");
  if (ss == nullptr) return -1;
  long bytes = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, ss) != nullptr) {
    if (const char* r = std::strstr(line, "skmem:(r"); r != nullptr) bytes += std::atol(r + 8);
  }
  pclose(ss);
  return bytes / 1024;
}

// The hostile scenarios.
int Hostile(const std::string& receiver, const std::string& kind, long clients,
            const std::string& budget, const std::string& preload) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t recv = Spawn({receiver, "--json", "--budget", budget}, out[1]);
  unsetenv("LD_PRELOAD");
  close(out[1]);
  const std::uint16_t port = ListeningPort(out[0]);
  if (port == 0) return 1;
  const long idle = StatusKiB(recv, "VmRSS:");

  constexpr std::size_t kProbes = 20;
  std::vector<Clock::time_point> seen(kProbes);
  std::mutex seen_mutex;
  std::atomic<long> cut_budget = 0, cut_lifetime = 0, cut_other = 0, whole = 0;
  std::thread reader([&] {
    const std::string key = "\"msg\":\"probe ";
    std::string line;
    char buf[1 << 16];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          if (line.size() < 4096) line += buf[i];
          continue;
        }
        if (line.find("\"cut\":\"budget\"") != std::string::npos) {
          ++cut_budget;
        } else if (line.find("\"cut\":\"lifetime\"") != std::string::npos) {
          ++cut_lifetime;
        } else if (line.find("\"cut\":\"") != std::string::npos) {
          ++cut_other;
        } else if (line.find("\"received\":1000000,") != std::string::npos) {
          ++whole;
        }
        if (const std::size_t at = line.find(key); at != std::string::npos) {
          const auto probe = static_cast<std::size_t>(std::atol(line.c_str() + at + key.size()));
          const std::lock_guard lock(seen_mutex);
          if (probe < kProbes) seen[probe] = Clock::now();
        }
        line.clear();
      }
    }
  });

  // The peaks, sampled every 100 ms: the receiver's resident set, what its sockets hold, and
  // the two together.
  std::atomic<bool> sampling = true;
  std::atomic<long> peak_rss = 0, peak_sockets = 0, peak_sum = 0;
  std::thread sampler([&] {
    while (sampling) {
      const long rss = StatusKiB(recv, "VmRSS:");
      const long sockets = AcceptedSocketsKiB(port);
      peak_rss = std::max(peak_rss.load(), rss);
      peak_sockets = std::max(peak_sockets.load(), sockets);
      peak_sum = std::max(peak_sum.load(), rss + sockets);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const auto started = Clock::now();
  // The hostile clients: connected from a few threads (past the backlog a connect waits for a
  // SYN retry), each sending its first part without blocking, pumped while the socket takes it.
  const bool slow = kind == "slow";
  const bool trickling = kind == "trickling" || kind == "trickling-small";
  const std::size_t first_part = kind == "quiet"             ? 0
                                 : kind == "backlog"         ? 64000
                                 : kind == "trickling-small" ? 200000
                                 : slow                      ? 0
                                                             : 1000000;
  const std::string head = kind == "stalled" ? "$Events$" : "";
  const std::string payload =
      head + std::string(first_part - std::min(first_part, head.size()), 'h');
  std::vector<int> fds(static_cast<std::size_t>(clients), -1);
  std::vector<std::size_t> sent(fds.size(), 0);
  std::mutex fds_mutex;
  std::atomic<bool> pumping = true;
  std::vector<std::thread> connecting;
  const long threads = std::min<long>(clients, 32);
  for (long t = 0; t < threads; ++t) {
    connecting.emplace_back([&, t] {
      for (long i = t; i < clients; i += threads) {
        const int fd = Connect(port);
        if (fd < 0) continue;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const std::lock_guard lock(fds_mutex);
        fds[static_cast<std::size_t>(i)] = fd;
      }
    });
  }
  std::thread pump([&] {
    const std::string piece(16384, 's');
    auto next_slow = Clock::now();
    std::vector<Clock::time_point> next_byte(fds.size(), Clock::now() + std::chrono::seconds(1));
    // A trickle's gaps spread over 0.5-1 s, the same on every run.
    std::minstd_rand gaps(1);
    std::uniform_int_distribution<int> gap_ms(500, 999);
    while (pumping) {
      const auto now = Clock::now();
      const bool slow_tick = slow && now >= next_slow;
      if (slow_tick) next_slow += std::chrono::milliseconds(50);
      {
        const std::lock_guard lock(fds_mutex);
        for (std::size_t i = 0; i < fds.size(); ++i) {
          const int fd = fds[i];
          if (fd < 0) continue;
          if (sent[i] < payload.size()) {
            const ssize_t n = send(fd, payload.data() + sent[i], payload.size() - sent[i],
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent[i] += static_cast<std::size_t>(n);
          } else if (slow_tick && sent[i] < 1000000) {
            const std::size_t want = std::min<std::size_t>(piece.size(), 1000000 - sent[i]);
            const ssize_t n = send(fd, piece.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent[i] += static_cast<std::size_t>(n);
            if (sent[i] == 1000000) {
              close(fd);
              fds[i] = -1;
            }
          } else if (trickling && now >= next_byte[i]) {
            (void)send(fd, "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            next_byte[i] = now + std::chrono::milliseconds(gap_ms(gaps));
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Each probe: the record and 1,000 bytes of trailing data.
  std::vector<Clock::time_point> connected(kProbes);
  for (std::size_t i = 0; i < kProbes; ++i) {
    std::string probe = Probe("probe " + std::to_string(i));
    probe.resize(1174, 'p');
    const std::size_t size = probe.size() - 2;
    probe[0] = static_cast<char>(size >> 8);
    probe[1] = static_cast<char>(size & 0xFF);
    connected[i] = Clock::now();
    const int fd = Connect(port);
    if (fd >= 0) {
      (void)SendAll(fd, probe);
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Every probe is waited for, within a bound that holds a whole lifetime.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (bool all = false; !all && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::lock_guard lock(seen_mutex);
    all = std::all_of(seen.begin(), seen.end(),
                      [](Clock::time_point t) { return t != Clock::time_point{}; });
  }
  // A standing flood is seen once the quiet cuts (or, for a trickle, the floor's) have had their
  // time; the slow senders' streams get the time to finish.
  std::this_thread::sleep_until(started + std::chrono::seconds(trickling ? 12 : 6));
  if (slow) {
    for (auto until = Clock::now() + std::chrono::seconds(40);
         whole + cut_budget + cut_lifetime + cut_other < clients && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (auto& t : connecting) t.join();
  pumping = false;
  pump.join();
  std::vector<double> waits_ms;
  {
    const std::lock_guard lock(seen_mutex);
    for (std::size_t i = 0; i < kProbes; ++i) {
      if (seen[i] != Clock::time_point{}) {
        waits_ms.push_back(
            std::chrono::duration<double, std::milli>(seen[i] - connected[i]).count());
      }
    }
  }
  long open_at_end = 0;
  for (const int fd : fds) {
    if (fd < 0) continue;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    open_at_end += poll(&p, 1, 0) == 0 ? 1 : 0;
  }
  sampling = false;
  sampler.join();
  // What the flood came to, before the stop cuts the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long budget_cuts = cut_budget, lifetime_cuts = cut_lifetime, other_cuts = cut_other,
             whole_streams = whole;
  kill(recv, SIGTERM);
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  waitpid(recv, nullptr, 0);
  reader.join();
  std::printf(
      "%ld %s connections, budget %s MiB%s:\n"
      "  real events printed %zu of %zu, wait from connect to report p50 %.1f ms, p99 %.1f ms, "
      "worst %.1f ms\n"
      "  hostile: still open %ld, cut for the budget %ld, for the lifetime %ld, otherwise %ld, "
      "whole %ld\n"
      "  peak RSS %ld KiB (%ld above idle), accepted sockets %ld KiB, both %ld KiB (budget + "
      "8 MiB above idle is %ld KiB)\n",
      clients, kind.c_str(), budget.c_str(), preload.empty() ? "" : ", SO_RCVBUF capped as stock",
      waits_ms.size(), kProbes, Percentile(waits_ms, 0.5), Percentile(waits_ms, 0.99),
      waits_ms.empty() ? -1.0 : *std::max_element(waits_ms.begin(), waits_ms.end()), open_at_end,
      budget_cuts, lifetime_cuts, other_cuts, whole_streams, peak_rss.load(),
      peak_rss.load() - idle, peak_sockets.load(), peak_sum.load(),
      idle + (std::atol(budget.c_str()) + 8) * 1024);
  return waits_ms.size() == kProbes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode != "streams" && mode != "trickle" && mode != "stalled" && mode != "throughput" &&
      mode != "senders" && mode != "hostile") {
    std::fprintf(
        stderr,
        "usage: flood RECEIVER streams [CLIENTS] [BYTES] [SECONDS] [BUDGET_MIB]\n"
        "       flood RECEIVER trickle [CLIENTS] [SECONDS]\n"
        "       flood RECEIVER stalled [CLIENTS] [BUDGET_MIB] [text|json]\n"
        "       flood RECEIVER throughput FLOOR [SECONDS] [CPU]\n"
        "       flood RECEIVER senders SENDER [CLIENTS] [BUDGET_MIB] [NICE]\n"
        "       flood RECEIVER hostile stalled|trickling|trickling-small|slow|quiet|backlog\n"
        "             [CLIENTS]"
        " [BUDGET_MIB] [stock]\n");
    return 2;
  }
  if (mode == "throughput" && argc > 3) {
    const long seconds = argc > 4 ? std::atol(argv[4]) : 5;
    const int cpu = argc > 5 ? std::atoi(argv[5]) : -1;
    const Rate ours =
        EventsPerSecond({std::filesystem::absolute(argv[1]).string(), "--json"}, seconds, cpu);
    const Rate floor = EventsPerSecond({std::filesystem::absolute(argv[3]).string()}, seconds, cpu);
    std::printf(
        "throughput, 8 client threads, %ld s%s: receiver %.0f events/s, %.1f us CPU each; floor "
        "%.0f events/s, %.1f us CPU each; rate x%.2f, CPU per event x%.2f of the floor\n",
        seconds, cpu >= 0 ? ", each program alone on one core" : "", ours.per_second,
        ours.cpu_us_per_event, floor.per_second, floor.cpu_us_per_event,
        ours.per_second / floor.per_second, ours.cpu_us_per_event / floor.cpu_us_per_event);
    return 0;
  }
  if (mode == "senders" && argc > 3) {
    return Senders(std::filesystem::absolute(argv[1]).string(), argv[3],
                   argc > 4 ? std::atol(argv[4]) : 500, argc > 5 ? argv[5] : "64",
                   argc > 6 ? std::atoi(argv[6]) : 0);
  }
  if (mode == "hostile" && argc > 3) {
    const std::string kind = argv[3];
    const long fallback = kind == "trickling"         ? 36
                          : kind == "trickling-small" ? 1
                          : kind == "quiet"           ? 4000
                          : kind == "backlog"         ? 5000
                                                      : 300;
    std::string preload;
    if (argc > 6 && std::string(argv[6]) == "stock") {
      preload = (std::filesystem::absolute(argv[0]).parent_path() / "librcvbuf_cap.so").string();
    }
    return Hostile(std::filesystem::absolute(argv[1]).string(), kind,
                   argc > 4 ? std::atol(argv[4]) : fallback, argc > 5 ? argv[5] : "64", preload);
  }
  if (mode == "stalled") {
    const std::string format = argc > 5 ? argv[5] : "text";
    return Stalled(std::filesystem::absolute(argv[1]).string(), argc > 3 ? std::atol(argv[3]) : 50,
                   argc > 4 ? argv[4] : "4", format == "json");
  }
  const bool streams = mode == "streams";
  const auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  const std::string receiver = std::filesystem::absolute(argv[1]).string();
  const long clients = arg(3, streams ? 300 : 16000);
  const long bytes = streams ? arg(4, 1000000) : 0;
  const long seconds = arg(streams ? 5 : 4, 12);
  const std::string budget = std::to_string(streams ? arg(6, 64) : 64);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t recv = Spawn({receiver, "--json", "--budget", budget, "--timeout", "10", "--lifetime",
                            std::to_string(seconds + 60)},
                           out[1]);
  close(out[1]);

  // Reads the receiver's output as it comes, noting when each probe's line arrives.
  constexpr std::size_t kMaxProbes = 1000;
  std::vector<Clock::time_point> seen(kMaxProbes);
  std::mutex seen_mutex;
  std::atomic<std::uint16_t> port = 0;
  std::atomic<long> output_bytes = 0;
  std::atomic<long> cut = 0;
  std::thread reader([&] {
    const std::string key = "\"msg\":\"probe ";
    std::string line;
    char buf[1 << 16];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
      output_bytes += n;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          if (line.size() < 512) line += buf[i];
          continue;
        }
        if (line.rfind("listening on 127.0.0.1:", 0) == 0) {
          port = static_cast<std::uint16_t>(std::atoi(line.c_str() + 23));
        }
        if (line.find("\"cut\":\"") != std::string::npos) ++cut;
        if (const std::size_t at = line.find(key); at != std::string::npos) {
          const auto probe = static_cast<std::size_t>(std::atol(line.c_str() + at + key.size()));
          const std::lock_guard lock(seen_mutex);
          if (probe < kMaxProbes) seen[probe] = Clock::now();
        }
        line.clear();
      }
    }
  });
  while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  KernelShare kernel;
  const auto setup_start = Clock::now();
  const std::string first = streams ? std::string(static_cast<std::size_t>(bytes), 'F') : "F";
  std::vector<int> open;
  for (long i = 0; i < clients; ++i) {
    const int fd = Connect(port);
    if (fd >= 0 && SendAll(fd, first)) {
      open.push_back(fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  // The window starts once the receiver has taken in the first burst: the figures are those
  // of a standing flood, not of the burst that set it up.
  for (double cpu = CpuSeconds(recv), last = -1; cpu - last > 0.005; cpu = CpuSeconds(recv)) {
    last = cpu;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double setup_s = std::chrono::duration<double>(Clock::now() - setup_start).count();

  // The window: every open connection sends a byte every two seconds, spread over the two
  // seconds, while a probe goes out every 250 ms.
  const double cpu_before = CpuSeconds(recv);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  constexpr auto kTick = std::chrono::milliseconds(10);
  constexpr auto kProbeEvery = std::chrono::milliseconds(250);
  const std::size_t per_tick = open.size() / 200 + 1;
  std::vector<Clock::time_point> sent;
  std::size_t next_fd = 0;
  auto next_probe = start;
  for (auto tick = start; tick < end; tick += kTick) {
    std::this_thread::sleep_until(tick);
    for (std::size_t k = 0; k < per_tick && !open.empty(); ++k) {
      (void)send(open[next_fd], "F", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      next_fd = (next_fd + 1) % open.size();
    }
    if (Clock::now() >= next_probe && sent.size() < kMaxProbes) {
      const int fd = Connect(port);
      if (fd >= 0) {
        (void)SendAll(fd, Probe("probe " + std::to_string(sent.size())));
        close(fd);
      }
      sent.push_back(Clock::now());
      next_probe += kProbeEvery;
    }
  }
  // Late probes get a moment; one that never comes counts as missing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = CpuSeconds(recv) - cpu_before;
  const double window_s = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = StatusKiB(recv, "VmHWM:");
  const long kernel_peak = kernel.Peak();
  const long written = output_bytes.load();
  kill(recv, SIGTERM);
  for (const int fd : open) close(fd);
  waitpid(recv, nullptr, 0);
  reader.join();

  std::vector<double> latency_ms;
  {
    const std::lock_guard lock(seen_mutex);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (seen[i] != Clock::time_point{}) {
        latency_ms.push_back(std::chrono::duration<double, std::milli>(seen[i] - sent[i]).count());
      }
    }
  }
  if (streams) {
    std::printf("%zu slow streams of %ld bytes, budget %s MiB", open.size(), bytes, budget.c_str());
  } else {
    std::printf("%zu connections sending a byte every 2 s", open.size());
  }
  std::printf(
      " (set up in %.1f s), %ld s:\n  probes served %zu of %zu, latency p50 %.1f ms, p99 %.1f "
      "ms; receiver CPU %.2f s in %.1f s (%.2f s per 12 s); peak RSS %ld KiB; the kernel's TCP "
      "memory %ld KiB; output %ld bytes; streams cut %ld\n",
      setup_s, seconds, latency_ms.size(), sent.size(), Percentile(latency_ms, 0.5),
      Percentile(latency_ms, 0.99), cpu, window_s, cpu * 12 / window_s, peak, kernel_peak, written,
      cut.load());
  return latency_ms.size() == sent.size() ? 0 : 1;
}
