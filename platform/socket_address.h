// Inside the platform layer only: an IPv4 socket address as the "host:port" text that error
// texts and the receiver's reports name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

// Built in one buffer: the receiver names every connection it accepts this way.
inline std::string AddressText(const sockaddr_in& addr) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  char text[INET_ADDRSTRLEN + 6];  // and ":65535"
  const int n = std::snprintf(text, sizeof text, "%s:%u", host, unsigned{ntohs(addr.sin_port)});
  return {text, n > 0 ? static_cast<std::size_t>(n) : 0};
}

}  // namespace platform
