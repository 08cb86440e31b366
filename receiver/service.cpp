/*
 * Collects the descriptors a service manager passed at start, carries state messages back to it,
 * and writes journal entries. Messages pass through one queue: sending appends and tries to flush
 * at once, and what the socket cannot take stays at the front for a later flush, so order holds. A
 * keyed message is also indexed by a pointer into that queue, and its callback tells the owner
 * when a descriptor sent with it may be closed. Without libsystemd, the same functions pass
 * nothing, queue nothing and report journal errors.
 */
#include "receiver/service.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "receiver/journal_entry.h"

#if OSTRELLE_HAVE_SYSTEMD
// The entries carry the documented fields only, not where in this source they were sent from.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#endif

namespace receiver {

#if OSTRELLE_HAVE_SYSTEMD

bool HaveServiceManager() { return true; }

platform::Result<Passed> PassedDescriptors(
    const std::function<bool(std::string_view name)>& stored) {
  // The variables are unset, so that nothing this process starts takes the descriptors.
  char** names = nullptr;
  const int n = sd_listen_fds_with_names(1, &names);
  if (n < 0) return {{}, platform::ErrnoError("sd_listen_fds", "", -n)};
  Passed passed;
  std::vector<platform::Fd> others;
  for (int i = 0; i < n; ++i) {
    // Passed descriptors are numbered consecutively from SD_LISTEN_FDS_START, which is 3, so three
    // of them are 3, 4 and 5. Each is owned from here on, so an early return closes those not
    // handed on.
    platform::Fd fd(SD_LISTEN_FDS_START + i);
    const std::string_view name = names != nullptr && names[i] != nullptr ? names[i] : "";
    if (stored(name)) {
      passed.stored.emplace_back(std::string(name), std::move(fd));
    } else {
      others.push_back(std::move(fd));
    }
  }
  // The array and its strings belong to the caller; the names kept in `passed.stored` are copies
  // and outlive them.
  if (names != nullptr) {
    for (int i = 0; i < n; ++i) free(names[i]);
    free(names);
  }
  if (others.size() > 1) {
    return {{}, platform::MakeError("socket", "LISTEN_FDS", "more than one socket was passed")};
  }
  if (others.empty()) {
    // Nothing passed at all is a normal start, but stored descriptors without a listener are an
    // error.
    if (n == 0) return {std::move(passed), {}};
    return {{}, platform::MakeError("socket", "LISTEN_FDS", "no listening socket was passed")};
  }
  // The 1 asks for a listening socket and the 0 accepts whatever port; a result of 0 means no
  // match and a negative one a failed check, so both are refused.
  if (sd_is_socket_inet(others[0].get(), AF_INET, SOCK_STREAM, 1, 0) <= 0) {
    return {{}, platform::MakeError("socket", "LISTEN_FDS", "not a listening IPv4 TCP socket")};
  }
  passed.listener = std::move(others[0]);
  return {std::move(passed), {}};
}

Notifier Notifier::Open() {
  Notifier notifier;
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return notifier;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof addr.sun_path) return notifier;
  std::memcpy(addr.sun_path, path, length);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  platform::Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // The exact length matters for an abstract name, where trailing zero bytes would count as part
  // of it: "@abc" gives the offset of sun_path plus 4.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // Connected, so that EPOLLOUT says the manager's queue has room.
  if (fd.valid() && connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), size) == 0) {
    notifier.fd_ = std::move(fd);
  }
  return notifier;
}

// An inactive notifier runs the callback at once, so an owner waiting on the key is not left
// holding its descriptor. An active one may also run it before this returns, because Flush is
// called here.
void Notifier::Send(std::string state, int fd, std::uint64_t key) {
  if (!active()) {
    if (key != 0 && sent_) sent_(key);
    return;
  }
  queue_.push_back({std::move(state), fd, key, false});
  if (key != 0) keyed_[key] = &queue_.back();
  // Counted before Flush, which subtracts it again if the message goes now.
  carrying_ += fd >= 0 ? 1 : 0;
  Flush();
}

bool Notifier::Drop(std::uint64_t key) {
  const auto at = keyed_.find(key);
  if (at == keyed_.end()) return false;
  Message& message = *at->second;
  // Only marked, since erasing from the middle of the deque would invalidate the pointers in
  // `keyed_`. Flush discards it later without running the callback or touching `carrying_` again.
  message.dropped = true;
  carrying_ -= message.fd >= 0 ? 1 : 0;
  keyed_.erase(at);
  return true;
}

bool Notifier::Flush() {
  while (!queue_.empty()) {
    Message& message = queue_.front();
    if (!message.dropped) {
      iovec iov{message.text.data(), message.text.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      if (message.fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The length leaves out the trailing padding that the buffer's CMSG_SPACE includes: on
        // 64-bit Linux, 20 bytes against 24 for one int.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &message.fd, sizeof(int));
      }
      const ssize_t n = sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // The message stays at the front, so those behind it cannot overtake it.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // Sent, or refused for good (the manager has gone): either way not tried again.
      carrying_ -= message.fd >= 0 ? 1 : 0;
      if (message.key != 0) {
        // Forgotten before the callback runs, so Waiting is already false for this key inside it.
        keyed_.erase(message.key);
        if (sent_) sent_(message.key);
      }
    }
    queue_.pop_front();
  }
  return false;
}

// Can be 0 while pending() is still true, when only dropped messages remain in the queue.
std::size_t Notifier::Unsent() const {
  return static_cast<std::size_t>(
      std::count_if(queue_.begin(), queue_.end(), [](const Message& m) { return !m.dropped; }));
}

platform::Error JournalReachable() {
  constexpr const char* kSocket = "/run/systemd/journal/socket";
  // Connecting a datagram socket finds the path and whether anyone has bound it.
  static const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return platform::ErrnoError("socket", "", errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is never copied over, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
  if (connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return platform::ErrnoError("connect", kSocket, errno);
  }
  return {};
}

platform::Error SendJournal(std::string_view entry) {
  if (platform::Error err = JournalReachable()) return err;
  std::vector<iovec> fields;
  ForEachJournalField(entry, [&fields](std::string_view field) {
    // The fields point into `entry` without copying, which holds because the send finishes before
    // this function returns; the cast only satisfies iovec's non-const pointer.
    fields.push_back({const_cast<char*>(field.data()), field.size()});
  });
  const int r = sd_journal_sendv(fields.data(), static_cast<int>(fields.size()));
  return r < 0 ? platform::ErrnoError("sd_journal_sendv", "", -r) : platform::Error{};
}

#else

bool HaveServiceManager() { return false; }
platform::Result<Passed> PassedDescriptors(const std::function<bool(std::string_view)>&) {
  return {{}, {}};
}
Notifier Notifier::Open() { return {}; }
void Notifier::Send(std::string, int, std::uint64_t key) {
  // Nothing is ever queued in this build, so a keyed message counts as gone immediately, as with
  // an inactive notifier.
  if (key != 0 && sent_) sent_(key);
}
bool Notifier::Drop(std::uint64_t) { return false; }
bool Notifier::Flush() { return false; }
std::size_t Notifier::Unsent() const { return 0; }
platform::Error JournalReachable() {
  return platform::MakeError("journal", "", "built without libsystemd");
}
platform::Error SendJournal(std::string_view) {
  return platform::MakeError("journal", "", "built without libsystemd");
}

#endif

}  // namespace receiver
