// Lowering: from a function body or a loop statement to the nodes of this folder.

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "interp/analysis.h"
#include "interp/lowered/assign.h"
#include "interp/lowered/builtins.h"
#include "interp/lowered/calls.h"
#include "interp/lowered/control.h"
#include "interp/lowered/exprs.h"
#include "interp/lowered/fields.h"
#include "interp/lowered/fused.h"
#include "interp/text_sum.h"

namespace tavik::interp {

using runtime::LoweredFunc;
using runtime::Value;

using members::ByteReplacer;

// Turns a syntax tree into lowered nodes, choosing a specialised node where the shape of the code
// allows one and a general node otherwise. Statement, LowerBlock and Expression recurse over the
// tree together, while SlotOf hands each variable name a frame slot on first sight. Declared names
// are collected before lowering starts, and the blocks that bind names are recorded on the way, so
// that a final check can refuse code whose scoping a flat frame cannot express. A refusal is a
// null result. The slot tables, block numbers and ok_ are shared by the whole run, so one Builder
// serves one build.
class Interp::Lowered::Builder {
 public:
  Builder(const ast::FuncDecl* decl, const uint8_t* flags) : decl_(decl), flags_(flags) {}

  // One loop statement of the tree. Its blocks' names live in slots of its own frame, as a
  // function's do: the scopes the tree would make for them are the loop's alone, since nothing
  // in it can capture one. Names bound around the loop stay in the tree's scopes.
  std::unique_ptr<LoweredFunc> BuildStatement(const ast::Statement* s) {
    auto fn = std::make_unique<Function>();
    CollectDeclared(s);
    auto lowered = Statement(s);
    // A non-null node is not proof of success: an expression that failed deep inside sits in its
    // parent as a null child, and ok_ is the record of it. The slot count is also final only now,
    // since lowering itself hands out slots.
    if (!lowered || !ok_ || slots_.size() > kMaxLoweredSlots) return nullptr;
    if (!declared_.empty() && !DeclarationsStayInTheirBlocks()) return nullptr;
    fn->body.Add(std::move(lowered));
    fn->vars = static_cast<uint32_t>(slots_.size());
    fn->slots = static_cast<uint32_t>(slots_.size() + meta_.size());
    return fn;
  }

  // Returns null as soon as something cannot be lowered, and the nodes made so far are freed with
  // their owners. Parameters come first, so that typed_ is complete before any body statement asks
  // whether a name has a type.
  std::unique_ptr<LoweredFunc> Build() {
    auto fn = std::make_unique<Function>();
    fn->decl = decl_;
    for (const ast::Param& p : decl_->params) {
      if (slots_.contains(p.name)) return nullptr;  // a repeated name binds one variable
      SlotOf(p.name);
      Function::Param info;
      if (p.type) {
        if (!IsSourceType(p.type)) return nullptr;  // the tree reports it at each call
        info.type = types::Type{p.type->type.kind, p.type->nullable};
        // Later steps depend on this set: an assignment to the name carries the parameter's type,
        // a loop or catch variable of the same name refuses the build, and Kept leaves the name
        // out.
        typed_.insert(p.name);
        fn->has_prologue = true;
      }
      if (p.default_value) {
        info.default_value = Expression(p.default_value);
        fn->has_prologue = true;
      }
      fn->param_info.push_back(std::move(info));
    }
    if (const ast::TypeRef* rt = decl_->return_type) {
      if (!IsSourceType(rt)) return nullptr;
      fn->return_type = types::Type{rt->type.kind, rt->nullable};
    }
    // Must run before the loop below. An assignment that comes ahead of the declaration in the
    // text would otherwise be lowered as a plain AssignVar, without the declared name's hidden
    // slot.
    CollectDeclared(decl_->body);
    fn->body.stmts.reserve(decl_->body.size());
    for (const ast::Statement* s : decl_->body) {
      auto lowered = Statement(s);
      if (!lowered) return nullptr;
      fn->body.Add(std::move(lowered));
    }
    if (!ok_ || slots_.size() > kMaxLoweredSlots) return nullptr;
    if (!declared_.empty() && !DeclarationsStayInTheirBlocks()) return nullptr;
    fn->params = static_cast<uint32_t>(decl_->params.size());
    // One bit per parameter, from the lowest up: 3 parameters give (1 << 3) - 1 = 7, and none
    // gives 0. The case of 64 and more is split off because shifting a 64-bit value by 64 is
    // undefined.
    fn->param_mask = fn->params >= 64 ? ~uint64_t{0} : (uint64_t{1} << fn->params) - 1;
    fn->vars = static_cast<uint32_t>(slots_.size());
    // Variables and hidden slots are counted separately, each from zero, because the number of
    // variables is known only when lowering ends. With 5 variables and 2 declared names the frame
    // has 7 slots.
    fn->slots = static_cast<uint32_t>(slots_.size() + meta_.size());
    fn->plain = !fn->has_prologue && !fn->return_type;
    // Only for plain functions. These have no default values, so nothing was lowered between the
    // parameters and they hold slots 0 to params - 1 in order, which NoteEntryGuard relies on to
    // tell a parameter from another variable.
    if (fn->plain) NoteEntryGuard(*fn);
    return fn;
  }

 private:
  // Asking for a slot also reserves it: a new name gets the current size of the map as its number,
  // and a known name keeps its first one, as try_emplace then ignores the new value. The names a,
  // b, a give 0, 1, 0. Slots are not released, so two blocks that use one name share its slot.
  uint32_t SlotOf(ast::Symbol name) {
    auto [it, added] = slots_.try_emplace(name, static_cast<uint32_t>(slots_.size()));
    return it->second;
  }

  // The null goes into whatever node is being built, which does not look at it. Clearing ok_ is
  // what makes the finished tree be thrown away, so an expression that cannot be lowered has to
  // leave through here.
  ExprPtr Fail() {
    ok_ = false;
    return nullptr;
  }

