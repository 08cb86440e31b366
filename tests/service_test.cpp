// The receiver as the service manager runs it: on a socket it is passed, restarted while senders
// run, telling its state, and writing one journal entry per stream to a real journald.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "receiver/policy.h"
#include "receiver/store.h"
#include "tests/golden.h"
#include "tests/support.h"

namespace {

using testing_support::HeldSocket;
using testing_support::kStockBuffer;
using testing_support::kUnitBuffer;
using testing_support::Messages;
using testing_support::ReadUntil;
using testing_support::ReceiverOn;
using testing_support::RunSpec;
using testing_support::TempDir;

int Send(std::uint16_t port, const std::string& msg) {
  return testing_support::SendExample(port, msg).exit_code;
}

bool Built() { return OSTRELLE_HAVE_SYSTEMD != 0; }

TEST(Service, ServesThePassedSocket) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  HeldSocket held;
  const auto child = testing_support::Start(ReceiverOn(held.fd, {"--json", "--count", "1"}));
  // The port it serves is the one it was passed, whatever --port says.
  const std::string first = testing_support::ReadLine(child, child.err_fd);
  EXPECT_EQ(first, "listening on 127.0.0.1:" + std::to_string(held.port) + "\n");
  EXPECT_EQ(Send(held.port, "passed"), 0);
  const auto got = testing_support::Wait(child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("\"msg\":\"passed\""), std::string::npos) << got.out;
}

TEST(Service, RefusesAPassedDescriptorThatIsNoListeningTcpSocket) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int unbound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int datagram = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (const int fd : {pipe_fds[0], unbound, datagram}) {
    const auto got = testing_support::RunProgram(ReceiverOn(fd, {}));
    EXPECT_EQ(got.exit_code, 1) << fd;
    EXPECT_EQ(got.err, "ostrelle-recv: socket LISTEN_FDS: not a listening IPv4 TCP socket\n");
    EXPECT_EQ(got.out, "");
  }
  for (const int fd : {pipe_fds[0], pipe_fds[1], unbound, datagram}) close(fd);
}

// Every event sent while the receiver is restarted, again and again on one held socket, is
// printed exactly once by one of its instances.
TEST(Service, NoEventIsLostOrDoubledAcrossRestarts) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  HeldSocket held;
  constexpr int kSenders = 4;
  constexpr int kEach = 6;
  std::atomic<int> failed_sends = 0;
  std::vector<std::future<void>> senders;
  std::string printed;
  auto child = testing_support::Start(ReceiverOn(held.fd, {"--json"}));
  ASSERT_NE(testing_support::ReadLine(child, child.err_fd), "");
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [&held, &failed_sends, s] {
      for (int i = 0; i < kEach; ++i) {
        if (Send(held.port, "e" + std::to_string(s) + "-" + std::to_string(i)) != 0) {
          ++failed_sends;
        }
      }
    }));
  }
  // Each sender's run takes a second: restart the receiver three times while they run.
  for (int restart = 0; restart < 3; ++restart) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    testing_support::Signal(child, SIGTERM);
    const auto got = testing_support::Wait(child);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    printed += got.out;
    child = testing_support::Start(ReceiverOn(held.fd, {"--json"}));
    ASSERT_NE(testing_support::ReadLine(child, child.err_fd), "");
  }
  for (auto& sender : senders) sender.get();
  EXPECT_EQ(failed_sends, 0);
  // Everything sent is in; the last instance prints it as it stops.
  testing_support::Signal(child, SIGTERM);
  const auto last = testing_support::Wait(child);
  EXPECT_EQ(last.exit_code, 0) << last.err;
  printed += last.out;
  std::map<std::string, int> seen;
  const std::regex msg(R"re("msg":"(e\d-\d)")re");
  for (auto it = std::sregex_iterator(printed.begin(), printed.end(), msg);
       it != std::sregex_iterator(); ++it) {
    ++seen[(*it)[1]];
  }
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "e" + std::to_string(s) + "-" + std::to_string(i);
      EXPECT_EQ(seen[name], 1) << name;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));
}

// What `child` prints until `marker` has come `want` times, each piece within the I/O
// deadline; all that was read is returned, the rest is left for Wait.
TEST(Service, EveryEventUpToTheStreamLimitComesWholeWhateverTheSocketsBuffer) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  // A stock machine's buffer, and the kernel's default, which a socket unit without
  // ReceiveBuffer= passes: events past what either holds unread come whole all the same, the
  // connection's own buffer raised or its start read into memory, up to the limit of 1 MiB.
  for (const int buffer : {kStockBuffer, 0}) {
    const std::string name = buffer == 0 ? "the kernel's default" : "a stock buffer";
    HeldSocket held(buffer);
    const auto child = testing_support::Start(ReceiverOn(held.fd, {"--json", "--streams", "3"}));
    ASSERT_NE(testing_support::ReadLine(child, child.err_fd), "") << name;
    TempDir tmp;
    // The longest event a sender can send: 131,071 bytes of trailing data.
    EXPECT_EQ(
        testing_support::RunProgram(
            testing_support::Invocation(testing_support::LinkBinary(tmp.path()),
                                        golden::ExampleArgs(std::to_string(held.port),
                                                            std::string(131071, 't'), "longest")))
            .exit_code,
        0)
        << name;
    testing_support::SendRaw(held.port, golden::ExampleImage(std::string(300000, 'o'), "over"));
    testing_support::SendRaw(held.port,
                             golden::ExampleImage(std::string((1 << 20) - 174, 'm'), "most"));
    const auto got = testing_support::Wait(child);
    EXPECT_EQ(got.exit_code, 0) << name << ": " << got.err;
    for (const char* whole : {"\"received\":131245,\"size_pkt\":171,\"size_agrees\":true",
                              "\"received\":300174,", "\"received\":1048576,"}) {
      EXPECT_NE(got.out.find(whole), std::string::npos) << name << ": " << whole;
    }
    EXPECT_EQ(got.out.find("\"cut\":"), std::string::npos)
        << name << ": " << got.out.substr(0, 300);
  }
}

