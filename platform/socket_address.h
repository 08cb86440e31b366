// Inside the platform layer only: an IPv4 socket address as the "host:port" text that error
// texts and the receiver's reports name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace platform {

inline std::string AddressText(const sockaddr_in& addr) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace platform
