// The bundled receiver, run as a process: what the real sender delivers decodes to the fields it
// was given; bad streams and idle clients are reported and served around.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/golden.h"
#include "tests/support.h"

namespace {

using testing_support::AwaitUnread;
using testing_support::Child;
using testing_support::CountToEnd;
using testing_support::Invocation;
using testing_support::LinkBinary;
using testing_support::ReadToEnd;
using testing_support::Receiver;
using testing_support::RunProgram;
using testing_support::RunSpec;
using testing_support::SendExample;
using testing_support::StartReceiver;
using testing_support::TakeOutput;
using testing_support::TempDir;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The JSON line without its "from" member, which names an ephemeral port.
std::string WithoutFrom(const std::string& line) {
  return std::regex_replace(line, std::regex(R"("from":"127\.0\.0\.1:\d+",)"), "");
}

TEST(Receiver, DecodesWhatTheSenderSends) {
  Receiver recv = StartReceiver({"--json", "--streams", "1"});
  ASSERT_NE(recv.port, 0);
  TempDir tmp;
  const auto sent = RunProgram(Invocation(
      LinkBinary(tmp.path()), {std::to_string(recv.port), "3", "42", "AVI", "7", "9",
                               "trailing data", "Тревога: движение у ворот", "камера 3"}));
  EXPECT_EQ(sent.exit_code, 0);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.err, "");
  const auto lines = SplitLines(got.out);
  ASSERT_EQ(lines.size(), 1U) << got.out;
  EXPECT_EQ(WithoutFrom(lines[0]),
            "{\"received\":187,\"size_pkt\":185,\"size_agrees\":true,\"signature\":\"$Events$\","
            "\"group\":3,\"video\":\"0042\",\"type_v\":1,\"param1\":\"0007\",\"param2\":\"0009\","
            "\"msg\":\"Тревога: движение у ворот\",\"ext_msg\":\"камера 3\","
            "\"trailing\":\"trailing data\",\"trailing_hex\":null}");
}

// A byte sent urgent is a byte of the stream like any other, not one taken out of it.
TEST(Receiver, AnUrgentByteIsPartOfTheStream) {
  Receiver recv = StartReceiver({"--json", "--streams", "1"});
  ASSERT_NE(recv.port, 0);
  const std::string image = golden::ExampleImage("urgent", "m");
  const int fd = testing_support::SendRaw(recv.port, image.substr(0, 100), true);
  ASSERT_EQ(send(fd, image.data() + 100, 1, MSG_OOB | MSG_NOSIGNAL), 1);
  ASSERT_EQ(send(fd, image.data() + 101, image.size() - 101, MSG_NOSIGNAL),
            static_cast<ssize_t>(image.size() - 101));
  testing_support::CloseFd(fd);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("\"received\":" + std::to_string(image.size()) + ",\"size_pkt\":" +
                         std::to_string(image.size() - 2) + ",\"size_agrees\":true"),
            std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find("\"trailing\":\"urgent\""), std::string::npos) << got.out;
}

TEST(Receiver, JsonOutputIsJsonFromItsFirstLineAndDecodesToWhatWasSent) {
  Receiver recv = StartReceiver({"--json", "--streams", "2"});
  ASSERT_NE(recv.port, 0);
  const std::string msg = "bin \"quoted\" \\ tab\tend";
  const std::string ext =
      "\xD0\x9A\xD1\x83 \\\" \x01";  // Cyrillic, a backslash, a quote, a control
  TempDir tmp;
  EXPECT_EQ(RunProgram(Invocation(LinkBinary(tmp.path()), {std::to_string(recv.port), "1", "7",
                                                           "avi", "2", "3", "tr\\ail\"", msg, ext}))
                .exit_code,
            0);
  testing_support::SendRaw(recv.port, "not an event");
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  const auto lines = SplitLines(got.out);
  ASSERT_EQ(lines.size(), 2U) << got.out;
  // Read back by a JSON library of its own, as a script would: every escape undone.
  const auto event = nlohmann::json::parse(lines[0], nullptr, false);
  ASSERT_TRUE(event.is_object()) << lines[0];
  EXPECT_EQ(event.value("msg", ""), msg);
  EXPECT_EQ(event.value("ext_msg", ""), ext);
  EXPECT_EQ(event.value("trailing", ""), "tr\\ail\"");
  EXPECT_EQ(event.value("group", -1), 1);
  EXPECT_TRUE(event.at("trailing_hex").is_null());
  const auto malformed = nlohmann::json::parse(lines[1], nullptr, false);
  ASSERT_TRUE(malformed.is_object()) << lines[1];
  EXPECT_EQ(malformed.value("received", -1), 12);
  EXPECT_TRUE(malformed.at("cut").is_null());
}

TEST(Receiver, ServesManySendersAtOnce) {
  constexpr int kSenders = 40;
  Receiver recv = StartReceiver({"--json", "--streams", std::to_string(kSenders)});
  ASSERT_NE(recv.port, 0);
  TempDir tmp;
  const std::string bin = LinkBinary(tmp.path());
  std::vector<Child> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(testing_support::Start(Invocation(
        bin, {std::to_string(recv.port), std::to_string(i), "1", "avi", "1", "1", "t", "m"})));
  }
  for (auto& s : senders) EXPECT_EQ(testing_support::Wait(s).exit_code, 0);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  const auto lines = SplitLines(got.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSenders));
  std::vector<bool> seen(kSenders);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"("group":(\d+),)"))) << line;
    seen[static_cast<std::size_t>(std::stoi(m[1]))] = true;
  }
  for (int i = 0; i < kSenders; ++i) EXPECT_TRUE(seen[static_cast<std::size_t>(i)]) << i;
}

TEST(Receiver, ReportsAMalformedStreamAndGoesOn) {
  // --count does not count the malformed stream; --streams ends it at once if the event is one.
  Receiver recv = StartReceiver({"--count", "1", "--streams", "2"});
  ASSERT_NE(recv.port, 0);
  testing_support::SendRaw(recv.port, "abc");
  SendExample(recv.port);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  const auto lines = SplitLines(got.out);
  ASSERT_GE(lines.size(), 3U) << got.out;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(malformed from 127\.0\.0\.1:\d+: shorter than the 174-byte record \(3 bytes\))")))
      << lines[0];
  EXPECT_EQ(lines[1],
            "   0000 61 62 63                                         |  abc              ");
  EXPECT_TRUE(lines[2].starts_with("event from 127.0.0.1:")) << lines[2];
}

