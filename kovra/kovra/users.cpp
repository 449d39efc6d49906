// Users, grants and pool limits: every change is made on a copy of the catalog, saved in one
// write transaction and only then swapped in. Password hashing never runs under the lock.
#include "base/format.h"
#include "kovra/catalog/errcode.h"
#include "kovra/catalog/names.h"
#include "kovra/kovra/db.h"

namespace kovra {
using tavik::base::Errorf;

namespace {

// Grant and Revoke both answer with this one Error, so the wording stays the same. The static is
// built on first use and lives on, which makes returning a reference to it valid.
const Error& RootAdminError() {
  static const Error e("root is admin on '*' and that cannot be changed");
  return e;
}

}  // namespace

// Holds write_mu_ from the clone to the swap, so two changes made through here cannot start from
// the same catalog and lose each other's edits. An Error is true when it carries a failure, the
// reverse of a Status, so a failing change returns here with nothing saved and cat_ as it was.
Status DB::UpdateCatalog(const std::function<Error(catalog::Catalog&)>& change) {
  std::lock_guard w(write_mu_);
  if (closed_) return ErrClosed;
  catalog::Catalog next = cat_->Clone();
  if (auto err = change(next)) return err;
  // The save reads next before the second function moves it away, so their order matters. The
  // catalog in place is replaced by a new object, not edited.
  return Update([&](storage::Tx& tx) { return SaveCatalog(tx, next); },
                [&] { cat_ = std::make_shared<const catalog::Catalog>(std::move(next)); });
}

// Validation comes first, so a password that is too short costs no argon2 run. Callers finish this
// before they enter UpdateCatalog.
Outcome<std::string> DB::HashPassword(std::string_view pw) const {
  if (auto st = password::Validate(pw); !st) return st.error();
  return password::Hash(pw, pw_params_);
}

Outcome<std::vector<catalog::Schema>> DB::Schemas() {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  // The list comes out of a temporary clone, so the caller can use it after the lock is released.
  return cat_->Clone().schemas;
}

// One hold of the lock covers the whole loop, so the schema names and the grants tested against
// them belong to the same catalog.
Outcome<std::vector<std::string>> DB::ReadableSchemas(std::string_view user) {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  std::vector<std::string> names;
  names.reserve(cat_->schemas.size());
  for (const catalog::Schema& s : cat_->schemas) {
    if (cat_->Allowed(user, s.name, "read")) names.push_back(s.name);
  }
  return names;
}

// A null catalog counts as having no users. This asks about cat_ itself and not closed_, as a
// plain bool has no room for ErrClosed.
bool DB::HasUsers() {
  std::shared_lock l(mu_);
  return cat_ != nullptr && !cat_->privileges.users.empty();
}

// The user and its admin grant are one change: if SetGrant fails, the copy that already holds the
// new user is dropped with it, so no root without rights is saved.
Status DB::CreateRoot(std::string_view pw) {
  auto hash = HashPassword(pw);
  if (!hash) return hash.error();
  const catalog::Instant now = now_();
  return UpdateCatalog([&](catalog::Catalog& c) -> Error {
    if (auto err = c.AddUser("root", *hash, now)) return err;
    return c.SetGrant("root", "*", "admin");
  });
}

// The cheap name check runs before the costly hash. The clock is also read before the lock is
// taken.
Status DB::CreateUser(std::string_view name, std::string_view pw) {
  if (auto err = catalog::ValidName("user", name)) return err;
  auto hash = HashPassword(pw);
  if (!hash) return hash.error();
  const catalog::Instant now = now_();
  return UpdateCatalog([&](catalog::Catalog& c) { return c.AddUser(name, *hash, now); });
}

Status DB::SetPassword(std::string_view name, std::string_view pw) {
  auto hash = HashPassword(pw);
  if (!hash) return hash.error();
  return UpdateCatalog([&](catalog::Catalog& c) { return c.SetUserPassword(name, *hash); });
}

// Root is refused before any lock or clone, so this message comes back even when the database is
// closed.
Status DB::DropUser(std::string_view name) {
  if (name == "root") return Error("the root user cannot be deleted; change its password instead");
  return UpdateCatalog([&](catalog::Catalog& c) { return c.DropUser(name); });
}

// Copies the stored hash out under the lock and verifies after releasing it, so a slow argon2 run
// does not hold up writers. A wrong password and an unknown user both give false; an error means a
// closed database or a stored text that could not be verified.
Outcome<bool> DB::VerifyUser(std::string_view name, std::string_view pw) {
  std::optional<std::string> stored;
  {
    std::shared_lock l(mu_);
    if (closed_) return ErrClosed;
    if (const catalog::User* u = cat_->FindUser(name)) stored = u->password_hash;
  }
  if (!stored) {
    // An unknown user costs one verification too, so timing does not tell who exists.
    std::call_once(dummy_once_, [&] {
      // Uses pw_params_, so the dummy costs as much as a hash made by HashPassword.
      auto h = password::Hash("kovra dummy password for unknown users", pw_params_);
      if (h) dummy_ = std::move(*h);
    });
    // The result is dropped on purpose: even a password equal to the dummy text must not log an
    // unknown user in.
    if (!dummy_.empty()) (void)password::Verify(pw, dummy_);
    return false;
  }
  auto ok = password::Verify(pw, *stored);
  if (!ok) return ok.error();
  return *ok;
}

// The kNotFound code lets a caller tell a missing user from ErrClosed without reading the message.
Outcome<std::string> DB::UserHash(std::string_view name) {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  const catalog::User* u = cat_->FindUser(name);
  if (!u) return errcode::Wrap(errcode::kNotFound, Errorf("user '%s' does not exist", name));
  return u->password_hash;
}

Outcome<std::vector<UserInfo>> DB::Users() {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  std::vector<UserInfo> out;
  // Only the name and creation time are copied; the password hash stays inside.
  for (const auto& u : cat_->privileges.users) out.push_back({u.name, u.created_at});
  return out;
}

Outcome<std::vector<GrantInfo>> DB::Grants() {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  std::vector<GrantInfo> out;
  for (const auto& g : cat_->privileges.grants) out.push_back({g.user, g.schema, g.permission});
  return out;
}

Outcome<catalog::Pool> DB::Pool() {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  return cat_->pool;
}

// Follows the steps of UpdateCatalog but cannot call it, because the query limit has to change
// together with the catalog.
Status DB::SetPool(const catalog::Pool& pool) {
  if (auto err = pool.Validate()) return err;
  std::lock_guard w(write_mu_);
  if (closed_) return ErrClosed;
  catalog::Catalog next = cat_->Clone();
  next.pool = pool;
  if (auto st = Update([&](storage::Tx& tx) { return SaveCatalog(tx, next); }, [&] {
        cat_ = std::make_shared<const catalog::Catalog>(std::move(next));
        // Reads the argument and not next.pool, since next has just been moved from.
        queries_.SetMax(pool.max_concurrent_queries);
      });
      !st) {
    return st;
  }
  return {};
}

// Only the exact pair root and '*' is guarded. Granting it "read" is refused, granting it "admin"
// again goes through, and grants to root on a named schema are not restricted here.
Status DB::Grant(std::string_view user, std::string_view schema, std::string_view permission) {
  if (user == "root" && schema == "*" && permission != "admin") return RootAdminError();
  return UpdateCatalog([&](catalog::Catalog& c) { return c.SetGrant(user, schema, permission); });
}

Status DB::Revoke(std::string_view user, std::string_view schema) {
  if (user == "root" && schema == "*") return RootAdminError();
  return UpdateCatalog([&](catalog::Catalog& c) { return c.RevokeGrant(user, schema); });
}

// A closed database answers false, so callers see a refusal and not an error.
bool DB::Allowed(std::string_view user, std::string_view schema, std::string_view permission) {
  std::shared_lock l(mu_);
  if (closed_) return false;
  return cat_->Allowed(user, schema, permission);
}

}  // namespace kovra
