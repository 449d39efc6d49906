#include "websec/csp.h"

#include <gtest/gtest.h>

namespace tavik::websec {
namespace {

TEST(Csp, AdmitScriptAddsTheHashWhereScriptsAreRestricted) {
  const std::string h = "'sha256-AAA='";
  struct Case {
    const char* policy;
    const char* want;
  };
  const Case cases[] = {
      // default-src alone restricts scripts: a script-src of its sources and the hash.
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-AAA='"},
      {"default-src 'self'; img-src *", "default-src 'self'; img-src *; script-src 'self' 'sha256-AAA='"},
      {"script-src 'self' https://cdn.example", "script-src 'self' https://cdn.example 'sha256-AAA='"},
      {"Script-Src 'self'; script-src-elem 'self'",
       "script-src 'self' 'sha256-AAA='; script-src-elem 'self' 'sha256-AAA='"},
      {"script-src 'self' 'sha256-AAA='", "script-src 'self' 'sha256-AAA='"},
      // What the app meant stays: scripts free, every inline script allowed, or none at all.
      {"img-src 'self'", "img-src 'self'"},
      {"default-src 'self' 'unsafe-inline'", "default-src 'self' 'unsafe-inline'"},
      {"default-src 'self'; script-src 'unsafe-inline'", "default-src 'self'; script-src 'unsafe-inline'"},
      {"script-src 'none'", "script-src 'none'"},
      {"default-src 'none'", "default-src 'none'"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AdmitScript(c.policy, h), c.want) << c.policy;
}

TEST(Csp, ScriptHashSourceIsTheBase64Sha256OfTheContent) {
  // printf 'alert(1)' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(ScriptHashSource("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  EXPECT_EQ(ScriptHashSource(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace tavik::websec
