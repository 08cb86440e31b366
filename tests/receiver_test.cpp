// The bundled receiver, run as a process: what the real sender delivers decodes to the fields it
// was given; bad streams and idle clients are reported and served around.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testing_support::Child;
using testing_support::Invocation;
using testing_support::LinkBinary;
using testing_support::RunProgram;
using testing_support::RunSpec;
using testing_support::TempDir;

struct Receiver {
  Child child;
  std::uint16_t port = 0;
};

Receiver StartReceiver(std::vector<std::string> options, int max_open_files = 0) {
  RunSpec run;
  run.max_open_files = max_open_files;
  run.exec = testing_support::ReceiverPath();
  run.argv = {"ostrelle-recv"};
  run.argv.insert(run.argv.end(), options.begin(), options.end());
  Receiver r;
  r.child = testing_support::Start(run);
  const std::string first = testing_support::ReadLine(r.child);
  std::smatch m;
  if (std::regex_match(first, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)"))) {
    r.port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  return r;
}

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

// Runs the sender once, from a fresh folder, with the example event and message `msg`.
testing_support::RunResult SendExample(std::uint16_t port, const std::string& msg = "text") {
  TempDir tmp;
  return RunProgram(Invocation(LinkBinary(tmp.path()),
                               {std::to_string(port), "1", "7", "avi", "2", "3", "xyz", msg}));
}

// The JSON line without its "from" member, which names an ephemeral port.
std::string WithoutFrom(const std::string& line) {
  return std::regex_replace(line, std::regex(R"("from":"127\.0\.0\.1:\d+",)"), "");
}

TEST(Receiver, DecodesWhatTheSenderSends) {
  Receiver recv = StartReceiver({"--json", "--count", "1"});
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
            "\"trailing\":\"trailing data\"}");
}

TEST(Receiver, ServesManySendersAtOnce) {
  constexpr int kSenders = 40;
  Receiver recv = StartReceiver({"--json", "--count", std::to_string(kSenders)});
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
  EXPECT_EQ(got.exit_code, 0);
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
  Receiver recv = StartReceiver({"--count", "1"});
  ASSERT_NE(recv.port, 0);
  testing_support::SendRaw(recv.port, "abc");
  SendExample(recv.port);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0);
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

TEST(Receiver, AnIdleClientBlocksNobodyAndIsCutAfterTheTimeOut) {
  Receiver recv = StartReceiver({"--json", "--count", "2", "--timeout", "3"});
  ASSERT_NE(recv.port, 0);
  const int idle = testing_support::SendRaw(recv.port, "", true);
  SendExample(recv.port);
  const std::string first = testing_support::ReadLine(recv.child);
  EXPECT_NE(first.find("\"type_v\":1"), std::string::npos) << first;
  const std::string second = testing_support::ReadLine(recv.child);
  EXPECT_NE(second.find("\"malformed\":\"nothing sent before the time-out\""), std::string::npos)
      << second;
  SendExample(recv.port);
  EXPECT_EQ(testing_support::Wait(recv.child).exit_code, 0);
  testing_support::CloseFd(idle);
}

TEST(Receiver, CutsAStreamPastItsLimit) {
  Receiver recv = StartReceiver({"--json", "--count", "1"});
  ASSERT_NE(recv.port, 0);
  testing_support::SendRaw(recv.port, std::string(3 << 20, 'F'));
  SendExample(recv.port);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0);
  const auto lines = SplitLines(got.out);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find("\"malformed\":\"longer than 1048576 bytes\",\"received\":1048576,"),
            std::string::npos)
      << lines[0].substr(0, 200);
  EXPECT_NE(lines[1].find("\"trailing\":\"xyz\""), std::string::npos) << lines[1];
}

TEST(Receiver, OutOfDescriptorsItWaitsAndThenServesTheRest) {
  // Standard streams, listener and signal descriptor leave room for a few connections only.
  Receiver recv = StartReceiver({"--json", "--count", "1", "--timeout", "30"}, 10);
  ASSERT_NE(recv.port, 0);
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(testing_support::SendRaw(recv.port, "", true));
  EXPECT_EQ(SendExample(recv.port, "m").exit_code, 0);
  for (const int fd : idle) testing_support::CloseFd(fd);
  const auto got = testing_support::Wait(recv.child);
  EXPECT_EQ(got.exit_code, 0);
  // Failing accepts are not retried in a busy loop while the descriptors are gone.
  EXPECT_LT(got.cpu_seconds, 0.3);
  EXPECT_NE(got.out.find("\"msg\":\"m\",\"ext_msg\":\"\",\"trailing\":\"xyz\""), std::string::npos)
      << got.out;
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

TEST(Receiver, HelpAndUsageErrors) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    bool usage_on_stdout;
  } cases[] = {
      {{"--help"}, 0, true},        {{"-h"}, 0, true},
      {{"--port"}, 2, false},       {{"--bogus"}, 2, false},
      {{"--count", "0"}, 2, false}, {{"--port", "70000"}, 2, false},
  };
  for (const auto& c : cases) {
    RunSpec run;
    run.exec = testing_support::ReceiverPath();
    run.argv = {"ostrelle-recv"};
    run.argv.insert(run.argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram(run);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    const std::string& usage = c.usage_on_stdout ? r.out : r.err;
    EXPECT_TRUE(usage.starts_with("usage: ostrelle-recv")) << c.args[0];
  }
}

}  // namespace
