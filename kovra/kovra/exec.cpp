// Script execution: rights checked before anything runs, the query timeout and limiter, one
// transaction per statement, and the schema statements.
#include <algorithm>

#include "base/format.h"
#include "kovra/catalog/compile.h"
#include "kovra/catalog/errcode.h"
#include "kovra/kovql/parser.h"
#include "kovra/kovra/db.h"
#include "kovra/table/table.h"

namespace kovra {
using tavik::base::Errorf;
using tavik::base::Sprintf;

namespace {

// Returned inside an alteration's transaction so that a dry run rolls back.
const Error& ErrDryRun() {
  // ExecAlterSchema returns this sentinel from its transaction and later looks for it in the
  // result of Update, so both places must get it from here.
  static const Error e = storage::Sentinel("dry run");
  return e;
}

// Views into the statement it was taken from.
struct Need {
  std::string_view permission;
  // Empty if the statement's first argument is not a string, and "*" for statements that NeedOf
  // does not know as working on one schema.
  std::string_view schema;
};

// The result points into the parsed statement. A missing or wrong argument is no error here: it
// gives an empty name to the rights check, and the statement's own checks report the mistake if it
// gets that far.
std::string_view FirstTextArg(const kovql::Value& head) {
  if (!head.elems.empty() && head.elems[0].Is(kovql::Kind::kString)) return head.elems[0].text;
  return "";
}

// A from() with at least one writing step needs write, otherwise read: from('sales') with an
// update step needs write on sales. The step names must match WritingStep in from.cpp, or a
// statement could run as a write with only read checked. Any name not listed falls through to
// admin on "*", so a new kind of statement asks for that until it is added here.
Need NeedOf(const kovql::Statement& st) {
  const std::string& name = st.head.text;
  if (name == "from") {
    const bool writes = std::any_of(st.steps.begin(), st.steps.end(), [](const kovql::Step& s) {
      return s.name == "delete" || s.name == "update" || s.name == "insert_one" ||
             s.name == "insert_many";
    });
    return {writes ? "write" : "read", FirstTextArg(st.head)};
  }
  if (name == "create_schema" || name == "alter_schema" || name == "drop_schema") {
    return {"admin", FirstTextArg(st.head)};
  }
  return {"admin", "*"};
}

std::string Summary(const catalog::Schema& s) {
  std::string out = Sprintf("%d fields, %d indexes", s.fields.size(), s.indexes.size());
  if (s.partition) out += ", partitioned by " + s.partition->field;
  if (!s.distribution.empty()) out += Sprintf(", %d placements", s.distribution.size());
  return out;
}

// The compiler's warnings follow the result on lines of their own, so the result's own text stays
// as callers know it.
std::string WithWarnings(std::string message, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) message += "\nwarning: " + w;
  return message;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

RunOutcome DB::ExecAs(const Context& ctx, std::string_view user, std::string_view script,
                      const std::vector<Param>& params, Answers answers) {
  return ExecAs(ctx, user, script, params, answers, nullptr);
}

RunOutcome DB::ExecAs(const Context& ctx, std::string_view user, std::string_view script,
                      const std::vector<Param>& params, RowSink& rows) {
  return ExecAs(ctx, user, script, params, Answers::kPacked, &rows);
}

// The order is parse, rights, slot, run. Rights for the whole script are checked first, so one
// refused statement keeps the earlier ones from running too, and a refused script takes no query
// slot.
RunOutcome DB::ExecAs(const Context& ctx, std::string_view user, std::string_view script,
                      const std::vector<Param>& params, Answers answers, RowSink* sink) {
  auto sts = parsed_.Get(script);
  if (!sts) return {{}, sts.error()};
  int64_t timeout = 0;
  {
    // This scope must end before Acquire and Run. A write publishes under the exclusive lock, so
    // keeping the shared lock across Run would make it wait for its own caller.
    std::shared_lock l(mu_);
    if (closed_) return {{}, ErrClosed};
    for (const kovql::Statement& st : **sts) {
      Need need = NeedOf(st);
      if (!cat_->Allowed(user, need.schema, need.permission)) {
        return {{},
                Errorf("%w: user '%s' needs %s on '%s' (%s)", ErrPermissionDenied, user,
                       need.permission, need.schema, st.head.pos.String())};
      }
    }
    // Copied while the lock is held, since cat_ may be replaced as soon as it is released.
    timeout = cat_->pool.query_timeout_seconds;
  }
  // The clock starts before the wait for a slot, so waiting counts: with a limit of 30 seconds, 10
  // spent waiting leave 20 for the script. A limit of 0 or less leaves the caller's context as it
  // is.
  Context run_ctx = timeout > 0 ? ctx.WithTimeout(std::chrono::seconds(timeout)) : ctx;
  // A failed Acquire holds no slot, so this return must not call Release.
  if (auto err = queries_.Acquire(run_ctx)) {
    return {{}, Errorf("kovra: waiting for a query slot: %w", err)};
  }
  RunOutcome out = Run(run_ctx, **sts, params, answers, sink);
  // Run hands failures back inside its outcome, so this one Release serves both success and error.
  // An early return added between Acquire and here would have to release the slot as well.
  queries_.Release();
  return out;
}

RunOutcome DB::Exec(const Context& ctx, std::string_view script, const std::vector<Param>& params,
                    Answers answers) {
  return Exec(ctx, script, params, answers, nullptr);
}

RunOutcome DB::Exec(const Context& ctx, std::string_view script, const std::vector<Param>& params,
                    RowSink& rows) {
  return Exec(ctx, script, params, Answers::kPacked, &rows);
}

// Checks no user's rights; callers acting for a user go through ExecAs. The script is parsed after
// the slot is taken, so parsing counts against the limiter here.
RunOutcome DB::Exec(const Context& ctx, std::string_view script, const std::vector<Param>& params,
                    Answers answers, RowSink* sink) {
  int64_t timeout = 0;
  {
    std::shared_lock l(mu_);
    if (closed_) return {{}, ErrClosed};
    timeout = cat_->pool.query_timeout_seconds;
  }
  Context run_ctx = timeout > 0 ? ctx.WithTimeout(std::chrono::seconds(timeout)) : ctx;
  if (auto err = queries_.Acquire(run_ctx)) {
    return {{}, Errorf("kovra: waiting for a query slot: %w", err)};
  }
  RunOutcome out;
  if (auto sts = parsed_.Get(script); sts) {
    out = Run(run_ctx, **sts, params, answers, sink);
  } else {
    // Stored instead of returned at once, so that control still reaches the Release below.
    out.error = sts.error();
  }
  queries_.Release();
  return out;
}

// Stops at the first error but keeps the results gathered so far: if the second of three
// statements fails, the outcome holds one result and the error. Since each statement has its own
// transaction, the first stays committed.
RunOutcome DB::Run(const Context& ctx, const std::vector<kovql::Statement>& sts,
                   const std::vector<Param>& params, Answers answers, RowSink* sink) {
  RunOutcome out;
  for (const kovql::Statement& st : sts) {
    // The timeout is looked at between statements; this loop does not interrupt one that is
    // already running.
    if (auto err = ctx.Err()) {
      out.error = err;
      return out;
    }
    auto r = ExecStatement(st, params, answers, sink);
    if (!r) {
      out.error = r.error();
      return out;
    }
    r->Statement = st.source;
    out.results.push_back(std::move(*r));
  }
  return out;
}

// Names handled here must also be known to NeedOf, which decides the rights they need.
Outcome<StatementResult> DB::ExecStatement(const kovql::Statement& st,
                                           const std::vector<Param>& params, Answers answers,
                                           RowSink* sink) {
  const std::string& name = st.head.text;
  if (name == "from") return ExecFrom(st, params, answers, sink);
  if (name == "create_schema") return ExecCreateSchema(st);
  if (name == "alter_schema") return ExecAlterSchema(st);
  if (name == "drop_schema") return ExecDropSchema(st);
  if (name == "create_user") {
    return kovql::MakeError(st.head.pos,
                            "create users from the shell (create_user -n name) or through "
                            "DB::CreateUser of the engine's API; passwords do not belong in "
                            "query files");
  }
  return kovql::Errorf(st.head.pos,
                       "unknown statement %s(...) (create_schema, alter_schema, drop_schema, from)",
                       name);
}

// write_mu_ is held from compiling to publishing, so the catalog the statement was compiled
// against is still the current one when it is replaced.
Outcome<StatementResult> DB::ExecCreateSchema(const kovql::Statement& st) {
  std::lock_guard w(write_mu_);
  if (closed_) return ErrClosed;
  auto compiled = catalog::CompileCreateSchema(st, *cat_);
  if (!compiled) return compiled.error();
  // The summary, and the name below, are copied now because AddSchema moves the schema out of
  // compiled.
  const std::string summary = Summary(compiled->schema);
  StatementResult r;
  if (!compiled->commit) {
    r.Message = WithWarnings(Sprintf("schema '%s' is valid (%s). Add .commit() to create it.",
                                     compiled->schema.name, summary),
                             compiled->warnings);
    return r;
  }
  const std::string name = compiled->schema.name;
  // Changes go to a clone, so readers keep using the published catalog and a failure simply
  // discards the clone.
  catalog::Catalog next = cat_->Clone();
  if (auto err = next.AddSchema(std::move(compiled->schema), now_())) return err;
  // The first callback works inside the transaction, the second publishes the new catalog. The
  // schema is looked up in next because the compiled one has been moved away, and next itself may
  // be moved only in the second callback, after SaveCatalog has read it.
  Status st2 = Update(
      [&](storage::Tx& tx) -> Status {
        if (auto s = table::Create(tx, *next.FindSchema(name)); !s) return s;
        return SaveCatalog(tx, next);
      },
      [&] { cat_ = std::make_shared<const catalog::Catalog>(std::move(next)); });
  if (!st2) return st2.error();
  r.Message = WithWarnings(Sprintf("schema '%s' created (%s).", name, summary), compiled->warnings);
  return r;
}

Outcome<StatementResult> DB::ExecDropSchema(const kovql::Statement& st) {
  std::lock_guard w(write_mu_);
  if (closed_) return ErrClosed;
  auto compiled = catalog::CompileDropSchema(st, *cat_);
  if (!compiled) return compiled.error();
  StatementResult r;
  if (!compiled->commit) {
    r.Message = Sprintf("schema '%s' can be dropped. Add .commit() to drop it.", compiled->name);
    return r;
  }
  catalog::Catalog next = cat_->Clone();
  // Copied from the published catalog, since next no longer holds the schema by the time
  // table::Drop needs it.
  const catalog::Schema old = *cat_->FindSchema(compiled->name);
  if (auto err = next.DropSchema(compiled->name)) return err;
  // Grants on a dropped schema would hand a later schema of the same name to its old users.
  std::erase_if(next.privileges.grants,
                [&](const catalog::Grant& g) { return g.schema == compiled->name; });
  // Filled inside the transaction but acted on only when the new catalog is published, so a drop
  // that fails leaves the files in place.
  std::vector<std::string> files;
  Status s = Update(
      [&](storage::Tx& tx) -> Status {
        auto dropped = table::Drop(tx, old);
        if (!dropped) return dropped.error();
        files = std::move(*dropped);
        return SaveCatalog(tx, next);
      },
      [&] {
        cat_ = std::make_shared<const catalog::Catalog>(std::move(next));
        // Under the exclusive lock too: a reader listing the files (Stats) never meets one
        // half gone.
        if (!files.empty()) (void)store_->RemoveFiles(files);
      });
  if (!s) return s.error();
  r.Message = Sprintf("schema '%s' dropped.", compiled->name);
  return r;
}

// Unlike create and drop, an alteration without .commit() still opens a transaction, so that "is
// valid" also covers the stored rows. The steps are recheck, leave if dry, free old indexes, build
// new ones, save the catalog.
Outcome<StatementResult> DB::ExecAlterSchema(const kovql::Statement& st) {
  std::lock_guard w(write_mu_);
  if (closed_) return ErrClosed;
  auto plan = catalog::CompileAlterSchema(st, *cat_);
  if (!plan) return plan.error();
  const std::string changes = Join(plan->changes, ", ");
  catalog::Catalog next = cat_->Clone();
  catalog::Schema* target = next.FindSchema(plan->schema.name);
  if (target == nullptr) {
    return kovql::Errorf(st.head.pos, "schema '%s' does not exist", plan->schema.name);
  }
  *target = plan->schema;
  // Copied out because target points into next, which is moved away when the catalog is published.
  const int64_t version = target->version;
  Status s = Update([&](storage::Tx& tx) -> Status {
    // Stored rows are checked against the new schema only for the fields the plan names; an empty
    // list skips the scan.
    if (!plan->recheck.empty()) {
      std::set<std::string, std::less<>> fields(plan->recheck.begin(), plan->recheck.end());
      if (auto c = table::CheckRows(tx, *target, fields); !c) {
        return kovql::MakeError(st.head.pos, c.error().Message());
      }
    }
    // Placed after the row check and before the first change to an index. Returning an error is
    // what makes Update roll back.
    if (!plan->commit) return ErrDryRun();
    // The plan gives only root numbers for the indexes to remove, so an otherwise empty Index
    // carries each one to FreeIndex.
    for (uint64_t root : plan->free) {
      catalog::Index gone;
      gone.root = root;
      if (auto f = table::FreeIndex(tx, gone); !f) return f;
    }
    for (const catalog::Index& want : plan->build) {
      // The index is taken from target, not from the plan's copy, so that anything BuildIndex sets
      // on it lies in next and is stored by SaveCatalog. Saving must therefore come after the
      // builds.
      catalog::Index* index = target->FindIndex(want.name);
      if (index == nullptr) continue;
      if (auto b = table::BuildIndex(tx, *target, *index); !b) {
        return kovql::MakeError(st.head.pos, b.error().Message());
      }
    }
    return SaveCatalog(tx, next);
  }, [&] { cat_ = std::make_shared<const catalog::Catalog>(std::move(next)); });
  StatementResult r;
  // Tested before the general error check, because here the failed status is the expected end of a
  // dry run.
  if (!s && storage::Is(s.error(), ErrDryRun())) {
    r.Message = WithWarnings(Sprintf("alter of '%s' is valid (%s). Add .commit() to apply it.",
                                     plan->schema.name, changes),
                             plan->warnings);
    return r;
  }
  if (!s) return s.error();
  r.Message = WithWarnings(
      Sprintf("schema '%s' altered to version %d (%s).", plan->schema.name, version, changes),
      plan->warnings);
  return r;
}

// ExecAs wraps ErrPermissionDenied inside a longer message, so the error is searched for the
// sentinel instead of comparing text. Other errors get the code that errcode::Of finds, such as
// the one DescribeSchema attaches for an unknown schema.
std::string ErrorCode(const Error& err) {
  if (storage::Is(err, ErrPermissionDenied)) return std::string(errcode::kPermissionDenied);
  return errcode::Of(err);
}

}  // namespace kovra
