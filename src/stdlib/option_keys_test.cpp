/*
 * Pins the edit distance, the choice of the nearest key and the exact wording of the fault
 * messages. The tests follow the order in which the code builds on itself: OptionKeysFault relies
 * on ClosestKey, which relies on EditDistance, so the first failing test points to the layer at
 * fault.
 */
#include "stdlib/option_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavik::stdlib {
namespace {

TEST(EditDistance, CountsBytes) {
  EXPECT_EQ(EditDistance("", ""), 0);
  EXPECT_EQ(EditDistance("port", "prot"), 2);  // a transposition costs two
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3);
  EXPECT_EQ(EditDistance("", "abc"), 3);
  EXPECT_EQ(EditDistance("\xc3\xa7", "c"), 2);  // "ç" is two bytes
}

TEST(ClosestKey, BoundAndTies) {
  const std::vector<std::string_view> port_host = {"port", "host"};
  EXPECT_EQ(ClosestKey("prot", port_host), "port");  // distance 2, bound 2
  // Both names are 4 edits from "x", whose bound is 1/3+1 = 1.
  EXPECT_EQ(ClosestKey("x", port_host), std::nullopt);
  const std::vector<std::string_view> ab_ba = {"ab", "ba"};
  // "ab" and "ba" are each one edit from "aa", so the order of the list decides.
  EXPECT_EQ(ClosestKey("aa", ab_ba), "ab");
  const std::vector<std::string_view> far_near = {"abcx", "abcd"};
  EXPECT_EQ(ClosestKey("abcd", far_near), "abcd");  // a strictly nearer later key wins
  const std::vector<std::string_view> empty_key = {""};
  // The empty key is 1 edit from "x" and within the bound, so it is found and then dropped.
  EXPECT_EQ(ClosestKey("x", empty_key), std::nullopt);
  // Non-ASCII keys count bytes: "çç" is 4 bytes (bound 2) and "cc" is 4 edits away.
  const std::vector<std::string_view> cc = {"cc"};
  EXPECT_EQ(ClosestKey("\xc3\xa7\xc3\xa7", cc), std::nullopt);
}

struct FaultCase {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> accepted;
  const char* want;  // nullptr: no fault
};

// The rows cover the order of the checks: with "port", "secret" and "zzz", only "secret" is
// reported, as the scan ends at the first fault. The row with "port" listed twice shows that the
// list is sorted but not freed of duplicates.
TEST(OptionKeysFault, Messages) {
  const char* refused =
      "f: \"secret\" ayari yoktur \u2014 oturum imzalanmaz; cereze yalnizca 128 bit rastgele "
      "kimlik gider, veri sunucuda (Redis'te) durur. Imzalama, veriyi cerezde tasiyan "
      "tasarimlarda gerekir";
  const FaultCase cases[] = {
      {{}, {"port"}, nullptr},
      {{"port", "host"}, {"host", "port"}, nullptr},
      {{"port", "secret", "zzz"}, {"port"}, refused},
      {{"secret"}, {"secret"}, nullptr},  // a listed refused key passes
      {{"prot"}, {"port", "host"}, "f: bilinmeyen ayar \"prot\"; \"port\" mi demek istediniz?"},
      {{"x"},
       {"port", "host", "port"},
       "f: bilinmeyen ayar \"x\" (gecerli ayarlar: host, port, port)"},
      {{"x"}, {}, "f: bilinmeyen ayar \"x\" (gecerli ayarlar: )"},
      {{"a\nb"}, {}, "f: bilinmeyen ayar \"a\\nb\" (gecerli ayarlar: )"},
  };
  for (const FaultCase& c : cases) {
    auto got = OptionKeysFault("f", c.keys, c.accepted);
    if (c.want == nullptr) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      // value_or turns a missing message into readable text, where dereferencing an empty optional
      // would be undefined.
      EXPECT_EQ(got.value_or("<none>"), c.want);
    }
  }
}

}  // namespace
}  // namespace tavik::stdlib