TEST(Service, EventsQueuedOnADefaultBufferBeforeTheStartComeWhole) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  // Connections made before any receiver ran keep the buffer they were made with, the kernel's
  // default, whatever the receiver then sets on the listener: each holds more than it can
  // leave unread, its sender stalled at a closed window until the receiver makes room.
  constexpr int kEvents = 20;
  HeldSocket held(0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kEvents; ++i) {
    senders.emplace_back([&held, i] {
      testing_support::SendRaw(
          held.port, golden::ExampleImage(std::string(131000, 'q'), "q" + std::to_string(i)));
    });
  }
  auto child = testing_support::Start(ReceiverOn(held.fd, {"--json"}));
  ASSERT_NE(testing_support::ReadLine(child, child.err_fd), "");
  std::string printed = ReadUntil(child, "\"msg\":", kEvents);
  for (auto& sender : senders) sender.join();
  testing_support::Signal(child, SIGTERM);
  const auto got = testing_support::Wait(child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  printed += got.out;
  const auto seen = Messages(printed);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(printed.find("\"cut\":"), std::string::npos) << printed.substr(0, 300);
  for (const auto& [msg, times] : seen) EXPECT_EQ(times, 1) << msg;
}

TEST(Service, ACountPrintsEveryStreamItTookAndLeavesTheRestQueued) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  HeldSocket held;
  auto first = testing_support::Start(ReceiverOn(held.fd, {"--json", "--count", "1"}));
  ASSERT_NE(testing_support::ReadLine(first, first.err_fd), "");
  // Five senders in their pause, whole events sent, then one that closes at once.
  std::vector<int> pausing;
  for (int i = 0; i < 5; ++i) {
    pausing.push_back(testing_support::SendRaw(
        held.port, golden::ExampleImage("p", "pausing " + std::to_string(i)), true));
  }
  testing_support::SendRaw(held.port, golden::ExampleImage("c", "closed"));
  const std::string line = testing_support::ReadLine(first);
  for (const int fd : pausing) testing_support::CloseFd(fd);
  auto got = testing_support::Wait(first);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  std::string printed = line + got.out;
  // What the first did not take waits on the socket for the next.
  const int left = 6 - static_cast<int>(Messages(printed).size());
  if (left > 0) {
    auto second = testing_support::Start(ReceiverOn(held.fd, {"--json"}));
    ASSERT_NE(testing_support::ReadLine(second, second.err_fd), "");
    printed += ReadUntil(second, "\"msg\":", left);
    testing_support::Signal(second, SIGTERM);
    got = testing_support::Wait(second);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    printed += got.out;
  }
  const auto seen = Messages(printed);
  EXPECT_EQ(seen.size(), 6U) << printed;
  for (const auto& [msg, times] : seen) EXPECT_EQ(times, 1) << msg;
}

// How many connections wait in the queue of the listening socket `fd`, as the kernel counts
// them.
int Queued(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0
             ? static_cast<int>(info.tcpi_unacked)
             : -1;
}

TEST(Service, ConnectionsQueuedAtAStopAreLeftToTheNextInstance) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  HeldSocket held(kUnitBuffer);
  // Unread reports fill the budget: the receiver takes nothing more, so the senders after them
  // wait in the socket's queue when the stop comes, and the last sends only after this
  // instance has gone.
  auto first = testing_support::Start(ReceiverOn(held.fd, {"--json", "--budget", "1"}));
  ASSERT_NE(testing_support::ReadLine(first, first.err_fd), "");
  const int out = first.out_fd;
  first.out_fd = -1;
  // Reports of 6 MiB each: once the first fills the pipe, the receiver holds back, and the
  // streams sent after it wait in the socket's queue.
  constexpr int kBig = 3;
  const auto big = [&held](int i) {
    testing_support::SendRaw(held.port, golden::ExampleImage(std::string((1 << 20) - 174, '\x01'),
                                                             "big " + std::to_string(i)));
  };
  big(0);
  int unread = 0;
  for (int i = 0; i < 1000 && unread < 65536; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioctl(out, FIONREAD, &unread);
  }
  ASSERT_GE(unread, 65536) << "the first report never filled the pipe";
  for (int i = 1; i < kBig; ++i) big(i);
  int queued = 0;
  for (int i = 0; i < 1000 && queued < kBig - 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queued = Queued(held.fd);
  }
  ASSERT_EQ(queued, kBig - 1) << "the receiver never held back";
  // Behind those in the queue: taken only if they are.
  const int late = testing_support::SendRaw(held.port, "", true);
  testing_support::Signal(first, SIGTERM);
  std::string printed;
  char buf[1 << 16];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) {
    printed.append(buf, static_cast<std::size_t>(n));
  }
  close(out);
  EXPECT_EQ(testing_support::Wait(first).exit_code, 0);
  const std::string image = golden::ExampleImage("l", "late");
  ASSERT_EQ(send(late, image.data(), image.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(image.size()));
  testing_support::CloseFd(late);
  auto second = testing_support::Start(ReceiverOn(held.fd, {"--json"}));
  ASSERT_NE(testing_support::ReadLine(second, second.err_fd), "");
  printed += ReadUntil(second, "\"msg\":\"late\"", 1);
  testing_support::Signal(second, SIGTERM);
  const auto got = testing_support::Wait(second);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  printed += got.out;
  const auto seen = Messages(printed);
  EXPECT_EQ(seen.size(), kBig + 1U);
  EXPECT_EQ(seen.count("late"), 1U);
  for (const auto& [msg, times] : seen) EXPECT_EQ(times, 1) << msg;
}