  // Lowers the statements of one nested block under a block number of its own. A Block is returned
  // by value and cannot be null, so failure is reported through ok_.
  Block LowerBlock(ast::List<const ast::Statement*> body) {
    Block block;
    // The flag is looked up under the id of the block's first statement, so an empty block has
    // nothing to look up and is left unscoped.
    block.scoped = !body.empty() && (flags_[body[0]->id] & ProgramInfo::kBlockDefines);
    // A block's number is its index in parent_, and the entry is the number of the block around
    // it. An `if` inside a `while` in a function body gives {-1, 0, 1}: the loop body is block 1
    // and the `if` body is block 2.
    parent_.push_back(current_);
    const int saved = current_;
    current_ = static_cast<int>(parent_.size()) - 1;
    for (const ast::Statement* s : body) {
      auto lowered = Statement(s);
      // A null statement is not added, so without this flag the block would come out shorter than
      // its source and still look complete.
      if (!lowered) {
        ok_ = false;
        break;
      }
      block.Add(std::move(lowered));
    }
    // Restored so that the next sibling block gets the same parent and not this block. Sibling
    // numbers can depend on the order in which a compiler evaluates call arguments, but the scope
    // check follows parent links alone.
    current_ = saved;
    return block;
  }

  // A declaration binds in its own block's scope even when an outer block of the frame has
  // bound the name, and frames have no such shadowing: a declared name must not be defined in
  // any block around its declaration, nor be a parameter or a loop or catch variable.
  bool DeclarationsStayInTheirBlocks() const {
    // Compares each place a name is bound, by assignment or declaration, with each declaration of
    // that name. The order of statements plays no part: an assignment in an outer block refuses
    // the build even when it comes after the inner declaration.
    for (const auto* defined : {&defs_, &decls_}) {
      for (const auto& [name, block] : *defined) {
        if (!declared_.contains(name)) continue;
        for (const auto& [decl_name, decl_block] : decls_) {
          if (decl_name != name) continue;
          // The walk starts at the parent, so a second binding in the declaration's own block is
          // accepted. With a declaration in block 1 under block 0, an assignment in block 0 is met
          // at once and refuses the build; one in sibling block 2 is not on the path and passes.
          for (int b = parent_[decl_block]; b >= 0; b = parent_[b]) {
            if (b == block) return false;
          }
        }
      }
    }
    // decl_ is null when a lone loop statement is being lowered, and there are no parameters to
    // compare then.
    if (decl_) {
      for (const ast::Param& p : decl_->params) {
        if (declared_.contains(p.name)) return false;
      }
    }
    for (ast::Symbol name : turn_names_) {
      if (declared_.contains(name)) return false;
    }
    return true;
  }

  // The names declared anywhere in `body`, found before lowering so that every assignment to
  // them is lowered with their checks.
  void CollectDeclared(ast::List<const ast::Statement*> body) {
    for (const ast::Statement* s : body) CollectDeclared(s);
  }
  void CollectDeclared(const ast::Statement* s) {
    {
      using K = ast::StmtKind;
      // The cases must cover each statement kind that Statement lowers with a body. Were one left
      // out, a declaration in it would be noticed only when Statement reached it, after earlier
      // assignments to the name had been lowered without their checks.
      switch (s->kind) {
        case K::VarDecl:
          declared_.insert(static_cast<const ast::VarDecl*>(s)->name);
          break;
        case K::If: {
          const auto* x = static_cast<const ast::IfStmt*>(s);
          for (const ast::IfClause& c : x->clauses) CollectDeclared(c.body);
          CollectDeclared(x->else_body);
          break;
        }
        case K::For:
          CollectDeclared(static_cast<const ast::ForStmt*>(s)->body);
          break;
        case K::While:
          CollectDeclared(static_cast<const ast::WhileStmt*>(s)->body);
          break;
        case K::With:
          CollectDeclared(static_cast<const ast::WithStmt*>(s)->body);
          break;
        case K::Switch: {
          const auto* x = static_cast<const ast::SwitchStmt*>(s);
          for (const ast::SwitchCase& c : x->cases) CollectDeclared(c.body);
          CollectDeclared(x->default_body);
          break;
        }
        case K::Try: {
          const auto* x = static_cast<const ast::TryStmt*>(s);
          CollectDeclared(x->body);
          CollectDeclared(x->catch_body);
          CollectDeclared(x->finally_body);
          break;
        }
        default:
          break;
      }
    }
  }

  // The hidden slot holding the type and constancy of a declared name's binding.
  uint32_t MetaOf(ast::Symbol name) {
    // One hidden slot per name, not per declaration: the same name declared in two sibling blocks
    // shares it, just as it shares the variable's slot.
    auto [it, added] = meta_.try_emplace(name, static_cast<uint32_t>(meta_.size()));
    return it->second;
  }

  // `x.has(k)` or `x.get(k)` whose receiver and key run no code: a key call that takes
  // `general` for the cases it does not know.
  ExprPtr ObjectKeyCall(const ast::CallExpr* c, ExprPtr& general) {
    // `general` is taken by reference and moved from only when a node is returned; on null the
    // caller still owns it and uses it. The receiver and key are lowered here a second time, since
    // `general` owns its own copies, and the purity test is what makes it harmless to evaluate
    // them twice.
    const auto* m = static_cast<const ast::MemberExpr*>(c->callee);
    const std::string_view name = m->name.text();
    if ((name != "has" && name != "get") || c->args.size() != 1 || !IsPure(m->x) ||
        !IsPure(c->args[0])) {
      return nullptr;
    }
    ExprPtr self = Expression(m->x);
    ExprPtr key = Expression(c->args[0]);
    return std::make_unique<LoweredBuiltins::ObjectKeyCall>(c, name == "has", std::move(self),
                                                            std::move(key), std::move(general));
  }
  // The call when `e` is `x.split(...)`.
  static const ast::CallExpr* SplitCall(const ast::Expression* e) {
    // The match is by method name alone. Nothing is known here about the receiver's type or the
    // number of arguments, so ForSplit is given both the receiver and the full argument list.
    if (e->kind != ast::ExprKind::Call) return nullptr;
    const auto* c = static_cast<const ast::CallExpr*>(e);
    if (c->callee->kind != ast::ExprKind::Member) return nullptr;
    const auto* m = static_cast<const ast::MemberExpr*>(c->callee);
    return m->name.text() == "split" ? c : nullptr;
  }

