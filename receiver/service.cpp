#include "receiver/service.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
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

platform::Result<platform::Fd> InheritedListener() {
  // The variables are unset, so that nothing this process starts takes the socket for its own.
  const int n = sd_listen_fds(1);
  if (n < 0) return {{}, platform::ErrnoError("sd_listen_fds", "", -n)};
  if (n == 0) return {{}, {}};
  platform::Fd fd(SD_LISTEN_FDS_START);
  // Any more are closed at once, unused: they are refused below.
  for (int extra = 1; extra < n; ++extra) platform::Fd(SD_LISTEN_FDS_START + extra);
  if (n > 1) {
    return {{}, platform::MakeError("socket", "LISTEN_FDS", "more than one socket was passed")};
  }
  if (sd_is_socket_inet(fd.get(), AF_INET, SOCK_STREAM, 1, 0) <= 0) {
    return {{}, platform::MakeError("socket", "LISTEN_FDS", "not a listening IPv4 TCP socket")};
  }
  return {std::move(fd), {}};
}

void Notify(const char* state) { sd_notify(0, state); }

platform::Error JournalReachable() {
  constexpr const char* kSocket = "/run/systemd/journal/socket";
  // Connecting a datagram socket finds the path and whether anyone has bound it.
  static const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return platform::ErrnoError("socket", "", errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
    fields.push_back({const_cast<char*>(field.data()), field.size()});
  });
  const int r = sd_journal_sendv(fields.data(), static_cast<int>(fields.size()));
  return r < 0 ? platform::ErrnoError("sd_journal_sendv", "", -r) : platform::Error{};
}

#else

bool HaveServiceManager() { return false; }
platform::Result<platform::Fd> InheritedListener() { return {{}, {}}; }
void Notify(const char*) {}
platform::Error JournalReachable() {
  return platform::MakeError("journal", "", "built without libsystemd");
}
platform::Error SendJournal(std::string_view) {
  return platform::MakeError("journal", "", "built without libsystemd");
}

#endif

}  // namespace receiver
