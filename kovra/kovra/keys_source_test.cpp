/*
 * Checks where a container's data key comes from and how it moves from one key source to another:
 * text parsing and passphrase length, then opening under a passphrase or a keychain, then
 * ChangeKey, up to power loss and failed directory flushes. The tests act through DB::Open and
 * ChangeKey, then read the information file or reopen the container to learn which key holds.
 * KeychainOver puts an in-memory store behind Options::Keys, so entries can be counted, planted or
 * made to fail, and FaultEnv replaces the file system where faults are needed. A container admits
 * one open database at a time, so a test lets go of one before it reopens the same path.
 */
#include "kovra/kovra/keys_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/temp_dir_testing.h"
#include "kovra/keychain/keychain.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/kdf_testing.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/info.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using keychain::MemoryStore;
using storage::Is;

// Has 21 code points, above the minimum of 12, so length is not what decides a test that uses it.
constexpr const char* kPass = "correct horse battery";

using TempDir = tavik::base::test::TempDir;

TEST(KeySource, ParseAndName) {
  struct Case {
    const char* text;
    Encryption want;
  } cases[] = {{"", Encryption::kNone},
               {"none", Encryption::kNone},
               {"keychain", Encryption::kKeychain},
               {"passphrase", Encryption::kPassphrase}};
  for (const auto& c : cases) {
    auto e = ParseEncryption(c.text);
    ASSERT_TRUE(e.ok()) << c.text;
    EXPECT_EQ(*e, c.want) << c.text;
  }
  // Only the capital K differs from an accepted text, and the error quotes the input as it was
  // given.
  auto bad = ParseEncryption("Keychain");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "encryption must be keychain, passphrase or none (got \"Keychain\")");
  EXPECT_EQ(EncryptionName(Encryption::kKeychain), "keychain");
  EXPECT_EQ(EncryptionName(Encryption::kPassphrase), "passphrase");
  // A value cast from a bare number still gets a name, the fallback, instead of an error.
  EXPECT_EQ(EncryptionName(static_cast<Encryption>(7)), "none");
}

TEST(KeySource, PassphraseLengthCountsCodePoints) {
  const std::string msg = "the encryption passphrase must be at least 12 characters";
  // Eleven and twelve ASCII characters pin the limit from both sides.
  EXPECT_EQ(ValidPassphrase("12345678901").error().Message(), msg);
  EXPECT_TRUE(ValidPassphrase("123456789012").ok());
  std::string eleven, twelve;
  // Eleven of these make 22 bytes, which a byte count would accept; counted as 11 code points they
  // are refused. One more gives 24 bytes and 12 code points, which pass.
  for (int i = 0; i < 11; ++i) eleven += "\xc3\xa9";  // é: two bytes, one character
  twelve = eleven + "\xc3\xa9";
  EXPECT_FALSE(ValidPassphrase(eleven).ok());
  EXPECT_TRUE(ValidPassphrase(twelve).ok());
}

TEST(KeySource, PassphraseContainerOpensOnlyWithItsPassphrase) {
  TempDir dir;
  const std::string path = dir / "db";
  Options o;
  o.Encrypt = Encryption::kPassphrase;
  o.Passphrase = "12345678901";
  // One character short of the limit. The passphrase has to be checked before the directory is
  // made, or a refused open would leave a container behind.
  auto short_pw = DB::Open(path, o);
  ASSERT_FALSE(short_pw.ok());
  EXPECT_EQ(short_pw.error().Message(), "the encryption passphrase must be at least 12 characters");
  EXPECT_FALSE(fs::exists(path)) << "refused before anything is stored";

  o.Passphrase = kPass;
  {
    auto db = DB::Open(path, o);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto rep = (*db)->GetEncryption();
    EXPECT_TRUE(rep.Encrypted);
    EXPECT_EQ(rep.Algorithm, "xchacha20poly1305");
    EXPECT_EQ(rep.KeySource, "passphrase");
    auto run = (*db)->Exec(
        Context{}, "create_schema('t').fields({id: {type: int64, primary_key: true}}).commit()");
    ASSERT_FALSE(run.error.IsError()) << run.error.Message();
  }
  // Encrypt keeps its default in the reopens: the container's own information says a passphrase is
  // needed, and the options only have to supply it.
  Options again;
  again.Passphrase = "a wrong passphrase";
  auto wrong = DB::Open(path, again);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(Is(wrong.error(), ErrWrongKey));
  // An empty passphrase counts as none given, so the caller gets a different error from the one
  // for a wrong passphrase and can tell when to ask for one.
  again.Passphrase = "";
  auto none = DB::Open(path, again);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrPassphraseRequired));
  again.Passphrase = kPass;
  auto ok = DB::Open(path, again);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  auto schemas = (*ok)->Schemas();
  ASSERT_TRUE(schemas.ok());
  // The schema committed in the first session can be read, so the passphrase gave back the same
  // data key and not merely a successful open.
  EXPECT_EQ(schemas->size(), 1u);
}

