// from() statements: the head checked, the handle's lock taken for reading or writing, the
// steps parsed before any transaction starts, then one runner inside one transaction.
#include <algorithm>

#include "kovra/catalog/errcode.h"
#include "kovra/kovra/db.h"
#include "kovra/query/query.h"
#include "kovra/table/read_memo.h"
#include "kovra/table/write_memo.h"

namespace kovra {

namespace {

bool WritingStep(const kovql::Step& s) {
  return s.name == "delete" || s.name == "update" || s.name == "insert_one" ||
         s.name == "insert_many";
}

}  // namespace

Outcome<StatementResult> DB::ExecFrom(const kovql::Statement& st, const std::vector<Param>& params,
                                      Answers answers, RowSink* sink) {
  const auto& args = st.head.elems;
  if (args.empty() || args.size() > 2) {
    return kovql::MakeError(st.head.pos,
                            "from('schema'[, 'alias']) takes a schema name and an optional alias");
  }
  if (!args[0].Is(kovql::Kind::kString)) {
    return kovql::MakeError(args[0].pos, "schema name must be a string");
  }
  const bool writes = std::any_of(st.steps.begin(), st.steps.end(), WritingStep);
  // A write runs beside the readers and holds write_mu_ only until its commit is staged; it is
  // published under the exclusive lock (StageUpdate).
  std::unique_lock<std::mutex> writer(write_mu_, std::defer_lock);
  std::shared_lock<RWLock> shared(mu_, std::defer_lock);
  if (writes) {
    writer.lock();
  } else {
    shared.lock();
  }
  if (closed_) return ErrClosed;
  const std::shared_ptr<const catalog::Catalog> cat = cat_;
  const catalog::Schema* schema = cat->FindSchema(args[0].text);
  if (schema == nullptr) {
    return errcode::Wrap(errcode::kNotFound,
                         kovql::Errorf(args[0].pos, "schema '%s' does not exist", args[0].text));
  }
  std::string alias;
  if (args.size() == 2) {
    if (!args[1].Is(kovql::Kind::kString)) {
      return kovql::MakeError(args[1].pos, "alias must be a string");
    }
    alias = args[1].text;
  }
  query::FromQuery q(*schema, std::move(alias), query::Env{now_, pw_params_, {}, cat});
  if (auto s = q.Parse(st, params); !s) return s.error();
  if (q.Verifies()) {
    std::call_once(dummy_once_, [&] {
      auto h = password::Hash("kovra dummy password for unknown users", pw_params_);
      if (h) dummy_ = std::move(*h);
    });
    q.SetDummyHash(dummy_);
  }

  // Only writes call the hooks; a read spares building them.
  table::Hooks hooks;
  if (writes) {
    const password::Params pw = pw_params_;
    hooks.clock = now_;
    hooks.hash = [pw](const catalog::Field& f, std::string_view v) {
      return query::HashField(f, v, pw);
    };
    hooks.is_hash = [pw](std::string_view text) { return query::AcceptableHash(text, pw); };
  }

  // A read borrows a memo of earlier reads; the shared lock held here keeps every publish out,
  // so the generation read now stays current until the read ends. A write goes through the
  // writer's memo, which write_mu_ gives to it alone, kept over the staged commits; any other
  // staged change makes it start anew.
  query::MemoPool::Lease memo = writes ? query::MemoPool::Lease() : memos_.Take();
  const uint64_t generation = writes ? staged_ : generation_.load();
  StatementResult result;
  auto action = [&](storage::Tx& tx) -> Status {
    table::MemoScope scope(memo.get(), tx, generation);
    if (writes) write_memo_.Begin(tx, generation);
    table::Table t = table::Table::Open(tx, *schema, std::move(hooks), memo.get(),
                                        writes ? &write_memo_ : nullptr);
    auto r = q.Run(t, params, answers, sink);
    if (!r) return r.error();
    result = std::move(*r);
    return {};
  };
  if (!writes) {
    if (auto s = View(action); !s) return s.error();
    return result;
  }
  auto staged = StageUpdate(action, nullptr);
  // Kept only over a staged commit: a rollback or a failed write leaves pages it must not serve.
  // Should the flush fail, no later write commits until the database is opened anew.
  write_memo_.End(staged ? std::optional<uint64_t>(staged_) : std::nullopt);
  writer.unlock();
  if (!staged) return staged.error();
  if (auto s = AwaitCommit(**staged); !s) return s.error();
  return result;
}

}  // namespace kovra
