#pragma once

// Test-only: the shared plan of the power-loss harnesses. Each run of a harness works on a
// fresh in-memory file system, loses power after a random number of changing calls, crashes
// with a random way of losing what was not synced, recovers and checks. Runs are numbered
// from a seed that is printed, so any failure repeats with KOVRA_POWERLOSS_SEED set to the
// failing run's seed and KOVRA_POWERLOSS_RUNS=1; KOVRA_POWERLOSS_RUNS also sets how many runs
// a soak makes (scripts/kovra-powerloss-soak.sh).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kovra/storage/fault_env.h"
#include "kovra/storage/store.h"

namespace kovra::storage::power {

struct Runs {
  uint64_t seed = 0;
  int count = 0;
};

// The first seed and the number of runs of the harness `name`.
inline Runs Configure(const std::string& name, int default_runs) {
  Runs r;
  const char* seed = std::getenv("KOVRA_POWERLOSS_SEED");
  const char* runs = std::getenv("KOVRA_POWERLOSS_RUNS");
  r.seed = seed ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
  r.count = runs ? std::atoi(runs) : default_runs;
  std::cout << "power-loss harness " << name << ": " << r.count << " runs from seed " << r.seed
            << "\n";
  return r;
}

// Where power fails in one run and what the crash does.
struct Plan {
  uint64_t seed = 0;
  int64_t die_after = 0;
  FaultEnv::Loss loss = FaultEnv::Loss::kRandom;
  uint64_t crash_seed = 0;

  std::string Where() const {
    static constexpr const char* kLoss[] = {"random", "drop-all", "keep-all", "prefix"};
    return "seed " + std::to_string(seed) + " (power fails at change " + std::to_string(die_after) +
           ", loss " + kLoss[int(loss)] +
           "; repeat with KOVRA_POWERLOSS_SEED=" + std::to_string(seed) +
           " KOVRA_POWERLOSS_RUNS=1)";
  }
};

// A change range where the harness's riskiest work happens (creating a container, replacing
// a file), found by a clean run.
using Range = std::pair<int64_t, int64_t>;

// A run's plan: power fails somewhere in the first `changes` changing calls (a clean run's
// count), or a little after them, once the work is done; half of the runs fail inside one of
// the `hot` ranges when there are some.
inline Plan PlanOf(uint64_t seed, int64_t changes, const std::vector<Range>& hot = {}) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
  Plan p;
  p.seed = seed;
  if (!hot.empty() && rng() % 2 == 0) {
    const Range& r = hot[rng() % hot.size()];
    p.die_after = r.first + int64_t(rng() % uint64_t(std::max<int64_t>(1, r.second - r.first)));
  } else {
    // About one run in six fails once the work is done, so that what was acknowledged last
    // is tested at rest too.
    p.die_after = int64_t(rng() % uint64_t(changes + changes / 5 + 2));
  }
  const int pick = int(rng() % 20);
  p.loss = pick < 7    ? FaultEnv::Loss::kRandom
           : pick < 14 ? FaultEnv::Loss::kPrefix
           : pick < 17 ? FaultEnv::Loss::kDropAll
                       : FaultEnv::Loss::kKeepAll;
  p.crash_seed = rng();
  return p;
}

// A container on `env` with the given checkpoint size and page cache (below 0: none), sealed
// with a fixed key when `encrypted`.
inline StoreOptions Options(FaultEnv& env, bool encrypted, uint64_t checkpoint, int64_t cache) {
  StoreOptions o;
  o.FileSystem = &env;
  o.CheckpointBytes = checkpoint;
  o.CacheSize = cache;
  if (encrypted) {
    Info in;
    in.Encryption = kCipherName;
    in.KeySource = "passphrase";
    in.WrappedKey = "wrapped";
    o.NewInfo = in;
    o.Key = Bytes(32, 7);
  }
  return o;
}

}  // namespace kovra::storage::power