TEST(KeySource, KeychainContainerKeepsItsKeyInTheKeychain) {
  TempDir dir;
  const std::string path = dir / "db";
  MemoryStore mem;
  KeychainOver<MemoryStore> kc(mem);
  Options o;
  o.Encrypt = Encryption::kKeychain;
  o.Keys = &kc;
  // The opened database is a temporary that ends with this statement, which frees the container
  // for the reopens below.
  ASSERT_TRUE(DB::Open(path, o).ok());

  auto info = storage::ReadInfo(path);
  ASSERT_TRUE(info.ok());
  const std::string head = "db-" + info->ContainerID + "-";
  // The length check fixes the tail at 8 characters, and the search below starts at head.size(),
  // so the hex rule is applied to the tail alone and not to the container id.
  ASSERT_EQ(info->KeyRef.size(), head.size() + 8) << info->KeyRef;
  EXPECT_EQ(info->KeyRef.substr(0, head.size()), head);
  EXPECT_EQ(info->KeyRef.find_first_not_of("0123456789abcdef", head.size()), std::string::npos)
      << info->KeyRef;
  auto secret = mem.Get(info->KeyRef);
  ASSERT_TRUE(secret.ok());
  // Base64 turns each 3 bytes into 4 characters: 32 bytes need 11 groups, the last one padded,
  // which makes 44.
  EXPECT_EQ(secret->size(), 44u);
  EXPECT_EQ(keys::Unbase64(*secret)->size(), 32u);
  // A salt belongs to passphrase derivation; a key kept in the keychain has none.
  EXPECT_TRUE(info->KDFSalt.empty());

  Options plain;  // the information file decides: a keychain is needed
  EXPECT_TRUE(Is(DB::Open(path, plain).error(), ErrKeychainRequired));
  EXPECT_TRUE(DB::Open(path, o).ok());

  // A keychain is supplied this time but lacks the entry, which must read differently from having
  // no keychain at all.
  MemoryStore empty;
  KeychainOver<MemoryStore> empty_kc(empty);
  Options missing;
  missing.Keys = &empty_kc;
  auto r = DB::Open(path, missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrKeyNotInKeychain));
  EXPECT_EQ(r.error().Message(), "kovra: the database key was not found in the keychain (" +
                                     info->KeyRef + "): keychain: key not found");

  // Now an entry exists under the right account but does not hold a usable key. That is reported
  // as a wrong key, no longer as a missing one, and the message names the account to look at.
  ASSERT_TRUE(empty.Set(info->KeyRef, "bm90IDMyIGJ5dGVz").ok());
  r = DB::Open(path, missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrWrongKey));
  EXPECT_EQ(r.error().Message(),
            "kovra: wrong passphrase or key: the keychain entry " + info->KeyRef + " is malformed");
}

TEST(KeySource, FailingKeychainLeavesNothingBehind) {
  TempDir dir;
  MemoryStore mem;
  mem.FailWith(Error("store offline"));
  KeychainOver<MemoryStore> kc(mem);
  Options o;
  o.Encrypt = Encryption::kKeychain;
  o.Keys = &kc;
  auto r = DB::Open(dir / "db", o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "kovra: storing the key in the keychain: store offline");
  // The key goes into the keychain before the container is made, so a store that fails leaves no
  // directory whose key was never saved.
  EXPECT_FALSE(fs::exists(dir / "db"));
  o.Keys = nullptr;
  EXPECT_TRUE(Is(DB::Open(dir / "db", o).error(), ErrKeychainRequired));
}