TEST(Receiver, AQuietClientIsKeptUntilOneThatWaitsNeedsWhatItHolds) {
  // A client that sent a whole image and holds its connection, then forty silent ones. With
  // descriptors to spare, nobody waits and nobody is cut for being quiet: the event comes, and
  // the stop that --count begins cuts the rest. With too few, connections wait in the queue:
  // the quietest, that first client among them, are cut once quiet for the time-out, to take
  // the waiting.
  for (const bool few : {false, true}) {
    const char* name = few ? "too few descriptors" : "descriptors to spare";
    RunSpec run;
    if (few) run.max_open_files = 32;
    Receiver recv = StartReceiver({"--json", "--count", "1", "--timeout", "2"}, run);
    ASSERT_NE(recv.port, 0) << name;
    const std::string image = golden::ExampleImage("xyz", "quiet");
    std::vector<int> open = {testing_support::SendRaw(recv.port, image, true)};
    // Quiet longer than the rest by more than the kernel's clock tells apart (a jiffy).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 40; ++i) open.push_back(testing_support::SendRaw(recv.port, "", true));
    EXPECT_EQ(SendExample(recv.port, "m").exit_code, 0) << name;
    const auto got = testing_support::Wait(recv.child);
    for (const int fd : open) testing_support::CloseFd(fd);
    EXPECT_EQ(got.exit_code, 0) << name << ": " << got.err;
    EXPECT_NE(got.out.find("\"msg\":\"m\""), std::string::npos) << name;
    const std::string quiet_cut =
        few ? "\"malformed\":\"truncated: nothing more came for 2 s\",\"cut\":\"time-out\","
              "\"received\":" +
                  std::to_string(image.size()) + ","
            : "\"malformed\":\"truncated: still open when the receiver stopped\",\"cut\":"
              "\"stopped\",\"received\":" +
                  std::to_string(image.size()) + ",";
    EXPECT_NE(got.out.find(quiet_cut), std::string::npos) << name << ": " << got.out.substr(0, 600);
    EXPECT_EQ(got.out.find("\"cut\":\"time-out\"") != std::string::npos, few) << name;
  }
}

