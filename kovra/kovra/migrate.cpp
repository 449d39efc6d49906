// The conversion of a single-file database into a container. Every state a crash can leave is
// one that FinishMigration or a fresh conversion completes: P stays until the container is
// whole and closed, and P.migrating only becomes P after P has become P.v1.
#include "kovra/kovra/migrate.h"

#include <filesystem>

#include "base/format.h"
#include "kovra/kovra/db.h"
#include "kovra/storage/blob.h"
#include "kovra/storage/pager.h"

namespace kovra {
namespace fs = std::filesystem;
using tavik::base::Errorf;

// The pepper source comes from the field's password_hash check. With several such checks the last
// one wins, and with none the source goes to ResolvePepper empty. An error there ends the call
// before anything is hashed.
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
  // Holds its own copy of params, so the hook can outlive this call.
  h.hash = [params](const catalog::Field& f, std::string_view v) {
    return HashField(f, v, params);
  };
  h.is_hash = [](std::string_view s) { return password::IsHash(s); };
  return h;
}

namespace {

// Without a fault hook every step succeeds, which is the normal run.
Status Step(const MigrationFault& fault, std::string_view step) {
  return fault ? fault(step) : Status();
}

// Builds the container at `dest` from the open single file.
Status Build(storage::Pager& old, const std::string& dest) {
  catalog::Catalog cat;
  const storage::Header h = old.GetHeader();
  // A root of 0 means the old file holds no catalog blob, so the container starts from a new
  // catalog.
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
  // The new tables are created and filled through the copy, while the scan of the old file goes on
  // reading by the catalog as it was decoded. Index i means the same schema in both.
  catalog::Catalog copy = cat.Clone();
  std::unique_ptr<storage::Tx> tx;
  Status st;
  if (auto b = (*store)->Begin(true); b) {
    tx = std::move(*b);
  } else {
    st = b.error();
  }
  // Stops at the first failure. A failed Begin leaves st set too, so the null tx is never used.
  for (size_t i = 0; st && i < copy.schemas.size(); ++i) {
    catalog::Schema& s = copy.schemas[i];
    // The lambda lets a step return early without leaving Build, which still has to end the
    // transaction and close the store.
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
  // The catalog is encoded only after all tables are filled, and goes into the same transaction,
  // so rows and catalog commit together or not at all.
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
  // An error from the conversion wins over one from closing; a failed close still fails the build.
  if (!st) return st;
  return closed;
}

}  // namespace

Status MigrateV1(const std::string& p, const MigrationFault& fault) {
  const std::string v1 = p + ".v1", migrating = p + ".migrating";
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at P.v1 counts as taken. This
  // matters because the rename below would silently replace an existing file.
  if (fs::symlink_status(v1, ec).type() != fs::file_type::not_found) {
    return Errorf("kovra: cannot convert %s: %s already exists", p, v1);
  }
  {
    // The old file's lock keeps a second process from removing a conversion in progress.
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
  // From here until FinishMigration is done nothing stands at P: the old data is in P.v1 and the
  // whole container in P.migrating.
  fs::rename(p, v1, ec);
  if (ec) return storage::PathError("rename", p, ec.value());
  if (auto st = Step(fault, "finish"); !st) return st;
  return FinishMigration(p);
}

}  // namespace kovra
