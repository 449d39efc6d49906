/*
 * Checks ParseURL through two tables, one of addresses with the exact target each must yield and
 * one of addresses with the exact error text. An address is parsed afresh for each row, so rows do
 * not affect one another.
 */
#include <gtest/gtest.h>

#include "kovra/client/client.h"

namespace kovra::client {
namespace {

// The expected fields are address, user, database, then the CA, certificate and key files. The
// last row shows that the first value of a repeated key counts even when empty: "user=&user=late"
// leaves the user empty.
TEST(ParseURL, Accepted) {
  struct Case {
    const char* url;
    Target want;
  } cases[] = {
      {"kovra://u@h/shop", {"h:7070", "u", "shop", "", "", ""}},
      {"KOVRA://u@h:9000/shop/", {"h:9000", "u", "shop", "", "", ""}},
      {"kovra://h:/shop", {"h:7070", "", "shop", "", "", ""}},
      {"kovra://[::1]:7000/shop", {"[::1]:7000", "", "shop", "", "", ""}},
      {"kovra://[fe80::1]/shop", {"[fe80::1]:7070", "", "shop", "", "", ""}},
      {"kovra://h//shop//?user=q&ca=/c/ca.crt&cert=c.pem&key=k.pem&other=1",
       {"h:7070", "q", "shop", "/c/ca.crt", "c.pem", "k.pem"}},
      {"kovra://u@h/shop?user=q", {"h:7070", "u", "shop", "", "", ""}},
      {"kovra://a%20b@h/sh%6Fp?user=", {"h:7070", "a b", "shop", "", "", ""}},
      {"kovra://h/shop?ca=one&ca=two&user=&user=late", {"h:7070", "", "shop", "one", "", ""}},
  };
  for (const auto& c : cases) {
    auto t = ParseURL(c.url);
    // Stops the test here, since the target below can be read only from a successful result.
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().Message();
    EXPECT_EQ(t->Addr, c.want.Addr) << c.url;
    EXPECT_EQ(t->User, c.want.User) << c.url;
    EXPECT_EQ(t->Database, c.want.Database) << c.url;
    EXPECT_EQ(t->CAFile, c.want.CAFile) << c.url;
    EXPECT_EQ(t->CertFile, c.want.CertFile) << c.url;
    EXPECT_EQ(t->KeyFile, c.want.KeyFile) << c.url;
  }
}

// Rows with more than one fault would pin the order of checks: the password is refused before a
// missing host is reported.
TEST(ParseURL, Refused) {
  const std::string password =
      "kovra url: the password must not be part of the address; pass it separately (credentials)";
  const std::string database =
      "kovra url: give the database name, not a path (kovra://user@localhost:7070/shop)";
  const std::pair<const char*, std::string> cases[] = {
      {"postgres://u@h/shop", "kovra url: scheme must be kovra://, got \"postgres\""},
      {"kovra://u:secret@h/shop", password},
      {"kovra://u:@h/shop", password},
      {"kovra://u@h/shop?password=", password},
      {"kovra://u@h/shop?pass=x", password},
      {"kovra://u:pw@/shop", password},  // before the host is looked at
      {"kovra:///shop", "kovra url: host is missing (kovra://user@localhost:7070/db)"},
      {"kovra://h/shop/orders", database},
      {"kovra://h/", database},
      {"kovra://h", database},
  };
  for (const auto& [url, want] : cases) {
    auto t = ParseURL(url);
    ASSERT_FALSE(t.ok()) << url;
    EXPECT_EQ(t.error().Message(), want) << url;
  }
  // The port is rejected by the URL parser, whose wording belongs to Boost, so only the prefix is
  // compared; rfind from position 0 is a starts-with test.
  auto bad = ParseURL("kovra://h:99x/shop");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("kovra url: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace kovra::client
