#include "stdlib/cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interp/blocking.h"
#include "runtime/freeze.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "stdlib/args.h"
#include "stdlib/globals.h"
#include "stdlib/services.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using runtime::ValueKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "tavik:cache:";
constexpr size_t kSweepAbove = 512;

// A reader-writer lock whose readers take only the mutex of their own thread's slot, so hits on
// many threads share no cache line; a writer takes every slot, in order.
class SpreadLock {
 public:
  void lock_shared() { slots_[Slot()].mu.lock(); }
  void unlock_shared() { slots_[Slot()].mu.unlock(); }
  void lock() {
    for (auto& s : slots_) s.mu.lock();
  }
  void unlock() {
    for (auto& s : slots_) s.mu.unlock();
  }

 private:
  // Threads past this many share slots; a writer holding more locks than this at once would
  // also pass the 64 that thread checkers track per thread.
  static constexpr size_t kSlots = 32;
  static size_t Slot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  struct alignas(64) Padded {
    std::mutex mu;
  };
  std::array<Padded, kSlots> slots_;
};

// The process-wide memory store: storage key to JSON text and expiry. Hits take the read lock.
// Keys often come from requests, so the store is bounded in entries and in bytes: past either
// bound the expired entries go, then those that would expire soonest.
class MemoryStore {
 public:
  static MemoryStore& Get() {
    static MemoryStore store(kMemoryCacheEntries, kMemoryCacheBytes);
    return store;
  }
  MemoryStore(size_t max_entries, size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  std::optional<std::string> Read(const std::string& key) {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Clock::now() > it->second.expires) return std::nullopt;
    return it->second.value;
  }
  void Write(const std::string& key, std::string text, int64_t seconds) {
    const size_t size = Cost(key, text);
    std::unique_lock lock(mu_);
    Erase(key);
    // A value larger than the whole store is computed for its caller and not kept.
    if (size > max_bytes_) return;
    const Clock::time_point now = Clock::now();
    items_.emplace(key, Item{std::move(text), now + std::chrono::seconds(seconds)});
    bytes_ += size;
    if (items_.size() > kSweepAbove || bytes_ > max_bytes_) {
      std::erase_if(items_, [&](const auto& entry) {
        if (entry.second.expires >= now) return false;
        bytes_ -= Cost(entry.first, entry.second.value);
        return true;
      });
    }
    if (items_.size() > max_entries_ || bytes_ > max_bytes_) Evict(size);
  }
  void Delete(const std::string& key) {
    std::unique_lock lock(mu_);
    Erase(key);
  }
  size_t Size() {
    std::shared_lock lock(mu_);
    return items_.size();
  }
  size_t Bytes() {
    std::shared_lock lock(mu_);
    return bytes_;
  }

 private:
  struct Item {
    std::string value;
    Clock::time_point expires;
  };
  // What an entry counts against the byte bound: its texts and the table's own share.
  static size_t Cost(const std::string& key, const std::string& value) {
    return key.size() + value.size() + 64;
  }
  void Erase(const std::string& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return;
    bytes_ -= Cost(it->first, it->second.value);
    items_.erase(it);
  }
  // Drops the entries that would expire soonest until both bounds hold with room to spare (a
  // tenth), so that a store kept full by new keys sorts once per many writes, not at every one.
  void Evict(size_t newest) {
    std::vector<std::pair<Clock::time_point, const std::string*>> order;
    order.reserve(items_.size());
    for (const auto& [key, item] : items_) order.emplace_back(item.expires, &key);
    std::sort(order.begin(), order.end());
    const size_t keep_entries = max_entries_ - max_entries_ / 10;
    const size_t keep_bytes = max_bytes_ - std::max(max_bytes_ / 10, newest);
    std::vector<std::string> drop;
    size_t entries = items_.size(), bytes = bytes_;
    for (const auto& [expires, key] : order) {
      if (entries <= keep_entries && bytes <= keep_bytes) break;
      const Item& item = items_.at(*key);
      bytes -= Cost(*key, item.value);
      --entries;
      drop.push_back(*key);
    }
    for (const std::string& key : drop) Erase(key);
  }

  const size_t max_entries_;
  const size_t max_bytes_;
  SpreadLock mu_;
  std::unordered_map<std::string, Item> items_;
  size_t bytes_ = 0;
};

