#include "receiver/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "receiver/policy.h"

namespace receiver {

using platform::ErrnoError;
using platform::Fd;

namespace {

constexpr std::size_t kTableBytes = kMostKept * sizeof(KeptEntry);

std::int64_t Nanoseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

Clock::time_point TimeOf(std::int64_t ns) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

bool StoredName(std::string_view name) {
  return name == kTableName || ParseStreamName(name).has_value();
}

FromStore SortStored(std::vector<std::pair<std::string, Fd>>&& stored) {
  const auto is_tcp = [](int fd) {
    int domain = 0;
    int type = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
    len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && domain == AF_INET &&
           type == SOCK_STREAM;
  };
  FromStore left;
  for (auto& [name, fd] : stored) {
    if (name == kTableName) {
      left.table = std::move(fd);
    } else if (const auto id = ParseStreamName(name); id && is_tcp(fd.get())) {
      left.streams.emplace_back(*id, std::move(fd));
    }
  }
  return left;
}

Adoption AdoptionOf(const KeptEntry* entry, Clock::time_point now) {
  Adoption a{now, now};
  if (entry == nullptr) return a;
  a.accepted = std::min(TimeOf(entry->accepted_ns), now);
  a.last_byte = std::min(std::max(TimeOf(entry->last_byte_ns), a.accepted), now);
  a.stops = entry->stops + (entry->handling != 0 ? 1 : 0);
  return a;
}

platform::Result<std::unique_ptr<Store>> Store::Open(Fd table, Notifier& notifier) {
  const bool made = !table.valid();
  if (made) {
    table = Fd(memfd_create("ostrelle-streams", MFD_CLOEXEC));
    if (!table.valid()) return {{}, ErrnoError("memfd_create", "", errno)};
    if (ftruncate(table.get(), kTableBytes) != 0) return {{}, ErrnoError("ftruncate", "", errno)};
  } else if (fcntl(table.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return {{}, ErrnoError("fcntl", "the passed table", errno)};
  }
  // One left by another build may be shorter: what it lacks reads as zeros.
  struct stat st {};
  if (fstat(table.get(), &st) != 0) return {{}, ErrnoError("fstat", "the table", errno)};
  if (static_cast<std::size_t>(st.st_size) < kTableBytes &&
      ftruncate(table.get(), kTableBytes) != 0) {
    return {{}, ErrnoError("ftruncate", "the table", errno)};
  }
  void* at = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, table.get(), 0);
  if (at == MAP_FAILED) return {{}, ErrnoError("mmap", "the table", errno)};
  std::unique_ptr<Store> store(new Store(std::move(table), static_cast<KeptEntry*>(at), notifier));
  // Stored before the service is ready, before any connection: at start, not while serving.
  if (made) notifier.Send("FDSTORE=1\nFDNAME=" + std::string(kTableName), store->table_.get());
  return {std::move(store), {}};
}

Store::Store(Fd table, KeptEntry* entries, Notifier& notifier)
    : table_(std::move(table)), entries_(entries), notifier_(notifier) {
  // Until Take says which the last instance left, its entries stay.
  FindFree();
  notifier_.OnSent([this](std::uint64_t id) { closing_.erase(id); });
}

// What still waits is never sent with a descriptor closed here.
Store::~Store() {
  for (const auto& [id, fd] : closing_) notifier_.Drop(id);
  notifier_.OnSent(nullptr);
  munmap(entries_, kTableBytes);
}

std::vector<Kept> Store::Adopt(std::vector<std::pair<std::uint64_t, Fd>>&& passed,
                               Clock::time_point now) {
  std::unordered_map<std::uint64_t, std::size_t> known;
  for (std::size_t i = 0; i < kMostKept; ++i) {
    if (entries_[i].used != 0) known.emplace(entries_[i].id, i);
  }
  std::vector<Kept> kept;
  for (auto& [id, fd] : passed) {
    const auto at = known.find(id);
    const KeptEntry* entry = at != known.end() ? &entries_[at->second] : nullptr;
    const Adoption adoption = AdoptionOf(entry, now);
    if (at != known.end()) {
      slots_.emplace(id, at->second);
      known.erase(at);
    }
    kept.push_back({id, std::move(fd), adoption});
  }
  // What the table knows of streams no longer stored is of no use.
  for (const auto& [id, slot] : known) entries_[slot] = {};
  FindFree();
  // Written for each now, with this instance's count of stops, so that a stop of this one
  // counts once more.
  for (const Kept& k : kept) {
    auto slot = slots_.find(k.id);
    if (slot == slots_.end()) {
      if (free_.empty()) continue;
      slot = slots_.emplace(k.id, free_.back()).first;
      free_.pop_back();
    }
    entries_[slot->second] = {k.id,
                              Nanoseconds(k.adoption.accepted),
                              Nanoseconds(k.adoption.last_byte),
                              1,
                              0,
                              k.adoption.stops};
  }
  return kept;
}

std::uint64_t NewStreamId() {
  // Counting on from a random start, so that no two instances count from the same place;
  // should the kernel give no randomness, the clock and the process tell them apart.
  static std::atomic<std::uint64_t> next = [] {
    std::uint64_t start = 0;
    ssize_t got = 0;
    while ((got = getrandom(&start, sizeof start, 0)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof start)) {
      start = static_cast<std::uint64_t>(Nanoseconds(Clock::now())) ^
              static_cast<std::uint64_t>(getpid()) << 48;
    }
    return start;
  }();
  std::uint64_t id = 0;
  while ((id = ++next) == 0) {
  }
  return id;
}

bool Store::Keep(int fd, std::uint64_t id, Clock::time_point accepted) {
  if (free_.empty()) return false;
  const std::size_t slot = free_.back();
  free_.pop_back();
  slots_.emplace(id, slot);
  entries_[slot] = {id, Nanoseconds(accepted), Nanoseconds(accepted), 1, 0, 0};
  notifier_.Send("FDSTORE=1\nFDNAME=" + StreamName(id), fd, id);
  return true;
}

void Store::HandBack(std::uint64_t id, Fd fd) {
  if (notifier_.Waiting(id)) closing_.emplace(id, std::move(fd));
}

// The unused entries, the first of the table taken first.
void Store::FindFree() {
  free_.clear();
  for (std::size_t i = kMostKept; i-- > 0;) {
    if (entries_[i].used == 0) free_.push_back(i);
  }
}

KeptEntry* Store::EntryOf(std::uint64_t id) {
  const auto at = slots_.find(id);
  return at == slots_.end() ? nullptr : &entries_[at->second];
}

void Store::Arrived(std::uint64_t id, Clock::time_point at) {
  if (KeptEntry* entry = EntryOf(id)) entry->last_byte_ns = Nanoseconds(at);
}

void Store::Handling(std::uint64_t id) {
  if (KeptEntry* entry = EntryOf(id)) entry->handling = 1;
}

void Store::Release(std::uint64_t id) {
  // One adopted when the table was full has no entry, but is stored all the same.
  if (const auto at = slots_.find(id); at != slots_.end()) {
    entries_[at->second] = {};
    free_.push_back(at->second);
    slots_.erase(at);
  }
  // Let go before the service manager had it: neither message is sent.
  if (notifier_.Drop(id)) {
    closing_.erase(id);
    return;
  }
  notifier_.Send("FDSTOREREMOVE=1\nFDNAME=" + StreamName(id));
}

}  // namespace receiver
