/*
 * Stores the before hooks of a server object and runs them ahead of a request's page. BeforeFn
 * checks the script's arguments and appends a hook to a list kept inside a field of the server
 * instance, created at the first registration. RunBefore looks the same list up for a request and
 * calls the hooks whose path rule applies. An empty optional lets the page run, a filled one
 * replaces it, and an error ends the run.
 */
#include "road/before.h"

#include <memory>
#include <vector>

#include "http/response.h"
#include "road/middleware.h"
#include "runtime/func.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "websec/rate_limit.h"

namespace tavik::road {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

constexpr std::string_view kField = " before";
// Marks the instance whose Extra is a BeforeHooks; FindHooks compares it before it reads Extra as
// that type.
constexpr std::string_view kClass = "http_server_before";

// One registered hook and the paths it guards.
struct BeforeHook {
  Value fn;
  router::PathRule rule;
};
using BeforeHooks = std::vector<BeforeHook>;

// Null when the server is no instance, has no such field, or the field holds something else. The
// list belongs to the holder in the field, so the pointer is good only while that holder lives.
BeforeHooks* FindHooks(const Value& server) {
  const runtime::Instance* obj = server.AsInstance();
  const Value* field = obj ? obj->Fields->Get(kField) : nullptr;
  const runtime::Instance* holder = field ? field->AsInstance() : nullptr;
  if (holder == nullptr || holder->ClassName != kClass) return nullptr;
  return holder->Extra<BeforeHooks>();
}

// The server must be an instance: when no list is found, the new holder is written straight into
// its fields.
BeforeHooks& HooksOf(const Value& server) {
  if (BeforeHooks* found = FindHooks(server)) return *found;
  auto hooks = std::make_shared<BeforeHooks>();
  // Taken before the shared_ptr is moved into the holder; the move passes on ownership but leaves
  // the list where it is, so the reference stays valid.
  BeforeHooks& ref = *hooks;
  runtime::Ref<runtime::Instance> holder = runtime::NewInstance(std::string(kClass));
  holder->SetExtra(std::move(hooks));
  server.AsInstance()->Fields->Set(kField, Value(holder));
  return ref;
}

}  // namespace

base::Result<Value> BeforeFn(const Context& ctx, const Value& server, Args args) {
  constexpr std::string_view fn = "http_server.before";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 2); !st.ok()) return st.error();
  if (!args[0].is(ValueKind::Func) && !args[0].is(ValueKind::Native)) {
    return ctx.Errorf(
        "http_server.before bir fonksiyon bekler: func($req, $res) as bool, %s verildi",
        args[0].Type().String());
  }
  BeforeHook hook{args[0], {}};
  if (args.size() == 2) {
    auto o = stdlib::ArgObject(ctx, fn, args, 1);
    if (!o.ok()) return o.error();
    static constexpr std::string_view kKeys[] = {"paths", "skip"};
    if (auto st = stdlib::CheckKeys(ctx, fn, **o, kKeys); !st.ok()) return st.error();
    auto paths = stdlib::StringList(ctx, **o, "paths");
    if (!paths.ok()) return paths.error();
    auto skip = stdlib::StringList(ctx, **o, "skip");
    if (!skip.ok()) return skip.error();
    hook.rule = router::PathRule{std::move(*paths), std::move(*skip)};
  }
  // The list is touched only after every argument has passed, so a failed call leaves the server's
  // hooks as they were.
  HooksOf(server).push_back(std::move(hook));
  return server;
}

base::Result<std::optional<BeforeAnswer>> RunBefore(const Context& ctx, const Value& server,
                                                    const Value& request,
                                                    const router::Path& path) {
  const BeforeHooks* found = FindHooks(server);
  if (found == nullptr || found->empty()) return std::optional<BeforeAnswer>();
  const runtime::Instance* req = request.AsInstance();
  const Value* response = req ? req->Fields->Get("response") : nullptr;
  const runtime::Instance* res = response ? response->AsInstance() : nullptr;
  std::shared_ptr<http::Response> record =
      res && res->ClassName == "http_response" ? http::ResponseRecordOf(*response) : nullptr;
  // Once hooks exist, a request without a response record is an error rather than a pass, since
  // otherwise its page would run unguarded.
  if (record == nullptr) return ctx.Errorf("istek baglami yok; before calistirilamiyor");
  // A hook may register further hooks; this request runs the ones it started with.
  const BeforeHooks hooks = *found;
  const Value call_args[] = {request, *response};
  // Looping over the copy also keeps hook valid, as a push_back to the server's list during a call
  // may reallocate it.
  for (const BeforeHook& hook : hooks) {
    if (!hook.rule.Applies(path)) continue;
    auto result = ctx.CallTrimmed(hook.fn, call_args);
    if (!result.ok()) return result.error();
    // Read after each hook and before its return value is looked at, so an answer the hook sent
    // wins: one that sends a 401 and returns false gives the 401, not the 403 below.
    http::Response::Result state = record->Read();
    if (state.sent) {
      return std::optional<BeforeAnswer>(BeforeAnswer{
          std::move(state.body), static_cast<int>(state.status), std::move(state.content_type)});
    }
    // Only a boolean false refuses. A hook that returns null or a number lets the next hook, and
    // in the end the page, go on.
    if (result->is(ValueKind::Bool) && !result->bool_value()) {
      return std::optional<BeforeAnswer>(
          BeforeAnswer{"403 - erisim engellendi", 403, "text/plain; charset=utf-8"});
    }
  }
  return std::optional<BeforeAnswer>();
}

}  // namespace tavik::road