TEST(Service, AStopDuringABurstOfBigEventsLosesNone) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  // 1 MiB events of control bytes, whose JSON reports take six bytes a byte: the stop must read
  // and write every one it accepted at the output's pace, however long that takes, and leave the
  // rest queued for the next instance.
  HeldSocket held(kUnitBuffer);
  const bool slow = testing_support::kAddressSanitized || testing_support::Emulated();
  const int events = slow ? 20 : 200;
  const std::size_t size = slow ? 128 << 10 : 1 << 20;
  auto first = testing_support::Start(ReceiverOn(held.fd, {"--json"}));
  ASSERT_NE(testing_support::ReadLine(first, first.err_fd), "");
  std::vector<std::string> images;
  for (int i = 0; i < events; ++i) {
    images.push_back(
        golden::ExampleImage(std::string(size - 174, '\x01'), "b" + std::to_string(i)));
  }
  std::vector<std::thread> senders;
  for (const std::string& image : images) {
    senders.emplace_back([&held, &image] { testing_support::SendRaw(held.port, image); });
  }
  // The stop comes once the burst is under way.
  std::string printed = ReadUntil(first, "\"msg\":", 1);
  const std::size_t before_stop = Messages(printed).size();
  testing_support::Signal(first, SIGTERM);
  auto got = testing_support::Wait(first, std::chrono::seconds(120));
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(got.exit_code, 0) << got.err;
  printed += got.out;
  // What the first still owed at the stop is within its budget of 64 MiB: the reports of the
  // streams it had taken, and those taken empty in its last round of accepting.
  const std::size_t by_first = Messages(printed).size();
  const std::size_t owed_at_most =
      (64 << 20) / receiver::ReportBound(size) + receiver::kAcceptBurst;
  EXPECT_LE(by_first - before_stop, owed_at_most);
  if (!slow) {
    EXPECT_LT(got.max_rss_kb, (64 + 8) * 1024);
  }
  auto second = testing_support::Start(ReceiverOn(held.fd, {"--json"}));
  ASSERT_NE(testing_support::ReadLine(second, second.err_fd), "");
  const int left = events - static_cast<int>(by_first);
  if (left > 0) printed += ReadUntil(second, "\"msg\":", left);
  testing_support::Signal(second, SIGTERM);
  got = testing_support::Wait(second, std::chrono::seconds(120));
  EXPECT_EQ(got.exit_code, 0) << got.err;
  printed += got.out;
  const auto seen = Messages(printed);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(events)) << "the second said: " << got.err;
  for (const auto& [msg, times] : seen) EXPECT_EQ(times, 1) << msg;
}

TEST(Service, AStopOnAPassedSocketWaitsWithoutSpinning) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  // The service manager keeps its copy of the socket, so a connection queued after the stop
  // began keeps it readable: a stop that left it watched would spin through its grace.
  HeldSocket held;
  auto child = testing_support::Start(ReceiverOn(held.fd, {"--json", "--count", "1"}));
  ASSERT_NE(testing_support::ReadLine(child, child.err_fd), "");
  const int open = testing_support::SendRaw(held.port, "$Events", true);
  EXPECT_EQ(Send(held.port, "counted"), 0);
  ASSERT_NE(testing_support::ReadLine(child), "");
  const int queued = testing_support::SendRaw(held.port, "", true);
  const auto got = testing_support::Wait(child);
  testing_support::CloseFd(open);
  testing_support::CloseFd(queued);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("still open when the receiver stopped"), std::string::npos) << got.out;
  // Its grace is 2 s: a spin spends most of it on a processor, a wait next to nothing.
  EXPECT_LT(got.cpu_seconds, 0.3);
}

// A port that was free a moment ago: systemd-socket-activate takes an address, not a socket.
std::uint16_t FreePort() {
  const HeldSocket probe;
  return probe.port;
}

TEST(Service, RunsUnderTheRealSocketActivator) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  if (testing_support::Emulated()) GTEST_SKIP() << "the activator is the build machine's program";
  if (access("/usr/bin/systemd-socket-activate", X_OK) != 0) {
    GTEST_SKIP() << "no systemd-socket-activate";
  }
  const std::uint16_t port = FreePort();
  RunSpec run;
  run.exec = "/usr/bin/systemd-socket-activate";
  run.argv = {"systemd-socket-activate",
              "-l",
              "127.0.0.1:" + std::to_string(port),
              testing_support::ReceiverPath(),
              "--json",
              "--count",
              "2"};
  const auto child = testing_support::Start(run);
  // It listens at once and starts the receiver on the first connection.
  EXPECT_EQ(testing_support::ReadLine(child, child.err_fd),
            "Listening on 127.0.0.1:" + std::to_string(port) + " as 3.\n");
  EXPECT_EQ(Send(port, "activated"), 0);
  // Its socket has the kernel's default buffer, which an unread stream would stop at: the
  // receiver gives it its own, and a 1 MiB event comes whole.
  testing_support::SendRaw(port, golden::ExampleImage(std::string((1 << 20) - 174, 'a'), "big"));
  const auto got = testing_support::Wait(child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("\"msg\":\"activated\""), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("\"received\":1048576,\"size_pkt\":65534,\"size_agrees\":true"),
            std::string::npos)
      << got.out.substr(0, 300);
}

