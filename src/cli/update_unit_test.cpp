/*
 * Checks the helpers behind the update command: target parsing, version comparison, address
 * building and checking, JSON decoding, text cleaning, help text and the default environment. The
 * larger tests walk tables of inputs and expected outputs and stream the input into the failure
 * message, so a failing row can be found. Error texts are compared whole, so rewording a message
 * in the command means changing it here too. The last test alone sets an environment variable,
 * which is shared by the whole process.
 */
#include <gtest/gtest.h>

#include "cli/update.h"
#include "cli/update_http.h"
#include "cli/update_manifest.h"
#include "cli/update_version.h"

namespace tavik::cli {
namespace {

TEST(ParseUpdateTarget, Table) {
  struct Case {
    std::string_view text;
    // A channel word such as "beta" gives version "latest" plus that channel; "latest" itself and
    // explicit numbers leave the channel empty.
    std::string_view version;
    std::string_view channel;
    std::string_view error;  // empty when accepted
  };
  const Case cases[] = {
      {"", "latest", "", ""},
      {"tavik", "latest", "", ""},
      {"tavik@latest", "latest", "", ""},
      {"tavik@vlatest", "latest", "", ""},
      {"tavik@stable", "latest", "stable", ""},
      {"tavik@rc", "latest", "rc", ""},
      {"tavik@beta", "latest", "beta", ""},
      {"tavik@alpha", "latest", "alpha", ""},
      {"tavik@0.2.0", "0.2.0", "", ""},
      {"tavik@v0.3.1", "0.3.1", "", ""},
      {"tavik@0.2.0.15", "0.2.0.15", "", ""},
      {"tavik@0.2.0-rc.1", "0.2.0-rc.1", "", ""},
      {"tavik@0.2", "", "", "gecersiz surum \"0.2\": tavik@latest, tavik@beta ya da tavik@0.2.0"},
      {"tavik@", "", "", "gecersiz surum \"\": tavik@latest, tavik@beta ya da tavik@0.2.0"},
      {"tavik@vv0.2.0", "", "",
       "gecersiz surum \"v0.2.0\": tavik@latest, tavik@beta ya da tavik@0.2.0"},
      {"tavik@1.2.3@x", "", "",
       "gecersiz surum \"1.2.3@x\": tavik@latest, tavik@beta ya da tavik@0.2.0"},
      {"tavik@Beta", "", "", "gecersiz surum \"Beta\": tavik@latest, tavik@beta ya da tavik@0.2.0"},
      {"beta", "", "",
       "\"beta\" guncellenemez: simdilik yalnizca tavik (tavik update tavik@latest)"},
      {"Tavik@latest", "", "",
       "\"Tavik\" guncellenemez: simdilik yalnizca tavik (tavik update tavik@latest)"},
      {"@0.2.0", "", "", "\"\" guncellenemez: simdilik yalnizca tavik (tavik update tavik@latest)"},
  };
  for (const Case& c : cases) {
    const auto r = ParseUpdateTarget(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the test at once, because the next lines read the value, which exists only
      // on success.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->version, c.version) << c.text;
      EXPECT_EQ(r->channel, c.channel) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// Failing rows pin the numbers as well as the flag, since CompareVersions uses the numbers without
// looking at ok. "1.2.x" keeps 1 and 2, while "1.2" keeps nothing because the part count is
// checked before any number is read. "-1.2.3" is cut at its first "-", which leaves an empty text
// and so a single part. The twenty-digit part fails because it does not fit in int64.
TEST(VersionParts, Table) {
  struct Case {
    std::string_view text;
    std::array<int64_t, 4> numbers;
    bool ok;
  };
  const Case cases[] = {
      {"0.2.0", {0, 2, 0, 0}, true},
      {"0.2.0.15", {0, 2, 0, 15}, true},
      {"1.2.3-rc.1", {1, 2, 3, 0}, true},
      {"1.2.3.4-x-y", {1, 2, 3, 4}, true},
      {"+1.02.003", {1, 2, 3, 0}, true},
      {"1.2", {0, 0, 0, 0}, false},
      {"1.2.3.4.5", {0, 0, 0, 0}, false},
      {"", {0, 0, 0, 0}, false},
      {"-1.2.3", {0, 0, 0, 0}, false},
      {"1.x.3", {1, 0, 0, 0}, false},
      {"1.2.x", {1, 2, 0, 0}, false},
      {"1..3", {1, 0, 0, 0}, false},
      {"1.2.+", {1, 2, 0, 0}, false},
      {"1.2. 3", {1, 2, 0, 0}, false},
      {"1.2.99999999999999999999", {1, 2, 0, 0}, false},
      {"7.8.9.x", {7, 8, 9, 0}, false},
  };
  for (const Case& c : cases) {
    const VersionParts p = ParseVersionParts(c.text);
    EXPECT_EQ(p.numbers, c.numbers) << c.text;
    EXPECT_EQ(p.ok, c.ok) << c.text;
  }
}

TEST(CompareVersions, Table) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"0.2.0", "0.2.0", 0},      {"0.2.0.15", "0.2.0", 1}, {"0.2.0", "0.2.0.15", -1},
      {"0.2.0-beta", "0.2.0", 0}, {"0.1.9", "0.2.0", -1},   {"1.0.0", "0.99.99", 1},
      {"0.10.0", "0.9.0", 1},     {"x", "0.0.0", 0},        {"1.x", "0.5.0", -1},
      {"1.2.x", "1.2.0", 0},      {"0.3.0", "0.2.9.99", 1}, {"0.2.0.0", "0.2.0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// A valid version is rebuilt from its numbers, so "01.2.3" loses its leading zero; an invalid one
// such as "v1" comes back unchanged.
TEST(BaseVersion, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0.2.0", "0.2.0"},  {"0.2.0.15", "0.2.0"}, {"0.2.0-rc1", "0.2.0"},
      {"01.2.3", "1.2.3"}, {"v1", "v1"},          {"", ""},
      {"1.2", "1.2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseVersion(in), want) << in;
}

// "T1" gives an empty text because the "T" stands at position 0.
TEST(DateOf, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01"}, {"2024-05-01", "2024-05-01"}, {"", ""}, {"T1", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(DateOf(in), want) << in;
}

// Both builders turn the system name "darwin" into "macos", and an empty channel leaves its
// parameter out altogether.
TEST(ReleaseAddresses, BuiltWithEscapedTexts) {
  EXPECT_EQ(ManifestAddress("http://h", "latest", "", "linux", "amd64"),
            "http://h/v1/products/tavikdil/versions/latest?os=linux&arch=amd64");
  EXPECT_EQ(ManifestAddress("https://h", "0.2.0", "beta", "darwin", "arm64"),
            "https://h/v1/products/tavikdil/versions/0.2.0?os=macos&arch=arm64&channel=beta");
  // Each value is escaped on its own, so a slash in the version cannot start a new path segment
  // and "&" or "=" in the channel cannot start a new parameter.
  EXPECT_EQ(ManifestAddress("https://h", "1.0/../x", "a&b=c", "li nux", "x#y"),
            "https://h/v1/products/tavikdil/versions/1.0%2F..%2Fx?os=li%20nux&arch=x%23y"
            "&channel=a%26b%3Dc");
  EXPECT_EQ(DownloadAddress("https://h", "0.3.0", "darwin", "arm64"),
            "https://h/v1/download/tavikdil/0.3.0/macos-arm64");
  // A version of only dots has the dots escaped too, unlike the dots inside "1.0/../x", where
  // escaping the slashes already keeps it one segment.
  EXPECT_EQ(DownloadAddress("https://h", "..", "linux", "amd64"),
            "https://h/v1/download/tavikdil/%2E%2E/linux-amd64");
}

// Plain http is accepted for the 127.x.x.x range, localhost and [::1], with scheme and host
// compared without regard to case.
TEST(CheckReleaseAddress, HttpsOrLoopbackHttpOnly) {
  for (const char* ok :
       {"https://example.com/x", "HTTPS://example.com", "http://127.0.0.1:1/x", "http://127.5.6.7/",
        "http://localhost:8080", "http://LOCALHOST/", "http://[::1]:80/"}) {
    EXPECT_TRUE(CheckReleaseAddress(ok).ok()) << ok;
  }
  // "127.0.0.1.example.com" and "localhost.example.com" show that the whole host must match, not
  // just its beginning. Other schemes fail even with a loopback host.
  for (const char* bad :
       {"http://example.com", "http://128.0.0.1/", "http://127.0.0.1.example.com/",
        "http://localhost.example.com/", "http://[::2]/", "ftp://127.0.0.1/", "file:///etc/passwd",
        "not an address", ""}) {
    EXPECT_FALSE(CheckReleaseAddress(bad).ok()) << bad;
  }
  EXPECT_EQ(CheckReleaseAddress("http://example.com/").error().Message(),
            "guvenli olmayan adres \"http://example.com/\": yalnizca https kabul edilir (http "
            "yalnizca yerel makine icin)");
}

// Unknown keys are skipped at both levels, so a server can add fields without breaking older
// clients.
TEST(DecodeManifest, KeysWithoutRegardToCase) {
  const auto m = DecodeManifest(R"({"VERSION":"0.3.0","Channel":"beta","Released_At":"2024",
      "extra":{"x":[1]},"ARTIFACTS":[{"OS":"linux","Arch":"amd64","FILE":"a.tar.gz","Size":12,
      "SHA256":"AB","URL":"u","more":true}, null]})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->version, "0.3.0");
  EXPECT_EQ(m->channel, "beta");
  EXPECT_EQ(m->released_at, "2024");
  ASSERT_EQ(m->artifacts.size(), 2u);
  const ReleaseFile& f = m->artifacts[0];
  EXPECT_EQ(f.os, "linux");
  EXPECT_EQ(f.arch, "amd64");
  EXPECT_EQ(f.name, "a.tar.gz");
  EXPECT_EQ(f.size, 12);
  EXPECT_EQ(f.sha256, "AB");
  EXPECT_EQ(f.url, "u");
  // A null in the list still counts as an element and becomes an entry with empty fields, so code
  // that picks an artifact must expect such entries.
  EXPECT_EQ(m->artifacts[1].name, "");

  // Keys that differ only in case are the same key and the later one wins; null leaves a text
  // field empty.
  const auto dup = DecodeManifest(R"({"version":"1","Version":"2","channel":null})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->version, "2");
  EXPECT_EQ(dup->channel, "");
}

// A known key with the wrong type fails the whole decoding, as do a fractional size, one beyond
// int64, a top level that is not an object, and text after the closing brace.
TEST(DecodeManifest, WrongShapesFail) {
  for (const char* body :
       {R"({"version":3})", R"({"artifacts":{}})", R"({"artifacts":[{"size":1.5}]})",
        R"({"artifacts":[{"size":"1"}]})", R"({"artifacts":[{"size":18446744073709551615}]})",
        R"({"artifacts":[1]})", "[]", "\"x\"", "{} x", "{", ""}) {
    EXPECT_FALSE(DecodeManifest(body).ok()) << body;
  }
}

// An object without an "error" key decodes successfully with an empty message, so success alone
// does not mean there is a text to show.
TEST(DecodeApiError, Table) {
  const auto e = DecodeApiError(R"({"Error":{"CODE":"not_found","Message":"surum yok"}})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->code, "not_found");
  EXPECT_EQ(e->message, "surum yok");
  EXPECT_FALSE(DecodeApiError(R"({"error":"x"})").ok());
  EXPECT_FALSE(DecodeApiError("<html>").ok());
  EXPECT_EQ(DecodeApiError("{}")->message, "");
}

// Only the control bytes go: the escape byte disappears but its "[31m" stays as plain text. Line
// breaks and tabs are removed as well, while a valid two-byte letter passes through.
TEST(Printable, RemovesControlCharacters) {
  EXPECT_EQ(Printable("a\x1b[31mb\r\n\t\x7f"), "a[31mb");
  EXPECT_EQ(Printable("s\xc2\x85z"), "sz");  // C1 control
  EXPECT_EQ(Printable("g\xc3\xbcncel"), "g\xc3\xbcncel");
  // A byte that is not valid UTF-8 becomes U+FFFD instead of vanishing.
  EXPECT_EQ(Printable("x\xff"), "x\xef\xbf\xbd");
}

TEST(UpdateLongHelp, NamesTheDefaultHost) {
  const std::string help = UpdateLongHelp();
  EXPECT_NE(help.find("surumler api.tavikdil.org'dan okunur (TAVIK_UPDATE_API ile "
                      "degistirilebilir).\n"),
            std::string::npos);
  EXPECT_TRUE(help.starts_with("hedef:\n  tavik@latest   son kararli yayin (varsayilan)\n"));
  EXPECT_TRUE(help.ends_with("Calisan sunucular eski ikiliyle devam eder.\n"));
}

// An empty variable counts the same as an unset one, and both fall back to the default base. The
// variable is unset by the end, whatever it held before the test.
TEST(DefaultUpdateEnv, ReadsTheApiVariable) {
  ::setenv("TAVIK_UPDATE_API", "http://127.0.0.1:9///", 1);
  UpdateEnv env = DefaultUpdateEnv();
  // All trailing slashes are dropped, because the address builders append a path that starts with
  // one.
  EXPECT_EQ(env.api_base, "http://127.0.0.1:9");
  // These two values are fixed, so the test passes only where the environment reports Linux on
  // amd64.
  EXPECT_EQ(env.os, "linux");
  EXPECT_EQ(env.arch, "amd64");
  EXPECT_EQ(env.executable, "");
  ::setenv("TAVIK_UPDATE_API", "", 1);
  EXPECT_EQ(DefaultUpdateEnv().api_base, kDefaultReleaseAPI);
  ::unsetenv("TAVIK_UPDATE_API");
  EXPECT_EQ(DefaultUpdateEnv().api_base, kDefaultReleaseAPI);
}

}  // namespace
}  // namespace tavik::cli