  Exprs List(ast::List<const ast::Expression*> list) {
    Exprs out;
    out.reserve(list.size());
    for (const ast::Expression* e : list) out.push_back(Expression(e));
    return out;
  }

  std::unique_ptr<const Stmt> Statement(const ast::Statement* s) {
    using K = ast::StmtKind;
    switch (s->kind) {
      case K::Return: {
        const auto* r = static_cast<const ast::ReturnStmt*>(s);
        // Returning a bare variable needs just its slot, so no expression node is made. The shapes
        // below are tried from the more special to the general one, and ReturnOfCalls lowers
        // nothing before it has accepted the shape, so falling through costs no second lowering.
        if (r->value && r->value->kind == ast::ExprKind::Variable) {
          const auto* v = static_cast<const ast::Variable*>(r->value);
          return std::make_unique<ReturnVar>(v, SlotOf(v->name));
        }
        if (auto fused = ReturnOfCalls(r)) return fused;
        if (r->value && r->value->kind == ast::ExprKind::Self) {
          return std::make_unique<ReturnSelf>(std::make_unique<Return>(Expression(r->value)));
        }
        // A null expression here means a `return` without a value. It does not clear ok_, unlike
        // the null that Fail returns.
        return std::make_unique<Return>(r->value ? Expression(r->value) : nullptr);
      }
      case K::Expression:
        return std::make_unique<ExprStmt>(
            Expression(static_cast<const ast::ExpressionStmt*>(s)->x));
      case K::Break:
        return std::make_unique<Signal>(Flow::kBreak);
      case K::Continue:
        return std::make_unique<Signal>(Flow::kContinue);
      case K::If: {
        const auto* x = static_cast<const ast::IfStmt*>(s);
        if (x->clauses.size() == 1 && !x->has_else) {
          const ast::IfClause& c = x->clauses[0];
          const auto* cmp = c.cond->As<ast::InfixExpr>();
          // Only the variable on the left and the literal on the right match: `$x < 2` does, `2 >
          // $x` goes to IfOnly. The whole condition is lowered as well and handed over together
          // with the slot and the number.
          if (cmp && IsComparison(cmp->op) && cmp->left->kind == ast::ExprKind::Variable &&
              cmp->right->kind == ast::ExprKind::IntLit) {
            const uint32_t slot = SlotOf(static_cast<const ast::Variable*>(cmp->left)->name);
            const int64_t k = static_cast<const ast::IntLit*>(cmp->right)->value;
            // A body that is a single return, as in `if $n < 2 then return $n end if`, goes to
            // Guard, which may also record the slot of the returned variable.
            if (c.body.size() == 1 && c.body[0]->kind == K::Return) {
              return Guard(cmp->op, Expression(c.cond), LowerBlock(c.body), slot, k,
                           static_cast<const ast::ReturnStmt*>(c.body[0]));
            }
            return ForOp<Stmt, IfVarInt>(cmp->op, Expression(c.cond), LowerBlock(c.body), slot, k);
          }
          return std::make_unique<IfOnly>(Expression(c.cond), LowerBlock(c.body));
        }
        std::vector<If::Clause> clauses;
        for (const ast::IfClause& c : x->clauses) {
          clauses.push_back(If::Clause{Expression(c.cond), LowerBlock(c.body)});
        }
        // else_body is lowered even when there is no else, giving an empty block; has_else is
        // passed along because the block alone cannot tell an absent else from an empty one.
        return std::make_unique<If>(std::move(clauses), x->has_else, LowerBlock(x->else_body));
      }
      case K::While: {
        const auto* x = static_cast<const ast::WhileStmt*>(s);
        return While::Make(x, Expression(x->cond), LowerBlock(x->body), Kept(x));
      }
      case K::Assign:
        return Assignment(static_cast<const ast::AssignStmt*>(s));
      case K::VarDecl: {
        const auto* x = static_cast<const ast::VarDecl*>(s);
        if (x->type && !IsSourceType(x->type)) return nullptr;  // the tree reports it
        // Records the block the declaration stands in, for the check at the end of the build. This
        // has to happen while current_ is still that block.
        decls_.emplace_back(x->name, current_);
        declared_.insert(x->name);
        return std::make_unique<Declare>(x, Expression(x->value), SlotOf(x->name), MetaOf(x->name));
      }
      case K::Switch: {
        const auto* x = static_cast<const ast::SwitchStmt*>(s);
        std::vector<Switch::Case> cases;
        // The loop variable must stay a reference: the case keeps the address `&c`, which has to
        // point into the tree and not at a local copy. A case without an `in` part gets a null
        // expression, which is not a failure.
        for (const ast::SwitchCase& c : x->cases) {
          cases.push_back(Switch::Case{&c, List(c.values), c.in ? Expression(c.in) : nullptr,
                                       LowerBlock(c.body)});
        }
        return std::make_unique<Switch>(Expression(x->subject), std::move(cases), x->has_default,
                                        LowerBlock(x->default_body));
      }
      case K::Try: {
        const auto* x = static_cast<const ast::TryStmt*>(s);
        if (typed_.contains(x->catch_var)) return nullptr;  // as for loop variables
        turn_names_.push_back(x->catch_var);
        const uint32_t var = x->catch_var.empty() ? 0 : SlotOf(x->catch_var);
        return std::make_unique<Try>(x, LowerBlock(x->body), LowerBlock(x->catch_body),
                                     LowerBlock(x->finally_body), var);
      }
      case K::With: {
        const auto* x = static_cast<const ast::WithStmt*>(s);
        return std::make_unique<With>(Expression(x->subject), LowerBlock(x->body));
      }
      case K::For: {
        const auto* x = static_cast<const ast::ForStmt*>(s);
        // A loop variable over a typed parameter would bind an untyped name in its slot.
        if (typed_.contains(x->var) || typed_.contains(x->index_var)) return nullptr;
        turn_names_.push_back(x->var);
        turn_names_.push_back(x->index_var);
        // Zero for an absent variable is not a marker, since slot 0 belongs to the first name that
        // got a slot. The empty name in `x`, which is passed along, is what tells the two apart.
        // SlotOf must not be called for an empty name, or it would reserve a slot for it.
        const uint32_t var = x->var.empty() ? 0 : SlotOf(x->var);
        const uint32_t index = x->index_var.empty() ? 0 : SlotOf(x->index_var);
        // The split call itself is not lowered in this case. Its receiver and arguments become
        // separate children of ForSplit, with the receiver lowered first.
        if (const ast::CallExpr* split = SplitCall(x->iterable)) {
          ExprPtr text = Expression(static_cast<const ast::MemberExpr*>(split->callee)->x);
          Exprs args = List(split->args);
          return std::make_unique<LoweredBuiltins::ForSplit>(x, std::move(text), std::move(args),
                                                             LowerBlock(x->body), var, index);
        }
        return std::make_unique<For>(x, Expression(x->iterable), LowerBlock(x->body), var, index);
      }
      default:
        return nullptr;
    }
  }

