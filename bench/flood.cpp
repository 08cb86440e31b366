// Floods a real ostrelle-recv with slow clients, each sending just under its 1 MiB limit and then
// one byte every two seconds, while the real sender delivers ordinary events; reports the
// receiver's peak resident set and how many of the events it served.
//
//   flood RECEIVER SENDER [CLIENTS=800] [SECONDS=10] [BUDGET_MIB=64]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& argv, int out_fd, const std::string& cwd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (out_fd >= 0) dup2(out_fd, 1);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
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

long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: flood RECEIVER SENDER [CLIENTS] [SECONDS] [BUDGET_MIB]\n");
    return 2;
  }
  const std::string receiver = std::filesystem::absolute(argv[1]).string();
  const std::string sender = std::filesystem::absolute(argv[2]).string();
  const int clients = argc > 3 ? std::atoi(argv[3]) : 800;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const std::string budget = argc > 5 ? argv[5] : "64";
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t recv = Spawn({receiver, "--json", "--budget", budget, "--timeout", "10", "--lifetime",
                            std::to_string(seconds + 30)},
                           out[1], "");
  close(out[1]);
  // Reads the receiver's output as it comes and counts what it reports.
  std::atomic<std::uint16_t> port = 0;
  std::atomic<long> events = 0;
  std::atomic<long> cut = 0;
  std::thread reader([&] {
    std::string line;
    char buf[1 << 16];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          if (line.size() < 256) line += buf[i];
          continue;
        }
        if (line.rfind("listening on 127.0.0.1:", 0) == 0) {
          port = static_cast<std::uint16_t>(std::atoi(line.c_str() + 23));
        }
        if (line.find("\"signature\":") != std::string::npos) ++events;
        if (line.find("\"cut\":\"") != std::string::npos) ++cut;
        line.clear();
      }
    }
  });
  while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto start = Clock::now();
  const std::string almost(1048575, 'F');
  std::vector<int> open;
  for (int i = 0; i < clients; ++i) {
    const int fd = Connect(port);
    if (fd >= 0 && SendAll(fd, almost)) open.push_back(fd);
  }
  const auto flooded = Clock::now();

  const auto dir = std::filesystem::temp_directory_path() / ("flood-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  long sent = 0;
  auto next_trickle = Clock::now();
  while (Clock::now() - flooded < std::chrono::seconds(seconds)) {
    if (Clock::now() >= next_trickle) {
      for (const int fd : open) (void)send(fd, "F", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      next_trickle += std::chrono::seconds(2);
    }
    const pid_t s = Spawn({sender, std::to_string(port), "1", "7", "avi", "2", "3", "xyz", "flood"},
                          -1, dir.string());
    int status = 0;
    waitpid(s, &status, 0);
    ++sent;
  }
  // The last events' connections close a second after their send.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long peak = PeakKiB(recv);
  kill(recv, SIGTERM);
  waitpid(recv, nullptr, 0);
  reader.join();
  for (const int fd : open) close(fd);
  std::filesystem::remove_all(dir);

  const double flood_s = std::chrono::duration<double>(flooded - start).count();
  std::printf(
      "clients %d x %zu bytes (flooded in %.1f s), budget %s MiB: peak RSS %ld KiB; "
      "events sent %ld, served %ld; streams cut %ld\n",
      clients, almost.size(), flood_s, budget.c_str(), peak, sent, events.load(), cut.load());
  return events == sent ? 0 : 1;
}
