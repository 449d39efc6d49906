// The built program updating itself from a release server on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "cli/update_archive.h"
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

using testing::kLatest;

// What one run left behind. The code stays -1 when the program could not be started or was ended
// by a signal, so it can't be mistaken for a real exit status.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// A copy of the built program in a temp dir, run with the release API and HOME pointed at the
// test's own.
struct Installed {
  ReleaseServer server;
  TempDir dir;
  // Initialized from `dir`, so it has to stay declared after it.
  std::string exe = dir / "bin/tavik";
  std::string original;

  Installed() {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    fs::copy_file(fs::path(TAVIK_BINARY_DIR) / "tavik", exe);
    // Kept so that a test can prove byte for byte that the program was, or was not, replaced.
    original = ReadFile(exe);
  }

  // Starts the copy with `args`, waits for it to end and collects its output. An empty `api` means
  // the test's own server. One Installed can be run several times, since the output files are
  // truncated on each run.
  Outcome Run(std::vector<std::string> args, std::string api = "",
              std::vector<std::string> env = {}) {
    if (api.empty()) api = server.Base();
    // The child gets only what is listed here plus the caller's `env`, not the environment of the
    // test, so settings of the developer's machine can't change the result. ASAN_OPTIONS is the
    // one variable passed through.
    env.insert(env.end(),
               {"TAVIK_UPDATE_API=" + api, "HOME=" + (dir / "home"), "PATH=/usr/bin:/bin"});
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    args.insert(args.begin(), exe);
    // These arrays point into the strings of `args` and `env`, so they are filled only after the
    // last insertion; a later one could move the strings and leave the pointers dangling. Both
    // must end with a null pointer.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Files rather than pipes: the child can write any amount while the test just waits, with
    // nobody having to drain two streams at once.
    const std::string out_path = dir / "stdout", err_path = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    Outcome o;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno; there is no child to wait for then.
    if (rc != 0) return o;
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = ReadFile(out_path);
    o.err = ReadFile(err_path);
    return o;
  }

  // Serves `archive` under /files/ and returns the manifest entry for it, with its real digest and
  // size. With `default_url` the entry's address is left empty, so the updater has to work out the
  // download address itself.
  Artifact Publish(const std::string& name, const std::string& archive, bool default_url) {
    server.Serve("/files/" + name, {200, archive});
    return Artifact{name, crypto::Sha256Hex(archive),
                    default_url ? "" : server.Base() + "/files/" + name,
                    static_cast<int64_t>(archive.size())};
  }
};

TEST(UpdateCommand, CheckReportsTheRelease) {
  Installed t;
  // The manifest lists no artifacts: a check needs only the version, channel and date.
  t.server.Serve(std::string(kLatest), {200, ManifestJson("0.3.0", {}, "stable")});
  const Outcome newer = t.Run({"update", "--check"});
  EXPECT_EQ(newer.code, 0) << newer.err;
  EXPECT_EQ(newer.out,
            "kurulu:  tavik 0.2.0\n"
            "yayinda: tavik 0.3.0 (stable, 2024-05-01)\n"
            "yeni surum var: tavik update tavik@0.3.0\n");

  // The installed version equals the published one here, so the answer is "guncel." instead of an
  // update hint. The channel after the @ must arrive as a query parameter, or this address would
  // not be asked for.
  t.server.Serve(std::string(kLatest) + "&channel=beta",
                 {200, ManifestJson("0.2.0", {}, "beta", "2024-06-02T08:00:00+03:00")});
  const Outcome same = t.Run({"update", "tavik@beta", "--check"});
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, "kurulu:  tavik 0.2.0\nyayinda: tavik 0.2.0 (beta, 2024-06-02)\nguncel.\n");
  // One manifest request for each of the two runs.
  EXPECT_EQ(t.server.Requests().size(), 2u);  // --check never downloads
  EXPECT_EQ(ReadFile(t.exe), t.original);
}

