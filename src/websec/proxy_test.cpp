/*
 * Checks how the client address is chosen from the peer, X-Forwarded-For and X-Real-IP, and which
 * trust entries are accepted. Both tests run over tables: the first calls Client with a ready
 * ProxyTrust, the second passes text entries to NewProxyTrust and compares the exact error. Two
 * small helpers build the two kinds of trust, networks and hop counts.
 */
#include "websec/proxy.h"

#include <gtest/gtest.h>

namespace tavik::websec {
namespace {

// Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. A failed
// build is reported with its message and yields an empty ProxyTrust.
ProxyTrust Nets(std::vector<std::string> entries) {
  auto made = NewProxyTrust(entries);
  EXPECT_TRUE(made.trust) << made.error;
  return made.trust.value_or(ProxyTrust{});
}

// Leaves nets empty, since a hop count above 0 selects counting instead of matching.
ProxyTrust Hops(int64_t n) {
  ProxyTrust t;
  t.hops = n;
  return t;
}

TEST(ProxyTest, ClientAddress) {
  const ProxyTrust loopback = Nets({"127.0.0.0/8", "::1/128"});
  struct Case {
    const char* name;
    ProxyTrust trust;
    const char* remote;
    const char* forwarded_for;
    const char* real_ip;
    const char* want;
  };
  const Case cases[] = {
      {"public then loopback entry", loopback, "127.0.0.1", "203.0.113.7, 127.0.0.5", "",
       "203.0.113.7"},
      {"untrusted peer keeps itself", loopback, "10.0.0.5", "203.0.113.7", "1.1.1.1",
       "10.0.0.5"},
      {"nearest untrusted entry wins", loopback, "127.0.0.1", "1.1.1.1, 2.2.2.2, 127.0.0.9", "",
       "2.2.2.2"},
      {"all entries trusted: the first", loopback, "127.0.0.1", "127.0.0.2, 127.0.0.3", "",
       "127.0.0.2"},
      {"untrusted entry not an address", loopback, "127.0.0.1", "1.1.1.1, unknown", "",
       "127.0.0.1"},
      {"empty parts dropped", loopback, "127.0.0.1", " , 5.6.7.8,, ", "", "5.6.7.8"},
      {"no header: X-Real-IP", loopback, "127.0.0.1", "", "198.51.100.2", "198.51.100.2"},
      {"no header: bad X-Real-IP", loopback, "127.0.0.1", "", "nonsense", "127.0.0.1"},
      {"X-Real-IP ignored with a header", loopback, "127.0.0.1", "5.6.7.8", "9.9.9.9",
       "5.6.7.8"},
      {"nothing forwarded", loopback, "127.0.0.1", "", "", "127.0.0.1"},
      {"IPv6 loopback peer", loopback, "::1", "2001:db8::7", "", "2001:db8::7"},
      {"4-in-6 peer matches an IPv4 range", loopback, "::ffff:127.0.0.1", "5.6.7.8", "",
       "5.6.7.8"},
      {"4-in-6 entry is trusted too", loopback, "127.0.0.1", "5.6.7.8, ::ffff:127.0.0.2", "",
       "5.6.7.8"},
      {"host bits of a range masked", Nets({"10.1.2.3/8"}), "10.200.0.1", "5.6.7.8", "",
       "5.6.7.8"},
      {"IPv6 range does not hold IPv4", Nets({"::/0"}), "10.0.0.1", "5.6.7.8", "", "10.0.0.1"},
      {"mapped range written as IPv6", Nets({"::ffff:10.0.0.0/104"}), "10.9.9.9", "5.6.7.8", "",
       "5.6.7.8"},
      {"hops 2 of R,C,B,A", Hops(2), "R", "A, B, C", "", "B"},
      {"hops 1", Hops(1), "R", "A, B, C", "", "C"},
      {"hops beyond the chain", Hops(5), "R", "A, B, C", "", "A"},
      {"hops without header", Hops(2), "R", "", "9.9.9.9", "R"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.trust.Client(c.remote, c.forwarded_for, c.real_ip), c.want) << c.name;
  }
}

TEST(ProxyTest, BuildingTheNetworks) {
  struct Case {
    std::string entry;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {" 10.0.0.1 ", ""},
      {"2001:db8::/32", ""},
      {"::ffff:10.0.0.1", ""},
      {"10.0.0.x", "http_server.trust_proxy: gecersiz adres \"10.0.0.x\""},
      {"  ", "http_server.trust_proxy: gecersiz adres \"\""},
      {"10.0.0.01", "http_server.trust_proxy: gecersiz adres \"10.0.0.01\""},
      {"fe80::1%eth0", "http_server.trust_proxy: gecersiz adres \"fe80::1%eth0\""},
      {"10.0.0.0/33", "http_server.trust_proxy: gecersiz adres araligi \"10.0.0.0/33\""},
      {"10.0.0.0/", "http_server.trust_proxy: gecersiz adres araligi \"10.0.0.0/\""},
      {"10.0.0.0/+8", "http_server.trust_proxy: gecersiz adres araligi \"10.0.0.0/+8\""},
      {"::/129", "http_server.trust_proxy: gecersiz adres araligi \"::/129\""},
  };
  for (const Case& c : cases) {
    // A valid entry goes first, so a failing row also shows that one bad entry rejects the whole
    // list and that the message names that entry.
    auto made = NewProxyTrust({"127.0.0.1", c.entry});
    EXPECT_EQ(made.error, c.error) << c.entry;
    EXPECT_EQ(made.trust.has_value(), c.error.empty()) << c.entry;
  }
  // A bare address trusts only itself, while /32 on IPv6 compares the first two groups:
  // 2001:db8:ffff::1 matches and 2001:db9::1 does not.
  const ProxyTrust t = Nets({"10.0.0.1", "2001:db8::/32"});
  EXPECT_TRUE(t.Trusted(" 10.0.0.1 "));
  EXPECT_FALSE(t.Trusted("10.0.0.2"));
  EXPECT_TRUE(t.Trusted("2001:db8:ffff::1"));
  EXPECT_FALSE(t.Trusted("2001:db9::1"));
  EXPECT_FALSE(t.Trusted("not-an-address"));
}

}  // namespace
}  // namespace tavik::websec