TEST(Receiver, ARealSenderSlowedBeforeItsCloseIsNeverCut) {
  // A sender on a loaded machine may lose the processor for seconds between its send and its
  // close: stopped there for longer than the time-out, with nothing short, its event still comes
  // whole. On a machine so loaded that the run was over before it was stopped, the stop proved
  // nothing, and the case runs again.
  bool stopped_in_time = false;
  for (int attempt = 0; attempt < 5 && !stopped_in_time; ++attempt) {
    Receiver recv = StartReceiver({"--json", "--count", "1", "--timeout", "2"});
    ASSERT_NE(recv.port, 0);
    TempDir tmp;
    const auto args = golden::ExampleArgs(std::to_string(recv.port), std::string(131000, 's'));
    auto sender = testing_support::Start(Invocation(LinkBinary(tmp.path()), args));
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
    while (testing_support::ReadFile(tmp / "Ostrelle.log").find("SocketTx") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    testing_support::Signal(sender, SIGSTOP);
    pollfd out{recv.child.out_fd, POLLIN, 0};
    stopped_in_time = poll(&out, 1, 0) == 0;  // nothing printed: the sender had not closed yet
    std::this_thread::sleep_for(std::chrono::seconds(3));
    testing_support::Signal(sender, SIGCONT);
    EXPECT_EQ(testing_support::Wait(sender).exit_code, 0);
    const auto got = testing_support::Wait(recv.child);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_NE(got.out.find("\"received\":131174,\"size_pkt\":100,\"size_agrees\":true"),
              std::string::npos)
        << got.out.substr(0, 300);
    EXPECT_EQ(got.out.find("\"cut\":"), std::string::npos) << got.out.substr(0, 300);
  }
  EXPECT_TRUE(stopped_in_time) << "every sender had closed before it was stopped";
}

// A stream of `size` bytes that starts as a well-formed record whose length field says
// `size_field`.
std::string RecordStream(std::size_t size, std::uint16_t size_field) {
  std::string bytes = golden::ExampleImage("");
  bytes[0] = static_cast<char>(size_field >> 8);
  bytes[1] = static_cast<char>(size_field & 0xFF);
  bytes.resize(size, 'F');
  return bytes;
}

TEST(Receiver, AStreamCutShortIsNeverAnEvent) {
  const std::string image = golden::ExampleImage("xyz");
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::function<int(std::uint16_t)> send;  // returns a descriptor to close after the check
    std::string reason;                      // a pattern
    std::string cut;
  } cases[] = {
      // (1 MiB - 2) modulo 65536 is 0xFFFE.
      {"cut at the limit, the length field agreeing with the first MiB",
       {},
       [](std::uint16_t port) {
         return testing_support::SendRaw(port, RecordStream(3 << 20, 0xFFFE));
       },
       "truncated: longer than 1048576 bytes",
       "limit"},
      {"cut at its lifetime while still sending",
       {"--lifetime", "2", "--timeout", "10"},
       [&image](std::uint16_t port) { return testing_support::SendRaw(port, image, true); },
       "truncated: open for longer than 2 s",
       "lifetime"},
      {"ended by a reset after a whole image",
       {},
       [&image](std::uint16_t port) {
         const int fd = testing_support::SendRaw(port, image, true);
         testing_support::Reset(fd);
         return -1;
       },
       "truncated: read 127\\.0\\.0\\.1:\\d+: Connection reset by peer",
       "reset"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = {"--json", "--streams", "1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Receiver recv = StartReceiver(options);
    ASSERT_NE(recv.port, 0) << c.name;
    const int keep = c.send(recv.port);
    const auto got = testing_support::Wait(recv.child);
    if (keep >= 0) testing_support::CloseFd(keep);
    EXPECT_EQ(got.exit_code, 0) << c.name;
    const auto lines = SplitLines(got.out);
    ASSERT_EQ(lines.size(), 1U) << c.name << ": " << got.out.substr(0, 300);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        lines[0], m,
        std::regex(
            R"re(^\{"from":"127\.0\.0\.1:\d+","malformed":"([^"]*)","cut":"([a-z-]+)","received":(\d+),)re")))
        << c.name << ": " << lines[0].substr(0, 300);
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(c.reason))) << c.name << ": " << m[1];
    EXPECT_EQ(m[2], c.cut) << c.name;
    const std::size_t received = std::stoul(m[3]);
    EXPECT_LE(received, c.cut == "limit" ? std::size_t{1} << 20 : image.size()) << c.name;
    if (c.cut != "reset") {
      EXPECT_EQ(received, c.cut == "limit" ? std::size_t{1} << 20 : image.size()) << c.name;
    }
  }
}

// The peak resident set of a receiver with a 4 MiB budget that `clients` streams of `each`
// bytes, none of them ending, flood while one ordinary event is sent; also checks that the
// event came through during the flood.
long PeakDuringFlood(int clients, std::size_t each) {
  Receiver recv = StartReceiver({"--json", "--budget", "4"});
  if (recv.port == 0) return -1;
  // The cut streams' reports are megabytes long: read them all as they come, so that the
  // receiver never waits for its output.
  std::atomic<bool> served = false;
  const int out = recv.child.out_fd;
  recv.child.out_fd = -1;
  auto reader = std::async(std::launch::async, [out, &served] {
    std::string text;
    char buf[1 << 16];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
      if (text.find("\"msg\":\"during the flood\"") != std::string::npos) served = true;
      if (text.size() > (1 << 16)) text.erase(0, text.size() - 64);
    }
    close(out);
  });
  std::vector<int> open;
  for (int i = 0; i < clients; ++i) {
    open.push_back(testing_support::SendRaw(recv.port, RecordStream(each, 0), true));
  }
  EXPECT_EQ(SendExample(recv.port, "during the flood").exit_code, 0);
  // Only that it comes is checked, not how soon: the machine may be loaded.
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kChildDeadline;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(served) << "no event came through the flood";
  testing_support::Signal(recv.child, SIGTERM);
  const auto got = testing_support::Wait(recv.child);
  reader.get();
  for (const int fd : open) testing_support::CloseFd(fd);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  return got.max_rss_kb;
}

TEST(Receiver, AFloodOfSlowStreamsStaysWithinTheBudget) {
  // Streams of 768 KiB that never end each owe more than the budget of 4 MiB: they are taken
  // one at a time, and each is cut once quiet for the time-out while the others and the event
  // wait in the queue, so that the event comes some 2 s a stream later.
  const long idle = PeakDuringFlood(0, 0);
  const long flooded = PeakDuringFlood(8, 768 << 10);
  // AddressSanitizer keeps freed memory in quarantine, and an emulator's resident set holds its
  // translation cache: such a peak says nothing of what the receiver holds.
  if (testing_support::kAddressSanitized || testing_support::Emulated()) {
    GTEST_SKIP() << "the event came through; the peak is the sanitizer's or the emulator's";
  }
  ASSERT_GT(idle, 0);
  // The budget, what the strings holding it may have allocated beyond it, and the report of
  // the largest cut stream being formatted.
  EXPECT_LT(flooded - idle, 12 * 1024) << "idle " << idle << " KiB, flooded " << flooded << " KiB";
}

// A receiver whose output nobody reads for a while: `clients` connections, one after another,
// each send one 1 MiB event of control bytes and close. Once the reader has read everything,
// how many whole events came out, and what the run took. With no stall, one client sends an
// ordinary event: the idle receiver's figures.
struct Stalled {
  int whole = 0;
  int cut = 0;  // reported as cut, for whatever cause
  testing_support::RunResult run;
};
Stalled StallThenRead(std::vector<std::string> options, int clients, bool stall,
                      RunSpec limits = {}) {
  const std::string image = stall ? golden::ExampleImage(std::string((1 << 20) - 174, '\x01'))
                                  : golden::ExampleImage("x");
  options.insert(options.end(), {"--streams", std::to_string(clients), "--timeout", "3"});
  Receiver recv = StartReceiver(options, limits);
  Stalled result;
  if (recv.port == 0) {
    ADD_FAILURE() << "no receiver";
    return result;
  }
  const int out = TakeOutput(recv);
  // One after another, each whole and closed; each connects as it sends, so that none is idle
  // before it does (a silent connection is cut by the time-out, whatever the output does).
  auto sending = std::async(std::launch::async, [&recv, &image, clients] {
    for (int i = 0; i < clients; ++i) testing_support::SendRaw(recv.port, image);
  });
  // Stalled for longer than the time-out: a finished stream waits for the output, never cut.
  if (stall) std::this_thread::sleep_for(std::chrono::seconds(5));
  const bool json = std::find(options.begin(), options.end(), "--json") != options.end();
  const std::string whole = json ? "\"received\":1048576,\"size_pkt\":65534,\"size_agrees\":true"
                                 : "  Trailing  1048402 bytes: ";
  const auto counts = CountToEnd(out, {whole, json ? "\"cut\":\"" : "truncated: "});
  close(out);
  sending.wait();
  result.run = testing_support::Wait(recv.child);
  result.whole = counts[0];
  result.cut = counts[1];
  return result;
}

TEST(Receiver, AStalledReaderHoldsTheSendersBackNotTheMemory) {
  for (const bool json : {false, true}) {
    const char* name = json ? "JSON" : "text";
    std::vector<std::string> options = {"--budget", "4"};
    if (json) options.emplace_back("--json");
    // A sanitized receiver makes its reports ten times slower: fewer events, still more than the
    // budget holds many times over.
    const int events = testing_support::kAddressSanitized ? 10 : 30;
    const Stalled idle = StallThenRead(options, 1, false);
    const Stalled stalled = StallThenRead(options, events, true);
    EXPECT_EQ(stalled.run.exit_code, 0) << name << ": " << stalled.run.err;
    // Every event was sent in full, so each waits in the kernel for its turn: none is cut.
    EXPECT_EQ(stalled.whole, events) << name << ": " << stalled.cut << " cut";
    if (testing_support::kAddressSanitized || testing_support::Emulated()) continue;
    // The budget, and one report of up to six bytes a byte being made beside it.
    EXPECT_LT(stalled.run.max_rss_kb - idle.run.max_rss_kb, (4 + 8) * 1024)
        << name << ": idle " << idle.run.max_rss_kb << " KiB, stalled " << stalled.run.max_rss_kb
        << " KiB";
  }
}

TEST(Receiver, ScarceAddressSpaceNeverAbortsIt) {
  if (testing_support::kAddressSanitized || testing_support::Emulated()) {
    GTEST_SKIP() << "the sanitizer or the emulator needs more address space than the receiver";
  }
  RunSpec limits;
  limits.max_address_space = 256L << 20;
  const Stalled stalled = StallThenRead({}, 60, true, limits);
  EXPECT_EQ(stalled.run.signal, 0);
  EXPECT_EQ(stalled.run.exit_code, 0) << stalled.run.err;
  EXPECT_EQ(stalled.whole, 60) << stalled.cut << " cut";
}

TEST(Receiver, AReaderThatPausesStillGetsEveryEventWhole) {
  // Five clients connect; the real sender's report then fills the pipe, which nobody reads for
  // eight seconds. Meanwhile the clients send whole images of twice the pipe's size and close,
  // well within their lifetime: each must come out whole, however long the output stalled.
  constexpr int kClients = 5;
  Receiver recv = StartReceiver(
      {"--json", "--streams", std::to_string(kClients + 1), "--lifetime", "6", "--timeout", "10"});
  ASSERT_NE(recv.port, 0);
  const int out = TakeOutput(recv);
  // Past the lifetime; the sender and the sends take well under it, even on a loaded machine.
  const auto paused_until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(testing_support::SendRaw(recv.port, "", true));
  TempDir tmp;
  EXPECT_EQ(
      RunProgram(Invocation(LinkBinary(tmp.path()), {std::to_string(recv.port), "1", "7", "avi",
                                                     "2", "3", std::string(131071, 'z'), "m9"}))
          .exit_code,
      0);
  ASSERT_TRUE(AwaitUnread(out, 65536)) << "the pipe never filled";
  for (int i = 0; i < kClients; ++i) {
    const std::string image = golden::ExampleImage(std::string(131071, static_cast<char>('a' + i)),
                                                   "m" + std::to_string(i));
    std::size_t sent = 0;
    while (sent < image.size()) {
      const ssize_t n =
          write(clients[static_cast<std::size_t>(i)], image.data() + sent, image.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    testing_support::CloseFd(clients[static_cast<std::size_t>(i)]);
  }
  std::this_thread::sleep_until(paused_until);
  const std::string text = ReadToEnd(out);
  close(out);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  const auto lines = SplitLines(text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClients + 1));
  for (const auto& line : lines) {
    EXPECT_NE(line.find(",\"received\":131245,\"size_pkt\":171,"), std::string::npos)
        << line.substr(0, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line.cbegin(), line.cbegin() + 400, m,
                                  std::regex(R"re("msg":"m(\d)")re")))
        << line.substr(0, 200);
    const int i = std::stoi(m[1]);
    const char letter = i == 9 ? 'z' : static_cast<char>('a' + i);
    EXPECT_NE(line.find("\"trailing\":\"" + std::string(131071, letter) + "\""), std::string::npos)
        << i;
  }
}

TEST(Receiver, ANonBlockingStandardOutputIsWaitedFor) {
  RunSpec run;
  run.stdout_nonblocking = true;
  Receiver recv = StartReceiver({"--json", "--streams", "2"}, run);
  ASSERT_NE(recv.port, 0);
  const std::uint16_t port = recv.port;
  // 40 KB of bytes that are not UTF-8 make a report of 120 KB, more than the pipe holds.
  const std::string trailing(40000, '\xFF');
  testing_support::SendRaw(port, golden::ExampleImage(trailing));
  testing_support::SendRaw(port, golden::ExampleImage(trailing));
  ASSERT_TRUE(AwaitUnread(recv.child.out_fd, 65536)) << "the pipe never filled";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.err, "");
  const auto lines = SplitLines(got.out);
  ASSERT_EQ(lines.size(), 2U);
  std::string hex = "FF";
  for (std::size_t i = 1; i < trailing.size(); ++i) hex += " FF";
  for (const auto& line : lines) {
    EXPECT_TRUE(line.ends_with("\"trailing\":null,\"trailing_hex\":\"" + hex + "\"}"))
        << line.size();
  }
}