// One computation in progress. Its value reaches every caller that waited for it; it is then
// frozen first, so that no two requests can change what both hold.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Value value;
  base::Error err;
  const void* owner = nullptr;
  std::thread::id computer;
  size_t waiters = 0;  // under the table's lock, while the flight is in the table

  void Finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool Running() {
    std::lock_guard lock(mu);
    return !done;
  }
};

// The process-wide table of computations in flight, by the key as the script gave it.
struct FlightTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;

  static FlightTable& Get() {
    static FlightTable table;
    return table;
  }
  // The flight already under `key`, counted as waited for, or `mine` stored there (then null
  // is returned).
  std::shared_ptr<Flight> LoadOrStore(const std::string& key, std::shared_ptr<Flight> mine) {
    std::lock_guard lock(mu);
    auto [it, inserted] = flights.try_emplace(key, std::move(mine));
    if (inserted) return nullptr;
    ++it->second->waiters;
    return it->second;
  }
  void Leave(Flight& f) {
    std::lock_guard lock(mu);
    --f.waiters;
  }
  // Takes the flight out of the table; from then on nobody joins it. Returns its waiters.
  size_t Remove(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = flights.find(key);
    if (it == flights.end()) return 0;
    const size_t waiters = it->second->waiters;
    flights.erase(it);
    return waiters;
  }
  size_t Waiters(std::string_view key) {
    std::lock_guard lock(mu);
    auto it = flights.find(std::string(key));
    return it == flights.end() ? 0 : it->second->waiters;
  }
};

// One module value's choice of store: the `command` method of its redis object, or memory.
struct CacheState {
  Value redis;

  std::optional<std::string> Get(const Context& ctx, const std::string& key) const {
    const std::string stored = std::string(kPrefix) + key;
    if (redis.absent()) return MemoryStore::Get().Read(stored);
    const Value args[] = {runtime::NewStr("GET"), runtime::NewStr(stored)};
    base::Result<Value> r = ctx.Call(redis, args);
    if (!r || !(r->is(ValueKind::Str) || r->is(ValueKind::Raw)) || r->text().empty()) {
      return std::nullopt;
    }
    return std::string(r->text());
  }
  void Set(const Context& ctx, const std::string& key, const std::string& text,
           int64_t seconds) const {
    const std::string stored = std::string(kPrefix) + key;
    if (redis.absent()) return MemoryStore::Get().Write(stored, text, seconds);
    const Value args[] = {runtime::NewStr("SETEX"), runtime::NewStr(stored),
                          runtime::NewStr(std::to_string(seconds)), runtime::NewStr(text)};
    (void)ctx.Call(redis, args);
  }
  void Forget(const Context& ctx, const std::string& key) const {
    const std::string stored = std::string(kPrefix) + key;
    if (redis.absent()) return MemoryStore::Get().Delete(stored);
    const Value args[] = {runtime::NewStr("DEL"), runtime::NewStr(stored)};
    (void)ctx.Call(redis, args);
  }
};

// Runs on every way out of a computation: the key leaves the table (unless the value has taken
// it out already), then the waiters wake.
class FlightEnd {
 public:
  FlightEnd(std::string key, Flight& f) : key_(std::move(key)), f_(f) {}
  ~FlightEnd() {
    if (!removed_) FlightTable::Get().Remove(key_);
    f_.Finish();
  }
  FlightEnd(const FlightEnd&) = delete;
  FlightEnd& operator=(const FlightEnd&) = delete;

  // Takes the key out of the table and puts the value into the flight: frozen when callers
  // wait for it, so the computing run and theirs hold one unchangeable value.
  void Share(Value& v) {
    removed_ = true;
    if (FlightTable::Get().Remove(key_) == 0) return;
    runtime::FreezeValue(v);
    f_.value = v;
  }

 private:
  std::string key_;
  Flight& f_;
  bool removed_ = false;
};

