/*
 * Runs one table through the codec in both directions, then feeds it texts it must refuse, and
 * ends with the hexadecimal form.
 */
#include "crypto/codec.h"

#include <gtest/gtest.h>

namespace tavik::crypto {
namespace {

TEST(Codec, Base64BothAlphabets) {
  struct Case {
    std::string bytes, standard, url_raw;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(EncodeBase64(k.bytes, Base64Alphabet::kStandard, true), k.standard);
    EXPECT_EQ(EncodeBase64(k.bytes, Base64Alphabet::kURLSafe, false), k.url_raw);
    EXPECT_EQ(DecodeBase64(k.standard, Base64Alphabet::kStandard, true), k.bytes);
    EXPECT_EQ(DecodeBase64(k.url_raw, Base64Alphabet::kURLSafe, false), k.bytes);
  }
  // Padding that is missing, short or followed by more text is refused, as are a line feed and the
  // URL-safe letters.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "-__-", "Zg=a"}) {
    EXPECT_FALSE(DecodeBase64(bad, Base64Alphabet::kStandard, true)) << bad;
  }
  for (std::string_view bad : {"Zg==", "Z", "Zm9vY", "+//+"}) {
    EXPECT_FALSE(DecodeBase64(bad, Base64Alphabet::kURLSafe, false)) << bad;
  }
  // The length 3 is explicit because a conversion from the bare literal would stop at its leading
  // zero byte.
  EXPECT_EQ(LowerHex(std::string_view("\x00\x7f\xff", 3)), "007fff");
}

}  // namespace
}  // namespace tavik::crypto
