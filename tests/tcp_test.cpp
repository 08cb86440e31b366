/*
 * Exercises the TCP client layer from port text up to whole writes: ports are resolved, addresses
 * dialled, and buffers sent over loopback to a Listener that plays a chosen peer. Errors are
 * compared by their text, so rewording a message breaks a test. The last test replaces the system
 * send with ShortSend, which keeps its state in file-level variables that have to be reset before
 * each case.
 */
#include "platform/tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testing_support::Listener;
using testing_support::Peer;

TEST(ResolvePort, ReadsNumbersAndServiceNames) {
  const struct {
    const char* in;
    std::uint16_t want;
  } cases[] = {
      {"", 0},   {"0", 0},      {"5000", 5000},   {"+80", 80},
      {"-0", 0}, {"00022", 22}, {"65535", 65535}, {"ssh", 22},
  };
  for (const auto& c : cases) {
    auto [port, err] = platform::ResolvePort(c.in, "A");
    EXPECT_FALSE(err) << c.in << ": " << err.text;
    EXPECT_EQ(port, c.want) << c.in;
  }
}

TEST(ResolvePort, GrowsTheLookupBufferUntilTheEntryFits) {
  for (const std::size_t first : {1, 8, 64}) {
    // A one-byte start cannot hold even the name "ssh", so that round succeeds only if the lookup
    // is retried with more room.
    auto [port, err] = platform::ResolvePort("ssh", "A", first);
    EXPECT_FALSE(err) << first << ": " << err.text;
    EXPECT_EQ(port, 22) << first;
  }
  EXPECT_EQ(platform::ResolvePort("no-such-service", "A", 1).err.text, "dial A: unknown port");
}

TEST(ResolvePort, RejectsWhatIsNeitherAPortNorAService) {
  // A number out of range is "invalid", even one too long for a 64-bit integer. Other text is
  // taken for a service name and ends as "unknown", so the space in " 80" is not skipped.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"65536", "dial A: invalid port"},
      {"-1", "dial A: invalid port"},
      {"99999999999999999999999", "dial A: invalid port"},
      {"12ab", "dial A: unknown port"},
      {"no-such-service", "dial A: unknown port"},
      {" 80", "dial A: unknown port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ResolvePort(c.in, "A").err.text, c.want) << c.in;
  }
}

TEST(Dial, ReportsMalformedAndRefusedAddresses) {
  const std::string refused = std::to_string(testing_support::RefusedPort());
  const struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"127.0.0.1:1:2", "dial 127.0.0.1:1:2: too many colons"},
      {"127.0.0.1", "dial 127.0.0.1: missing port"},
      {"127.0.0.1:65536", "dial 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:" + refused, "connect 127.0.0.1:" + refused + ": Connection refused"},
      {"127.0.0.1:+" + refused, "connect 127.0.0.1:" + refused + ": Connection refused"},
  };
  // Malformed addresses fail under "dial" with the address as given; a refused one fails under
  // "connect" with the resolved port, so the "+" is gone from the message.
  for (const auto& c : cases) EXPECT_EQ(platform::Dial(c.address).err.text, c.want);
}

TEST(SendAll, DeliversEveryByte) {
  Listener listener;
  auto received = listener.Serve(Peer::kRead);
  auto [conn, err] = platform::Dial("127.0.0.1:" + listener.port_text());
  ASSERT_FALSE(err) << err.text;
  std::vector<std::uint8_t> data(3 << 20);
  // The pattern repeats only every 256 bytes, so a lost or doubled piece of another length shifts
  // what follows and fails the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto [sent, send_err] = platform::SendAll(conn, data);
  // Closed before the future is awaited, so that a peer reading to the end of the stream can
  // finish.
  conn.fd.Close();
  EXPECT_FALSE(send_err) << send_err.text;
  EXPECT_EQ(sent, data.size());
  const auto got = received.get();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].bytes, std::string(data.begin(), data.end()));
}

