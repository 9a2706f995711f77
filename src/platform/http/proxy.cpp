/*
 * Picks the proxy, if any, for an outgoing URL from settings in the environment. FromEnvironment
 * copies three settings into a ProxyConfig, so later changes to the environment don't reach a
 * config already built. For then chooses by the URL's scheme and returns "" for a direct
 * connection, which is also the answer for an unparsable URL, a loopback host or a host that
 * Bypassed finds in the no_proxy list.
 */
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "base/environment.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace tavik::http {

namespace {

std::string Env(const char* upper, const char* lower) {
  const Environment env = Environment::Process();
  std::string_view v = env.Get(upper);
  // An upper-case variable that is set but empty still gives way to the lower-case one.
  if (v.empty()) v = env.Get(lower);
  return std::string(v);
}

// An address and prefix length, for CIDR entries of NO_PROXY.
bool InCidr(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  size_t len = 0;
  // inet_pton takes literal addresses only, so a host name matches no CIDR entry, and neither does
  // an address of the other family.
  if (inet_pton(AF_INET, net.c_str(), a) == 1 && inet_pton(AF_INET, host.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a) == 1 && inet_pton(AF_INET6, host.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || static_cast<size_t>(bits) > len * 8) return false;
  // Each pass compares one byte of the prefix. With /20, two bytes compare under 0xFF, then bits
  // is 4 and the mask is 0xF0; /0 makes no pass and matches every address of that family.
  for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool Bypassed(const std::string& host, const std::string& port, std::string_view no_proxy) {
  for (const std::string& raw : strings::Split(no_proxy, ",")) {
    std::string entry = strings::AsciiLower(strings::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (InCidr(host, entry)) return true;
      continue;
    }
    auto [name, entry_port] = SplitHostPort(entry);
    if (!entry_port.empty() && entry_port != port) continue;
    if (name == host) return true;
    if (!name.empty() && name[0] == '.') {
      // ".example.com": subdomains only.
      if (host.size() > name.size() && host.ends_with(name)) return true;
      continue;
    }
    // The added dot lets "example.com" cover "a.example.com" but not "badexample.com".
    if (host.size() > name.size() && host.ends_with("." + name)) return true;
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = Env("HTTP_PROXY", "http_proxy");
  c.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  c.no_proxy = Env("NO_PROXY", "no_proxy");
  return c;
}

std::string ProxyConfig::For(std::string_view url) const {
  Result<URLParts> u = ParseURLParts(url);
  if (!u) return {};
  const std::string& proxy = u->scheme == "https" ? https_proxy : u->scheme == "http" ? http_proxy : "";
  if (proxy.empty()) return {};
  if (IsLoopbackHost(u->host) || Bypassed(u->host, u->port, no_proxy)) return {};
  // A bare "host:port" means an HTTP proxy.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace tavik::http
