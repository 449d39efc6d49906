/*
 * Forwards what library code asks of a running script to the ScriptHost behind the context, adding
 * the calling expression's position where the host takes one. Without a host, work that needs the
 * interpreter gives an error or an empty result, while CaptureCleanups still runs its work. An
 * include goes through IncludeVars in one step, or through PrepareInclude and then RunInclude.
 */
#include "runtime/context.h"

#include "ast/ast.h"


namespace tavik::runtime {

// data_ is declared before keep_, so data.get() is read before the pointer is moved from; keep_
// then holds the data alive for data_.
Context::Context(std::shared_ptr<const ContextData> data)
    : data_(data.get()), keep_(std::move(data)) {}

base::Result<Value> Context::CallTrimmed(const Value& callee, Args args) const {
  // Only a Func with a declaration is trimmed: with two parameters and three arguments, the call
  // gets the first two. Fewer arguments pass unchanged, so first() stays within the span.
  if (const Func* fn = callee.AsFunc();
      fn && fn->Decl() && fn->Decl()->params.size() < args.size()) {
    return Call(callee, args.first(fn->Decl()->params.size()));
  }
  return Call(callee, args);
}

base::Result<Ref<Env>> Context::Include(std::string_view path) const {
  return IncludeVars(path, {});
}

base::Result<Ref<Env>> Context::IncludeWith(std::string_view path, const Value& value) const {
  IncludeVariables vars;
  if (value.present()) vars.emplace("data", value);
  return IncludeVars(path, vars);
}

base::Result<Ref<Env>> Context::IncludeVars(std::string_view path,
                                            const IncludeVariables& vars) const {
  if (!host_) return Errorf("bu baglamda dosya dahil edilemez");
  return host_->IncludeVars(path, vars, pos_);
}

base::Result<IncludeReady> Context::PrepareInclude(std::string_view path) const {
  if (!host_) return Errorf("bu baglamda dosya dahil edilemez");
  return host_->PrepareInclude(path, pos_);
}

base::Result<Ref<Env>> Context::RunInclude(IncludeReady ready, const IncludeVariables& vars) const {
  if (!host_) return Errorf("bu baglamda dosya dahil edilemez");
  return host_->RunInclude(std::move(ready), vars);
}

std::optional<Value> Context::Module(std::string_view name) const {
  if (!host_) return std::nullopt;
  return host_->ModuleFor(name, pos_);
}

const void* Context::Owner() const { return host_; }

void Context::OnClose(Cleanup fn) const {
  if (host_) host_->OnClose(std::move(fn));
}

CapturedCleanups Context::CaptureCleanups(const std::function<base::Status()>& work) const {
  // No host means no list to collect from, so the clean-ups are empty; an empty `work` is skipped
  // and gives a default Status.
  if (!host_) return CapturedCleanups{{}, work ? work() : base::Status()};
  return host_->CaptureCleanups(work);
}

bool Context::CanRerun() const { return host_ && host_->CanRerun(); }

base::Result<RerunScope> Context::Rerun(const Value& request) const {
  if (!host_) return Errorf("bu baglamda yeniden calistirma yapilamaz");
  return host_->Rerun(request, pos_);
}

base::Status Context::RerunWith(const Value& request, const RerunCallback& callback) const {
  if (!host_) return Errorf("bu baglamda yeniden calistirma yapilamaz");
  return host_->RerunWith(request, pos_, callback, {}, nullptr);
}

base::Status Context::RerunWith(const Value& request, const RerunCallback& callback,
                                std::stop_token stop, std::shared_ptr<ScriptHost>* keep) const {
  if (!host_) return Errorf("bu baglamda yeniden calistirma yapilamaz");
  return host_->RerunWith(request, pos_, callback, std::move(stop), keep);
}

}  // namespace tavik::runtime