// `prefix` and the number. Appended: g++ 12 warns falsely (-Wrestrict) of "..." + a temporary.
std::string Numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

// A datagram socket bound where NOTIFY_SOCKET names, as the service manager listens, keeping
// the descriptors it is given to store (FDSTORE=1, SCM_RIGHTS) by their names, as its store
// does, until told to remove them.
struct NotifySocket {
  TempDir dir;
  std::string path = dir.path() + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::map<std::string, platform::Fd> stored;
  int streams_stored = 0;  // connections ever stored: the table's name is not a stream's
  int removed = 0;
  int removals = 0;  // FDSTOREREMOVE messages, whatever they name
  NotifySocket() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
  }
  ~NotifySocket() { close(fd); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next message that tells a state ("READY=1"), keeping or removing what those before it
  // stored; "" when none comes within the I/O deadline.
  std::string Next() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
    while (Receive(deadline, text)) {
      if (!text.starts_with("FDSTORE")) return text;
    }
    return {};
  }
  // Takes messages until `done` holds; false when it does not within the I/O deadline.
  template <typename F>
  bool Until(F done) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
    while (!done()) {
      if (!Receive(deadline, text)) return false;
    }
    return true;
  }
  // Takes one message each `every`, as a busy manager does, until `stop`.
  void Pace(const std::atomic<bool>& stop, std::chrono::milliseconds every) {
    std::string text;
    while (!stop) {
      Receive(std::chrono::steady_clock::now() + every, text);
      std::this_thread::sleep_for(every);
    }
  }
  // Whatever has come already.
  void Drain() {
    std::string text;
    while (Receive(std::chrono::steady_clock::now(), text)) {
    }
  }

 private:
  bool Receive(std::chrono::steady_clock::time_point deadline, std::string& text) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiter{fd, POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1) return false;
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return false;
    text.assign(buf, static_cast<std::size_t>(n));
    std::vector<platform::Fd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
        fds.emplace_back(received);
      }
    }
    std::string name;
    if (const auto at = text.find("FDNAME="); at != std::string::npos) {
      name = text.substr(at + 7, text.find('\n', at) - at - 7);
    }
    if (text.find("FDSTORE=1") != std::string::npos && fds.size() == 1) {
      streams_stored += name != "streams" ? 1 : 0;
      stored[name] = std::move(fds[0]);
    } else if (text.find("FDSTOREREMOVE=1") != std::string::npos) {
      removed += stored.erase(name) > 0 ? 1 : 0;
      ++removals;
    }
    return true;
  }
};

// A receiver on a held socket with the unit's buffer, under a stand-in service manager, which
// it has told it is ready.
struct Managed {
  NotifySocket notify;
  HeldSocket held{kUnitBuffer};
  testing_support::Receiver recv;
  bool ready = false;
  explicit Managed(const std::vector<std::string>& options) {
    RunSpec run = ReceiverOn(held.fd, options);
    run.env["NOTIFY_SOCKET"] = notify.path;
    recv = {testing_support::Start(run), held.port};
    ready = notify.Next() == "READY=1";
  }
};

TEST(Service, TellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  NotifySocket notify;
  RunSpec run;
  run.exec = testing_support::ReceiverPath();
  run.argv = {"ostrelle-recv"};
  run.env["NOTIFY_SOCKET"] = notify.path;
  const auto child = testing_support::Start(run);
  // Ready once it serves: when READY=1 comes, the listening line is out already, and the port
  // it names takes a connection.
  EXPECT_EQ(notify.Next(), "READY=1");
  pollfd out{child.out_fd, POLLIN, 0};
  EXPECT_EQ(poll(&out, 1, 0), 1) << "READY=1 came before the listening line";
  const std::string first = testing_support::ReadLine(child);
  ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
  const int port = std::stoi(first.substr(std::string("listening on 127.0.0.1:").size()));
  EXPECT_EQ(Send(static_cast<std::uint16_t>(port), "ready"), 0);
  // A stream still open makes the stop last its grace: while it moves, the manager is told to
  // wait the stall bound and a margin longer, so that the receiver's own verdict comes first.
  const int open = testing_support::SendRaw(static_cast<std::uint16_t>(port), "$Ev", true);
  testing_support::Signal(child, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(notify.Next(), "EXTEND_TIMEOUT_USEC=13000000");
  const auto got = testing_support::Wait(child);
  testing_support::CloseFd(open);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("Msg       ready"), std::string::npos) << got.out;
}

// A manager that reads nothing fills its socket's queue (10 datagrams by default): a stop still
// ends, saying what went unsaid; what the receiver did not take waits in the queue for the next
// instance.
TEST(Service, AServiceManagerThatReadsNothingNeverKeepsTheReceiverFromStopping) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  NotifySocket notify;
  HeldSocket held(kUnitBuffer);
  RunSpec run = ReceiverOn(held.fd, {"--json"});
  run.env["NOTIFY_SOCKET"] = notify.path;
  const auto child = testing_support::Start(run);
  ASSERT_EQ(notify.Next(), "READY=1");
  constexpr int kEvents = 60;
  for (int i = 0; i < kEvents; ++i) {
    testing_support::SendRaw(held.port, golden::ExampleImage("x", Numbered("m", i)));
  }
  const auto most = static_cast<int>(receiver::kMostUnstored);
  std::string printed;
  for (int i = 0; i < most; ++i) printed += testing_support::ReadLine(child) + "\n";
  testing_support::Signal(child, SIGTERM);
  const auto got = testing_support::Wait(child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.err.find("messages to it not sent"), std::string::npos) << got.err;
  const auto seen = Messages(printed + got.out);
  for (const auto& [msg, times] : seen) EXPECT_EQ(times, 1) << msg;
  EXPECT_EQ(static_cast<int>(seen.size()) + Queued(held.fd), kEvents);
}

