// The conversion of a single-file database into a container. Every state a crash can leave is
// one that FinishMigration or a fresh conversion completes: P stays until the container is
// whole and closed, and P.migrating only becomes P after P has become P.v1. Conversions and
// side-file clean-ups run under the lock of P's directory, so no second process removes a
// conversion in progress or opens P while it is missing.
#include "kovra/migrate/migrate.h"

#include <cerrno>

#include "base/format.h"
#include "kovra/storage/blob.h"
#include "kovra/storage/pager.h"

namespace kovra::migrate {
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

bool Exists(storage::Env& env, const std::string& p) {
  auto st = env.Lstat(p);
  return st.ok() && st->kind != storage::FileKind::kMissing;
}

// The directory that holds `p` ("." for a bare name); a trailing slash names no extra level.
std::string HoldingDir(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return storage::ParentDir(p);
}

// A rename made durable: the side-file state after a crash is the one the renames left.
Status Rename(storage::Env& env, const std::string& from, const std::string& to) {
  if (auto st = env.Rename(from, to); !st) return st;
  return env.SyncDir(HoldingDir(to));
}

Status Step(const MigrationFault& fault, std::string_view step) {
  return fault ? fault(step) : Status();
}

// Builds the container at `dest` from the open single file.
Status Build(storage::Env& env, storage::Pager& old, const std::string& dest) {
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
  so.FileSystem = &env;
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

Outcome<ConversionLock> ConversionLock::Take(storage::Env& env, const std::string& path) {
  auto held = env.LockDir(HoldingDir(path));
  if (!held.ok()) {
    if (storage::IsNotExist(held.error())) return ConversionLock(nullptr);
    return held.error();
  }
  return ConversionLock(std::move(*held));
}

Status FinishMigration(storage::Env& env, const ConversionLock&, const std::string& p) {
  const bool has_p = Exists(env, p);
  const std::string migrating = p + ".migrating", v1 = p + ".v1", rekey = p + ".rekey",
                    old = p + ".old";
  if (!has_p && Exists(env, migrating) && Exists(env, v1)) return Rename(env, migrating, p);
  if (!has_p && Exists(env, rekey) && Exists(env, old)) {
    if (auto st = Rename(env, rekey, p); !st) return st;
    return storage::RemoveTree(env, old);
  }
  if (has_p && Exists(env, old) && !Exists(env, rekey)) return storage::RemoveTree(env, old);
  return {};
}

Status FinishMigration(storage::Env& env, const std::string& p) {
  auto held = ConversionLock::Take(env, p);
  if (!held) return held.error();
  return FinishMigration(env, *held, p);
}

Status MigrateV1(storage::Env& env, const std::string& p, const MigrationFault& fault) {
  auto held = ConversionLock::Take(env, p);
  if (!held) return held.error();
  return MigrateV1(env, *held, p, fault);
}

Status MigrateV1(storage::Env& env, const ConversionLock& held, const std::string& p,
                 const MigrationFault& fault) {
  const std::string v1 = p + ".v1", migrating = p + ".migrating";
  if (Exists(env, v1)) return Errorf("kovra: cannot convert %s: %s already exists", p, v1);
  {
    auto old = storage::Pager::Open(p, 0, 2, &env);
    if (!old) return old.error();
    if (auto st = storage::RemoveTree(env, migrating); !st) return st;
    if (auto st = Step(fault, "build"); !st) return st;
    if (auto st = Build(env, **old, migrating); !st) {
      (void)storage::RemoveTree(env, migrating);
      return st;
    }
    if (auto st = Step(fault, "close"); !st) return st;
  }
  if (auto st = Step(fault, "rename"); !st) return st;
  if (auto st = Rename(env, p, v1); !st) return st;
  if (auto st = Step(fault, "finish"); !st) return st;
  return FinishMigration(env, held, p);
}

}  // namespace kovra::migrate
