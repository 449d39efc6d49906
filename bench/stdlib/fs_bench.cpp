// fs.read of a 64 MB file against `cat FILE > /dev/null` on the same file, paired: each round
// runs both one after the other, alternating which goes first, and the ratio of the medians is
// reported (fs_over_cat).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/heap.h"
#include "stdlib/fs.h"
#include "stdlib/testing.h"

extern char** environ;

namespace {

constexpr size_t kSize = 64 << 20;

// The file is made on the first call and its path kept for later ones. mkstemp replaces the X
// characters in place, so `p` holds the real name afterwards.
const std::string& BigFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "tavik-fs-bench-XXXXXX").string();
    const int fd = ::mkstemp(p.data());
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    // Writes 64 blocks of 1 MiB. The block size divides kSize evenly, so the file is exactly as
    // long as FsRead expects.
    for (size_t done = 0; done < kSize; done += block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        std::abort();
    }
    ::close(fd);
    std::atexit([] { std::filesystem::remove(BigFile()); });
    return p;
  }();
  return path;
}

// Measures elapsed time, not CPU time, because the work of `cat` happens in another process.
double SecondsOf(const auto& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Cat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens /dev/null as descriptor 1 in the child, leaving this process's own standard output
  // alone.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"cat", path.c_str(), nullptr};
  pid_t pid;
  // posix_spawnp finds `cat` through PATH and returns an error number rather than -1, hence the
  // comparison with 0.
  if (posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  // Waiting for the child makes the measured time cover its whole run, start-up included, and
  // leaves no zombie behind.
  int status;
  ::waitpid(pid, &status, 0);
}

void FsRead(const tavik::runtime::Module& fs, const tavik::runtime::Context& ctx,
            const std::string& path) {
  auto r = tavik::stdlib::testing::CallMember(fs, "read", ctx, {tavik::runtime::NewStr(path)});
  // A failed or short read would look fast, so it aborts instead of entering the samples.
  if (!r || r->text().size() != kSize) std::abort();
  benchmark::DoNotOptimize(r);
}

void BM_FsReadVsCat(benchmark::State& state) {
  tavik::runtime::Heap heap;
  tavik::runtime::HeapScope scope(&heap);
  const auto fs = tavik::stdlib::FSModule();
  const tavik::stdlib::testing::FakeRun run;
  const auto ctx = run.Context();
  const std::string& path = BigFile();
  FsRead(*fs, ctx, path);  // warm the page cache
  std::vector<double> ours, cats;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      ours.push_back(SecondsOf([&] { FsRead(*fs, ctx, path); }));
      cats.push_back(SecondsOf([&] { Cat(path); }));
    } else {
      cats.push_back(SecondsOf([&] { Cat(path); }));
      ours.push_back(SecondsOf([&] { FsRead(*fs, ctx, path); }));
    }
    ours_first = !ours_first;
  }
  // Takes its argument by value, so sorting leaves the samples in order of measurement. With 40
  // rounds it picks index 20, the upper of the two middle values, without averaging. An empty
  // vector is not allowed.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["fs_read_ms"] = median(ours) * 1e3;
  state.counters["cat_ms"] = median(cats) * 1e3;
  state.counters["fs_over_cat"] = median(ours) / median(cats);
}
BENCHMARK(BM_FsReadVsCat)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
