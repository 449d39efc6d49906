#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/keys/keys.h"
#include "kovra/kovql/ast.h"
#include "kovra/kovra/context.h"
#include "kovra/kovra/limiter.h"
#include "kovra/kovra/rwlock.h"
#include "kovra/password/password.h"
#include "kovra/query/answer.h"
#include "kovra/query/memo_pool.h"
#include "kovra/query/parse_cache.h"
#include "kovra/storage/errors.h"
#include "kovra/storage/store.h"
#include "kovra/storage/tx.h"
#include "kovra/table/write_memo.h"

namespace kovra {

struct EncryptionInfo;  // keys_source.h

using tavik::base::Error;
using tavik::base::Status;
template <class T>
using Outcome = tavik::base::Result<T>;

// The storage layer's error values, exported so callers compare against one set.
inline const Error& ErrWrongKey = storage::ErrWrongKey;
inline const Error& ErrNotDatabase = storage::ErrNotDatabase;
inline const Error& ErrCorrupt = storage::ErrCorrupt;
inline const Error& ErrUnsupportedVersion = storage::ErrUnsupportedVersion;
inline const Error& ErrUnsupportedFeature = storage::ErrUnsupportedFeature;
inline const Error& ErrLocked = storage::ErrLocked;
inline const Error& ErrLockUnsupported = storage::ErrLockUnsupported;
inline const Error& ErrClosed = storage::ErrClosed;
inline const Error ErrPermissionDenied = storage::Sentinel("kovra: permission denied");
inline const Error ErrPassphraseRequired =
    storage::Sentinel("kovra: the database is encrypted with a passphrase");
inline const Error ErrKeychainRequired = storage::Sentinel(
    "kovra: the database key is in the system keychain; Options.Keychain is required");
inline const Error ErrKeyNotInKeychain =
    storage::Sentinel("kovra: the database key was not found in the keychain");

// The catalog's supported text encodings.
inline constexpr std::string_view Encodings[] = {"utf8", "ascii", "latin1", "latin5"};

// The key source of a new encrypted database.
enum class Encryption { kNone = 0, kKeychain = 1, kPassphrase = 2 };

// The secret store that keeps keychain keys, by account.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual Outcome<std::string> Get(std::string_view account) = 0;
  virtual Status Set(std::string_view account, std::string_view secret) = 0;
  virtual Status Delete(std::string_view account) = 0;
};

// The settings of Open.
struct Options {
  int Mode = storage::kOpenOrCreate;
  int64_t PageSize = 0;  // 0 = 4096
  int64_t CacheSize = 0;
  Encryption Encrypt = Encryption::kNone;
  std::string Passphrase;
  Keychain* Keys = nullptr;
  storage::Env* FileSystem = nullptr;  // nullptr = the operating system's
  // Opens a damaged container with what can be kept (`kovra recover`); KOVRA_RECOVER asks the
  // same for the one container it names.
  bool Recover = false;
  // Told each step a recovery takes; none prints them on standard error.
  std::function<void(const std::string&)> OnRecover;
  // Runs on a thread whose call has waited a while (for a query slot, or for the log flush of
  // its commit behind a stalled disk) before it waits on: the program may give back what the
  // waiting thread keeps.
  std::function<void()> OnLongWait;
  // Runs on a committing thread just before it waits for the disk flush that makes its commit
  // durable: the program may give the thread's other work to another thread meanwhile.
  std::function<void()> OnFlushWait;
};

// Figures of an open database.
struct Stats {
  std::string DatabaseID;
  int64_t FormatVersion = 2;
  int64_t PageSize = 0;
  int64_t Files = 0;
  uint64_t PageCount = 0;
  uint64_t FreePages = 0;
  uint64_t FileBytes = 0;
  int64_t WALBytes = 0;
  int64_t CachePages = 0;
  int64_t Schemas = 0;
  int64_t Users = 0;
  std::string Encoding;
};

// What a schema takes on disk: its rows, its data files (partitions and index files under its
// directory) and their pages, counted in one read transaction.
struct SchemaFigures {
  std::string Name;
  uint64_t Rows = 0;
  int64_t Files = 0;
  uint64_t Pages = 0;
  uint64_t FreePages = 0;
};

// What a statement answers with (kovra/query/answer.h), in the handle's own names.
using query::Answers;
using query::Cell;
using query::CellView;
using query::Packed;
using query::Param;
using query::RowSink;
using query::StatementResult;

