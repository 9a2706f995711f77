// Telling loopback peers from all others, for the admin and MCP gates.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

namespace tavik::server {

// A peer address "host:port" or "[v6]:port" whose host is an IP literal in
// 127.0.0.0/8, ::1 or 127.0.0.0/8 mapped into IPv6. Anything that does not
// split or parse is not loopback.
inline bool LoopbackPeer(std::string_view addr) {
  std::string host;
  std::string_view port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // v6 without brackets: "too many colons"
    port = addr.substr(colon + 1);
  }
  if (port.empty() || port.find(':') != std::string_view::npos) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace tavik::server
