// The conversion of a single-file database into a container. Every state a crash can leave is
// one that FinishMigration or a fresh conversion completes: P stays until the container is
// whole and closed, and P.migrating only becomes P after P has become P.v1. Conversions and
// side-file clean-ups run under the lock of P's directory, so no second process removes a
// conversion in progress or opens P while it is missing.
#include "kovra/migrate/migrate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "kovra/storage/blob.h"
#include "kovra/storage/pager.h"

namespace kovra::migrate {
namespace fs = std::filesystem;
using storage::ErrCorrupt;
using storage::ErrLockUnsupported;
using tavik::base::Errorf;
using tavik::base::Status;
template <class T>
using Outcome = tavik::base::Result<T>;

Outcome<std::string> HashField(const catalog::Field& field, std::string_view value,
                               const password::Params& params) {
  std::string source;
  for (const auto& c : field.checks) {
    if (c.kind == "password_hash") source = c.pepper;
  }
  auto pepper = password::ResolvePepper(source);
  if (!pepper) return pepper.error();
  return password::Hash(password::Peppered(value, *pepper), params);
}

table::Hooks TableHooks(std::function<catalog::Instant()> clock, password::Params params) {
  table::Hooks h;
  h.clock = std::move(clock);
  h.hash = [params](const catalog::Field& f, std::string_view v) {
    return HashField(f, v, params);
  };
  h.is_hash = [](std::string_view s) { return password::IsHash(s); };
  return h;
}

namespace {

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Status RemoveAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return storage::PathError("remove", p, ec.value());
  return {};
}

// The directory that holds `p` ("." for a bare name); a trailing slash names no extra level.
std::string HoldingDir(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::string parent = fs::path(p).parent_path().string();
  return parent.empty() ? "." : parent;
}

// A rename made durable: the side-file state after a crash is the one the renames left.
Status Rename(const std::string& from, const std::string& to) {
  storage::Env& env = storage::PosixEnv();
  if (auto st = env.Rename(from, to); !st) return st;
  return env.SyncDir(HoldingDir(to));
}

Status Step(const MigrationFault& fault, std::string_view step) {
  return fault ? fault(step) : Status();
}

// Builds the container at `dest` from the open single file.
Status Build(storage::Pager& old, const std::string& dest) {
  catalog::Catalog cat;
  const storage::Header h = old.GetHeader();
  if (h.CatalogRoot != 0) {
    auto blob = old.ReadBlob(h.CatalogRoot);
    if (!blob) return blob.error();
    auto decoded = catalog::Decode(
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    if (!decoded) return Errorf("%w: %v", ErrCorrupt, decoded.error());
    cat = std::move(*decoded);
  } else {
    cat = catalog::New(catalog::Now());
  }

  storage::StoreOptions so;
  so.PageSize = static_cast<uint32_t>(old.PageSize());
  so.Mode = storage::kCreate;
  auto store = storage::OpenStore(dest, so);
  if (!store) return store.error();
  catalog::Catalog copy = cat.Clone();
  std::unique_ptr<storage::Tx> tx;
  Status st;
  if (auto b = (*store)->Begin(true); b) {
    tx = std::move(*b);
  } else {
    st = b.error();
  }
  for (size_t i = 0; st && i < copy.schemas.size(); ++i) {
    catalog::Schema& s = copy.schemas[i];
    st = [&]() -> Status {
      if (auto c = table::Create(*tx, s); !c) return c;
      auto t = table::Table::Open(*tx, s, TableHooks(catalog::Now, password::DefaultParams));
      return table::ScanLegacy(old, cat.schemas[i],
                               [&](const std::vector<table::Value>& vals) -> Status {
                                 auto r = t.Insert(vals);
                                 if (!r) return r.error();
                                 return {};
                               });
    }();
    if (!st) st = Errorf("converting schema %s: %w", s.name, st.error());
  }
  if (st) {
    const std::string doc = catalog::Encode(copy);
    st = [&]() -> Status {
      auto f = tx->File("catalog.db", true);
      if (!f) return f.error();
      auto first = storage::WriteBlob(
          *f, std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
      if (!first) return first.error();
      if (auto s = f->SetRoot(*first); !s) return s;
      return tx->Commit();
    }();
  }
  tx.reset();  // rolls back whatever did not commit
  Status closed = (*store)->Close();
  if (!st) return st;
  return closed;
}

}  // namespace

Outcome<ConversionLock> ConversionLock::Take(const std::string& path) {
  const std::string dir = HoldingDir(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ConversionLock(-1);
    return storage::PathError("open", dir, errno);
  }
  ConversionLock held(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return ErrLockUnsupported;
    return storage::PathError("lock", dir, errno);
  }
  return held;
}

ConversionLock& ConversionLock::operator=(ConversionLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConversionLock::~ConversionLock() {
  if (fd_ >= 0) ::close(fd_);  // drops the lock
}

Status FinishMigration(const ConversionLock&, const std::string& p) {
  const bool has_p = Exists(p);
  const std::string migrating = p + ".migrating", v1 = p + ".v1", rekey = p + ".rekey",
                    old = p + ".old";
  if (!has_p && Exists(migrating) && Exists(v1)) return Rename(migrating, p);
  if (!has_p && Exists(rekey) && Exists(old)) {
    if (auto st = Rename(rekey, p); !st) return st;
    return RemoveAll(old);
  }
  if (has_p && Exists(old) && !Exists(rekey)) return RemoveAll(old);
  return {};
}

Status FinishMigration(const std::string& p) {
  auto held = ConversionLock::Take(p);
  if (!held) return held.error();
  return FinishMigration(*held, p);
}

Status MigrateV1(const std::string& p, const MigrationFault& fault) {
  auto held = ConversionLock::Take(p);
  if (!held) return held.error();
  return MigrateV1(*held, p, fault);
}

Status MigrateV1(const ConversionLock& held, const std::string& p, const MigrationFault& fault) {
  const std::string v1 = p + ".v1", migrating = p + ".migrating";
  std::error_code ec;
  if (fs::symlink_status(v1, ec).type() != fs::file_type::not_found) {
    return Errorf("kovra: cannot convert %s: %s already exists", p, v1);
  }
  {
    auto old = storage::Pager::Open(p, 0, 2);
    if (!old) return old.error();
    fs::remove_all(migrating, ec);
    if (auto st = Step(fault, "build"); !st) return st;
    if (auto st = Build(**old, migrating); !st) {
      fs::remove_all(migrating, ec);
      return st;
    }
    if (auto st = Step(fault, "close"); !st) return st;
  }
  if (auto st = Step(fault, "rename"); !st) return st;
  if (auto st = Rename(p, v1); !st) return st;
  if (auto st = Step(fault, "finish"); !st) return st;
  return FinishMigration(held, p);
}

}  // namespace kovra::migrate
