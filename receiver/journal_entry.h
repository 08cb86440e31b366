// A journal entry as the receiver queues it: its fields, each "NAME=value" where the value may
// be any bytes, one after the other in one string, each after its length (four bytes in the
// machine's order), so that an entry queues and counts against the budget as a text does. The
// one who builds an entry and the sink that sends it read this one framing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace receiver {

// Appends the field NAME=value to `entry`.
inline void AppendJournalField(std::string& entry, std::string_view name, std::string_view value) {
  const auto size = static_cast<std::uint32_t>(name.size() + 1 + value.size());
  char head[sizeof size];
  std::memcpy(head, &size, sizeof size);
  entry.append(head, sizeof head).append(name).append(1, '=').append(value);
}

// Calls `each` with every field of `entry`, "NAME=value".
template <typename F>
void ForEachJournalField(std::string_view entry, F&& each) {
  while (entry.size() >= sizeof(std::uint32_t)) {
    std::uint32_t size = 0;
    std::memcpy(&size, entry.data(), sizeof size);
    entry.remove_prefix(sizeof size);
    each(entry.substr(0, size));
    entry.remove_prefix(std::min<std::size_t>(size, entry.size()));
  }
}

}  // namespace receiver
