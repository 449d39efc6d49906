/*
 * Tries the choice of the update target and the replacement of the executable on real files in a
 * temp directory, with FakeBinary programs that are really started. After each outcome the
 * ReplaceExecutable tests look at what is on disk: the content under the program's name, the .old
 * copy and any temporary file. The rename function is swapped in one test only, to make the last
 * step fail, while the other failures are brought about through the file system or the program
 * itself.
 */
#include "cli/update_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/update_testing.h"

namespace tavik::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeBinary;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Names in `dir` that a failed or finished update must not leave behind.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The prefix has to match the name pattern that ReplaceExecutable gives to mkstemp; if only
    // one of them changes, this finds nothing and the checks pass without meaning.
    const std::string name = e.path().filename().string();
    if (name.starts_with(".tavik-update-")) found.push_back(name);
  }
  return found;
}

TEST(ExecutablePath, IsThisTestProgram) {
  const auto path = ExecutablePath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, fs::canonical("/proc/self/exe").string());
}

TEST(UpdateTarget, ResolvesLinksAndRefusesADevelopmentLink) {
  TempDir dir;
  const std::string real = dir / "tavik-real";
  const std::string link = dir / "tavik";
  WriteFile(real, "x", true);
  fs::create_symlink(real, link);

  const auto plain = UpdateTarget(real, false);
  ASSERT_TRUE(plain.ok());
  // Compared with the canonical path, since the temp directory may itself be reached through a
  // link.
  EXPECT_EQ(*plain, fs::canonical(real).string());

  const auto refused = UpdateTarget(link, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            link + " bir sembolik bag -> " + fs::canonical(real).string() +
                "\n  bu bir gelistirme kurulumu (make tavik-enabled); guncellemek icin: make "
                "tavik-rebuild\n  yine de yayin ikilisini bagin hedefine yazmak icin: tavik "
                "update --force");

  // With force the answer is the file behind the link, so a later replacement leaves the link
  // alone.
  const auto forced = UpdateTarget(link, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(*forced, fs::canonical(real).string());

  // Fails while the path is being resolved, before `force` plays a part.
  const auto missing = UpdateTarget(dir / "nope", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), (dir / "nope") + " cozulemedi: No such file or directory");
}

struct Installed {
  TempDir dir;
  std::string path = dir / "tavik";
  // "old" is no runnable program, and needn't be: only the new file is started, the old one is
  // just moved.
  Installed() { WriteFile(path, "old", true); }
};

TEST(ReplaceExecutable, InstallsAndKeepsTheOldCopy) {
  Installed inst;
  // Left from an earlier update; it must give way to the file that is being replaced now.
  WriteFile(inst.path + ".old", "older");
  const std::string binary = FakeBinary("  tavik 0.3.0 ");  // white space is trimmed
  ASSERT_TRUE(ReplaceExecutable(inst.path, binary, "0.3.0").ok());
  EXPECT_EQ(ReadFile(inst.path), binary);
  EXPECT_EQ(ReadFile(inst.path + ".old"), "old");
  EXPECT_EQ(fs::status(inst.path).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(Leftovers(inst.dir.path()).empty());
}

TEST(ReplaceExecutable, RefusesABinaryThatDoesNotAnswerRight) {
  struct Case {
    std::string binary;
    std::string error;
  };
  // One case for each way the trial run can go wrong: a wrong answer, a status other than 0, an
  // end by signal (the shell kills itself) and a file that can't be started. The last has the ELF
  // signature but no valid header. Its literal is split because \x7fE would be read as one longer
  // hex number, and 12 is 1 byte plus the 11 of "ELF garbage".
  const Case cases[] = {
      {FakeBinary("tavik 9.9.9"),
       "indirilen ikili \"tavik 9.9.9\" diyor, \"tavik 0.3.0\" bekleniyordu; kurulmadi"},
      {FakeBinary("tavik 0.3.0", 3), "indirilen ikili calismadi, kurulmadi: exit status 3"},
      {"#!/bin/sh\nkill -9 $$\n", "indirilen ikili calismadi, kurulmadi: signal: Killed"},
      {std::string("\x7f"
                   "ELF garbage",
                   12),
       "indirilen ikili calismadi, kurulmadi: Exec format error"},
  };
  for (const Case& c : cases) {
    Installed inst;
    const base::Status s = ReplaceExecutable(inst.path, c.binary, "0.3.0");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_EQ(ReadFile(inst.path), "old");
    // The answer is checked before the first rename, so a refused program never causes an .old
    // copy.
    EXPECT_FALSE(fs::exists(inst.path + ".old"));
    EXPECT_TRUE(Leftovers(inst.dir.path()).empty());
  }
}

TEST(ReplaceExecutable, FailedFinalRenamePutsTheOldFileBack) {
  Installed inst;
  // Fails only for the temporary file as source. Moving the old file aside and putting it back
  // still work, so just the last step breaks. errno is set by hand because ReplaceExecutable
  // builds its message from it.
  const RenameFn failing_install = [](const std::string& from, const std::string& to) {
    if (fs::path(from).filename().string().starts_with(".tavik-update-")) {
      errno = EXDEV;
      return -1;
    }
    return PosixRename(from, to);
  };
  const base::Status s =
      ReplaceExecutable(inst.path, FakeBinary("tavik 0.3.0"), "0.3.0", failing_install);
  ASSERT_FALSE(s.ok());
  // Only the end is compared, as the message starts with the random temporary name.
  EXPECT_TRUE(
      s.error().Message().ends_with(" -> " + inst.path + " tasinamadi: Invalid cross-device link"))
      << s.error().Message();
  EXPECT_EQ(ReadFile(inst.path), "old");
  // Putting the old file back is a rename too, so no .old copy remains.
  EXPECT_FALSE(fs::exists(inst.path + ".old"));
  EXPECT_TRUE(Leftovers(inst.dir.path()).empty());
}

TEST(ReplaceExecutable, FailedFirstRenameChangesNothing) {
  Installed inst;
  fs::create_directories(inst.path + ".old/keep");  // cannot be deleted, nor renamed over
  const base::Status s = ReplaceExecutable(inst.path, FakeBinary("tavik 0.3.0"), "0.3.0");
  ASSERT_FALSE(s.ok());
  // The system's reason after this start is left open; what matters is that the first move is the
  // one reported.
  EXPECT_TRUE(s.error().Message().starts_with(inst.path + " -> " + inst.path + ".old tasinamadi"))
      << s.error().Message();
  EXPECT_EQ(ReadFile(inst.path), "old");
  EXPECT_TRUE(Leftovers(inst.dir.path()).empty());
}

TEST(ReplaceExecutable, UnwritableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  Installed inst;
  // Without write permission on the directory no temporary file can be created, so the call ends
  // at its first step with the hint to use sudo.
  fs::permissions(inst.dir.path(), fs::perms(0555));
  const base::Status s = ReplaceExecutable(inst.path, FakeBinary("tavik 0.3.0"), "0.3.0");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            inst.dir.path() + " dizinine yazma izni yok; sudo tavik update ile deneyin");
}

}  // namespace
}  // namespace tavik::cli