// What a script run gives back: the results of the statements that ran, and the error that
// stopped it, if any.
struct RunOutcome {
  std::vector<StatementResult> results;
  Error error;
};

struct UserInfo {
  std::string Name;
  catalog::Instant CreatedAt;
};

struct GrantInfo {
  std::string User;
  std::string Schema;
  catalog::Permission Permission;
};

// One open database: a container store, its catalog and the locks that order every operation.
//
// Threads: every method may be called from any number of threads at once, except the test hooks
// (SetClock, SetPasswordParams, SetKeyKDF), which must run before the handle is shared. Reads run
// side by side; changes stage one at a time and share log flushes. Close waits for the changes
// in flight; every call after it answers ErrClosed. The handle must outlive every call on it.
class DB {
 public:
  static Outcome<std::unique_ptr<DB>> Open(const std::string& path, Options opt = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Status Close();
  Status Checkpoint();
  // Runs `fn` in one read transaction over the catalog as it is, under the shared lock (the
  // consistency checker reads every file through it).
  Status Inspect(const std::function<Status(storage::Tx&, const catalog::Catalog&)>& fn);
  Outcome<kovra::Stats> GetStats();
  const std::string& Path() const { return path_; }

  // A checked run for a user, and an unchecked one as the owner.
  RunOutcome ExecAs(const Context& ctx, std::string_view user, std::string_view script,
                    const std::vector<Param>& params = {}, Answers answers = Answers::kRows);
  // The same run whose reads give their rows to `rows` (their results hold none; RowsAffected
  // counts them); writes still answer with rows.
  RunOutcome ExecAs(const Context& ctx, std::string_view user, std::string_view script,
                    const std::vector<Param>& params, RowSink& rows);
  RunOutcome Exec(const Context& ctx, std::string_view script,
                  const std::vector<Param>& params = {}, Answers answers = Answers::kRows);
  RunOutcome Exec(const Context& ctx, std::string_view script, const std::vector<Param>& params,
                  RowSink& rows);

  // Users, grants and limits.
  Outcome<std::vector<catalog::Schema>> Schemas();
  // The names of the schemas that `user` may read, in catalog order: a listing that copies
  // no schema (a page may ask for it on every request).
  Outcome<std::vector<std::string>> ReadableSchemas(std::string_view user);
  bool HasUsers();
  Status CreateRoot(std::string_view password);
  Status CreateUser(std::string_view name, std::string_view password);
  Status SetPassword(std::string_view name, std::string_view password);
  Status DropUser(std::string_view name);
  Outcome<bool> VerifyUser(std::string_view name, std::string_view password);
  // The user's stored password hash, so a remembered login can tell the password changed.
  Outcome<std::string> UserHash(std::string_view name);
  Outcome<std::vector<UserInfo>> Users();
  Outcome<std::vector<GrantInfo>> Grants();
  Outcome<catalog::Pool> Pool();
  Status SetPool(const catalog::Pool& pool);
  Status Grant(std::string_view user, std::string_view schema, std::string_view permission);
  Status Revoke(std::string_view user, std::string_view schema);
  bool Allowed(std::string_view user, std::string_view schema, std::string_view permission);
  Outcome<std::vector<StatementResult>> DescribeSchema(std::string_view name);
  // Every schema's figures, in catalog order (figures.cpp).
  Outcome<std::vector<SchemaFigures>> Figures();

  // Encryption report, key change and backups (keys_source.h, change_key.cpp, backup.cpp).
  EncryptionInfo GetEncryption() const;
  Status ChangeKey(const Options& opt);
  // A backup is the commits acknowledged before it began: writers pause only while the log is
  // folded into the data files, then commit on while the files are copied (a checkpoint or
  // Close meanwhile waits for the copy). `write` runs on the calling thread.
  Status Backup(const std::function<Status(std::span<const uint8_t>)>& write,
                std::string_view passphrase);
  Status BackupFile(const std::string& path, std::string_view passphrase);
  // Key derivation parameters for key changes and backups in place of the defaults (tests).
  void SetKeyKDF(const keys::KDF& kdf);

  // Replaces the clock that stamps creation times, and the password cost (tests).
  void SetClock(std::function<catalog::Instant()> now) { now_ = std::move(now); }
  void SetPasswordParams(const password::Params& p) { pw_params_ = p; }

 private:
  DB() = default;
  friend struct DBTestAccess;
  using Action = std::function<Status(storage::Tx&)>;
  // Runs `action` in a write transaction and commits it. The caller holds write_mu_ (and not
  // mu_) throughout, so the next change begins only once this one is published: for changes
  // that build on cat_. `publish` runs when the commit is published, under mu_ held
  // exclusively.
  Status Update(const Action& action, const std::function<void()>& publish = nullptr);
  // Update's first half, under write_mu_: runs `action` and stages the commit in the log. The
  // caller may then give write_mu_ up, so that the next writer stages while this commit waits
  // for the flush it shares with others (AwaitCommit, without write_mu_ or mu_).
  Outcome<std::unique_ptr<storage::Tx>> StageUpdate(const Action& action,
                                                    const std::function<void()>& publish);
  Status AwaitCommit(storage::Tx& tx);
  // Publishes staged commits (the store's gate): under mu_ exclusively, so that readers see
  // all of a commit or none of it.
  void PublishGate(const std::function<void()>& publish);
  Status View(const Action& action);
  Status LoadCatalog();
  static Status SaveCatalog(storage::Tx& tx, const catalog::Catalog& cat);
  void CollectOrphans();
  // Makes the counts and secondary indexes of the schemas that lost rows with `lost` (data
  // files that recovery gave up) again from the rows left; says what it did, one line a schema.
  Outcome<std::vector<std::string>> RebuildAfterLoss(const std::vector<std::string>& lost);
  Status UpdateCatalog(const std::function<Error(catalog::Catalog&)>& change);
  Outcome<std::string> HashPassword(std::string_view pw) const;

  RunOutcome ExecAs(const Context& ctx, std::string_view user, std::string_view script,
                    const std::vector<Param>& params, Answers answers, RowSink* sink);
  RunOutcome Exec(const Context& ctx, std::string_view script, const std::vector<Param>& params,
                  Answers answers, RowSink* sink);
  RunOutcome Run(const Context& ctx, const std::vector<kovql::Statement>& sts,
                 const std::vector<Param>& params, Answers answers, RowSink* sink = nullptr);
  Outcome<StatementResult> ExecStatement(const kovql::Statement& st,
                                         const std::vector<Param>& params, Answers answers,
                                         RowSink* sink);
  Outcome<StatementResult> ExecCreateSchema(const kovql::Statement& st);
  Outcome<StatementResult> ExecAlterSchema(const kovql::Statement& st);
  Outcome<StatementResult> ExecDropSchema(const kovql::Statement& st);
  Outcome<StatementResult> ExecFrom(const kovql::Statement& st, const std::vector<Param>& params,
                                    Answers answers, RowSink* sink);

  // Readers hold mu_ shared for a whole statement. Anything that changes the database holds
  // write_mu_ (one at a time) while it stages its commit; commits are published in log order
  // under mu_ held exclusively (PublishGate), after the log flush that covers them. cat_ and
  // closed_ change only with both held. Order: write_mu_, then mu_, then the store's mutex.
  RWLock mu_;
  std::mutex write_mu_;
  std::string path_;
  std::unique_ptr<storage::Store> store_;
  storage::Bytes dek_;
  std::shared_ptr<const catalog::Catalog> cat_;
  bool closed_ = false;
  Limiter queries_;
  query::ParseCache parsed_;
  // Counts the publishes; read memos keep what they saw for one value of it.
  std::atomic<uint64_t> generation_ = 0;
  // Counts the staged commits, under write_mu_: what the write memo was kept for.
  uint64_t staged_ = 0;
  query::MemoPool memos_;
  // The trees of from() writes, kept from one to the next while nothing else commits.
  table::WriteMemo write_memo_;
  password::Params pw_params_ = password::DefaultParams;
  std::once_flag dummy_once_;
  std::string dummy_;
  std::function<catalog::Instant()> now_ = catalog::Now;
  std::shared_ptr<const keys::KDF> key_kdf_;  // SetKeyKDF
};

// The stable code of an error for callers that map errors to kinds ("" when none).
std::string ErrorCode(const Error& err);

// The engine's home directory: KOVRA_HOME made absolute, else ~/.kovra.
Outcome<std::string> HomeDir();

}  // namespace kovra