TEST(Receiver, AStopWhileNobodyReadsEndsAfterTheStallBoundSayingWhatItLeaves) {
  const struct {
    const char* name;
    std::vector<int> signals;
    std::string err;  // a pattern
  } cases[] = {
      {"one signal: the output took nothing for the stall bound",
       {SIGTERM},
       R"(ostrelle-recv: standard output took nothing for 10 s while stopping; 0 streams not read, 1 report \(\d+ bytes\) not written\n)"},
      {"a second signal: at once",
       {SIGTERM, SIGINT},
       R"(ostrelle-recv: stopped at once by a second signal; 0 streams not read, 1 report \(\d+ bytes\) not written\n)"},
  };
  for (const auto& c : cases) {
    Receiver recv = StartReceiver({"--json"});
    ASSERT_NE(recv.port, 0) << c.name;
    const int out = TakeOutput(recv);
    testing_support::SendRaw(recv.port, golden::ExampleImage(std::string(300000, '\xFF')));
    ASSERT_TRUE(AwaitUnread(out, 65536)) << c.name << ": the pipe never filled";
    for (const int sig : c.signals) testing_support::Signal(recv.child, sig);
    const auto got = testing_support::Wait(recv.child);
    close(out);
    EXPECT_EQ(got.exit_code, 1) << c.name;
    EXPECT_TRUE(std::regex_match(got.err, std::regex(c.err))) << c.name << ": " << got.err;
  }
}

TEST(Receiver, AStopPrintsTheEventsOfSendersInTheirPause) {
  // A service manager's SIGTERM, and a closed terminal's SIGHUP, stop it the same way.
  for (const int stop : {SIGTERM, SIGHUP}) {
    const std::string name = stop == SIGTERM ? "SIGTERM" : "SIGHUP";
    constexpr int kSenders = 20;
    Receiver recv = StartReceiver({"--json"});
    ASSERT_NE(recv.port, 0) << name;
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<Child> senders;
    for (int i = 0; i < kSenders; ++i) {
      dirs.push_back(std::make_unique<TempDir>());
      std::string msg = "p";
      msg += std::to_string(i);
      senders.push_back(testing_support::Start(
          Invocation(LinkBinary(dirs.back()->path()),
                     golden::ExampleArgs(std::to_string(recv.port), "xyz", msg))));
    }
    // Every sender has written its event and holds the connection for its pause.
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
    for (const auto& dir : dirs) {
      while (testing_support::ReadFile(*dir / "Ostrelle.log").find("SocketTx") ==
                 std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    testing_support::Signal(recv.child, stop);
    const auto got = testing_support::Wait(recv.child);
    for (auto& sender : senders) EXPECT_EQ(testing_support::Wait(sender).exit_code, 0) << name;
    EXPECT_EQ(got.exit_code, 0) << name;
    EXPECT_EQ(got.signal, 0) << name;
    EXPECT_EQ(got.err, "") << name;
    const auto lines = SplitLines(got.out);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kSenders)) << name << ": " << got.out;
    std::vector<bool> seen(kSenders);
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(
          line, m, std::regex(R"re("msg":"p(\d+)","ext_msg":"","trailing":"xyz")re")))
          << name << ": " << line;
      seen[static_cast<std::size_t>(std::stoi(m[1]))] = true;
    }
    for (int i = 0; i < kSenders; ++i) {
      EXPECT_TRUE(seen[static_cast<std::size_t>(i)]) << name << ": " << i;
    }
  }
}

