/*
 * Runs Download, FetchManifest and Update over real HTTP against a loopback ReleaseServer and
 * checks messages, files on disk and the requests that arrived. The Update tests share the Release
 * fixture: Publish serves an archive and returns its manifest entry, the test may alter that
 * entry, Manifest serves the JSON built from it, and Run starts the updater. That order matters,
 * because the manifest carries the digest, size and address that Publish worked out. Table-driven
 * Update tests build a new Release for each case, so an installed file or logged request cannot
 * leak into the next one.
 */
#include "cli/update.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/flags.h"
#include "cli/update_archive.h"
#include "cli/update_manifest.h"
#include "cli/update_testing.h"
#include "crypto/digest.h"

namespace tavik::cli {
namespace {

namespace fs = std::filesystem;
using testing::Artifact;
using testing::FakeBinary;
using testing::MakeArchive;
using testing::ManifestJson;
using testing::ReadFile;
using testing::ReleaseServer;
using testing::TempDir;
using testing::WriteFile;

using testing::kLatest;

// A release server, an installed program to replace and the update environment pointing at both.
struct Release {
  ReleaseServer server;
  TempDir dir;
  // Initialised from dir, so dir has to stay declared above it.
  std::string exe = dir / "tavik";
  UpdateEnv env;
  std::ostringstream out, err;

  Release() {
    // Tests compare the file with these exact bytes to tell whether the program was replaced.
    WriteFile(exe, FakeBinary("tavik 0.2.0"), true);
    env.api_base = server.Base();
    env.executable = exe;
    // This platform matches both kLatest and the defaults of Artifact, so a test that changes
    // neither gets a manifest and an artifact that fit.
    env.os = "linux";
    env.arch = "amd64";
  }
  // Publishes `archive` under /files/<name> and returns its artifact line.
  Artifact Publish(const std::string& name, const std::string& archive) {
    // The digest and size are taken from the very bytes served, so the entry is consistent until a
    // test alters it.
    server.Serve("/files/" + name, {200, archive});
    return Artifact{name, crypto::Sha256Hex(archive), server.Base() + "/files/" + name,
                    static_cast<int64_t>(archive.size())};
  }
  // The target must equal the updater's request character for character, query order included;
  // otherwise the server answers 404 and the run fails. This is how the tests check the requested
  // address.
  void Manifest(std::string body, std::string_view target = kLatest) {
    server.Serve(std::string(target), {200, std::move(body)});
  }
  base::Status Run(std::vector<std::string> args) { return Update(out, err, args, env); }
  bool Downloaded() const {
    for (const std::string& r : server.Requests()) {
      // An archive can be fetched from its own address or from the default one. Manifest requests
      // start with /v1/products/ and do not count.
      if (r.starts_with("/files/") || r.starts_with("/v1/download/")) return true;
    }
    return false;
  }
};

std::string TarGz(const std::string& binary) { return MakeArchive("tar.gz", {{"tavik", binary}}); }

// The body has 1000 bytes: a limit of 1000 returns all of it, while 999 gives an error and not a
// shortened text.
TEST(Download, LimitIsInclusive) {
  ReleaseServer server;
  server.Serve("/blob", {200, std::string(1000, 'z')});
  const std::string url = server.Base() + "/blob";
  HttpClient client;
  const auto exact = Download(client, url, 1000);
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->size(), 1000u);
  const auto over = Download(client, url, 999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), url + ": dosya beklenenden buyuk");
}