TEST(ChangeKey, MovesBetweenSourcesAndCleansTheKeychain) {
  TempDir dir;
  const std::string path = dir / "db";
  MemoryStore mem;
  KeychainOver<MemoryStore> kc(mem);
  Options o;
  o.Encrypt = Encryption::kKeychain;
  o.Keys = &kc;
  auto db = DB::Open(path, o);
  ASSERT_TRUE(db.ok());
  (*db)->SetKeyKDF(CheapKDF());
  // Remembered so that the later steps can tell a new account from the old one.
  const std::string first_ref = storage::ReadInfo(path)->KeyRef;

  // Keychain to keychain: a new account, the old one removed.
  ASSERT_TRUE((*db)->ChangeKey(o).ok());
  const std::string second_ref = storage::ReadInfo(path)->KeyRef;
  // The container id is the same in both accounts; the 8 random digits make them differ, so the
  // new entry can be stored while the old one is still in place.
  EXPECT_NE(second_ref, first_ref);
  EXPECT_EQ(mem.Size(), 1u);

  Options to_pass;
  to_pass.Encrypt = Encryption::kPassphrase;
  to_pass.Passphrase = "12345678901";
  EXPECT_EQ((*db)->ChangeKey(to_pass).error().Message(),
            "the encryption passphrase must be at least 12 characters");
  // Encrypt is left at its default, which asks for no encryption; ChangeKey refuses that instead
  // of decrypting the container.
  Options to_none;
  to_none.Keys = &kc;
  EXPECT_EQ((*db)->ChangeKey(to_none).error().Message(),
            "kovra: ChangeKey cannot remove encryption");
  EXPECT_EQ(storage::ReadInfo(path)->KeyRef, second_ref) << "failed changes change nothing";

  to_pass.Passphrase = kPass;
  // The new source does not need a keychain, but the change needs one to remove the entry of the
  // key it replaces.
  to_pass.Keys = &kc;
  ASSERT_TRUE((*db)->ChangeKey(to_pass).ok());
  auto info = storage::ReadInfo(path);
  EXPECT_EQ(info->KeySource, "passphrase");
  EXPECT_TRUE(info->KeyRef.empty());
  EXPECT_EQ(mem.Size(), 0u) << "the old entry is removed";
  EXPECT_EQ((*db)->GetEncryption().KeySource, "passphrase");

  // Back to the keychain, then to a passphrase without a keychain: the entry stays.
  ASSERT_TRUE((*db)->ChangeKey(o).ok());
  Options no_kc;
  no_kc.Encrypt = Encryption::kPassphrase;
  no_kc.Passphrase = "another long passphrase";
  ASSERT_TRUE((*db)->ChangeKey(no_kc).ok());
  // With no Keys in the options the change cannot reach the old entry, and this does not make it
  // fail.
  EXPECT_EQ(mem.Size(), 1u);
  ASSERT_TRUE((*db)->Close().ok());
  EXPECT_TRUE(Is((*db)->ChangeKey(no_kc).error(), ErrClosed));
  EXPECT_EQ((*db)->GetEncryption().KeySource, "passphrase") << "answers after Close";

  Options reopen;
  reopen.Passphrase = "another long passphrase";
  EXPECT_TRUE(DB::Open(path, reopen).ok());
}

TEST(ChangeKey, PlainContainerIsRefused) {
  TempDir dir;
  auto db = DB::Open(dir / "db");
  ASSERT_TRUE(db.ok());
  auto rep = (*db)->GetEncryption();
  EXPECT_FALSE(rep.Encrypted);
  EXPECT_EQ(rep.Algorithm, "");
  EXPECT_EQ(rep.KeySource, "");
  Options o;
  o.Encrypt = Encryption::kPassphrase;
  o.Passphrase = kPass;
  // A plain container has no data key to wrap anew, so the change is refused and the report
  // afterwards still says unencrypted.
  EXPECT_EQ((*db)->ChangeKey(o).error().Message(),
            "kovra: the database is not encrypted; use Reencrypt to encrypt it");
  EXPECT_FALSE((*db)->GetEncryption().Encrypted);
}

