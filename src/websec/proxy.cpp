/*
 * Picks the client address of a request that may have come through proxies. NewProxyTrust builds
 * the list of trusted networks from configured text by way of ParseIP and ParseCIDR, and
 * ProxyTrust::Client applies it, or a fixed hop count, to the peer address and the forwarded
 * values. IPv4 addresses are held in the mapped form ::ffff:a.b.c.d, so an address compares alike
 * whichever way it was written.
 */
#include "websec/proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::websec {

namespace {

bool IsMappedV4(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// Blank parts are dropped, so "a, ,b" gives a and b. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> ForwardedEntries(std::string_view joined) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = joined.find(',');
    const std::string_view part = base::TrimSpace(joined.substr(0, comma));
    if (!part.empty()) out.push_back(part);
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) {
  // The longest text form of an IPv6 address, with an IPv4 tail, has 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  IPAddress ip;
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a, 16);
  ip.v4 = IsMappedV4(ip.bytes);
  return ip;
}

bool IPNetwork::Contains(const IPAddress& ip) const {
  if (ip.v4 != base.v4) return false;
  const int offset = base.v4 ? 96 : 0;
  const int total = offset + bits;
  for (int i = offset; i < total; ++i) {
    const int byte = i / 8;
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((ip.bytes[byte] & bit) != (base.bytes[byte] & bit)) return false;
  }
  return true;
}

std::optional<IPNetwork> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash);
  const std::string_view digits = text.substr(slash + 1);
  auto ip = ParseIP(addr);
  if (!ip || digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The width comes from how the address was written: a mapped address written as IPv6 keeps
  // a 128-bit mask whose last 32 bits apply to the IPv4 address.
  const bool written_v6 = addr.find(':') != std::string_view::npos;
  if (bits < 0 || bits > (written_v6 ? 128 : 32)) return std::nullopt;
  if (ip->v4 && written_v6) bits = bits > 96 ? bits - 96 : 0;
  IPNetwork net{*ip, bits};
  const int offset = ip->v4 ? 96 : 0;
  for (int i = offset + bits; i < 128; ++i) {
    net.base.bytes[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  }
  return net;
}

bool ProxyTrust::Trusted(std::string_view address) const {
  auto ip = ParseIP(base::TrimSpace(address));
  if (!ip) return false;
  for (const IPNetwork& net : nets) {
    if (net.Contains(*ip)) return true;
  }
  return false;
}

std::string ProxyTrust::Client(std::string_view remote, std::string_view forwarded_for,
                               std::string_view real_ip) const {
  const std::vector<std::string_view> entries = ForwardedEntries(forwarded_for);
  if (hops > 0) {
    // The chain is the peer, then the entries from the nearest proxy outward.
    const size_t chain = entries.size() + 1;
    // For "a, b" the chain is remote, b, a: one hop gives b, two give a, and five are held at a.
    const size_t at = static_cast<uint64_t>(hops) < chain ? static_cast<size_t>(hops) : chain - 1;
    return std::string(at == 0 ? remote : entries[entries.size() - at]);
  }
  // A peer outside the trusted networks could have written the headers itself, so they are
  // ignored.
  if (!Trusted(remote)) return std::string(remote);
  // Proxies append on the right, so the walk starts there and ends at the first entry that is not
  // trusted; what stands left of it could be the sender's invention. If that entry is no address,
  // the peer is used.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (Trusted(*it)) continue;
    return ParseIP(*it) ? std::string(*it) : std::string(remote);
  }
  // Here each entry was a trusted address, and the leftmost is the farthest from this server. The
  // real_ip value counts only when there were no entries.
  if (!entries.empty()) return std::string(entries.front());
  if (!real_ip.empty() && ParseIP(real_ip)) return std::string(real_ip);
  return std::string(remote);
}

// The first bad entry ends the work with a message and no trust, so a partly read list is not
// returned.
ProxyTrustOrError NewProxyTrust(const std::vector<std::string>& entries) {
  ProxyTrust trust;
  for (const std::string& entry : entries) {
    std::string text(base::TrimSpace(entry));
    if (text.find('/') == std::string::npos) {
      auto ip = ParseIP(text);
      if (!ip)
        return {std::nullopt, base::Sprintf("http_server.trust_proxy: gecersiz adres %q", text)};
      text += text.find(':') == std::string::npos ? "/32" : "/128";
    }
    auto net = ParseCIDR(text);
    if (!net) {
      return {std::nullopt,
              base::Sprintf("http_server.trust_proxy: gecersiz adres araligi %q", text)};
    }
    trust.nets.push_back(*net);
  }
  return {std::move(trust), ""};
}

}  // namespace tavik::websec