// A manager that reads nothing for 2 s while events come whose reports wait for a stalled
// reader: the messages it could not take wait in the receiver and go out as its socket takes
// them again, so that it keeps every stream; once the reports are written it is told so once for
// each, never again at a later wake.
TEST(Service, AManagerThatPausesKeepsEveryStreamAndIsToldOnceOfEachWritten) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  Managed m({"--json"});
  ASSERT_TRUE(m.ready);
  constexpr int kEvents = 30;
  const int out = testing_support::TakeOutput(m.recv);
  // The first report fills the pipe, which nobody reads yet: none after it is written.
  testing_support::SendRaw(m.held.port, golden::ExampleImage(std::string(100000, '\xFF'), "m0"));
  ASSERT_TRUE(testing_support::AwaitUnread(out, 65536)) << "the pipe never filled";
  for (int i = 1; i < kEvents; ++i) {
    testing_support::SendRaw(m.held.port, golden::ExampleImage("x", Numbered("m", i)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(m.notify.Until([&m] { return m.notify.streams_stored == kEvents; }))
      << m.notify.streams_stored << " of " << kEvents << " kept";
  EXPECT_EQ(m.notify.removals, 0);
  testing_support::Signal(m.recv.child, SIGTERM);
  auto printed = std::async(std::launch::async, [out] { return testing_support::ReadToEnd(out); });
  EXPECT_TRUE(m.notify.Until([&m] { return m.notify.removals >= kEvents; }))
      << m.notify.removals << " let go";
  const std::string text = printed.get();
  close(out);
  const auto got = testing_support::Wait(m.recv.child);
  m.notify.Drain();
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(Messages(text).size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(m.notify.streams_stored, kEvents);
  EXPECT_EQ(m.notify.removals, kEvents);
  EXPECT_EQ(m.notify.removed, kEvents);
}

// The table the manager keeps says when each kept stream's last byte came, so that an instance
// that adopts it after a crash counts its quiet time on from there where the kernel cannot say.
TEST(Service, TheStoresTableFollowsAKeptStreamsLastByte) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  Managed m({"--json"});
  ASSERT_TRUE(m.ready);
  const int open = testing_support::SendRaw(m.held.port, "$Ev", true);
  ASSERT_TRUE(m.notify.Until([&m] { return m.notify.streams_stored == 1; }));
  ASSERT_EQ(m.notify.stored.count(std::string(receiver::kTableName)), 1U);
  const int table = m.notify.stored.at(std::string(receiver::kTableName)).get();
  // What the table says of the one stream: how long after its acceptance its last byte came.
  const auto last_after_accepted = [table] {
    std::vector<receiver::KeptEntry> entries(receiver::kMostKept);
    const auto bytes = static_cast<ssize_t>(entries.size() * sizeof entries[0]);
    if (pread(table, entries.data(), static_cast<std::size_t>(bytes), 0) != bytes) return -1L;
    for (const auto& e : entries) {
      if (e.used != 0) return static_cast<long>((e.last_byte_ns - e.accepted_ns) / 1000000);
    }
    return -1L;
  };
  // More comes at least 300 ms after it was kept, so after its acceptance.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(send(open, "ents$", 5, MSG_NOSIGNAL), 5);
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
  long after = -1;
  while ((after = last_after_accepted()) < 290 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(after, 290) << "the table never saw the later bytes";
  testing_support::Signal(m.recv.child, SIGTERM);
  testing_support::CloseFd(open);
  EXPECT_EQ(testing_support::Wait(m.recv.child).exit_code, 0);
}

// A manager that takes some 200 messages a second, a burst of events whose reports nobody reads,
// and a SIGKILL as soon as the last is sent: what the receiver had accepted is stored, or still
// queued on the socket, but for the few it may hold unsent.
TEST(Service, AStoreThatFallsBehindLosesAtMostAFewAtAKill) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  Managed m({"--json"});
  ASSERT_TRUE(m.ready);
  const int out = testing_support::TakeOutput(m.recv);
  std::atomic<bool> stop = false;
  std::thread manager([&] { m.notify.Pace(stop, std::chrono::milliseconds(5)); });
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) {
    testing_support::SendRaw(m.held.port,
                             golden::ExampleImage(std::string(2000, 'x'), Numbered("m", i)));
  }
  testing_support::Signal(m.recv.child, SIGKILL);
  EXPECT_EQ(testing_support::Wait(m.recv.child).signal, SIGKILL);
  stop = true;
  manager.join();
  m.notify.Drain();
  std::string printed = testing_support::ReadToEnd(out);
  close(out);
  printed.resize(printed.rfind('\n') + 1);  // the line cut by the kill is not printed

  const int passed = static_cast<int>(m.notify.stored.size()) - 1 + Queued(m.held.fd);
  RunSpec second = ReceiverOn(m.held.fd, {"--json", "--streams", std::to_string(passed)});
  second.env["NOTIFY_SOCKET"] = m.notify.path;
  for (const auto& [name, fd] : m.notify.stored) second.stored_fds.emplace_back(fd.get(), name);
  const auto got = testing_support::Wait(testing_support::Start(second));
  EXPECT_EQ(got.exit_code, 0) << got.err;
  const auto seen = Messages(printed + got.out);
  const auto most = receiver::kMostUnstored;
  EXPECT_GE(seen.size() + most, static_cast<std::size_t>(kEvents))
      << kEvents - seen.size() << " lost";
}

TEST(Service, AReceiverThatCannotServeIsNeverReady) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  NotifySocket notify;
  const HeldSocket taken;
  RunSpec run;
  run.exec = testing_support::ReceiverPath();
  run.argv = {"ostrelle-recv", "--port", std::to_string(taken.port)};
  run.env["NOTIFY_SOCKET"] = notify.path;
  const auto got = testing_support::RunProgram(run);
  EXPECT_EQ(got.exit_code, 1) << got.err;
  EXPECT_NE(got.err.find("Address already in use"), std::string::npos) << got.err;
  char buf[256];
  EXPECT_LT(recv(notify.fd, buf, sizeof buf, MSG_DONTWAIT), 0) << "it told the service manager";
}