TEST(Receiver, ABadStreamGetsABoundedReport) {
  std::string garbage(1048575, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 >> 3);
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string stream;
    std::size_t received;
    std::size_t shown;
  } cases[] = {
      {"text, garbage", {}, garbage, 1048575, 512},
      {"JSON, garbage", {"--json"}, garbage, 1048575, 512},
      {"JSON, none shown", {"--json", "--dump", "0"}, garbage, 1048575, 0},
      {"JSON, all shown", {"--json", "--dump", "all"}, garbage, 1048575, 1048575},
      {"text, cut at the limit", {"--dump", "1000"}, RecordStream(3 << 20, 0), 1 << 20, 1000},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = {"--streams", "1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Receiver recv = StartReceiver(options);
    ASSERT_NE(recv.port, 0) << c.name;
    testing_support::SendRaw(recv.port, c.stream);
    const auto got = testing_support::Wait(recv.child);
    EXPECT_EQ(got.exit_code, 0) << c.name;
    const std::size_t omitted = c.received - c.shown;
    if (c.options.empty() || c.options[0] != "--json") {
      const auto lines = SplitLines(got.out);
      const std::size_t dump_lines = (c.shown + 15) / 16;
      ASSERT_EQ(lines.size(), 1 + dump_lines + 1) << c.name;
      EXPECT_TRUE(lines[0].ends_with(" (" + std::to_string(c.received) + " bytes)")) << lines[0];
      EXPECT_EQ(lines.back(), "   (" + std::to_string(omitted) + " more bytes not shown)")
          << c.name;
      EXPECT_LT(got.out.size(), 1000 + dump_lines * 78) << c.name;
    } else {
      // std::regex recurses per character: a 3 MB line is taken apart by hand.
      const std::string received = "\"received\":" + std::to_string(c.received) + ",\"hex\":\"";
      const std::size_t hex = got.out.find(received);
      ASSERT_NE(hex, std::string::npos) << c.name << ": " << got.out.substr(0, 300);
      const std::size_t end = got.out.find('"', hex + received.size());
      EXPECT_EQ(end - hex - received.size(), c.shown == 0 ? 0 : 3 * c.shown - 1) << c.name;
      EXPECT_EQ(got.out.substr(end), "\",\"omitted\":" + std::to_string(omitted) + "}\n") << c.name;
    }
  }
}

TEST(Receiver, StandardOutputThatHasGoneIsAnError) {
  for (const bool ignore_sigpipe : {false, true}) {
    RunSpec run;
    run.ignore_sigpipe = ignore_sigpipe;
    Receiver recv = StartReceiver({"--json"}, run);
    ASSERT_NE(recv.port, 0) << ignore_sigpipe;
    // The reader leaves; the next event cannot be printed.
    testing_support::CloseFd(TakeOutput(recv));
    SendExample(recv.port);
    const auto got = testing_support::Wait(recv.child);
    EXPECT_EQ(got.signal, 0) << ignore_sigpipe;
    EXPECT_EQ(got.exit_code, 1) << ignore_sigpipe;
    EXPECT_EQ(got.err, "ostrelle-recv: standard output: write: Broken pipe\n") << ignore_sigpipe;
  }
  {
    // The reader leaves in the middle of a report of 1.5 MB.
    Receiver recv = StartReceiver({"--json"});
    ASSERT_NE(recv.port, 0);
    const int out = TakeOutput(recv);
    testing_support::SendRaw(recv.port, golden::ExampleImage(std::string(500000, '\xFF')));
    ASSERT_TRUE(AwaitUnread(out, 1000));
    char some[1000];
    EXPECT_EQ(read(out, some, sizeof some), 1000);
    close(out);
    const auto got = testing_support::Wait(recv.child);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, "ostrelle-recv: standard output: write: Broken pipe\n");
  }
  {
    // Nobody would learn the port: going on listening would only hang its caller.
    RunSpec gone;
    gone.exec = testing_support::ReceiverPath();
    gone.argv = {"ostrelle-recv"};
    gone.stdout_reader_gone = true;
    const auto got = Wait(Start(gone), std::chrono::seconds(5));
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, "ostrelle-recv: standard output: write: Broken pipe\n");
  }
  RunSpec closed;
  closed.exec = testing_support::ReceiverPath();
  closed.argv = {"ostrelle-recv"};
  closed.closed_fds = {1};
  const auto got = RunProgram(closed);
  EXPECT_EQ(got.exit_code, 2);
  EXPECT_EQ(got.err, "ostrelle-recv: standard output is closed\n");
}

TEST(Receiver, StreamsCountsMalformedStreamsToo) {
  Receiver recv = StartReceiver({"--streams", "2"});
  ASSERT_NE(recv.port, 0);
  testing_support::SendRaw(recv.port, "abc");
  SendExample(recv.port);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("malformed from 127.0.0.1:")) << got.out;
  EXPECT_NE(got.out.find("\nevent from 127.0.0.1:"), std::string::npos) << got.out;
}

TEST(Receiver, WhatAStreamCarriesReachesTheTerminalEscaped) {
  Receiver recv = StartReceiver({"--streams", "2"});
  ASSERT_NE(recv.port, 0);
  TempDir tmp;
  EXPECT_EQ(RunProgram(Invocation(LinkBinary(tmp.path()),
                                  golden::ExampleArgs(std::to_string(recv.port),
                                                      "\xC2\x9B"
                                                      "2J\x1B[31m\xE2\x80\xAEtxt.exe\xE2\x81\xA6",
                                                      "m")))
                .exit_code,
            0);
  testing_support::SendRaw(recv.port, "\xC2\x9B\xFF\xE2\x80\xAE short");
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_TRUE(testing_support::TerminalSafe(got.out)) << got.out;
  EXPECT_NE(got.out.find("Trailing  22 bytes: \\u{9B}2J\\x1B[31m\\u{202E}txt.exe\\u{2066}\n"),
            std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find("|  ...... short "), std::string::npos) << got.out;
}