  // The variables a loop that runs nothing but its own code keeps in its frame while it runs:
  // those bound around the frame, which a declaration never binds here.
  std::vector<While::Kept> Kept(const ast::WhileStmt* x) {
    std::vector<ast::Symbol> names;
    std::vector<While::Kept> kept;
    // An empty list is the answer for a loop that is not plain. Declared names are left out
    // because their bindings go with a hidden slot, and typed parameters because values stored in
    // them are bound to a type.
    if (!PlainLoop(x, names)) return kept;
    for (ast::Symbol name : names) {
      if (!declared_.contains(name) && !typed_.contains(name)) {
        kept.push_back(While::Kept{SlotOf(name), name});
      }
    }
    return kept;
  }

  // Picks the node by the kind of target, then by the shape of the value. The special nodes take a
  // general one inside them where they need it, so the value's operands may be lowered more than
  // once; each node owns its children and they cannot be shared.
  std::unique_ptr<const Stmt> Assignment(const ast::AssignStmt* s) {
    switch (s->target->kind) {
      case ast::ExprKind::Variable: {
        const ast::Symbol name = static_cast<const ast::Variable*>(s->target)->name;
        const uint32_t slot = SlotOf(name);
        // Recorded before the declared case returns, so that assignments to declared names take
        // part in the scope check too. Member and index targets bind no name and are not recorded.
        defs_.emplace_back(name, current_);
        // Comes before all the shortcuts below, because an assignment to a declared name needs the
        // hidden slot. A name that is also a typed parameter may pass here, but the scope check
        // then refuses the whole function.
        if (declared_.contains(name)) {
          return std::make_unique<AssignDeclared>(s, slot, MetaOf(name), Expression(s->value));
        }
        types::Type type{types::Kind::Any, false};
        if (typed_.contains(name)) type = TypeOfParam(name);
        auto general = std::make_unique<const AssignVar>(s, slot, Expression(s->value), type);
        const auto* plus = s->value->As<ast::InfixExpr>();
        // Appending makes sense only if the variable may hold text, so a parameter typed as
        // anything but String or Any skips this. For an untyped `$s = $s + $t` with a plain
        // operand the result is nested: UpdateVar in front of AppendVar, which holds the
        // AssignVar.
        if (plus && plus->op == token::Kind::PLUS &&
            (type.kind == types::Kind::Any || type.kind == types::Kind::String)) {
          const auto* left = plus->left->As<ast::Variable>();
          if (left && left->name == name && IsPlainOperand(plus->right)) {
            return Updating(s, slot, type,
                            std::make_unique<AppendVar>(s, slot, Expression(plus->right),
                                                        std::move(general)));
          }
          // Two or more additions, as in `$s = $s + $a + $b`, have another addition as their left
          // side. The test above does not match them, and Updating returns the chain unchanged for
          // the same reason.
          if (auto steps = TextChainSteps(s); !steps.empty()) {
            return Updating(s, slot, type,
                            Chain(s, steps, slot, std::move(general), nullptr, nullptr));
          }
        }
        return Updating(s, slot, type, std::move(general));
      }
      case ast::ExprKind::Member: {
        const auto* m = static_cast<const ast::MemberExpr*>(s->target);
        const bool self = m->x->kind == ast::ExprKind::Self;
        if (auto steps = TextChainSteps(s); !steps.empty()) {
          // With a member or index target, `general` is null and the slot number 0 means nothing;
          // the target is given by the object and index expressions instead.
          auto chain = Chain(s, steps, 0, nullptr, Expression(m->x), nullptr);
          if (!self) return chain;
          // For a field of self, the operands are lowered once more into `sum`, each with its
          // integer term where TermOf finds one. SumSelfField owns both this list and the whole
          // chain.
          std::vector<SumSelfField::Step> sum;
          for (const ast::InfixExpr* step : steps) {
            sum.push_back(SumSelfField::Step{step, Expression(step->right), CanLook(step->right),
                                             TermOf(step->right)});
          }
          return std::make_unique<SumSelfField>(s, std::move(sum), std::move(chain));
        }
        if (self) {
          return std::make_unique<AssignSelfField>(s, Expression(m->x), Expression(s->value));
        }
        return std::make_unique<AssignMember>(s, Expression(m->x), Expression(s->value));
      }
      case ast::ExprKind::Index: {
        const auto* ix = static_cast<const ast::IndexExpr*>(s->target);
        if (auto steps = TextChainSteps(s); !steps.empty()) {
          return Chain(s, steps, 0, nullptr, Expression(ix->x), Expression(ix->index));
        }
        return std::make_unique<AssignIndex>(s, Expression(ix->x), Expression(ix->index),
                                             Expression(s->value));
      }
      default:
        return nullptr;
    }
  }

  // `$x = $x op operand` with an operand read in place: integers are updated where they are
  // stored, in front of `stmt`, which takes every other case.
  std::unique_ptr<const Stmt> Updating(const ast::AssignStmt* s, uint32_t slot, types::Type type,
                                       std::unique_ptr<const Stmt> stmt) {
    const auto* x = s->value->As<ast::InfixExpr>();
    const auto* left = x ? x->left->As<ast::Variable>() : nullptr;
    // Anything that does not fit gives `stmt` back untouched, so callers can wrap without testing
    // first. For `$i = $i - 1` the left side is the target and the operator is arithmetic, so the
    // AssignVar goes behind an UpdateVar. A typed parameter is left out, as its stores carry a
    // type.
    if (!left || !IsArith(x->op) || type.kind != types::Kind::Any ||
        left->name != static_cast<const ast::Variable*>(s->target)->name) {
      return stmt;
    }
    return UpdateVar::Make(s, x->op, slot, Expression(x->right), std::move(stmt));
  }