// How many streams the store's table (receiver/store.h) marks as being handled.
int BeingHandled(const platform::Fd& table) {
  const std::size_t size = receiver::kMostKept * sizeof(receiver::KeptEntry);
  void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED, table.get(), 0);
  if (at == MAP_FAILED) return -1;
  const auto* entries = static_cast<const receiver::KeptEntry*>(at);
  int handling = 0;
  for (std::size_t i = 0; i < receiver::kMostKept; ++i) {
    handling += entries[i].used != 0 && entries[i].handling != 0 ? 1 : 0;
  }
  munmap(at, size);
  return handling;
}

// The service manager's store, played by the test. The first receiver is killed with SIGKILL
// while: one event is printed; two are read, their reports queued behind a full output; three
// are sent whole and wait for their senders to close; one is half sent. The second is passed
// what the store kept. Every event is printed at least once, and only what was not printed
// whole is printed again.
TEST(Service, AReceiverKilledMidStreamLosesNoEventItAccepted) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  NotifySocket notify;
  HeldSocket held(kUnitBuffer);
  RunSpec first = ReceiverOn(held.fd, {"--json"});
  first.env["NOTIFY_SOCKET"] = notify.path;
  testing_support::Receiver killed{testing_support::Start(first), held.port};
  ASSERT_EQ(notify.Next(), "READY=1");
  ASSERT_EQ(notify.stored.count("streams"), 1U) << "the table is stored first";
  const auto image = [](int i, std::size_t size = 3000) {
    return golden::ExampleImage(std::string(size, static_cast<char>('a' + i)), Numbered("m", i));
  };
  testing_support::SendRaw(held.port, image(1));
  const std::string printed = testing_support::ReadLine(killed.child);
  EXPECT_NE(printed.find("\"msg\":\"m1\""), std::string::npos) << printed;
  const int out = testing_support::TakeOutput(killed);
  std::vector<int> open;
  for (int i = 2; i <= 4; ++i) open.push_back(testing_support::SendRaw(held.port, image(i), true));
  const std::string five = image(5);
  open.push_back(testing_support::SendRaw(held.port, five.substr(0, 1000), true));
  // Nobody reads the output now: the first nearly fills it, the next two wait behind it (the
  // output holds 64 KiB).
  for (int i = 6; i <= 8; ++i) testing_support::SendRaw(held.port, image(i, 60000));
  // Each connection stored as it was taken, the printed one let go once it was out; the last
  // two read and waiting for the output.
  ASSERT_TRUE(notify.Until([&] { return notify.streams_stored == 8 && notify.removed >= 1; }))
      << notify.streams_stored << " stored, " << notify.removed << " removed";
  // Looked at once a round: the first of them may be let go between two looks, once written.
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
  int handled = 0;
  while ((handled = BeingHandled(notify.stored.at("streams"))) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(handled, 2);
  testing_support::Signal(killed.child, SIGKILL);
  const auto died = testing_support::Wait(killed.child);
  EXPECT_EQ(died.signal, SIGKILL);
  std::string before = testing_support::ReadToEnd(out);
  close(out);
  before.resize(before.rfind('\n') + 1);  // the line cut by the kill is not printed
  notify.Drain();

  // Two senders close before the next instance starts, two after.
  testing_support::CloseFd(open[0]);
  testing_support::CloseFd(open[1]);
  RunSpec second = ReceiverOn(held.fd, {"--json", "--streams", "6"});
  second.env["NOTIFY_SOCKET"] = notify.path;
  for (const auto& [name, fd] : notify.stored) second.stored_fds.emplace_back(fd.get(), name);
  const auto next = testing_support::Start(second);
  EXPECT_EQ(notify.Next(), "READY=1");
  testing_support::CloseFd(open[2]);
  EXPECT_EQ(write(open[3], five.data() + 1000, five.size() - 1000),
            static_cast<ssize_t>(five.size() - 1000));
  testing_support::CloseFd(open[3]);
  const auto got = testing_support::Wait(next);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out.find("\"cut\""), std::string::npos) << got.out.substr(0, 400);
  const auto again = testing_support::Messages(got.out);
  const auto earlier = testing_support::Messages(printed + before);
  for (int i = 1; i <= 8; ++i) {
    const std::string m = Numbered("m", i);
    const int times = (again.count(m) != 0 ? again.at(m) : 0);
    EXPECT_GE(times + (earlier.count(m) != 0 ? earlier.at(m) : 0), 1) << m << " lost";
    // What was printed whole is let go; a report cut by the kill, or whose letting go the
    // kill overtook, comes once more.
    EXPECT_LE(times, 1) << m;
    if (earlier.count(m) == 0) {
      EXPECT_EQ(times, 1) << m;
    }
  }
  EXPECT_EQ(again.count("m1"), 0U) << "printed and let go before the kill";
  // Each of them let go once written, by the second instance.
  EXPECT_TRUE(notify.Until([&] { return notify.stored.size() == 1; })) << notify.stored.size();
}

