#include "stdlib/services.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interp/blocking.h"
#include "interp/interp.h"
#include "runtime/array.h"
#include "runtime/cleanup.h"
#include "runtime/context.h"
#include "runtime/freeze.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;

std::atomic<int64_t> wait_limit_ms{120'000};

// One stored name: a build in progress, or its final value or error.
struct ServiceEntry {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Value value;
  base::Error err;
  std::vector<runtime::Cleanup> cleanups;
  bool from_set = false;  // a value of `set`: handed out as a copy, never itself
  // Keeps what the value's functions and classes need while the entry lives.
  std::optional<interp::OwnerHold> hold;
  // Who builds it: a second ask from the same interpreter or thread could only wait for itself.
  const void* owner = nullptr;
  std::thread::id builder;

  bool Building() {
    std::lock_guard lock(mu);
    return !done;
  }
  // Let go while a run is current (replaced or deleted): that run frees at its end what of the
  // value nothing else holds then, as no other run may be left to (library objects in cycles
  // have no run of their own). The copy of a `set` is this entry's alone: its cycles go now.
  // The value goes before the hold, so that a run ending when the hold goes finds what it
  // shared free of this entry. Without a current run, CloseServices collects.
  ~ServiceEntry() {
    if (runtime::Heap::Current()) {
      runtime::LetGoShared(value);
      if (from_set) runtime::BreakContainers(value);
    }
    value = Value();
    hold.reset();
  }
  // Sets the outcome and releases the waiters.
  void Finish(Value v, base::Error e, std::vector<runtime::Cleanup> c) {
    if (!e) hold.emplace(v);
    {
      std::lock_guard lock(mu);
      value = std::move(v);
      err = std::move(e);
      cleanups = std::move(c);
      done = true;
    }
    cv.notify_all();
  }
  // Waits for the outcome; false when the limit passed first. The builder may need the run
  // that waits (a method of a service built there), so the waiter lets go of it.
  bool Wait() {
    interp::BlockingScope waiting;
    std::unique_lock lock(mu);
    return cv.wait_for(lock, SharedWaitLimit(), [&] { return done; });
  }
  // Runs the clean-ups, last registered first, at most once over every caller.
  void RunCleanups() {
    std::vector<runtime::Cleanup> fns;
    {
      std::lock_guard lock(mu);
      fns.swap(cleanups);
    }
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }
};

using Entry = std::shared_ptr<ServiceEntry>;

// The process-wide service registry, by service name.
struct ServiceTable {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};

ServiceTable& Services() {
  static ServiceTable table;
  return table;
}

Entry Find(std::string_view name) {
  ServiceTable& t = Services();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(std::string(name));
  return it == t.entries.end() ? nullptr : it->second;
}

// Stores `entry` under `name` and returns the entry it replaces.
Entry Replace(std::string_view name, Entry entry) {
  ServiceTable& t = Services();
  std::lock_guard lock(t.mu);
  Entry& slot = t.entries[std::string(name)];
  std::swap(slot, entry);
  if (!slot) t.entries.erase(std::string(name));
  return entry;
}

// A copy of the arrays and objects of `v` (instances, functions and the rest by reference),
// so a request can change what it got without touching what other requests read.
Value CopyTree(const Value& v, std::unordered_map<const void*, Value>& seen) {
  if (!v.AsArray() && !v.AsObject()) return v;
  if (auto it = seen.find(v.object()); it != seen.end()) return it->second;
  if (const runtime::Array* a = v.AsArray()) {
    auto copy = runtime::NewArray();
    Value out(copy);
    seen.emplace(a, out);
    copy->Items.reserve(a->Items.size());
    for (const Value& item : a->Items) copy->Items.push_back(CopyTree(item, seen));
    return out;
  }
  const runtime::Object* o = v.AsObject();
  auto copy = runtime::NewObject();
  Value out(copy);
  seen.emplace(o, out);
  for (const auto& [key, item] : o->Entries()) copy->Set(key, CopyTree(item, seen));
  return out;
}

Value CopyTree(const Value& v) {
  std::unordered_map<const void*, Value> seen;
  return CopyTree(v, seen);
}

// The value a caller gets of a final entry.
Value Handed(ServiceEntry& e) { return e.from_set ? CopyTree(e.value) : e.value; }

base::Error CycleError(const Context& ctx, std::string_view who, std::string_view name) {
  return ctx.Errorf("%s: %q kurulurken yine %q isteniyor (dongusel kurulum)", who, name, name);
}

bool OwnBuild(const Context& ctx, ServiceEntry& e) {
  return (e.owner == ctx.Owner() || e.builder == std::this_thread::get_id()) && e.Building();
}

// Waits for `e` unless the caller is the one building it; the outcome, or the reason it has
// none (a cycle, or a build that did not end in time).
base::Status Await(const Context& ctx, std::string_view who, std::string_view name,
                   ServiceEntry& e) {
  if (OwnBuild(ctx, e)) return CycleError(ctx, who, name);
  if (!e.Wait()) {
    return ctx.Errorf(
        "%s: %q kurulumu %d saniye icinde bitmedi (baska bir istekle dongusel "
        "kurulum olabilir)",
        who, name, SharedWaitLimit().count() / 1000);
  }
  return {};
}

base::Result<Value> Once(const Context& ctx, runtime::Args args) {
  constexpr std::string_view kName = "services.once";
  if (auto st = WantArgs(ctx, kName, args, 2, 2); !st) return st.error();
  base::Result<std::string_view> name = ArgText(ctx, kName, args, 0);
  if (!name) return name.error();
  const Value& builder = args[1];
  if (!runtime::IsCallable(builder)) {
    return ctx.Errorf(
        "services.once ikinci arguman olarak bir fonksiyon bekler, %s verildi; hazir bir deger "
        "icin $app.services.set(...) kullanin",
        builder.Type().String());
  }

  Entry entry;
  bool mine = false;
  {
    ServiceTable& t = Services();
    std::lock_guard lock(t.mu);
    Entry& slot = t.entries[std::string(*name)];
    if (!slot) {
      slot = std::make_shared<ServiceEntry>();
      slot->owner = ctx.Owner();
      slot->builder = std::this_thread::get_id();
      mine = true;
    }
    entry = slot;
  }
  if (!mine) {
    if (auto st = Await(ctx, kName, *name, *entry); !st) return st.error();
    if (entry->err) return entry->err;
    return Handed(*entry);
  }

  Value built;
  runtime::CapturedCleanups captured = ctx.CaptureCleanups([&]() -> base::Status {
    base::Result<Value> r = ctx.Call(builder, {});
    if (!r) return r.error();
    built = std::move(*r);
    return {};
  });
  if (captured.status) runtime::FreezeValue(built);
  const base::Error err = captured.status.error();
  entry->Finish(built, err, std::move(captured.cleanups));
  if (!err) return built;
  {
    ServiceTable& t = Services();
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(std::string(*name));
    if (it != t.entries.end() && it->second == entry) t.entries.erase(it);
  }
  entry->RunCleanups();
  return err;
}

base::Result<Value> Set(const Context& ctx, const Value& self, runtime::Args args) {
  constexpr std::string_view kName = "services.set";
  if (auto st = WantArgs(ctx, kName, args, 2, 2); !st) return st.error();
  base::Result<std::string_view> name = ArgText(ctx, kName, args, 0);
  if (!name) return name.error();
  // Requests read the stored value at once: it is a frozen copy, and each reader gets its own.
  Value stored = CopyTree(args[1]);
  runtime::FreezeValue(stored);
  auto entry = std::make_shared<ServiceEntry>();
  entry->from_set = true;
  entry->Finish(std::move(stored), {}, {});
  if (Entry old = Replace(*name, entry)) {
    if (auto st = Await(ctx, kName, *name, *old); !st) return st.error();
    old->RunCleanups();
  }
  return self;
}

// The entry of `name` once final, or null when there is none or its build failed.
base::Result<Entry> Lookup(const Context& ctx, std::string_view who, std::string_view name) {
  Entry e = Find(name);
  if (!e) return Entry();
  if (auto st = Await(ctx, who, name, *e); !st) return st.error();
  if (e->err) return Entry();
  return e;
}

base::Result<Value> Get(const Context& ctx, runtime::Args args) {
  constexpr std::string_view kName = "services.get";
  if (auto st = WantArgs(ctx, kName, args, 1, 2); !st) return st.error();
  base::Result<std::string_view> name = ArgText(ctx, kName, args, 0);
  if (!name) return name.error();
  base::Result<Entry> e = Lookup(ctx, kName, *name);
  if (!e) return e.error();
  if (*e) return Handed(**e);
  return args.size() == 2 ? args[1] : Value::Null();
}

base::Result<Value> Has(const Context& ctx, runtime::Args args) {
  constexpr std::string_view kName = "services.has";
  if (auto st = WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  base::Result<std::string_view> name = ArgText(ctx, kName, args, 0);
  if (!name) return name.error();
  base::Result<Entry> e = Lookup(ctx, kName, *name);
  if (!e) return e.error();
  return Value::Bool(*e != nullptr);
}

base::Result<Value> Delete(const Context& ctx, const Value& self, runtime::Args args) {
  constexpr std::string_view kName = "services.delete";
  if (auto st = WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  base::Result<std::string_view> name = ArgText(ctx, kName, args, 0);
  if (!name) return name.error();
  if (Entry old = Replace(*name, nullptr)) {
    if (auto st = Await(ctx, kName, *name, *old); !st) return st.error();
    old->RunCleanups();
  }
  return self;
}

}  // namespace

std::chrono::milliseconds SharedWaitLimit() {
  return std::chrono::milliseconds(wait_limit_ms.load(std::memory_order_relaxed));
}

void SetSharedWaitLimit(std::chrono::milliseconds limit) {
  wait_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

Value NewServicesCollection() {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server_services");
  const Value self(obj);
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    auto bound = [&](std::string_view key, std::string_view name, runtime::BoundFn fn) {
      t.SetLazy(key, runtime::StaticName{name}, std::move(fn));
    };
    t.reserve(6);
    bound("once", "services.once",
          [](const Context& ctx, const Value&, runtime::Args args) { return Once(ctx, args); });
    bound("set", "services.set", Set);
    bound("get", "services.get",
          [](const Context& ctx, const Value&, runtime::Args args) { return Get(ctx, args); });
    bound("has", "services.has",
          [](const Context& ctx, const Value&, runtime::Args args) { return Has(ctx, args); });
    bound("delete", "services.delete", Delete);
    t["del"] = t["delete"];
  });
  obj->Methods.Share(kShared);
  return self;
}

void CloseServices() {
  std::unordered_map<std::string, Entry> closing;
  {
    ServiceTable& t = Services();
    std::lock_guard lock(t.mu);
    closing.swap(t.entries);
  }
  std::vector<Value> values;
  for (auto& [name, entry] : closing) {
    entry->RunCleanups();
    std::lock_guard lock(entry->mu);
    values.push_back(entry->value);
  }
  // The entries' holds go: interpreters whose runs are over let go of their tables, which held
  // the values too. What is left of the values then holds only itself, or is still in use.
  closing.clear();
  runtime::CollectShared(std::move(values));
}

}  // namespace tavik::stdlib