  // `target = target + a + …` with the `+` steps of TextChainSteps.
  std::unique_ptr<const Stmt> Chain(const ast::AssignStmt* s,
                                    const std::vector<const ast::InfixExpr*>& steps, uint32_t slot,
                                    std::unique_ptr<const AssignVar> general, ExprPtr x,
                                    ExprPtr index) {
    std::vector<AppendChain::Step> lowered;
    lowered.reserve(steps.size());
    // Steps run from the innermost addition outwards. For `t = t + a + b` they are `t + a` and `(t
    // + a) + b`, so the left side of the first is the target as it is read, and the right sides
    // are a and b in source order.
    ExprPtr first = Expression(steps.front()->left);
    for (const ast::InfixExpr* step : steps) {
      lowered.push_back(AppendChain::Step{step, Expression(step->right)});
    }
    return std::make_unique<AppendChain>(s, std::move(first), std::move(lowered), slot,
                                         std::move(general), std::move(x), std::move(index));
  }

  // `a + b + c + …` of two steps or more with a text literal among its operands, or null.
  ExprPtr TextChainOf(const ast::InfixExpr* x) {
    const auto is_text = [](const ast::Expression* e) {
      return e->kind == ast::ExprKind::StringLit || e->kind == ast::ExprKind::TemplateLit;
    };
    std::vector<const ast::InfixExpr*> steps;
    const ast::Expression* first = x;
    bool text = false;
    // Follows left operands only, because `a + b + c` is stored as `(a + b) + c`. For `"n=" + $x +
    // $y` it collects the step of $y, then that of $x, and ends at the literal. A sum in
    // parentheses on the right stays one operand.
    while (first->kind == ast::ExprKind::Infix) {
      const auto* plus = static_cast<const ast::InfixExpr*>(first);
      if (plus->op != token::Kind::PLUS) break;
      steps.push_back(plus);
      text = text || is_text(plus->right);
      first = plus->left;
    }
    // Decided before anything is lowered, so a null result leaves the caller free to lower the two
    // sides in the ordinary way. `$a + $b + 1` has the length but no text and is refused here.
    if (steps.size() < 2 || !(text || is_text(first))) return nullptr;
    ExprPtr head = Expression(first);  // lowered in the order the tree evaluates them
    std::vector<TextChain::Step> lowered;
    lowered.reserve(steps.size());
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      const ast::Expression* right = (*it)->right;
      TextChain::Step step{*it, Expression(right)};
      // The literal is a view of text held by the tree, not a copy. A template literal counts as
      // text for accepting the chain but gets no view, since its parts may have to be evaluated.
      if (right->kind == ast::ExprKind::StringLit) {
        step.literal = std::string_view(static_cast<const ast::StringLit*>(right)->value);
      }
      lowered.push_back(std::move(step));
    }
    std::optional<std::string_view> first_literal;
    if (first->kind == ast::ExprKind::StringLit) {
      first_literal = std::string_view(static_cast<const ast::StringLit*>(first)->value);
    }
    return std::make_unique<TextChain>(std::move(head), first_literal, std::move(lowered));
  }

  // A short text is held in the value itself and made once; a longer one gets a buffer of its
  // own at every evaluation, so that no count is shared between runs.
  static ExprPtr TextLiteral(std::string_view text, bool html) {
    Value v = html ? Value::Raw(text) : Value::Str(text);
    if (v.Plain()) return std::make_unique<Const>(std::move(v));
    return std::make_unique<Text>(text, html);
  }

  // `x.replace("a", "b").replace(…)…`, two steps or more of text literals, as a ReplaceChain
  // when a ByteReplacer can do it; null otherwise.
  ExprPtr ReplaceChainOf(const ast::CallExpr* c) {
    const auto replace_step = [](const ast::Expression* e) -> const ast::CallExpr* {
      const auto* call = e->As<ast::CallExpr>();
      if (!call || call->callee->kind != ast::ExprKind::Member || call->args.size() != 2) {
        return nullptr;
      }
      if (static_cast<const ast::MemberExpr*>(call->callee)->name.text() != "replace") {
        return nullptr;
      }
      for (const ast::Expression* a : call->args) {
        if (a->kind != ast::ExprKind::StringLit) return nullptr;
      }
      return call;
    };
    std::vector<const ast::CallExpr*> steps;  // outermost first
    const ast::Expression* base = c;
    // Peels calls from the outside in and stops at the first that does not fit, so `base` is the
    // receiver of the innermost matching call. If an outer call breaks the pattern, the inner ones
    // get their own chance when Expression lowers the receiver.
    while (const ast::CallExpr* step = replace_step(base)) {
      steps.push_back(step);
      base = static_cast<const ast::MemberExpr*>(step->callee)->x;
    }
    if (steps.size() < 2) return nullptr;
    // Replacements must be applied in source order, because a later one sees the output of an
    // earlier one: replacing "a" with "b" and then "b" with "c" turns "a" into "c", while the
    // opposite order gives "b".
    std::reverse(steps.begin(), steps.end());
    std::vector<ByteReplacer::Step> texts;
    for (const ast::CallExpr* step : steps) {
      texts.emplace_back(static_cast<const ast::StringLit*>(step->args[0])->value,
                         static_cast<const ast::StringLit*>(step->args[1])->value);
    }
    std::optional<ByteReplacer> replacer = ByteReplacer::Of(texts);
    // The chain is then lowered as ordinary method calls by the caller; nothing has been lowered
    // so far.
    if (!replacer) return nullptr;
    return std::make_unique<ReplaceChain>(Expression(base), std::move(steps), *replacer);
  }