TEST(Service, AnAdoptedConnectionWhosePeerCannotBeNamedIsCutAsAnErrorNeverWatched) {
  // Passed back under a stream's name, a TCP socket that was never connected: it is handed on at
  // once, cut with the failure that says why, and the next connection is served as ever.
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  HeldSocket held;
  const platform::Fd lonely(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(lonely.valid());
  RunSpec run = ReceiverOn(held.fd, {"--json", "--streams", "2"});
  run.stored_fds.emplace_back(lonely.get(), receiver::StreamName(42));
  const auto child = testing_support::Start(run);
  EXPECT_EQ(testing_support::ReadLine(child, child.err_fd),
            "listening on 127.0.0.1:" + std::to_string(held.port) + "\n");
  EXPECT_EQ(Send(held.port, "after it"), 0);
  const auto got = testing_support::Wait(child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("{\"from\":\"unknown\",\"malformed\":\"truncated: getpeername an "
                         "adopted connection: Transport endpoint is not connected\",\"cut\":"
                         "\"reset\",\"received\":0,"),
            std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find("\"msg\":\"after it\""), std::string::npos) << got.out;
}

TEST(Service, WithoutLibsystemdTheJournalIsAUsageError) {
  if (Built()) GTEST_SKIP() << "built with libsystemd";
  RunSpec run;
  run.exec = testing_support::ReceiverPath();
  run.argv = {"ostrelle-recv", "--journal"};
  const auto got = testing_support::RunProgram(run);
  EXPECT_EQ(got.exit_code, 2);
  EXPECT_TRUE(got.err.starts_with(
      "ostrelle-recv: --journal: this build has no journal (built without libsystemd)\n"))
      << got.err;
}

// The entries of journalctl's export format: each a map of field to value, values binary-safe.
std::vector<std::map<std::string, std::string>> ParseExport(const std::string& text) {
  std::vector<std::map<std::string, std::string>> entries;
  std::map<std::string, std::string> entry;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\n') {
      if (!entry.empty()) entries.push_back(std::move(entry));
      entry.clear();
      ++at;
      continue;
    }
    const std::size_t end = text.find_first_of("=\n", at);
    if (end == std::string::npos) break;
    const std::string name = text.substr(at, end - at);
    if (text[end] == '=') {
      const std::size_t line_end = text.find('\n', end);
      entry[name] = text.substr(end + 1, line_end - end - 1);
      at = line_end + 1;
    } else {  // a binary field: its size in 8 little-endian bytes, the bytes, a line feed
      std::uint64_t size = 0;
      for (int i = 7; i >= 0; --i) {
        size =
            (size << 8) | static_cast<unsigned char>(text[end + 1 + static_cast<std::size_t>(i)]);
      }
      entry[name] = text.substr(end + 9, size);
      at = end + 9 + size + 1;
    }
  }
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

// Runs a receiver with --journal against a journald of its own, in a private mount namespace
// with its own /run, sends it what `send` (a shell fragment, with $port) sends, and returns the
// journal's entries from the receiver.
struct JournalRun {
  int exit_code = -1;
  std::string err;
  std::vector<std::map<std::string, std::string>> entries;
};
JournalRun RunWithJournald(const TempDir& tmp, int streams, const std::string& send) {
  const std::string script = R"sh(
set -eu
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/journal
/lib/systemd/systemd-journald >"$tmp/journald.log" 2>&1 &
journald=$!
for _ in $(seq 200); do [ -S /run/systemd/journal/socket ] && break; sleep 0.05; done
"$receiver" --journal --streams "$streams" >"$tmp/recv.out" 2>"$tmp/recv.err" &
recv=$!
for _ in $(seq 200); do grep -q '^listening on ' "$tmp/recv.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/recv.out")
)sh" + send + R"sh(
status=0
wait "$recv" || status=$?
echo "$status" >"$tmp/status"
for _ in $(seq 100); do
  journalctl -D /run/log/journal -o export _PID="$recv" >"$tmp/export" 2>/dev/null || true
  [ "$(grep -c '^OSTRELLE_PEER=' "$tmp/export")" -ge "$streams" ] && break
  sleep 0.1
done
kill "$journald"
wait "$journald" || true
)sh";
  RunSpec run;
  run.exec = "/usr/bin/unshare";
  run.argv = {"unshare", "-m", "--propagation", "private", "/bin/bash", "-c", script};
  run.env["tmp"] = tmp.path();
  run.env["receiver"] = testing_support::ReceiverPath();
  run.env["sender"] = testing_support::LinkBinary(tmp.path());
  run.env["streams"] = std::to_string(streams);
  JournalRun result;
  const auto got = testing_support::RunProgram(run);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  std::ifstream status(tmp.path() + "/status");
  status >> result.exit_code;
  std::ifstream err(tmp.path() + "/recv.err");
  result.err.assign(std::istreambuf_iterator<char>(err), {});
  std::ifstream exported(tmp.path() + "/export", std::ios::binary);
  result.entries = ParseExport(std::string(std::istreambuf_iterator<char>(exported), {}));
  return result;
}

// Why a journald of the test's own cannot be run here, or null when it can.
const char* NoPrivateJournald() {
  if (!Built()) return "built without libsystemd";
  if (testing_support::Emulated()) return "the journald here is the build machine's";
  if (geteuid() != 0) return "a private journald needs root (CI runs as root)";
  if (access("/lib/systemd/systemd-journald", X_OK) != 0) return "no systemd-journald";
  return nullptr;
}