// How long the main thread of `pid` has run or waited to run, and when that was read, both in
// nanoseconds.
struct RunnableTime {
  long long runnable = 0;
  long long wall = 0;
};
RunnableTime Runnable(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
  long long on_cpu = 0;
  long long waiting = 0;
  stat >> on_cpu >> waiting;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return {on_cpu + waiting, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()};
}

TEST(Receiver, OutOfDescriptorsItWaitsAndThenServesTheRest) {
  // More idle connections than descriptors: the sender queues behind them. The limit is well above
  // what the receiver opens to start, so that what a machine adds to every process still fits.
  constexpr int kDescriptors = 32;
  RunSpec few_descriptors;
  few_descriptors.max_open_files = kDescriptors;
  Receiver recv = StartReceiver({"--json", "--count", "1", "--timeout", "30"}, few_descriptors);
  ASSERT_NE(recv.port, 0);
  std::vector<int> idle;
  for (int i = 0; i < kDescriptors + 8; ++i) {
    idle.push_back(testing_support::SendRaw(recv.port, "", true));
  }
  // Failing accepts are not retried in a busy loop while the descriptors are gone: the receiver
  // is mostly asleep. Time spent waiting for a processor counts as runnable, so a busy loop is
  // caught however loaded the machine is.
  const RunnableTime before = Runnable(recv.child.pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const RunnableTime after = Runnable(recv.child.pid);
  ASSERT_GT(after.wall, before.wall);
  EXPECT_LT(static_cast<double>(after.runnable - before.runnable) /
                static_cast<double>(after.wall - before.wall),
            0.25);
  EXPECT_EQ(SendExample(recv.port, "m").exit_code, 0);
  for (const int fd : idle) testing_support::CloseFd(fd);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("\"msg\":\"m\",\"ext_msg\":\"\",\"trailing\":\"xyz\""), std::string::npos)
      << got.out;
}

// Whether 127.0.0.1:`port` refuses a connection, within the I/O deadline: the receiver has
// stopped listening.
bool AwaitRefused(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kIoDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    close(fd);
    if (refused) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Receiver, ConnectionsQueuedWhenAStopComesAreTaken) {
  // One big event's report fills the budget and nobody reads it: the receiver holds back and
  // accepts nothing, so the next senders wait in the listener's queue when the signal comes.
  Receiver recv = StartReceiver({"--budget", "1"});
  ASSERT_NE(recv.port, 0);
  const int out = TakeOutput(recv);
  testing_support::SendRaw(recv.port, golden::ExampleImage(std::string(1 << 19, '\x01')));
  ASSERT_TRUE(AwaitUnread(out, 65536));
  for (int i = 0; i < 5; ++i) testing_support::SendRaw(recv.port, golden::ExampleImage("queued"));
  testing_support::Signal(recv.child, SIGTERM);
  const std::string text = ReadToEnd(out);
  close(out);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  int queued = 0;
  for (std::size_t at = text.find("Trailing  6 bytes: queued\n"); at != std::string::npos;
       at = text.find("Trailing  6 bytes: queued\n", at + 1)) {
    ++queued;
  }
  EXPECT_EQ(queued, 5);
}

TEST(Receiver, AStopGivesOpenStreamsTheirGraceAndASecondSignalEndsItAtOnce) {
  // A stream that never ends holds the grace open: the stop must still end, the stream cut as
  // stopped, and a second signal within the grace must end it at once.
  for (const bool second : {false, true}) {
    const char* name = second ? "a second signal during the grace" : "one signal";
    Receiver recv = StartReceiver({"--json"});
    ASSERT_NE(recv.port, 0) << name;
    const int open = testing_support::SendRaw(recv.port, "$Events", true);
    testing_support::Signal(recv.child, SIGTERM);
    ASSERT_TRUE(AwaitRefused(recv.port)) << name << ": still listening after the signal";
    if (second) testing_support::Signal(recv.child, SIGTERM);
    // The grace is 2 s: a stop that never ends fails here, not at the suite's time-out.
    const auto got = testing_support::Wait(recv.child, std::chrono::seconds(10));
    testing_support::CloseFd(open);
    EXPECT_EQ(got.signal, 0) << name;
    if (second) {
      EXPECT_EQ(got.exit_code, 1) << name;
      EXPECT_TRUE(std::regex_match(
          got.err,
          std::regex(
              R"(ostrelle-recv: stopped at once by a second signal; (1 stream|[2-9] streams|[1-9]\d+ streams) not read, \d+ reports? \(\d+ bytes\) not written\n)")))
          << name << ": " << got.err;
    } else {
      EXPECT_EQ(got.exit_code, 0) << name << ": " << got.err;
      EXPECT_NE(got.out.find("\"malformed\":\"truncated: still open when the receiver stopped\""),
                std::string::npos)
          << name << ": " << got.out;
    }
  }
}