  ExprPtr Expression(const ast::Expression* e) {
    using K = ast::ExprKind;
    // Each child is lowered through this same switch, so slots are reserved as names are met. The
    // helpers tried first return null to mean that the shape is not theirs; a null from the
    // default case is a real failure and clears ok_.
    switch (e->kind) {
      case K::IntLit: {
        const int64_t v = static_cast<const ast::IntLit*>(e)->value;
        return std::make_unique<Const>(Value::Int(v, types::SmallestIntKind(v)));
      }
      case K::FloatLit:
        return std::make_unique<Const>(Value::Float(static_cast<const ast::FloatLit*>(e)->value));
      case K::BoolLit:
        return std::make_unique<Const>(Value::Bool(static_cast<const ast::BoolLit*>(e)->value));
      case K::NullLit:
        return std::make_unique<Const>(Value::Null());
      case K::StringLit:
        return TextLiteral(static_cast<const ast::StringLit*>(e)->value, false);
      case K::HTMLLit:
        return TextLiteral(static_cast<const ast::HTMLLit*>(e)->value, true);
      case K::TemplateLit: {
        const auto* t = static_cast<const ast::TemplateLit*>(e);
        Exprs parts;
        for (const ast::Expression* p : t->parts) {
          // A null entry stands for an HTML part, whose text is still found in `t`. The entry is
          // kept so that parts and t->parts have the same indexes.
          parts.push_back(p->kind == K::HTMLLit ? nullptr : Expression(p));
        }
        return std::make_unique<Template>(t, std::move(parts));
      }
      case K::ArrayLit:
        return std::make_unique<ArrayLit>(e, List(static_cast<const ast::ArrayLit*>(e)->elements));
      case K::ObjectLit: {
        const auto* o = static_cast<const ast::ObjectLit*>(e);
        Exprs values;
        for (const ast::ObjectPair& p : o->pairs) values.push_back(Expression(p.value));
        return std::make_unique<ObjectLit>(o, std::move(values));
      }
      case K::Variable: {
        const auto* v = static_cast<const ast::Variable*>(e);
        return std::make_unique<Var>(v, SlotOf(v->name));
      }
      case K::Ident:
        return std::make_unique<Name>(static_cast<const ast::Ident*>(e));
      case K::Self:
        return std::make_unique<Self>(e);
      case K::Member: {
        const auto* m = static_cast<const ast::MemberExpr*>(e);
        auto member = std::make_unique<Member>(m, Expression(m->x));
        if (m->x->kind == K::Self) return std::make_unique<SelfMember>(m, std::move(member));
        return member;
      }
      case K::Index: {
        const auto* ix = static_cast<const ast::IndexExpr*>(e);
        return std::make_unique<Index>(ix, Expression(ix->x), Expression(ix->index));
      }
      case K::Prefix: {
        const auto* p = static_cast<const ast::PrefixExpr*>(e);
        return std::make_unique<Prefix>(p, Expression(p->right));
      }
      case K::Cast: {
        const auto* c = static_cast<const ast::CastExpr*>(e);
        return std::make_unique<Cast>(c, Expression(c->x));
      }
      case K::Infix: {
        const auto* x = static_cast<const ast::InfixExpr*>(e);
        // Tried before the operands are lowered, at the outermost `+`, where the whole chain is
        // visible. Lowering the left side first would already have split it into nested nodes.
        if (ExprPtr chain = TextChainOf(x)) return chain;
        ExprPtr l = Expression(x->left);
        ExprPtr r = Expression(x->right);
        if (!IsArith(x->op) && !IsComparison(x->op)) {
          return std::make_unique<Infix>(x, std::move(l), std::move(r));
        }
        // `$x + 1` and `$x < 10` get a node that knows the variable's slot. Both lowered operands
        // are still handed over next to it.
        if (x->left->kind == K::Variable && x->right->kind == K::IntLit) {
          const uint32_t slot = SlotOf(static_cast<const ast::Variable*>(x->left)->name);
          return ForOp<Expr, VarInt>(x->op, x, std::move(l), std::move(r), slot);
        }
        return ForOp<Expr, IntInfix>(x->op, x, std::move(l), std::move(r));
      }
      case K::Call: {
        const auto* c = static_cast<const ast::CallExpr*>(e);
        // Must come before the member case below, which would accept the outermost replace as a
        // simple method call.
        if (ExprPtr chain = ReplaceChainOf(c)) return chain;
        if (c->callee->kind == K::Member) {
          const auto* m = static_cast<const ast::MemberExpr*>(c->callee);
          ExprPtr self = Expression(m->x);
          // Tells the call where the receiver variable lives. Other receivers, such as a field or
          // another call, have no slot of their own and get kNoSlot.
          const uint32_t self_slot =
              m->x->kind == K::Variable
                  ? SlotOf(static_cast<const ast::Variable*>(m->x)->name)
                  : MethodCall::kNoSlot;
          ExprPtr general = std::make_unique<MethodCall>(c, std::move(self), List(c->args),
                                                         Forms(c->args), self_slot);
          if (auto key_call = ObjectKeyCall(c, general)) return key_call;
          return general;
        }
        if (c->callee->kind == K::Ident) {
          return std::make_unique<CallName>(c, List(c->args), Forms(c->args));
        }
        ExprPtr callee = Expression(c->callee);
        return std::make_unique<Call>(c, std::move(callee), List(c->args));
      }
      case K::New: {
        const auto* n = static_cast<const ast::NewExpr*>(e);
        return std::make_unique<New>(n, List(n->args));
      }
      case K::WithSubject:
        return std::make_unique<WithSubject>(e);
      default:  // function literals
        // One function literal anywhere gives up the whole function or loop. This keeps closures,
        // which could capture variables, away from names that live in frame slots.
        return Fail();
    }
  }