base::Result<Value> Remember(const Context& ctx, const CacheState& state, runtime::Args args) {
  constexpr std::string_view kName = "cache.remember";
  if (auto st = WantArgs(ctx, kName, args, 3, 3); !st) return st.error();
  base::Result<std::string_view> key_arg = ArgText(ctx, kName, args, 0);
  if (!key_arg) return key_arg.error();
  base::Result<int64_t> seconds = ArgInt(ctx, kName, args, 1);
  if (!seconds) return seconds.error();
  if (*seconds <= 0) {
    return ctx.Errorf("cache.remember: sure en az 1 saniye olmalidir, %d verildi", *seconds);
  }
  const Value& fn = args[2];
  if (!runtime::IsCallable(fn)) {
    return ctx.Errorf("cache.remember ucuncu arguman olarak bir fonksiyon bekler, %s verildi",
                      fn.Type().String());
  }
  const std::string key(*key_arg);
  if (std::optional<std::string> hit = state.Get(ctx, key)) return GlobalDecode(*hit);

  auto mine = std::make_shared<Flight>();
  mine->owner = ctx.Owner();
  mine->computer = std::this_thread::get_id();
  if (std::shared_ptr<Flight> other = FlightTable::Get().LoadOrStore(key, mine)) {
    // A computation that asks for its own key could only wait for itself.
    if ((other->owner == ctx.Owner() || other->computer == std::this_thread::get_id()) &&
        other->Running()) {
      FlightTable::Get().Leave(*other);
      return ctx.Errorf("cache.remember: %q hesaplanirken yine %q isteniyor (dongusel hesaplama)",
                        key, key);
    }
    interp::BlockingScope waiting;  // the computation may need the run that waits
    std::unique_lock lock(other->mu);
    if (!other->cv.wait_for(lock, SharedWaitLimit(), [&] { return other->done; })) {
      return ctx.Errorf(
          "cache.remember: %q hesabi %d saniye icinde bitmedi (baska bir istekle "
          "dongusel hesaplama olabilir)",
          key, SharedWaitLimit().count() / 1000);
    }
    if (other->err) return other->err;
    return other->value;
  }

  FlightEnd end(key, *mine);
  base::Result<Value> computed = ctx.Call(fn, {});
  if (!computed) {
    mine->err = computed.error();
    return computed.error();
  }
  base::Result<std::string> text = GlobalEncode(ctx, *computed);
  if (!text) {
    mine->err = text.error();
    return text.error();
  }
  state.Set(ctx, key, *text, *seconds);
  end.Share(*computed);
  return std::move(*computed);
}

}  // namespace

size_t CacheWaiters(std::string_view key) { return FlightTable::Get().Waiters(key); }

size_t MemoryCacheEntries() { return MemoryStore::Get().Size(); }
size_t MemoryCacheBytes() { return MemoryStore::Get().Bytes(); }

runtime::Ref<runtime::Module> CacheModule() {
  auto m = runtime::NewModule("cache");
  auto state = std::make_shared<CacheState>();
  m->Members["remember"] =
      Value(runtime::NewNative("cache.remember", [state](const Context& ctx, runtime::Args args) {
        return Remember(ctx, *state, args);
      }));
  m->Members["forget"] = Value(runtime::NewNative(
      "cache.forget", [state](const Context& ctx, runtime::Args args) -> base::Result<Value> {
        if (auto st = WantArgs(ctx, "cache.forget", args, 1, 1); !st) return st.error();
        base::Result<std::string_view> key = ArgText(ctx, "cache.forget", args, 0);
        if (!key) return key.error();
        state->Forget(ctx, std::string(*key));
        return Value::Null();
      }));
  m->Members["has"] = Value(runtime::NewNative(
      "cache.has", [state](const Context& ctx, runtime::Args args) -> base::Result<Value> {
        if (auto st = WantArgs(ctx, "cache.has", args, 1, 1); !st) return st.error();
        base::Result<std::string_view> key = ArgText(ctx, "cache.has", args, 0);
        if (!key) return key.error();
        return Value::Bool(state->Get(ctx, std::string(*key)).has_value());
      }));
  m->Setters["redis"] = [state](const Context& ctx, const Value& v) -> base::Status {
    const runtime::Instance* inst = v.AsInstance();
    if (!inst || inst->ClassName != "redis") {
      return ctx.Errorf("cache.redis bir redis nesnesi bekler, %s verildi", v.Type().String());
    }
    auto it = inst->Methods.find("command");
    if (it == inst->Methods.end()) {
      return ctx.Errorf("cache.redis: redis nesnesinde command metodu yok");
    }
    state->redis = it->second;
    return {};
  };
  return m;
}

}  // namespace tavik::stdlib