// Power fails at every changing call of a key change, in both directions and under every way
// unsynced data can be lost: the container must open afterwards with the old or the new key,
// and with the new one whenever the change reported success.
TEST(ChangeKey, PowerLossAtAnyStepLeavesAWorkingKey) {
  using storage::FaultEnv;
  for (bool to_keychain : {false, true}) {
    for (auto loss :
         {FaultEnv::Loss::kDropAll, FaultEnv::Loss::kKeepAll, FaultEnv::Loss::kRandom}) {
      bool finished = false;
      // Each n starts from a fresh container and lets the power fail one changing call later than
      // before. The loop ends at the first n the change survives; the bound of 200 turns a change
      // that never completes into a failed check instead of an endless loop.
      for (int64_t n = 1; !finished && n < 200; ++n) {
        FaultEnv env;
        MemoryStore mem;
        KeychainOver<MemoryStore> kc(mem);
        Options make;
        make.FileSystem = &env;
        make.Keys = &kc;
        // The container starts under the source opposite to the target, so the two rounds cover
        // both directions.
        make.Encrypt = to_keychain ? Encryption::kPassphrase : Encryption::kKeychain;
        make.Passphrase = kPass;
        {
          auto db = DB::Open("/c", make);
          ASSERT_TRUE(db.ok()) << db.error().Message();
          ASSERT_TRUE((*db)->Close().ok());
        }
        Options change;
        change.Keys = &kc;
        change.Encrypt = to_keychain ? Encryption::kKeychain : Encryption::kPassphrase;
        change.Passphrase = "the new passphrase";
        bool done = false;
        {
          Options open = make;
          auto db = DB::Open("/c", open);
          ASSERT_TRUE(db.ok()) << db.error().Message();
          (*db)->SetKeyKDF(CheapKDF());
          // Armed after the open, so that n counts the calls of the key change and not those of
          // opening the container.
          env.DieAfter(n);
          done = (*db)->ChangeKey(change).ok();
          // The crash comes while the database is still in scope, so an orderly close cannot
          // finish the work first.
          env.Crash(loss, static_cast<uint64_t>(n));
        }
        env.ClearFaults();
        // Each carries only its own key, so an open tells which key the file names.
        Options old_key, new_key;
        old_key.FileSystem = new_key.FileSystem = &env;
        if (to_keychain) {
          old_key.Passphrase = kPass;
          new_key.Keys = &kc;
        } else {
          old_key.Keys = &kc;
          new_key.Passphrase = change.Passphrase;
        }
        auto with_new = DB::Open("/c", new_key);
        const bool new_opens = with_new.ok();
        // Assigning an error lets go of the database the outcome may hold.
        with_new = Error("closed");
        bool old_opens = false;
        if (!new_opens) old_opens = DB::Open("/c", old_key).ok();
        ASSERT_TRUE(new_opens || old_opens)
            << "n=" << n << " loss=" << int(loss) << " to_keychain=" << to_keychain;
        // A failed change may leave either key in force, but reported success promises that the
        // new key is already durable.
        if (done) {
          EXPECT_TRUE(new_opens) << "n=" << n;
        }
        finished = done;
      }
      EXPECT_TRUE(finished) << "the change never completed";
    }
  }
}

// A key change whose directory flush fails after the new file was renamed into place: the
// file on disk may already be the new one, so the new key's entry must not be dropped unless
// the old file is durably back.
TEST(ChangeKey, FailedFlushAfterRenameKeepsAWorkingKey) {
  using storage::FaultEnv;
  for (int skip : {0, 1}) {
    FaultEnv env;
    MemoryStore mem;
    KeychainOver<MemoryStore> kc(mem);
    Options make;
    make.FileSystem = &env;
    make.Encrypt = Encryption::kPassphrase;
    make.Passphrase = kPass;
    auto db = DB::Open("/c", make);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    (*db)->SetKeyKDF(CheapKDF());
    Options change;
    change.Keys = &kc;
    change.Encrypt = Encryption::kKeychain;
    // skip 0: the flush of the change fails; skip 1: the flush of the restore fails too.
    env.FailAfter(FaultEnv::Op::kSyncDir, 0, EIO);
    // The first flush fails in both rounds; this adds a second failure, so that putting the old
    // file back cannot be confirmed either.
    if (skip == 1) env.FailAfter(FaultEnv::Op::kSyncDir, 1, EIO);
    EXPECT_FALSE((*db)->ChangeKey(change).ok());
    env.ClearFaults();
    ASSERT_TRUE((*db)->Close().ok());
    Options old_key, new_key;
    old_key.FileSystem = new_key.FileSystem = &env;
    old_key.Passphrase = kPass;
    new_key.Keys = &kc;
    // The old key fits if the restore held, the new one if the renamed file stayed. The second
    // open runs only when the first fails, so two databases are not open on the container
    // together.
    const bool opens = DB::Open("/c", old_key).ok() || DB::Open("/c", new_key).ok();
    EXPECT_TRUE(opens) << "skip=" << skip;
  }
}

}  // namespace
}  // namespace kovra