  // How each argument can be read straight into the callee's slot (Invoker::ArgForm).
  Invoker::ArgForms Forms(ast::List<const ast::Expression*> args) {
    // The result has one entry per argument, in the same order. An entry left in its initial state
    // is an argument with no direct form; callers also lower the full argument list, so the
    // expression is there for it.
    Invoker::ArgForms forms(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const ast::Expression* a = args[i];
      Invoker::ArgForm& form = forms[i];
      if (const auto* v = a->As<ast::Variable>()) {
        form.kind = Invoker::ArgForm::Kind::kVar;
        form.slot = SlotOf(v->name);
        continue;
      }
      const auto* x = a->As<ast::InfixExpr>();
      if (x && IsArith(x->op) && x->left->kind == ast::ExprKind::Variable &&
          x->right->kind == ast::ExprKind::IntLit) {
        const int64_t k = static_cast<const ast::IntLit*>(x->right)->value;
        form.kind = Invoker::ArgForm::Kind::kVarArith;
        form.mul = x->op == token::Kind::STAR;
        form.slot = SlotOf(static_cast<const ast::Variable*>(x->left)->name);
        // Subtraction is stored as adding the negated number modulo 2^64: `$n - 1` gives k = 2^64
        // - 1, and adding that to 5 wraps round to 4. Negating as unsigned is defined for all
        // values.
        form.k = x->op == token::Kind::MINUS ? uint64_t{0} - static_cast<uint64_t>(k)
                                             : static_cast<uint64_t>(k);
        // Taken from the literal as written, before the negation: `$n - 200` uses the kind of 200,
        // not of -200.
        form.k_kind = types::SmallestIntKind(k);
      }
    }
    return forms;
  }

  // `e` as an integer operand read in place (IntTerm); an unknown term for other shapes.
  IntTerm TermOf(const ast::Expression* e) {
    // At most one operator with a leaf on each side: `$x * 2` is a term, while in `$a + $b + 1`
    // the left side is itself a sum, LeafOf finds no leaf, and the whole term is unknown. A
    // half-known term is not returned.
    if (const auto* x = e->As<ast::InfixExpr>(); x && IsArith(x->op)) {
      IntTerm::Leaf a = LeafOf(x->left), b = LeafOf(x->right);
      if (a.kind == IntTerm::Leaf::Kind::kNone || b.kind == IntTerm::Leaf::Kind::kNone) return {};
      return IntTerm(std::move(a), x->op, std::move(b));
    }
    IntTerm::Leaf a = LeafOf(e);
    if (a.kind == IntTerm::Leaf::Kind::kNone) return {};
    return IntTerm(std::move(a));
  }
  // A leaf is a variable, an integer literal or a direct field of self. Other shapes leave the
  // kind as it was initialised, which TermOf tests as kNone.
  IntTerm::Leaf LeafOf(const ast::Expression* e) {
    IntTerm::Leaf leaf;
    using Kind = IntTerm::Leaf::Kind;
    if (const auto* v = e->As<ast::Variable>()) {
      leaf.kind = Kind::kVar;
      leaf.slot = SlotOf(v->name);
    } else if (const auto* c = e->As<ast::IntLit>()) {
      leaf.kind = Kind::kConst;
      leaf.k = c->value;
      leaf.k_kind = types::SmallestIntKind(c->value);
    } else if (const auto* m = e->As<ast::MemberExpr>(); m && m->x->kind == ast::ExprKind::Self) {
      leaf.kind = Kind::kField;
      leaf.field = std::make_unique<FieldHint>(m->name);
    }
    return leaf;
  }

  // A first statement `if $p op k then return $q end if` on parameters $p and $q, for the
  // call to test before it makes a frame (Function::EntryGuard).
  void NoteEntryGuard(Function& fn) {
    // Sets the guard only when the first statement matches in full; each early return leaves `fn`
    // without one. The `if` itself has already been lowered into the body and stays there.
    if (decl_->body.empty() || decl_->body[0]->kind != ast::StmtKind::If) return;
    const auto* x = static_cast<const ast::IfStmt*>(decl_->body[0]);
    if (x->clauses.size() != 1 || x->has_else) return;
    const ast::IfClause& c = x->clauses[0];
    const auto* cmp = c.cond->As<ast::InfixExpr>();
    if (!cmp || !IsComparison(cmp->op) || cmp->left->kind != ast::ExprKind::Variable ||
        cmp->right->kind != ast::ExprKind::IntLit || c.body.size() != 1 ||
        c.body[0]->kind != ast::StmtKind::Return) {
      return;
    }
    const auto* r = static_cast<const ast::ReturnStmt*>(c.body[0]);
    if (!r->value || r->value->kind != ast::ExprKind::Variable) return;
    const uint32_t slot = SlotOf(static_cast<const ast::Variable*>(cmp->left)->name);
    const uint32_t ret_slot = SlotOf(static_cast<const ast::Variable*>(r->value)->name);
    // Parameters have the lowest slot numbers here, so a slot at or above the count is some other
    // variable, which has no value before the frame exists.
    if (slot >= fn.params || ret_slot >= fn.params) return;
    const int64_t k = static_cast<const ast::IntLit*>(cmp->right)->value;
    // Within these limits the k - 1 and k + 1 below cannot overflow.
    if (k <= -(int64_t{1} << 53) || k >= (int64_t{1} << 53)) return;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Each comparison becomes a closed range lo to hi: `< 2` runs from the minimum to 1, `> 5`
    // from 6 to the maximum, and `== 7` from 7 to 7.
    int64_t lo = k, hi = k;  // `==` and `!=`
    switch (cmp->op) {
      case token::Kind::LT:
        lo = kMin, hi = k - 1;
        break;
      case token::Kind::LT_EQ:
        lo = kMin;
        break;
      case token::Kind::GT:
        lo = k + 1, hi = kMax;
        break;
      case token::Kind::GT_EQ:
        hi = kMax;
        break;
      default:
        break;
    }
    fn.guarded = true;
    fn.guard.lo = static_cast<uint64_t>(lo);
    // The width is computed unsigned because hi - lo can exceed the signed range. A value v is in
    // the range exactly when v - lo, also unsigned, is at most the span. For `< 2`, lo is 2^63 as
    // unsigned and the span 2^63 + 1: v = 1 gives 2^63 + 1 and is inside, v = 2 gives 2^63 + 2 and
    // is not.
    fn.guard.span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    // `!=` uses the same one-value range as `==` with the answer turned round, as two separate
    // ranges would not fit into lo and span.
    fn.guard.outside = cmp->op == token::Kind::NOT_EQ;
    fn.guard.slot = slot;
    fn.guard.ret_slot = ret_slot;
  }

