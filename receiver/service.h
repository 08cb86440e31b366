// What the receiver asks of the service manager and the journal, through libsystemd: the
// listening socket it hands over, the state it is told, and one journal entry per stream. A
// build without libsystemd has none of them, and says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"

namespace receiver {

// Whether this build can take a socket, notify and write to the journal.
bool HaveServiceManager();

// What the service manager passed (the LISTEN_FDS protocol): the listening socket, and what
// its store kept of the last instance by their names, those for which `stored` holds. All
// invalid or empty when it passed nothing. Anything but one listening IPv4 TCP socket beside
// them is an error.
struct Passed {
  platform::Fd listener;
  std::vector<std::pair<std::string, platform::Fd>> stored;
};
platform::Result<Passed> PassedDescriptors(
    const std::function<bool(std::string_view name)>& stored);

// The one socket to the service manager ($NOTIFY_SOCKET), connected and non-blocking: a message
// its queue cannot take now waits here, in order, and goes once the socket is writable, so that
// a manager that reads slowly (a daemon-reload) never holds up the loop or a signal.
class Notifier {
 public:
  // An inactive one, which drops what it is given, when no service manager asked to be told or
  // its socket cannot be reached.
  static Notifier Open();
  bool active() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Queues `state` ("READY=1", "FDSTORE=1...") and sends what it can now. A descriptor `fd`
  // (unless -1) goes with it, and must stay open until the message has gone or is dropped;
  // `key` (unless 0) names the message for Waiting, Drop and the callback of OnSent.
  void Send(std::string state, int fd = -1, std::uint64_t key = 0);
  // Whether the message under `key` waits still.
  bool Waiting(std::uint64_t key) const { return keyed_.count(key) != 0; }
  // Drops the message under `key` unsent; false when it is not waiting.
  bool Drop(std::uint64_t key);
  // Called with the key of each keyed message once it has gone (or was refused for good).
  // REQUIRES: set before the first Send.
  void OnSent(std::function<void(std::uint64_t key)> sent) { sent_ = std::move(sent); }
  // Sends what waits; true while some still does (the loop watches fd() for EPOLLOUT then).
  bool Flush();
  bool pending() const { return !queue_.empty(); }
  // How many messages wait, not counting those dropped.
  std::size_t Unsent() const;
  // The waiting messages that carry a descriptor.
  std::size_t Carrying() const { return carrying_; }

 private:
  struct Message {
    std::string text;
    int fd = -1;
    std::uint64_t key = 0;
    bool dropped = false;
  };
  platform::Fd fd_;
  // Elements of a deque stay where they are while others are added or taken at its ends.
  std::deque<Message> queue_;
  std::unordered_map<std::uint64_t, Message*> keyed_;
  std::function<void(std::uint64_t)> sent_;
  std::size_t carrying_ = 0;
};

// Whether the journal's socket takes datagrams now: without one, the journal call reports
// success and the entry is gone.
platform::Error JournalReachable();

// Writes one journal entry, framed as receiver/journal_entry.h says; a journal that cannot be
// reached is an error.
platform::Error SendJournal(std::string_view entry);

}  // namespace receiver