TEST(Receiver, BytesThatKeepComingKeepAStreamAlive) {
  // Five pieces a second apart, with a time-out of 3 s: only a stream whose idle clock never
  // restarts is cut before the last piece.
  Receiver recv = StartReceiver({"--json", "--streams", "1", "--timeout", "3"});
  ASSERT_NE(recv.port, 0);
  const std::string image = golden::ExampleImage("xyz");
  const int fd = testing_support::SendRaw(recv.port, "", true);
  for (std::size_t piece = 0; piece < 5; ++piece) {
    if (piece > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t from = piece * image.size() / 5;
    const std::string part = image.substr(from, (piece + 1) * image.size() / 5 - from);
    ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  }
  testing_support::CloseFd(fd);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  const auto lines = SplitLines(got.out);
  ASSERT_EQ(lines.size(), 1U) << got.out;
  EXPECT_NE(lines[0].find("\"received\":177,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"trailing\":\"xyz\""), std::string::npos) << lines[0];
}

// Sends each of `images` on a connection of its own, all at once from as many threads, each
// whole and then closed.
void SendAllAtOnce(std::uint16_t port, const std::vector<std::string>& images) {
  std::vector<std::thread> senders;
  for (const std::string& image : images) {
    senders.emplace_back([port, &image] { testing_support::SendRaw(port, image); });
  }
  for (auto& sender : senders) sender.join();
}

TEST(Receiver, EventsSentInFullAreNeverCut) {
  // Many big events at once against a budget that holds one: each waits in the kernel for its
  // turn, nothing crashes, and each comes out whole, with no signal to end it; a lifetime
  // shorter than the whole run cuts none of them, since each had ended. Each has: the receiver
  // is stopped while they are sent, so that a loaded machine slow to run 300 senders cannot
  // leave one still sending when its lifetime ends.
  // A sanitized or emulated receiver makes reports many times slower: fewer.
  const bool slow = testing_support::kAddressSanitized || testing_support::Emulated();
  const int events = slow ? 100 : 300;
  Receiver recv = StartReceiver(
      {"--json", "--budget", "1", "--lifetime", "2", "--streams", std::to_string(events)});
  ASSERT_NE(recv.port, 0);
  const int out = TakeOutput(recv);
  std::vector<std::string> images(static_cast<std::size_t>(events),
                                  golden::ExampleImage(std::string((1 << 20) - 174, 'x')));
  testing_support::Signal(recv.child, SIGSTOP);
  SendAllAtOnce(recv.port, images);
  testing_support::Signal(recv.child, SIGCONT);
  const auto counts = CountToEnd(
      out, {"\"received\":1048576,\"size_pkt\":65534,\"size_agrees\":true", "\"malformed\""});
  close(out);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.signal, 0) << got.err;
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(counts[0], events);
  EXPECT_EQ(counts[1], 0);
}

TEST(Receiver, RealSendersAgainstASmallBudgetAllComeThroughWhole) {
  // Each real sender holds its connection for a second after its last byte: 40 events of
  // 131,245 bytes hold 5 MiB together, more than the budget; none may be taken for a quiet
  // stream and cut.
  constexpr int kSenders = 40;
  Receiver recv = StartReceiver({"--json", "--budget", "4", "--streams", std::to_string(kSenders)});
  ASSERT_NE(recv.port, 0);
  const int out = TakeOutput(recv);
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<Child> senders;
  for (int i = 0; i < kSenders; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    senders.push_back(testing_support::Start(
        Invocation(LinkBinary(dirs.back()->path()),
                   golden::ExampleArgs(std::to_string(recv.port), std::string(131071, 'r'), "m"))));
  }
  const auto counts = CountToEnd(
      out, {"\"received\":131245,\"size_pkt\":171,\"size_agrees\":true", "\"malformed\""});
  close(out);
  for (auto& sender : senders) EXPECT_EQ(testing_support::Wait(sender).exit_code, 0);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(counts[0], kSenders);
  EXPECT_EQ(counts[1], 0);
}

TEST(Receiver, ABudgetInMebibytesHoldsAHundredOpenStreams) {
  // A hundred senders that have sent a byte and wait hold some 200 KiB: far within 1 MiB, so
  // the flood rule cuts none of them, and an event sent meanwhile is taken at once. A budget
  // read in the wrong unit would cut them for it.
  Receiver recv = StartReceiver({"--json", "--budget", "1", "--timeout", "60"});
  ASSERT_NE(recv.port, 0);
  std::vector<int> open;
  for (int i = 0; i < 100; ++i) open.push_back(testing_support::SendRaw(recv.port, "$", true));
  EXPECT_EQ(SendExample(recv.port, "among them").exit_code, 0);
  const std::string first = testing_support::ReadLine(recv.child);
  EXPECT_NE(first.find("\"msg\":\"among them\""), std::string::npos) << first;
  // Past the flood rule's two seconds, then a stop: every open one is cut as stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  testing_support::Signal(recv.child, SIGTERM);
  const auto got = testing_support::Wait(recv.child);
  for (const int fd : open) testing_support::CloseFd(fd);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  const auto lines = SplitLines(got.out);
  EXPECT_EQ(lines.size(), 100U);
  int stopped = 0;
  for (const auto& line : lines) {
    stopped += line.find("\"cut\":\"stopped\"") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(stopped, 100) << got.out.substr(0, 400);
}

// Whether the receiver has ended a connection it was sent on: its end or reset has come.
bool EndedByReceiver(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) != 0;
}

