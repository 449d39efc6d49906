#include "runtime/context.h"

#include "runtime/interp.h"
#include "runtime/interp_internal.h"

namespace tavik::runtime {

Context::Context(std::shared_ptr<const ContextData> data)
    : data_(data.get()), keep_(std::move(data)) {}

base::Result<Value> Context::Call(const Value& callee, Args args) const {
  if (!interp_) return Errorf("bu baglamda fonksiyon cagrilamaz");
  return interp_->CallValue(callee, args, pos_);
}

base::Result<Value> Context::CallTrimmed(const Value& callee, Args args) const {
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
  if (!interp_) return Errorf("bu baglamda dosya dahil edilemez");
  return interp_->IncludeVars(path, vars, pos_);
}

base::Result<IncludeReady> Context::PrepareInclude(std::string_view path) const {
  if (!interp_) return Errorf("bu baglamda dosya dahil edilemez");
  return interp_->PrepareInclude(path, pos_);
}

base::Result<Ref<Env>> Context::RunInclude(IncludeReady ready, const IncludeVariables& vars) const {
  if (!interp_) return Errorf("bu baglamda dosya dahil edilemez");
  return interp_->RunInclude(std::move(ready), vars);
}

std::optional<Value> Context::Module(std::string_view name) const {
  if (!interp_) return std::nullopt;
  return interp_->ModuleFor(name, pos_);
}

const void* Context::Owner() const { return interp_; }

void Context::OnClose(Cleanup fn) const {
  if (interp_) interp_->OnClose(std::move(fn));
}

CapturedCleanups Context::CaptureCleanups(const std::function<base::Status()>& work) const {
  if (!interp_) return CapturedCleanups{{}, work ? work() : base::Status()};
  return interp_->CaptureCleanups(work);
}

bool Context::CanRerun() const { return interp_ && interp_->CanRerun(); }

base::Result<RerunScope> Context::Rerun(const Value& request) const {
  if (!interp_) return Errorf("bu baglamda yeniden calistirma yapilamaz");
  return interp_->Rerun(request, pos_);
}

base::Status Context::RerunWith(const Value& request, const RerunCallback& callback) const {
  if (!interp_) return Errorf("bu baglamda yeniden calistirma yapilamaz");
  return interp_->RerunWith(request, pos_, callback);
}

base::Status Context::RerunWith(const Value& request, const RerunCallback& callback,
                                std::stop_token stop, std::shared_ptr<Interp>* keep) const {
  if (!interp_) return Errorf("bu baglamda yeniden calistirma yapilamaz");
  return interp_->RerunWith(request, pos_, callback, std::move(stop), keep);
}

}  // namespace tavik::runtime
