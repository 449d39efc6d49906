// Statements: the seventeen statement kinds, assignment and the loop, try and with rules.

#include "base/utf8.h"
#include "interp/analysis.h"
#include "interp/interp.h"
#include "interp/interp_internal.h"
#include "interp/text_sum.h"
#include "runtime/array.h"
#include "runtime/convert.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/ops.h"

namespace tavik::interp {

using runtime::AsScriptError;
using runtime::Binding;
using runtime::Coerce;
using runtime::Env;
using runtime::Errorf;
using runtime::IndexPlace;
using runtime::MemberPlace;
using runtime::NewEnv;
using runtime::NewInt;
using runtime::NewObject;
using runtime::NewStr;
using runtime::Object;
using runtime::Ref;
using runtime::ScriptError;

using runtime::Value;

// A block in a new scope of its own: on the native stack unless something in the block can
// keep the scope (a closure, a declaration); none at all when the block defines no names.
Flow Interp::ExecScoped(ast::List<const ast::Statement*> body, Env* parent) {
  const uint8_t flags = BlockFlags(body);
  if (!(flags & kBlockDefinesFlag)) return ExecBlock(body, parent);
  if (flags & kBlockCapturesFlag) {
    // A closure made in the block holds its own reference to this scope and can outlive the block.
    // The stack scope below ends on return, so a block that can keep its scope must carry the
    // captures flag.
    Ref<Env> scope = NewEnv(Ref<Env>(parent));
    return ExecBlock(body, scope.get());
  }
  Env scope(parent, Env::OnStack{});
  return ExecBlock(body, &scope);
}

// Runs one statement and reports how it ended. kReturn goes with a value in `ret_` and kError with
// an error in `err_`; the caller reads the one that matches.
Flow Interp::Exec(const ast::Statement* s, Env* env) {
  using K = ast::StmtKind;
  switch (s->kind) {
    case K::Return: {
      const auto* r = static_cast<const ast::ReturnStmt*>(s);
      if (!r->value) {
        // A bare `return` must write null, or a value left in `ret_` earlier would be returned.
        ret_ = Value::Null();
      } else if (!Eval(r->value, env, ret_)) {
        return Flow::kError;
      }
      return Flow::kReturn;
    }
    case K::If:
      return ExecIf(static_cast<const ast::IfStmt*>(s), env);
    case K::Assign:
      return ExecAssign(static_cast<const ast::AssignStmt*>(s), env);
    case K::Expression: {
      // The value is dropped; the expression runs for its effects and just its failure matters.
      Value ignored;
      return Eval(static_cast<const ast::ExpressionStmt*>(s)->x, env, ignored) ? Flow::kNormal
                                                                               : Flow::kError;
    }
    default:
      return ExecOther(s, env);
  }
}

Flow Interp::ExecOther(const ast::Statement* s, Env* env) {
  using K = ast::StmtKind;
  switch (s->kind) {
    case K::VarDecl:
      return ExecVarDecl(static_cast<const ast::VarDecl*>(s), env);
    case K::Switch:
      return ExecSwitch(static_cast<const ast::SwitchStmt*>(s), env);
    case K::For:
      return ExecFor(static_cast<const ast::ForStmt*>(s), env);
    case K::While:
      return ExecWhile(static_cast<const ast::WhileStmt*>(s), env);
    case K::With:
      return ExecWith(static_cast<const ast::WithStmt*>(s), env);
    case K::Try:
      return ExecTry(static_cast<const ast::TryStmt*>(s), env);
    case K::Break:
      // Break and continue are plain signals that blocks pass outwards until LoopBody hands them
      // to TurnOutcome.
      return Flow::kBreak;
    case K::Continue:
      return Flow::kContinue;
    case K::FuncDecl: {
      const auto* decl = static_cast<const ast::FuncDecl*>(s);
      // Functions go into the interpreter's own table, not into the scope, and a second
      // declaration of a name replaces the first. A class name that is already defined is kept
      // instead, and its declaration counts as done.
      funcs_[decl->name] = Value(MakeFunc(decl, Ref<Env>(env)));
      return Flow::kNormal;
    }
    case K::ClassDecl: {
      const auto* decl = static_cast<const ast::ClassDecl*>(s);
      if (classes_.contains(decl->name)) return Flow::kNormal;
      return DefineClass(decl, env) ? Flow::kNormal : Flow::kError;
    }
    case K::JavaScriptDecl:
      return DefineJavaScript(static_cast<const ast::JavaScriptDecl*>(s)) ? Flow::kNormal
                                                                          : Flow::kError;
    case K::Use:
    case K::Package:
      return Flow::kNormal;
    default:
      break;
  }
  err_ = Errorf(s->pos, "desteklenmeyen deyim turu: %d", static_cast<int>(s->kind));
  return Flow::kError;
}

Flow Interp::ExecVarDecl(const ast::VarDecl* s, Env* env) {
  Value v;
  // The value is evaluated before the name is defined, so `$x` on the right side reads an existing
  // variable and not the one being declared.
  if (!Eval(s->value, env, v)) return Flow::kError;
  types::Type type{types::Kind::Any, false};
  if (s->type) {
    if (!IsSourceType(s->type)) {
      err_ = Errorf(s->type->pos, "bilinmeyen tip: %q", s->type->name);
      return Flow::kError;
    }
    type = types::Type{s->type->type.kind, s->type->nullable};
    auto coerced = Coerce(v, type, s->pos);
    if (!coerced.ok()) {
      err_ = coerced.error();
      return Flow::kError;
    }
    v = std::move(*coerced);
  }
  // Defines the name in this scope without looking outwards, unlike Assign. The type is kept in
  // the binding so that AssignBinding can hold later values to it.
  env->Define(s->name, Binding{std::move(v), type, s->constant});
  return Flow::kNormal;
}

namespace {}  // namespace

// `$s = $s + x` where $s holds a text and x is a plain operand: the text grows in place when its
// buffer has no other holder, so that a loop of appends stays linear. Sets `done` when it
// handled the statement; false on an error.
bool Interp::AppendInPlace(const ast::AssignStmt* s, Env* env, bool* done) {
  *done = false;
  const auto* target = s->target->As<ast::Variable>();
  const auto* plus = s->value->As<ast::InfixExpr>();
  // Returning true with `done` still false means the statement has another shape and the caller
  // must run it. `$s = $s + a + b` parses as ($s + a) + b, whose left side is no variable, so it
  // leaves at the next test and goes to ExecTextChain.
  if (!target || !plus || plus->op != token::Kind::PLUS) return true;
  const auto* left = plus->left->As<ast::Variable>();
  if (!left || left->name != target->name || !IsPlainOperand(plus->right)) return true;
  Binding* b = env->Lookup(target->name);
  if (!b || !CanAppendInPlace(*b)) return true;
  // A plain operand neither runs code nor defines names, so `b` stays valid.
  Value right;
  if (!Eval(plus->right, env, right)) return false;
  size_t appended = 0;
  *done = AppendText(b->value, right, appended);
  if (appended >= kLargeBytes) LookAtStopSoon();
  return true;
}

Flow Interp::ExecAssign(const ast::AssignStmt* s, Env* env) {
  if (flags_[s->id] & kTextChainFlag) {
    bool done = false;
    if (!AppendInPlace(s, env, &done)) return Flow::kError;
    if (done) return Flow::kNormal;
    // The chain starts again from its first operand. That is harmless even if AppendInPlace had
    // read its operand, because a plain operand runs no code.
    return ExecTextChain(s, env);
  }
  Value v;
  // The right side is evaluated before the target's container and index; ExecTextChain keeps the
  // same order.
  if (!Eval(s->value, env, v)) return Flow::kError;
  return Assign(s->target, std::move(v), env, s->pos) ? Flow::kNormal : Flow::kError;
}

// Evaluates the chain `e` (a `+` step, or the first operand below the steps) into `sum`, in the
// order the operators would.
bool Interp::SumChain(const ast::Expression* e, Env* env, std::optional<TextSum>& sum) {
  // Goes down the left side to the first operand and adds on the way back. For `$s + a + b` it
  // reaches $s, puts it in `sum`, then adds a and then b. `sum` is empty until that first operand
  // is stored, and is set whenever this returns true.
  const auto* plus = e->As<ast::InfixExpr>();
  if (!plus || plus->op != token::Kind::PLUS) {
    Value first;
    if (!Eval(e, env, first)) return false;
    sum.emplace(std::move(first));
    return true;
  }
  if (!SumChain(plus->left, env, sum)) return false;
  Value x;
  if (!Eval(plus->right, env, x)) return false;
  return sum->Add(this, plus, x);
}

// `target = target + a + b + …`: the sum grows where the target stores it when that store
// would simply replace the text it read.
Flow Interp::ExecTextChain(const ast::AssignStmt* s, Env* env) {
  std::optional<TextSum> sum;
  if (!SumChain(s->value, env, sum)) return Flow::kError;
  switch (s->target->kind) {
    case ast::ExprKind::Variable: {
      const ast::Symbol name = static_cast<const ast::Variable*>(s->target)->name;
      // The lookup comes after the whole sum, since operands may run code that defines or changes
      // variables; a binding found earlier might no longer hold.
      Binding* b = env->Lookup(name);
      // When the text cannot grow in the binding, the sum is taken out and stored by Assign, which
      // applies the constant and type rules.
      if (b && CanStoreTextInPlace(*b) && sum->AppendInPlace(&b->value)) return Flow::kNormal;
      return Assign(s->target, sum->Take(), env, s->pos) ? Flow::kNormal : Flow::kError;
    }
    case ast::ExprKind::Member: {
      const auto* m = static_cast<const ast::MemberExpr*>(s->target);
      Value x;
      if (!Eval(m->x, env, x)) return Flow::kError;
      // A place is looked for just when the sum is growing a text. A null place, or one the sum
      // cannot append to, falls back to SetMember with the finished value.
      Value* place = sum->Growing() ? MemberPlace(x, m->name) : nullptr;
      if (place && sum->AppendInPlace(place)) return Flow::kNormal;
      return SetMember(x, m->name, sum->Take(), s->pos) ? Flow::kNormal : Flow::kError;
    }
    // The cast is not checked, so kTextChainFlag may be set just on assignments whose target is a
    // variable, a member or an index.
    default: {
      const auto* ix = static_cast<const ast::IndexExpr*>(s->target);
      Value x, index;
      if (!Eval(ix->x, env, x) || !Eval(ix->index, env, index)) return Flow::kError;
      Value* place = sum->Growing() ? IndexPlace(x, index) : nullptr;
      if (place && sum->AppendInPlace(place)) return Flow::kNormal;
      return SetIndex(x, index, sum->Take(), s->pos) ? Flow::kNormal : Flow::kError;
    }
  }
}

bool Interp::Assign(const ast::Expression* target, Value value, Env* env,
                    const token::Position& pos) {
  switch (target->kind) {
    case ast::ExprKind::Variable: {
      const ast::Symbol name = static_cast<const ast::Variable*>(target)->name;
      Binding* b = env->Lookup(name);
      if (!b) {
        // A name found in no enclosing scope is defined in the current one. Inside a block with
        // its own scope, the variable therefore ends with that block.
        env->Define(name, Binding{std::move(value)});
        return true;
      }
      return AssignBinding(b, name, std::move(value), pos);
    }
    case ast::ExprKind::Member: {
      const auto* m = static_cast<const ast::MemberExpr*>(target);
      Value x;
      if (!Eval(m->x, env, x)) return false;
      return SetMember(x, m->name, std::move(value), pos);
    }
    case ast::ExprKind::Index: {
      const auto* ix = static_cast<const ast::IndexExpr*>(target);
      Value x, index;
      if (!Eval(ix->x, env, x) || !Eval(ix->index, env, index)) return false;
      return SetIndex(x, index, std::move(value), pos);
    }
    default:
      return Fail(Errorf(pos, "bu ifadeye atama yapilamaz"));
  }
}

// Refuses constants first, then converts the value to the declared type. The binding is written
// last, so a failed assignment leaves the old value in place.
bool Interp::AssignBinding(Binding* b, ast::Symbol name, Value value, const token::Position& pos) {
  if (b->constant) {
    return Fail(
        Errorf(pos, "$%s sabit olarak bildirildi ('*='), degeri degistirilemez", name.text()));
  }
  if (b->type.kind != types::Kind::Any) {
    auto coerced = Coerce(value, b->type, pos);
    if (!coerced.ok()) return Fail(coerced.error());
    value = std::move(*coerced);
  }
  b->value = std::move(value);
  return true;
}

Flow Interp::ExecIf(const ast::IfStmt* s, Env* env) {
  for (const ast::IfClause& clause : s->clauses) {
    // Left unset on purpose: Cond fills it whenever it returns true, and a false return leaves
    // before it is read.
    bool truth;
    if (!Cond(clause.cond, env, truth)) return Flow::kError;
    if (truth) return ExecClause(clause.body, env);
  }
  if (s->has_else) return ExecClause(s->else_body, env);
  return Flow::kNormal;
}

Flow Interp::ExecSwitch(const ast::SwitchStmt* s, Env* env) {
  Value subject;
  if (!Eval(s->subject, env, subject)) return Flow::kError;
  for (const ast::SwitchCase& c : s->cases) {
    bool matched = false;
    // The case's list and values are passed as callbacks, so they are evaluated when CaseMatches
    // asks for them and not up front.
    const bool ok = CaseMatches(
        c, subject, [&](Value& list) { return Eval(c.in, env, list); },
        [&](size_t i, Value& v) { return Eval(c.values[i], env, v); }, matched);
    if (!ok) return Flow::kError;
    // The first matching case ends the switch and nothing falls through. Its flow is returned
    // unchanged, so a `break` in the body reaches the enclosing loop.
    if (matched) return ExecScoped(c.body, env);
  }
  if (s->has_default) return ExecScoped(s->default_body, env);
  return Flow::kNormal;
}

// One loop iteration in a scope of its own with the loop variables bound; sets `stop` when the
// loop must end (a break ends it successfully).
Flow Interp::LoopBody(ast::List<const ast::Statement*> body, Env* env, ast::Symbol var, Value item,
                      ast::Symbol index_var, Value index, bool* stop) {
  Flow flow;
  const uint8_t flags = BlockFlags(body);
  auto run = [&](Env* scope) {
    if (!index_var.empty()) scope->Define(index_var, Binding{std::move(index)});
    if (!var.empty()) scope->Define(var, Binding{std::move(item)});
    return ExecBlock(body, scope);
  };
  if (var.empty() && index_var.empty() && !(flags & kBlockDefinesFlag)) {
    flow = ExecBlock(body, env);  // nothing would ever be bound in the iteration's scope
  } else if (flags & kBlockCapturesFlag) {
    // Each turn gets a new scope, so closures made in different turns keep their own loop
    // variables.
    Ref<Env> scope = NewEnv(Ref<Env>(env));
    flow = run(scope.get());
  } else {
    Env scope(env, Env::OnStack{});
    flow = run(&scope);
  }
  return TurnOutcome(flow, stop);
}

Flow Interp::ExecFor(const ast::ForStmt* s, Env* env) {
  // A flagged loop runs in its lowered form, which is fetched through `info_` without a check; the
  // flag must not be set unless that form exists.
  if (flags_[s->id] & kLoweredLoopFlag) return RunLoweredStatement(*info_->LoweredLoop(s), env);
  Value iterable;
  if (!Eval(s->iterable, env, iterable)) return Flow::kError;
  return ForEach(s, iterable, [&](Value item, Value index, bool* stop) {
    return LoopBody(s->body, env, s->var, std::move(item), s->index_var, std::move(index), stop);
  });
}

Flow Interp::ExecWhile(const ast::WhileStmt* s, Env* env) {
  if (flags_[s->id] & kLoweredLoopFlag) return RunLoweredStatement(*info_->LoweredLoop(s), env);
  bool stop = false;
  while (!stop) {
    // Checked at the top of every turn, before the condition, so that a loop with an empty body
    // can be stopped too. The error flow relies on Stopping having recorded the error.
    if (Stopping(s->pos)) return Flow::kError;
    bool truth;
    if (!Cond(s->cond, env, truth)) return Flow::kError;
    if (!truth) return Flow::kNormal;
    const Flow flow = LoopBody(s->body, env, ast::Symbol(), Value(), ast::Symbol(), Value(), &stop);
    // A return or an error leaves the loop here. A break comes back as normal flow with `stop`
    // set, which ends the loop condition instead.
    if (flow != Flow::kNormal) return flow;
  }
  return Flow::kNormal;
}

Flow Interp::ExecWith(const ast::WithStmt* s, Env* env) {
  Value subject;
  // The subject is evaluated before it is pushed, so a leading dot in a nested `with` subject
  // still refers to the outer block's subject.
  if (!Eval(s->subject, env, subject)) return Flow::kError;
  with_stack_.push_back(std::move(subject));
  const Flow flow = ExecScoped(s->body, env);
  // Errors, returns and breaks come back as flow values, so this pop runs for them as well and the
  // stack stays balanced.
  with_stack_.pop_back();
  return flow;
}

// Both branches set the same five fields, so a catch block can read them whatever kind of error it
// got. An error without a script position gets an empty file and line and column 0.
Value Interp::ErrorValue(const base::Error& err) {
  Ref<Object> o = NewObject();
  if (const ScriptError* se = AsScriptError(err)) {
    o->Set("type", NewStr(se->Type()));
    o->Set("message", NewStr(se->msg));
    o->Set("file", NewStr(se->pos.File()));
    o->Set("line", NewInt(se->pos.line));
    o->Set("column", NewInt(se->pos.column));
  } else {
    o->Set("type", NewStr("RuntimeError"));
    o->Set("message", NewStr(err.Message()));
    o->Set("file", NewStr(""));
    o->Set("line", NewInt(0));
    o->Set("column", NewInt(0));
  }
  return Value(std::move(o));
}

Flow Interp::ExecTry(const ast::TryStmt* s, Env* env) {
  Flow flow = ExecScoped(s->body, env);
  // Just errors are caught; return, break and continue pass through. When CanCatch refuses, the
  // error stays in `err_` and goes on outwards.
  if (flow == Flow::kError && s->has_catch && CanCatch(s->pos)) {
    // Moved out before the catch body runs, because that body may fail and record an error of its
    // own in `err_`.
    const base::Error caught = std::move(err_);
    auto run = [&](Env* scope) {
      if (!s->catch_var.empty()) scope->Define(s->catch_var, Binding{ErrorValue(caught)});
      return ExecBlock(s->catch_body, scope);
    };
    if (Captures(s->catch_body)) {
      Ref<Env> scope = NewEnv(Ref<Env>(env));
      flow = run(scope.get());
    } else {
      Env scope(env, Env::OnStack{});
      flow = run(&scope);
    }
  }
  if (!s->has_finally) return flow;
  // The finally block runs whatever happened; its own signal or error replaces the outcome.
  Value returned = flow == Flow::kReturn ? std::move(ret_) : Value();
  // The finally body uses the same `ret_` and `err_`, so the pending outcome is set aside while it
  // runs.
  base::Error failed = flow == Flow::kError ? std::move(err_) : base::Error();
  const Flow last = ExecScoped(s->finally_body, env);
  // The saved outcome is dropped here: with `return 1` in the try and `return 2` in the finally,
  // the result is 2. If the finally ends normally, the 1 is put back below and its kReturn goes
  // on.
  if (last != Flow::kNormal) return last;
  ret_ = std::move(returned);
  err_ = std::move(failed);
  return flow;
}

}  // namespace tavik::interp
