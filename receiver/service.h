// What the receiver asks of the service manager and the journal, through libsystemd: the
// listening socket it hands over, the state it is told, and one journal entry per stream. A
// build without libsystemd has none of them, and says so.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"

namespace receiver {

// Whether this build can take a socket, notify and write to the journal.
bool HaveServiceManager();

// What the service manager passed (the LISTEN_FDS protocol): the listening socket, and what
// its store kept of the last instance, the table and the connections by their names (see
// receiver/store.h). All invalid or empty when it passed nothing. Anything but one listening
// IPv4 TCP socket beside them is an error.
struct Passed {
  platform::Fd listener;
  platform::Fd table;
  std::vector<std::pair<std::uint64_t, platform::Fd>> streams;
};
platform::Result<Passed> PassedDescriptors();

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
  // Queues `state` ("READY=1", "STOPPING=1") and sends what it can now.
  void Send(std::string state);
  // Sends what waits; true while some still does (the loop watches fd() for EPOLLOUT then).
  bool Flush();
  bool pending() const { return !queue_.empty(); }

 private:
  platform::Fd fd_;
  std::deque<std::string> queue_;
};

// Whether a service manager asked to be told (NOTIFY_SOCKET), and so may keep descriptors.
bool Notified();

// Tells the service manager `state` with `fd` (none when -1) attached, as its store asks;
// waits while its queue is full.
void NotifyWithDescriptor(std::string_view state, int fd);

// Whether the journal's socket takes datagrams now: without one, the journal call reports
// success and the entry is gone.
platform::Error JournalReachable();

// Writes one journal entry, framed as receiver/journal_entry.h says; a journal that cannot be
// reached is an error.
platform::Error SendJournal(std::string_view entry);

}  // namespace receiver