TEST(Download, StatusRedirectsAndTransportFailures) {
  ReleaseServer server;
  const std::string base = server.Base();
  server.Serve("/blob", {200, "data"});
  server.Serve("/moved", {302, "", "/blob"});
  // The chain uses both forms of Location: this absolute address leads to /moved, whose relative
  // one leads to /blob.
  server.Serve("/moved-twice", {301, "", base + "/moved"});
  // A redirect must obey the same https rule as the first address, or a permitted server could
  // lead the client to a plain http host.
  server.Serve("/away", {302, "", "http://example.com/blob"});
  server.Serve("/loop", {307, "", "/loop"});
  HttpClient client;
  EXPECT_EQ(*Download(client, base + "/moved-twice", 100), "data");

  struct Case {
    std::string url;
    std::string error;
  };
  // Each message starts with the address the caller passed, even when a redirect caused the
  // failure: the /away case names base + "/away" first and quotes the refused address after it.
  const Case cases[] = {
      {base + "/missing", base + "/missing: HTTP 404"},
      {base + "/away", base + "/away: guvenli olmayan adres \"http://example.com/blob\": yalnizca "
                              "https kabul edilir (http yalnizca yerel makine icin)"},
      {base + "/loop", base + "/loop: 10 yonlendirmeden sonra durduruldu"},
      {"http://example.com/x",
       "http://example.com/x: guvenli olmayan adres "
       "\"http://example.com/x\": yalnizca https kabul edilir (http "
       "yalnizca yerel makine icin)"},
  };
  for (const Case& c : cases) {
    const auto r = Download(client, c.url, 100);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A port nobody listens on: the address and the transport's reason.
  const auto refused = Download(client, "http://127.0.0.1:1/x", 100);
  ASSERT_FALSE(refused.ok());
  // Only the start is compared, since the rest is the transport's own wording.
  EXPECT_TRUE(refused.error().Message().starts_with("http://127.0.0.1:1/x: "));
}

TEST(FetchManifest, AnswersAndErrors) {
  ReleaseServer server;
  const std::string base = server.Base();
  const std::string url = base + std::string(kLatest);
  HttpClient client;
  // The default limit of 1048576 bytes is far above these bodies, so only the cases that set a
  // limit can run into it.
  const auto fetch = [&](size_t limit = 1 << 20) {
    return FetchManifest(client, base, "latest", "", "linux", "amd64", limit);
  };

  server.Serve(std::string(kLatest), {200, ManifestJson("0.3.0", {})});
  ASSERT_TRUE(fetch().ok());
  EXPECT_EQ(fetch()->version, "0.3.0");

  struct Case {
    ReleaseServer::Reply reply;
    size_t limit;
    std::string error;
  };
  const std::string body = ManifestJson("0.3.0", {});
  // The first three cases cover the error path: message with code, a body that is no JSON, and an
  // empty message, where the last two fall back to the status. The next three end in the same text
  // although their causes differ: no JSON, an empty version, and a limit one byte short, which
  // loses the closing brace. The last reply promises the full length but sends 10 bytes, so
  // reading fails before any decoding and the error is another one.
  const Case cases[] = {
      {{404, R"({"error":{"code":"not_found","message":"surum yok"}})"},
       1 << 20,
       "surum yok (not_found)"},
      {{500, "\x1b[2Jboom"}, 1 << 20, url + ": HTTP 500"},
      {{403, R"({"error":{"code":"x","message":""}})"}, 1 << 20, url + ": HTTP 403"},
      {{200, "<html>"}, 1 << 20, url + ": gecersiz surum bilgisi"},
      {{200, R"({"version":""})"}, 1 << 20, url + ": gecersiz surum bilgisi"},
      {{200, body}, body.size() - 1, url + ": gecersiz surum bilgisi"},  // the rest is not read
      {{200, body, "", 10}, 1 << 20, "surum bilgisi okunamadi: "},
  };
  for (const Case& c : cases) {
    // Replaces the reply of the previous case under the same target.
    server.Serve(std::string(kLatest), c.reply);
    const auto r = fetch(c.limit);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
  }
  server.Serve(std::string(kLatest), {200, body});
  // A limit equal to the body length still gives the complete manifest, the counterpart of the
  // body.size() - 1 case.
  EXPECT_TRUE(fetch(body.size()).ok());

  // The client refuses the address itself, so the error takes the branch that names api_base and
  // not the one for an unreadable body.
  const auto refused =
      FetchManifest(client, "http://example.com", "latest", "", "linux", "amd64", 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with(
      "surum bilgisi alinamadi (http://example.com): guvenli olmayan adres"));
}

TEST(Update, DecisionsWithoutInstalling) {
  struct Case {
    std::string manifest_version;
    std::vector<std::string> args;
    std::string target;  // manifest request, when not the latest
    std::string last_line;
  };
  const Case cases[] = {
      {"0.2.0-hotfix", {}, "", "zaten guncel. (yeniden kurmak icin --force)"},
      {"0.1.0",
       {},
       "",
       "kurulu surum yayindakinden yeni; dokunulmadi. (tavik@0.1.0 ile acikca "
       "isteyebilirsiniz)"},
      {"0.1.0",
       {"tavik@beta"},
       "/v1/products/tavikdil/versions/latest?os=linux&arch=amd64&channel=beta",
       "kurulu surum yayindakinden yeni; dokunulmadi. (tavik@0.1.0 ile acikca isteyebilirsiniz)"},
      {"0.3.0", {"--check"}, "", "yeni surum var: tavik update tavik@0.3.0"},
      {"0.2.0.15", {"-check"}, "", "yeni surum var: tavik update tavik@0.2.0.15"},
      {"0.2.0", {"--check", "--force"}, "", "guncel."},
      {"0.1.0",
       {"tavik@0.1.0", "--check"},
       "/v1/products/tavikdil/versions/0.1.0?os=linux&arch=amd64",
       "guncel."},
  };
  for (const Case& c : cases) {
    Release r;
    // No artifact at all: none of these may need one.
    r.Manifest(ManifestJson(c.manifest_version, {}),
               c.target.empty() ? std::string(kLatest) : c.target);
    const base::Status s = r.Run(c.args);
    ASSERT_TRUE(s.ok()) << c.manifest_version << ": " << s.error().Message();
    // The complete output is compared; of the time 2024-05-01T10:00:00Z only the date is shown.
    EXPECT_EQ(r.out.str(), "kurulu:  tavik 0.2.0\nyayinda: tavik " + c.manifest_version +
                               " (stable, 2024-05-01)\n" + c.last_line + "\n");
    EXPECT_FALSE(r.Downloaded());
    EXPECT_EQ(ReadFile(r.exe), FakeBinary("tavik 0.2.0"));
  }
}

TEST(Update, InstallsAnExplicitOlderVersionAndForcedSameVersion) {
  struct Case {
    std::string version;
    std::vector<std::string> args;
    std::string target;
  };
  // The "v" of v0.1.0 is dropped before the request, as the target without it shows.
  const Case cases[] = {
      {"0.1.0", {"tavik@v0.1.0"}, "/v1/products/tavikdil/versions/0.1.0?os=linux&arch=amd64"},
      {"0.2.0", {"--force"}, std::string(kLatest)},
  };
  for (const Case& c : cases) {
    Release r;
    const std::string binary = FakeBinary("tavik " + c.version);
    // One archive for both: a second one may carry another time stamp and digest.
    const std::string archive = TarGz(binary);
    Artifact a = r.Publish("t.tar.gz", archive);
    // With no address in the manifest the updater has to build the one served below; the copy that
    // Publish put under /files/ goes unused.
    a.url = "";  // the default download address
    r.server.Serve("/v1/download/tavikdil/" + c.version + "/linux-amd64", {200, archive});
    r.Manifest(ManifestJson(c.version, {a}), c.target);
    const base::Status s = r.Run(c.args);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(ReadFile(r.exe), binary);
    // The replaced program stays beside the new one. In the forced case old and new bytes are
    // equal, so the .old file is what shows that an install took place.
    EXPECT_EQ(ReadFile(r.exe + ".old"), FakeBinary("tavik 0.2.0"));
  }
}

TEST(Update, PicksTheLastArtifactOfThePlatform) {
  Release r;
  // The machine says "macos" and the artifacts say "darwin"; the two must match as one system.
  r.env.os = "macos";
  const std::string good = FakeBinary("tavik 0.3.0");
  Artifact other = r.Publish("other.tar.gz", TarGz(FakeBinary("tavik 0.3.0 other")));
  other.os = "linux";
  // Fits the platform as well as last does, but holds another binary, so choosing it would show in
  // the file comparison.
  Artifact first = r.Publish("first.tar.gz", TarGz(FakeBinary("tavik 9")));
  first.os = "darwin";
  Artifact last = r.Publish("last.zip", MakeArchive("zip", {{"tavik", good}}));
  last.os = "darwin";
  // Stands at the end of the list, so a choice that ignored the architecture would take this one.
  Artifact arm = r.Publish("arm.tar.gz", TarGz("x"));
  arm.os = "darwin";
  arm.arch = "arm64";
  r.Manifest(ManifestJson("0.3.0", {other, first, last, arm}),
             "/v1/products/tavikdil/versions/latest?os=macos&arch=amd64");
  const base::Status s = r.Run({});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(ReadFile(r.exe), good);
  EXPECT_EQ(r.server.Requests().back(), "/files/last.zip");
}

TEST(Update, InstallFailuresLeaveTheProgramAlone) {
  struct Case {
    std::string name;
    // Runs after Publish and before Manifest, so a change to the artifact reaches the served JSON.
    std::function<void(Release&, Artifact&)> tweak;
    std::string error;
    // Whether the archive request reaches the server: problems visible in the manifest or the
    // environment must stop the update earlier.
    bool downloads;
  };
  const Case cases[] = {
      {"no artifact", [](Release&, Artifact& a) { a.arch = "arm64"; },
       "tavik 0.3.0 icin linux/amd64 paketi yayinlanmamis", false},
      {"declared too big",
       [](Release& r, Artifact& a) { r.env.limits.archive = static_cast<size_t>(a.size) - 1; },
       "paket beklenenden buyuk (", false},
      {"download one byte over",
       [](Release& r, Artifact& a) {
         r.env.limits.archive = static_cast<size_t>(a.size) - 1;
         // A size of 0 counts as not declared, so the early size check passes and the limit has to
         // act during the download.
         a.size = 0;  // not declared
       },
       "/files/t.tar.gz: dosya beklenenden buyuk", true},
      {"empty digest", [](Release&, Artifact& a) { a.sha256 = ""; },
       "SHA-256 eslesmedi, hicbir sey degistirilmedi\n  beklenen: \n  bulunan:  ", true},
      {"binary over the limit", [](Release& r, Artifact&) { r.env.limits.binary = 10; },
       "arsivdeki tavik dosyasi beklenenden buyuk (en fazla 10 bayt)", true},
      {"symbolic link",
       [](Release& r, Artifact&) {
         // Only the environment points at the link; r.exe remains the real file, so the content
         // check below still looks at the program behind it.
         fs::create_symlink(r.exe, r.dir / "link");
         r.env.executable = r.dir / "link";
       },
       "link bir sembolik bag -> ", false},
      {"insecure artifact address",
       [](Release&, Artifact& a) { a.url = "http://example.com/t.tar.gz"; },
       "http://example.com/t.tar.gz: guvenli olmayan adres", false},
  };
  for (const Case& c : cases) {
    Release r;
    Artifact a = r.Publish("t.tar.gz", TarGz(FakeBinary("tavik 0.3.0")));
    c.tweak(r, a);
    r.Manifest(ManifestJson("0.3.0", {a}));
    const base::Status s = r.Run({});
    ASSERT_FALSE(s.ok()) << c.name;
    // Searched for inside the message, since several messages also hold the temporary path or the
    // server's port.
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << s.error().Message();
    EXPECT_EQ(r.Downloaded(), c.downloads) << c.name;
    EXPECT_EQ(ReadFile(r.exe), FakeBinary("tavik 0.2.0")) << c.name;
    // No backup may remain either, as the install must not have begun to move files.
    EXPECT_FALSE(fs::exists(r.exe + ".old")) << c.name;
  }
}

TEST(Update, ExactArchiveLimitIsAccepted) {
  Release r;
  Artifact a = r.Publish("t.tar.gz", TarGz(FakeBinary("tavik 0.3.0")));
  // The counterpart of the two size failures above: a limit equal to the size passes both the
  // declared check and the download.
  r.env.limits.archive = static_cast<size_t>(a.size);
  r.Manifest(ManifestJson("0.3.0", {a}));
  const base::Status s = r.Run({});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(ReadFile(r.exe), FakeBinary("tavik 0.3.0"));
}

TEST(Update, ArgumentsAndServerTexts) {
  {
    Release r;
    // Flags may stand between targets. The second target is the error, and the hint repeats the
    // first.
    const base::Status s = r.Run({"tavik@latest", "--check", "tavik@beta"});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "update tek hedef alir: tavik update tavik@latest");
  }
  {
    Release r;
    // Help comes back as an error that IsHelp recognises, with the usage text already written to
    // err.
    const base::Status s = r.Run({"-h"});
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(IsHelp(s.error()));
    EXPECT_EQ(r.err.str(),
              "Usage of update:\n"
              "  -check\n    \tyalnizca yeni surum olup olmadigini soyler\n"
              "  -force\n    \tayni surumu yeniden kurar; gelistirme bagini da degistirir\n");
  }
  {
    Release r;  // control characters from the server never reach the terminal
    r.Manifest(
        R"({"version":"0.2.0","channel":"st\u001b[31mable\r","released_at":"2024-05-01\u0007T1"})");
    // The empty argument counts as no target: the request goes to the latest release, the only one
    // served.
    ASSERT_TRUE(r.Run({"", "--check"}).ok());
    EXPECT_EQ(r.out.str(),
              "kurulu:  tavik 0.2.0\nyayinda: tavik 0.2.0 (st[31mable, 2024-05-01)\nguncel.\n");
  }
}

}  // namespace
}  // namespace tavik::cli
