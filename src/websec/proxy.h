#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::websec {

// An IP address; IPv4 and IPv4-mapped IPv6 addresses are the same IPv4 address.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
  bool v4 = false;
};

// A textual IPv4 or IPv6 address (no zone, no port), or nothing.
std::optional<IPAddress> ParseIP(std::string_view text);

// An address range "address/bits" with the host bits cleared.
struct IPNetwork {
  IPAddress base;
  int bits = 0;  // within the family: 0-32 for IPv4, 0-128 for IPv6
  bool Contains(const IPAddress& ip) const;
};

// "a.b.c.d/n" or "x::y/n", or nothing.
std::optional<IPNetwork> ParseCIDR(std::string_view text);

// Which peers may name the client: networks of trusted proxies, or a count of proxy hops.
struct ProxyTrust {
  std::vector<IPNetwork> nets;
  int64_t hops = 0;  // above 0: hop counting; 0: match against nets

  // The trimmed text is an address inside one of nets.
  bool Trusted(std::string_view address) const;
  // The client's address given the peer, the joined X-Forwarded-For lines and X-Real-IP.
  std::string Client(std::string_view remote, std::string_view forwarded_for,
                     std::string_view real_ip) const;
};

// Builds nets from addresses and CIDR ranges; on failure the message names the bad entry.
struct ProxyTrustOrError {
  std::optional<ProxyTrust> trust;
  std::string error;
};
ProxyTrustOrError NewProxyTrust(const std::vector<std::string>& entries);

}  // namespace tavik::websec