TEST(SendAll, APeerThatResetsIsAnErrorNamingBothEnds) {
  // A reset before the first write, and one after the peer's FIN while a large write is still
  // going on: the second must not raise SIGPIPE, which would end this test's process.
  for (const Peer peer : {Peer::kReset, Peer::kFinThenReset}) {
    Listener listener;
    auto received = listener.Serve(peer);
    auto [conn, err] = platform::Dial("127.0.0.1:" + listener.port_text());
    ASSERT_FALSE(err) << err.text;
    // Waiting here puts the reset before the first write; the other peer has to act while the
    // write is running, so it is not awaited yet.
    if (peer == Peer::kReset) received.wait();
    const std::vector<std::uint8_t> data(32 << 20, 0x55);
    auto [sent, send_err] = platform::SendAll(conn, data);
    conn.fd.Close();
    received.wait();
    ASSERT_TRUE(send_err) << "a send cut short was reported complete";
    EXPECT_LT(sent, data.size());
    EXPECT_TRUE(send_err.text.starts_with("write 127.0.0.1:")) << send_err.text;
    // The local port is picked by the system, so only the peer's end can be matched in full.
    EXPECT_NE(send_err.text.find("->127.0.0.1:" + listener.port_text() + ": "), std::string::npos)
        << send_err.text;
  }
}

// A connection that takes at most `short_limit` bytes a call, so that every send is short, and
// gives up after 10,000 calls, so that a sender which never progresses ends.
std::string short_wire;
std::size_t short_limit = 0;
int short_calls = 0;

ssize_t ShortSend(int /*fd*/, const msghdr* msg, int /*flags*/) {
  // The longest case below needs 3174 calls, well under this cap.
  if (++short_calls > 10000) {
    errno = EIO;
    return -1;
  }
  std::size_t taken = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen && taken < short_limit; ++i) {
    // The limit spans the buffers: with 175 and buffers of 174 and 3000 bytes, the first call
    // takes 174 and then 1.
    const std::size_t n = std::min(msg->msg_iov[i].iov_len, short_limit - taken);
    short_wire.append(static_cast<const char*>(msg->msg_iov[i].iov_base), n);
    taken += n;
  }
  return static_cast<ssize_t>(taken);
}

TEST(SendAll, ResumesAShortSendWhereItStopped) {
  std::vector<std::uint8_t> record(174);
  std::vector<std::uint8_t> trailing(3000);
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < trailing.size(); ++i) {
    trailing[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  const struct {
    const char* name;
    std::size_t record_size;
    std::size_t limit;
  } cases[] = {
      {"a byte at a time", 174, 1},
      {"stops within the record", 174, 100},
      {"stops at the record's end", 174, 174},
      {"stops one past the record", 174, 175},
      {"stops within the trailing data", 174, 1000},
      {"no record", 0, 999},
      {"all at once", 174, 1 << 20},
  };
  for (const auto& c : cases) {
    const std::span<const std::uint8_t> head(record.data(), c.record_size);
    short_wire.clear();
    short_limit = c.limit;
    short_calls = 0;
    // An empty descriptor will do, because ShortSend ignores it.
    const platform::Connection conn{platform::Fd(), "test"};
    auto [sent, err] = platform::SendAll(conn, head, trailing, ShortSend);
    const std::size_t total = head.size() + trailing.size();
    EXPECT_FALSE(err) << c.name << ": " << err.text;
    EXPECT_EQ(sent, total) << c.name;
    EXPECT_TRUE(short_wire == std::string(head.begin(), head.end()) +
                                  std::string(trailing.begin(), trailing.end()))
        << c.name << ": " << short_wire.size() << " bytes";
    // Rounded up: 3174 bytes at 100 a call make 32 calls. The "all at once" case expects a single
    // call, so record and trailing data must be offered together.
    EXPECT_EQ(static_cast<std::size_t>(short_calls), (total + c.limit - 1) / c.limit) << c.name;
  }
}

}  // namespace