TEST(Service, WritesOneJournalEntryPerStreamWithEveryFieldAsSent) {
  if (const char* why = NoPrivateJournald()) GTEST_SKIP() << why;
  TempDir tmp;
  // A 1 MiB event of every byte value, whose trailing data must come back byte for byte.
  std::string trailing;
  for (std::size_t i = 0; trailing.size() < (1 << 20) - 174; ++i) {
    trailing += static_cast<char>(i * 7 % 256);
  }
  const std::string big = golden::ExampleImage(trailing, "big one");
  std::ofstream(tmp.path() + "/big", std::ios::binary) << big;
  const JournalRun run = RunWithJournald(tmp, 4, R"sh(
(cd "$tmp" && "$sender" "$port" 1 7 avi 2 3 'tr"ail' 'bin "quoted" \ tab	end' 'камера 3' >/dev/null)
cat "$tmp/big" >"/dev/tcp/127.0.0.1/$port"
printf 'not an event' >"/dev/tcp/127.0.0.1/$port"
exec 3<>"/dev/tcp/127.0.0.1/$port"; printf '\0' >&3; exec 3>&-
)sh");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.entries.size(), 4U);
  std::map<std::string, const std::map<std::string, std::string>*> by_msg;
  int malformed = 0;
  for (const auto& e : run.entries) {
    if (e.count("OSTRELLE_MSG") != 0) by_msg[e.at("OSTRELLE_MSG")] = &e;
    if (e.count("OSTRELLE_MALFORMED") != 0) {
      ++malformed;
      EXPECT_EQ(e.at("PRIORITY"), "4");
      EXPECT_TRUE(e.at("MESSAGE").starts_with("malformed from 127.0.0.1:")) << e.at("MESSAGE");
    }
  }
  EXPECT_EQ(malformed, 2);
  ASSERT_EQ(by_msg.count("bin \"quoted\" \\ tab\tend"), 1U);
  const auto& small = *by_msg.at("bin \"quoted\" \\ tab\tend");
  EXPECT_EQ(small.at("PRIORITY"), "6");
  EXPECT_EQ(small.at("OSTRELLE_GROUP"), "1");
  EXPECT_EQ(small.at("OSTRELLE_VIDEO"), "0007");
  EXPECT_EQ(small.at("OSTRELLE_TYPEV"), "1");
  EXPECT_EQ(small.at("OSTRELLE_PARAM1"), "0002");
  EXPECT_EQ(small.at("OSTRELLE_PARAM2"), "0003");
  EXPECT_EQ(small.at("OSTRELLE_EXTMSG"), "камера 3");
  EXPECT_EQ(small.at("OSTRELLE_TRAILING"), "tr\"ail");
  EXPECT_EQ(small.at("OSTRELLE_SIZE_AGREES"), "1");
  EXPECT_TRUE(std::regex_match(small.at("OSTRELLE_PEER"), std::regex(R"(127\.0\.0\.1:\d+)")));
  ASSERT_EQ(by_msg.count("big one"), 1U);
  const auto& whole = *by_msg.at("big one");
  EXPECT_EQ(whole.at("OSTRELLE_RECEIVED"), std::to_string(big.size()));
  EXPECT_TRUE(whole.at("OSTRELLE_TRAILING") == trailing) << "the trailing data differs";
}

}  // namespace

namespace {

TEST(Service, AJournalThatCannotBeReachedIsNeverSilent) {
  if (!Built()) GTEST_SKIP() << "built without libsystemd";
  if (testing_support::Emulated()) GTEST_SKIP() << "the journald here is the build machine's";
  if (geteuid() != 0) GTEST_SKIP() << "a private /run needs root (CI runs as root)";
  // No journal at all, as in a container: the entries would vanish with a report of success,
  // so the receiver does not start.
  RunSpec run;
  run.exec = "/usr/bin/unshare";
  run.argv = {"unshare",
              "-m",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "mount -t tmpfs tmpfs /run && exec \"$receiver\" --journal"};
  run.env["receiver"] = testing_support::ReceiverPath();
  run.env["NOTIFY_SOCKET"] = std::nullopt;
  const auto got = testing_support::RunProgram(run);
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.err,
            "ostrelle-recv: journal: connect /run/systemd/journal/socket: No such file or "
            "directory\n");
  EXPECT_EQ(got.out, "");
}

TEST(Service, AJournalThatRefusesHoldsTheEntriesBackUntilItTakesThem) {
  if (const char* why = NoPrivateJournald()) GTEST_SKIP() << why;
  TempDir tmp;
  // journald dies, leaving its socket, which refuses; the streams come meanwhile, and a new
  // journald takes their entries.
  const JournalRun run = RunWithJournald(tmp, 3, R"sh(
kill -9 "$journald"
wait "$journald" || true
for i in 1 2 3; do printf 'not an event %s' "$i" >"/dev/tcp/127.0.0.1/$port"; done
for _ in $(seq 200); do grep -q 'trying again' "$tmp/recv.err" && break; sleep 0.05; done
/lib/systemd/systemd-journald >>"$tmp/journald.log" 2>&1 &
journald=$!
)sh");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex("ostrelle-recv: connect /run/systemd/journal/socket: Connection refused; holding "
                 "the output back and trying again\n"
                 "ostrelle-recv: the output takes texts again, after \\d+ tries\n")))
      << run.err;
  std::set<std::string> sent;
  for (const auto& e : run.entries) {
    if (e.count("OSTRELLE_DATA") != 0) sent.insert(e.at("OSTRELLE_DATA"));
  }
  EXPECT_EQ(sent.size(), 3U);
}

}  // namespace
