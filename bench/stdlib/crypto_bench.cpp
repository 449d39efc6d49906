// What the crypto module adds to the password-hashing libraries: each iteration hashes once
// through the module and once with the library alone (for Argon2id the raw derivation of the
// loaded library, for bcrypt libxcrypt's call), in alternating order, and reports both times and
// their ratio (ours / library).
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <sys/random.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "crypto/argon2.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/crypto.h"
#include "stdlib/crypto_password.h"
#include "stdlib/testing.h"

namespace {

using tavik::runtime::Value;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times `ours` and `theirs` in turns, swapping which goes first each iteration.
template <class Ours, class Theirs>
void Paired(benchmark::State& state, Ours ours, Theirs theirs) {
  double ours_s = 0, theirs_s = 0;
  bool ours_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      // With ours_first true, turn 0 runs ours and turn 1 the library; with it false, turn 0
      // compares true == false and the library goes first.
      const bool run_ours = (turn == 0) == ours_first;
      const auto t0 = Clock::now();
      if (run_ours) {
        ours();
      } else {
        theirs();
      }
      (run_ours ? ours_s : theirs_s) += Seconds(Clock::now() - t0);
    }
    // A fixed order would let one side always run on the caches the other left behind. Over 20
    // iterations each side goes first 10 times.
    ours_first = !ours_first;
  }
  // The counters are mean milliseconds per iteration. The ratio divides the totals directly, since
  // the iteration count cancels out. The benchmark's own time column covers both sides together.
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s / n * 1e3;
  state.counters["library_ms"] = theirs_s / n * 1e3;
  state.counters["ratio"] = ours_s / theirs_s;
}

// Member order matters: the heap and its scope exist before the constructor body creates the
// module, and members are destroyed in reverse, so the module reference goes before the heap.
struct Module {
  Module() { module = tavik::stdlib::CryptoModule(); }
  Value Call(std::string_view member, std::vector<Value> args) {
    auto r = tavik::stdlib::testing::CallMember(*module, member, run.Context(), std::move(args));
    if (!r) std::abort();
    return *r;
  }
  // Changes one setting by calling the module's own config.set with a single-key object, and
  // aborts if the call fails.
  void Set(std::string_view key, Value v) {
    auto o = tavik::runtime::NewObject();
    o->Set(key, std::move(v));
    const Value set = module->Members.at("config").AsInstance()->Methods.at("set");
    const std::vector<Value> args = {Value(o)};
    if (!set.AsNative()->Fn(run.Context(), args)) std::abort();
  }
  tavik::runtime::Heap heap;
  tavik::runtime::HeapScope scope{&heap};
  tavik::stdlib::testing::FakeRun run;
  tavik::runtime::Ref<tavik::runtime::Module> module;
};

void BM_Argon2idCrypt(benchmark::State& state) {
  Module m;
  const uint32_t p = tavik::stdlib::crypto::DefaultParallelism();
  const std::string pw = "correct horse battery staple";
  Paired(
      state, [&] { benchmark::DoNotOptimize(m.Call("crypt", {tavik::runtime::NewStr(pw)})); },
      [&] {
        // Drawing a fresh salt counts towards the library's time. A short read from getrandom
        // aborts.
        unsigned char salt[16], key[32];
        if (getrandom(salt, sizeof salt, 0) != sizeof salt) std::abort();
        benchmark::DoNotOptimize(tavik::crypto::Argon2idDerive(pw, salt, {65536, 3, p}, key));
      });
}
BENCHMARK(BM_Argon2idCrypt)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_BcryptCrypt(benchmark::State& state) {
  Module m;
  // The cost of 10 has to match the one given to crypt_gensalt_rn below. Bcrypt's work doubles
  // with each step, so a module cost of 11 would roughly double the ratio.
  m.Set("provider", tavik::runtime::NewStr("bcrypt"));
  m.Set("cost", tavik::runtime::NewInt(10));
  const std::string pw = "correct horse battery staple";
  Paired(
      state, [&] { benchmark::DoNotOptimize(m.Call("crypt", {tavik::runtime::NewStr(pw)})); },
      [&] {
        char rb[16], setting[CRYPT_GENSALT_OUTPUT_SIZE];
        if (getrandom(rb, sizeof rb, 0) != sizeof rb) std::abort();
        crypt_gensalt_rn("$2a$", 10, rb, 16, setting, sizeof setting);
        // crypt_data is tens of kilobytes large, so it goes on the heap; make_unique also zeroes
        // it.
        auto data = std::make_unique<crypt_data>();
        benchmark::DoNotOptimize(crypt_rn(pw.c_str(), setting, data.get(), sizeof *data));
      });
}
BENCHMARK(BM_BcryptCrypt)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