TEST(Receiver, OpenStreamsNeverHoldARealEventBack) {
  // Stalled and trickling streams of 1 MB each, held open with a lifetime far longer than the
  // test, then real events, each a client that sends and closes at once: within the budget,
  // every event is printed, once, while every hostile stream is still open. A gate that waited
  // for what open streams will report would keep the events out until those streams ended.
  constexpr int kStalled = 8;
  constexpr int kTrickling = 4;
  constexpr int kEvents = 20;
  Receiver recv = StartReceiver({"--json", "--lifetime", "3600", "--timeout", "3600"});
  ASSERT_NE(recv.port, 0);
  const int out = TakeOutput(recv);
  const std::string megabyte = "$Events$" + std::string(1000000, 'h');
  std::vector<int> hostile;
  for (int i = 0; i < kStalled + kTrickling; ++i) {
    hostile.push_back(testing_support::SendRaw(recv.port, megabyte, true));
  }
  std::atomic<bool> trickle = true;
  std::thread trickler([&hostile, &trickle] {
    while (trickle) {
      for (int i = kStalled; i < kStalled + kTrickling; ++i) {
        (void)send(hostile[static_cast<std::size_t>(i)], "t", 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    testing_support::SendRaw(recv.port, golden::ExampleImage("xyz", "real " + std::to_string(i)));
  }
  std::string text;
  int events = 0;
  while (events < kEvents) {
    const std::string line = testing_support::ReadLine(recv.child, out);
    if (line.empty()) break;  // nothing within the bound: the events are held back
    events += line.find("\"msg\":\"real ") != std::string::npos ? 1 : 0;
    text += line;
  }
  int ended = 0;
  for (const int fd : hostile) ended += EndedByReceiver(fd) ? 1 : 0;
  trickle = false;
  trickler.join();
  EXPECT_EQ(events, kEvents) << text.substr(0, 400);
  EXPECT_EQ(ended, 0) << "hostile streams cut before every event was printed";
  EXPECT_EQ(text.find("\"cut\":"), std::string::npos) << text.substr(0, 400);
  testing_support::Signal(recv.child, SIGTERM);
  text += ReadToEnd(out);
  close(out);
  for (const int fd : hostile) testing_support::CloseFd(fd);
  EXPECT_EQ(testing_support::Wait(recv.child).exit_code, 0);
  for (int i = 0; i < kEvents; ++i) {
    const std::string msg = "\"msg\":\"real " + std::to_string(i) + "\"";
    const std::size_t first = text.find(msg);
    EXPECT_NE(first, std::string::npos) << msg;
    EXPECT_EQ(text.find(msg, first + 1), std::string::npos) << msg << " twice";
  }
}

TEST(Receiver, OpenStreamsPastTheBudgetAreCutQuietestFirstAndAnEventStillComes) {
  // Twelve senders that sent 100 KB each and wait hold more than a budget of 1 MiB as the
  // kernel counts it: an event sent after them is taken and printed at once, and once they have
  // been quiet for 2 s the quietest are cut for the budget until what is held is within it, the
  // rest kept until the stop. None is passed off as whole.
  constexpr int kSenders = 12;
  Receiver recv = StartReceiver({"--json", "--budget", "1"});
  ASSERT_NE(recv.port, 0);
  const int out = TakeOutput(recv);
  std::vector<int> open;
  for (int i = 0; i < kSenders; ++i) {
    open.push_back(testing_support::SendRaw(recv.port, std::string(100000, 'q'), true));
  }
  testing_support::SendRaw(recv.port, golden::ExampleImage("xyz", "during the flood"));
  std::string text = testing_support::ReadLine(recv.child, out);
  EXPECT_NE(text.find("\"msg\":\"during the flood\""), std::string::npos) << text;
  // The first cut for the budget, then the stop.
  while (text.find("\"cut\":\"budget\"") == std::string::npos) {
    const std::string line = testing_support::ReadLine(recv.child, out);
    if (line.empty()) break;
    text += line;
  }
  testing_support::Signal(recv.child, SIGTERM);
  text += ReadToEnd(out);
  close(out);
  for (const int fd : open) testing_support::CloseFd(fd);
  EXPECT_EQ(testing_support::Wait(recv.child).exit_code, 0);
  int budget = 0;
  int stopped = 0;
  int whole = 0;
  for (const auto& line : SplitLines(text)) {
    budget += line.find("\"cut\":\"budget\",\"received\":100000,") != std::string::npos ? 1 : 0;
    stopped += line.find("\"cut\":\"stopped\",\"received\":100000,") != std::string::npos ? 1 : 0;
    whole += line.find("\"size_agrees\"") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(budget, 1) << text.substr(0, 400);
  EXPECT_GE(stopped, 1) << "cut past what brings it within the budget: " << text.substr(0, 400);
  EXPECT_EQ(budget + stopped, kSenders) << text.substr(0, 400);
  EXPECT_EQ(whole, 1) << text.substr(0, 400);
}

TEST(Receiver, StopsCleanlyOnSignals) {
  for (const int sig : {SIGTERM, SIGINT}) {
    Receiver recv = StartReceiver({});
    ASSERT_NE(recv.port, 0);
    testing_support::Signal(recv.child, sig);
    const auto got = testing_support::Wait(recv.child);
    EXPECT_EQ(got.exit_code, 0) << sig;
    EXPECT_EQ(got.signal, 0) << sig;
  }
}

TEST(Receiver, HelpVersionAndUsageErrors) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // the start of standard output
    std::string err;  // the first line of standard error, which the usage line then follows
  } cases[] = {
      {{"--help"}, 0, "usage: ostrelle-recv [--port P]", ""},
      {{"-h"}, 0, "usage: ostrelle-recv [--port P]", ""},
      {{"--version"}, 0, std::string("ostrelle-recv ") + testing_support::kVersion + "\n", ""},
      {{"--port"}, 2, "", "ostrelle-recv: --port needs a value"},
      {{"--bogus"}, 2, "", "ostrelle-recv: unknown option \"--bogus\""},
      {{"--port", "abc"},
       2,
       "",
       "ostrelle-recv: --port: \"abc\" is not a whole number from 0 to 65535"},
      {{"--port", "70000"},
       2,
       "",
       "ostrelle-recv: --port: \"70000\" is not a whole number from 0 to 65535"},
      {{"--count", "-1"},
       2,
       "",
       "ostrelle-recv: --count: \"-1\" is not a whole number from 1 to 1099511627776"},
      {{"--count", "0"},
       2,
       "",
       "ostrelle-recv: --count: \"0\" is not a whole number from 1 to 1099511627776"},
      // The sender holds its connection for a second: a shorter time-out or lifetime cuts it.
      {{"--timeout", "1"},
       2,
       "",
       "ostrelle-recv: --timeout: \"1\" is not a whole number from 2 to 3600"},
      {{"--lifetime", "1"},
       2,
       "",
       "ostrelle-recv: --lifetime: \"1\" is not a whole number from 2 to 86400"},
      {{"--dump", "-1"},
       2,
       "",
       "ostrelle-recv: --dump: \"-1\" is neither \"all\" nor a whole number from 0 to 1048576"},
      // What the user typed comes back escaped, as the text output is.
      {{"--\x1B[31m\xC2\x9Bred"}, 2, "", "ostrelle-recv: unknown option \"--\\x1B[31m\\u{9B}red\""},
      {{"--port", "\x1B]0;x\x07"},
       2,
       "",
       "ostrelle-recv: --port: \"\\x1B]0;x\\x07\" is not a whole number from 0 to 65535"},
      {{"--budget", "1x"},
       2,
       "",
       "ostrelle-recv: --budget: \"1x\" is not a whole number from 1 to 1048576"},
      {{"--json", "--journal"},
       2,
       "",
       OSTRELLE_HAVE_SYSTEMD != 0
           ? "ostrelle-recv: --json and --journal exclude each other"
           : "ostrelle-recv: --journal: this build has no journal (built without libsystemd)"},
  };
  for (const auto& c : cases) {
    RunSpec run;
    run.exec = testing_support::ReceiverPath();
    run.argv = {"ostrelle-recv"};
    run.argv.insert(run.argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram(run);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << name;
    EXPECT_TRUE(r.out.starts_with(c.out)) << name << ": " << r.out;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err + "\nusage: ostrelle-recv [--port P]"))
          << name << ": " << r.err;
    }
  }
}

}  // namespace