  // `if $x op k then return ... end if`.
  std::unique_ptr<const Stmt> Guard(token::Kind op, ExprPtr cond, Block body, uint32_t slot,
                                    int64_t k, const ast::ReturnStmt* r) {
    uint32_t ret_slot = GuardReturn<token::Kind::LT>::kNoSlot;
    // The slot is noted only for a bare variable in a block that needs no scope of its own. For
    // `return 1` it stays kNoSlot, and the lowered body is what holds the return.
    if (r->value && r->value->kind == ast::ExprKind::Variable && !body.scoped) {
      ret_slot = SlotOf(static_cast<const ast::Variable*>(r->value)->name);
    }
    switch (op) {
      case token::Kind::LT:
        return std::make_unique<GuardReturn<token::Kind::LT>>(std::move(cond), std::move(body),
                                                              slot, k, ret_slot);
      case token::Kind::GT:
        return std::make_unique<GuardReturn<token::Kind::GT>>(std::move(cond), std::move(body),
                                                              slot, k, ret_slot);
      case token::Kind::LT_EQ:
        return std::make_unique<GuardReturn<token::Kind::LT_EQ>>(std::move(cond),
                                                                 std::move(body), slot, k,
                                                                 ret_slot);
      case token::Kind::GT_EQ:
        return std::make_unique<GuardReturn<token::Kind::GT_EQ>>(std::move(cond),
                                                                 std::move(body), slot, k,
                                                                 ret_slot);
      case token::Kind::EQ:
        return std::make_unique<GuardReturn<token::Kind::EQ>>(std::move(cond), std::move(body),
                                                              slot, k, ret_slot);
      // Callers let only comparisons through, and the other five are handled above, so this is
      // `!=`. A comparison added to IsComparison needs its own case here, or it would be lowered
      // as `!=`.
      default:
        return std::make_unique<GuardReturn<token::Kind::NOT_EQ>>(std::move(cond),
                                                                  std::move(body), slot, k,
                                                                  ret_slot);
    }
  }

  // `return a op b` for op + - * with a call by name on either side; null for anything else.
  static const ast::CallExpr* CallByName(const ast::Expression* e) {
    const auto* c = e->As<ast::CallExpr>();
    return c && c->callee->kind == ast::ExprKind::Ident ? c : nullptr;
  }
  template <token::Kind Op>
  typename ReturnCalls<Op>::Side SideOf(const ast::Expression* e) {
    // Exactly one of the two members is filled. A call by name is kept as a CallName and not as a
    // general expression, so the return node can reach the call directly.
    typename ReturnCalls<Op>::Side side;
    if (const ast::CallExpr* c = CallByName(e)) {
      side.call = std::make_unique<const CallName>(c, List(c->args), Forms(c->args));
    } else {
      side.other = Expression(e);
    }
    return side;
  }
  template <token::Kind Op>
  std::unique_ptr<const Stmt> MakeReturnCalls(const ast::InfixExpr* x) {
    // Two statements, so that the left side is lowered before the right on every compiler. In
    // `return $n * f($n - 1)` the left side becomes `other` and the right side `call`.
    auto a = SideOf<Op>(x->left);
    auto b = SideOf<Op>(x->right);
    return std::make_unique<ReturnCalls<Op>>(x, std::move(a), std::move(b));
  }
  std::unique_ptr<const Stmt> ReturnOfCalls(const ast::ReturnStmt* r) {
    const auto* x = r->value ? r->value->As<ast::InfixExpr>() : nullptr;
    // One call by name is enough, on either side; `return $a + $b` has none and becomes an
    // ordinary Return. The test lowers nothing, which lets Statement go on to the other shapes.
    if (!x || !IsArith(x->op) || (!CallByName(x->left) && !CallByName(x->right))) return nullptr;
    switch (x->op) {
      case token::Kind::PLUS:
        return MakeReturnCalls<token::Kind::PLUS>(x);
      case token::Kind::MINUS:
        return MakeReturnCalls<token::Kind::MINUS>(x);
      default:
        return MakeReturnCalls<token::Kind::STAR>(x);
    }
  }

  types::Type TypeOfParam(ast::Symbol name) const {
    // Called for names in typed_ only. Those come from parameters with a type, so p.type is not
    // null for the match, and the set is empty when decl_ is null.
    for (const ast::Param& p : decl_->params) {
      if (p.name == name) return types::Type{p.type->type.kind, p.type->nullable};
    }
    return types::Type{types::Kind::Any, false};
  }

  // Null when a single loop statement is being lowered; code that reads parameters must allow for
  // that.
  const ast::FuncDecl* decl_;
  // Program-wide flags, indexed by statement id.
  const uint8_t* flags_;
  std::unordered_map<ast::Symbol, uint32_t, ast::SymbolHash> slots_;
  // Declarations: the declared names, their hidden slots (numbered after the variables'),
  // where names are defined and declared (by block), the blocks' parents, and the loop and
  // catch variables.
  std::unordered_set<ast::Symbol, ast::SymbolHash> declared_;
  std::unordered_map<ast::Symbol, uint32_t, ast::SymbolHash> meta_;
  // One entry per assignment or declaration, so a name can occur many times, with the number of
  // the block it was met in.
  std::vector<std::pair<ast::Symbol, int>> defs_, decls_;
  std::vector<int> parent_{-1};  // block 0 is the function body
  // The block whose statements are being lowered, as an index into parent_; LowerBlock sets and
  // restores it.
  int current_ = 0;
  std::vector<ast::Symbol> turn_names_;
  std::unordered_set<ast::Symbol, ast::SymbolHash> typed_;  // typed parameters
  // Goes from true to false once and is not set back. Build and BuildStatement read it after
  // lowering, before they hand anything out.
  bool ok_ = true;
};

// A null result means that the function was not lowered. `decl` must not be null here, as Build
// reads its parameters and body at once.
std::unique_ptr<LoweredFunc> LowerFunction(const ast::FuncDecl* decl, const uint8_t* flags) {
  return Interp::Lowered::Builder(decl, flags).Build();
}

// The null declaration marks a build without parameters, so no name is typed and the parameter
// part of the scope check is skipped.
std::unique_ptr<LoweredFunc> LowerStatement(const ast::Statement* s, const uint8_t* flags) {
  return Interp::Lowered::Builder(nullptr, flags).BuildStatement(s);
}

}  // namespace tavik::interp