TEST(UpdateCommand, InstallsAGoodRelease) {
  Installed t;
  const std::string binary = FakeBinary("tavik 0.3.0");
  const std::string archive = MakeArchive("tar.gz", {{"tavik-0.3.0/tavik", binary}});
  // The entry made by Publish has no address, so the archive must also be served where the updater
  // looks by default. The "indiriliyor" line below shows that this address was used and not the
  // one under /files/.
  t.server.Serve("/v1/download/tavikdil/0.3.0/linux-amd64", {200, archive});
  t.server.Serve(std::string(kLatest),
                 {200, ManifestJson("0.3.0", {t.Publish("x.tar.gz", archive, true)})});
  const Outcome o = t.Run({"update"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The updater prints the path with its links resolved, which differs from t.exe when the temp
  // directory is reached through a link.
  const std::string path = fs::canonical(t.exe).string();
  EXPECT_EQ(o.out,
            "kurulu:  tavik 0.2.0\n"
            "yayinda: tavik 0.3.0 (stable, 2024-05-01)\n"
            "indiriliyor: " +
                t.server.Base() +
                "/v1/download/tavikdil/0.3.0/linux-amd64\n"
                "SHA-256 dogrulandi\n"
                "guncellendi: tavik 0.2.0 -> 0.3.0 (" +
                path +
                ")\n"
                "not: calisan 'tavik serve' surecleri eski surumle calismaya devam eder; yeniden "
                "baslatin (tavik status).\n");
  EXPECT_EQ(ReadFile(t.exe), binary);
  EXPECT_EQ(ReadFile(t.exe + ".old"), t.original);
  // Runs the installed file itself: the answer now comes from the new program, not the 0.2.0 copy.
  EXPECT_EQ(t.Run({"version"}).out, "tavik 0.3.0\n");
}

TEST(UpdateCommand, BuildNumberReleaseFromZipAnswersTheBaseVersion) {
  Installed t;
  const std::string binary = FakeBinary("tavik 0.2.0");
  Artifact a = t.Publish("tavik.zip", MakeArchive("zip", {{"tavik", binary}}), false);
  // Digests in a manifest may be written in capitals; the comparison must ignore case.
  for (char& c : a.sha256) c = static_cast<char>(std::toupper(c));
  t.server.Serve(std::string(kLatest), {200, ManifestJson("0.2.0.15", {a})});
  const Outcome o = t.Run({"update", "tavik@latest"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("guncellendi: tavik 0.2.0 -> 0.2.0.15 ("), std::string::npos) << o.out;
  EXPECT_EQ(ReadFile(t.exe), binary);
}

TEST(UpdateCommand, RefusalsLeaveTheProgramUntouched) {
  struct Case {
    std::string name;
    std::string published;  // what the release's executable answers
    bool wrong_digest;
    std::string api;
    std::string error;
  };
  // The digest message is compared only up to "bulunan:  ", because the digest after it depends on
  // the archive built for the run. In the last case the final slash of the API address is gone
  // from the message, and the refusal comes from the address rule, before any connection is tried.
  const Case cases[] = {
      {"wrong digest", "tavik 0.3.0", true, "",
       "tavik: SHA-256 eslesmedi, hicbir sey degistirilmedi\n  beklenen: " + std::string(64, '0') +
           "\n  bulunan:  "},
      {"wrong version", "tavik 0.4.0", false, "",
       "tavik: indirilen ikili \"tavik 0.4.0\" diyor, \"tavik 0.3.0\" bekleniyordu; kurulmadi\n"},
      {"plain http elsewhere", "tavik 0.3.0", false, "http://example.com/",
       "tavik: surum bilgisi alinamadi (http://example.com): guvenli olmayan adres "
       "\"http://example.com/v1/products/tavikdil/versions/latest?os=linux&arch=amd64\": "
       "yalnizca https kabul edilir (http yalnizca yerel makine icin)\n"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that one refusal can't hide the traces of another.
    Installed t;
    Artifact a =
        t.Publish("t.tar.gz", MakeArchive("tar.gz", {{"tavik", FakeBinary(c.published)}}), false);
    // Well formed but not the archive's digest, so the comparison fails rather than the parsing of
    // the manifest.
    if (c.wrong_digest) a.sha256 = std::string(64, '0');
    t.server.Serve(std::string(kLatest), {200, ManifestJson("0.3.0", {a})});
    const Outcome o = t.Run({"update"}, c.api);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_TRUE(o.err.starts_with(c.error)) << c.name << ": " << o.err;
    EXPECT_EQ(ReadFile(t.exe), t.original) << c.name;
    EXPECT_FALSE(fs::exists(t.exe + ".old")) << c.name;
    // Nothing but the program may be in its directory, which catches a forgotten temporary file
    // whatever it is called.
    for (const auto& e : fs::directory_iterator(t.dir / "bin")) {
      EXPECT_EQ(e.path().filename(), "tavik") << c.name;
    }
  }
}

TEST(UpdateCommand, AnUnloadableLibraryFailsThatStepCleanly) {
  struct Case {
    std::string library;  // stood in for by a file that is not a library
    std::string start;    // of the error, naming the failed step
  };
  // The two libraries fail at different steps. Without libcurl the manifest can't be fetched, so
  // the error names that step and the server, whose port varies; libarchive is missed only once
  // there is a download to unpack.
  const Case cases[] = {
      {"libcurl.so.4", "tavik: surum bilgisi alinamadi (http://127.0.0.1:"},
      {"libarchive.so.13", "tavik: libarchive yuklenemedi: "},
  };
  for (const Case& c : cases) {
    Installed t;
    const std::string libs = t.dir / "libs";
    fs::create_directories(libs);
    // A file with the library's exact name in a directory of LD_LIBRARY_PATH is found ahead of the
    // system's own, and the loader then rejects it.
    testing::WriteFile(libs + "/" + c.library, "kutuphane degil\n");
    Artifact a = t.Publish("t.tar.gz", MakeArchive("tar.gz", {{"tavik", FakeBinary("x")}}), false);
    t.server.Serve(std::string(kLatest), {200, ManifestJson("0.3.0", {a})});
    const Outcome o = t.Run({"update"}, "", {"LD_LIBRARY_PATH=" + libs});
    EXPECT_EQ(o.code, 1) << c.library;
    EXPECT_TRUE(o.err.starts_with(c.start)) << o.err;
    // The part before the first dot, so "libcurl.so.4" gives "libcurl".
    const std::string stem = c.library.substr(0, c.library.find('.'));
    // The loader's message must name the planted file; otherwise the step could have failed for
    // some other reason.
    EXPECT_NE(o.err.find(stem + " yuklenemedi: " + libs + "/" + c.library + ": "),
              std::string::npos)
        << o.err;
    EXPECT_EQ(ReadFile(t.exe), t.original) << c.library;
  }
}

TEST(UpdateCommand, HelpAndFlagErrors) {
  Installed t;
  const Outcome help = t.Run({"update", "-h"});
  EXPECT_EQ(help.code, 0);
  // Help goes to standard error too, but ends with status 0.
  EXPECT_TRUE(help.err.starts_with("Usage of update:\n")) << help.err;
  const Outcome bad = t.Run({"update", "--nope"});
  EXPECT_EQ(bad.code, 1);
  // The message comes twice: first from the flag parser, ahead of the usage text, then as the
  // program's last line with "tavik: " in front.
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\nUsage of update:\n"));
  EXPECT_TRUE(bad.err.ends_with("tavik: flag provided but not defined: -nope\n")) << bad.err;
  // Both runs ended while reading the flags, before any network use.
  EXPECT_TRUE(t.server.Requests().empty());
}

}  // namespace
}  // namespace tavik::cli
