#pragma once

// Test support: runs script fixtures (name.tavik beside its expected name.out) through a fresh
// interpreter and compares what they print. Header-only; included by test binaries alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.h"
#include "interp/interp.h"
#include "interp/stack.h"
#include "parser/parser.h"
#include "runtime/fast_paths.h"

namespace tavik::interp::testing {

using runtime::Provider;

using runtime::SetFastPathsForTesting;

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The loader of a test run: parses from disk, no cache.
inline base::Result<std::shared_ptr<const ast::Program>> LoadFile(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) return base::Errorf("dosya bulunamadi: %s", path);
  parser::ParseResult r = parser::Parse(path, ReadFile(path));
  if (!r.errors.empty()) return diag::New(path, std::move(r.errors));
  return r.program;
}

// Runs `file` with `provider` and working directory `cwd`; `after_run` (if any) may re-run it.
// A failure prints "error: <text>" after the output; clean-ups run last. Paths under the
// repository read as relative, so expected texts do not depend on where it is checked out.
// TAVIK_FAST_PATHS=off makes a test binary run every fixture on the plain tree alone, so that
// any suite of fixtures can show that the fast paths change nothing.
inline void TakeFastPathsFromEnvironment() {
  const char* v = std::getenv("TAVIK_FAST_PATHS");
  if (v && std::string_view(v) == "off") SetFastPathsForTesting(false);
}

inline std::string RunScriptFile(
    const std::filesystem::path& file, Provider* provider, const std::filesystem::path& cwd,
    const std::function<void(Interp&, std::ostream&)>& after_run = {}) {
  TakeFastPathsFromEnvironment();
  std::ostringstream out;
  RunOnLargeStack([&] {
    Options o;
    o.out = &out;
    o.err = &out;
    o.cwd = cwd.string();
    o.file = file.string();
    o.provider = provider;
    o.loader = LoadFile;
    std::shared_ptr<Interp> in = New(std::move(o));
    auto program = LoadFile(file.string());
    if (!program.ok()) {
      out << "error: " << program.error().Message() << '\n';
      return;
    }
    if (auto st = in->Run(*program); !st.ok()) out << "error: " << st.error().Message() << '\n';
    if (after_run) after_run(*in, out);
    in->RunCleanups();
  });
  std::string text = out.str();
  const std::string root = std::string(TAVIK_SOURCE_DIR) + "/";
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.erase(at, root.size());
  return text;
}

// Runs `file` from its own folder with the interpreter's fast paths on or off (back on after).
inline std::string RunScriptFileWithFastPaths(bool fast, const std::filesystem::path& file,
                                              Provider* provider) {
  SetFastPathsForTesting(fast);
  std::string out = RunScriptFile(file, provider, file.parent_path());
  SetFastPathsForTesting(true);
  return out;
}

// One of `items`, at random: the random scripts' building block.
template <size_t N>
std::string Pick(std::mt19937& rng, const char* const (&items)[N]) {
  return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

// Runs 40 random scripts made by `make` through `run` with the fast paths on and off; any
// difference, or an "error:" line, fails. TAVIK_SEED=<n> repeats a run (each seed is printed).
// The seed of a random test: TAVIK_SEED when given, to replay a failure, else a fresh one,
// printed and traced so that a failure names it.
inline unsigned TestSeed(const std::string& name) {
  const char* given = std::getenv("TAVIK_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device()();
  std::printf("%s seed %u\n", name.c_str(), seed);
  return seed;
}

// A fresh folder under the system's temporary one, removed however the test ends.
class ScratchDir {
 public:
  ScratchDir(const std::string& name, unsigned seed)
      : path_(std::filesystem::temp_directory_path() /
              ("tavik_" + name + "_" + std::to_string(seed) + "_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `prepare` may put files beside the script first; the folder is removed however it ends.
inline void RandomScriptsPrintTheSameOnBothPaths(
    const std::string& name, const std::function<std::string(std::mt19937&)>& make,
    const std::function<std::string(bool, const std::filesystem::path&)>& run,
    const std::function<void(const std::filesystem::path&)>& prepare = {}) {
  namespace fs = std::filesystem;
  const unsigned seed = TestSeed(name);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const ScratchDir scratch(name, seed);
  const fs::path& dir = scratch.path();
  if (prepare) prepare(dir);
  const fs::path file = dir / (name + ".tavik");
  for (int round = 0; round < 40; ++round) {
    const std::string script = make(rng);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
    const std::string fast = run(true, file);
    const std::string plain = run(false, file);
    ASSERT_EQ(fast, plain) << script;
    ASSERT_EQ(fast.find("error:"), std::string::npos) << fast << script;
    if (std::getenv("TAVIK_SHOW") && round == 0) {
      std::printf("%s\n----\n%s\n", script.c_str(), fast.c_str());
    }
  }
}

// Fixture names (relative to `dir`, without extension) of the .tavik files below `dir`, sorted;
// files named lib_* are only imported or included by the others.
inline std::vector<std::string> ScriptNames(const std::filesystem::path& dir, bool recursive) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  if (!fs::is_directory(dir)) return names;
  auto take = [&](const fs::path& p) {
    if (p.extension() != ".tavik" || p.filename().string().starts_with("lib_")) return;
    names.push_back(fs::relative(p, dir).replace_extension().string());
  };
  if (recursive) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) take(e.path());
  } else {
    for (const auto& e : fs::directory_iterator(dir)) take(e.path());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Compares `actual` with the expected file; with TAVIK_UPDATE_SCRIPTS=1 writes it instead
// (review the diff before committing it).
inline void ExpectScriptOutput(const std::string& actual, const std::filesystem::path& expected) {
  if (const char* update = std::getenv("TAVIK_UPDATE_SCRIPTS"); update && *update == '1') {
    std::ofstream(expected, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, ReadFile(expected));
}

// Checks what `run()` prints against `expected` twice: with the interpreter's fast paths, then
// with the plain tree alone, so a fast path that changes a fixture's output fails that fixture.
template <class Run>
void ExpectScriptOutputBothWays(const Run& run, const std::filesystem::path& expected) {
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast paths on" : "fast paths off");
    SetFastPathsForTesting(fast);
    const std::string actual = run();
    SetFastPathsForTesting(true);
    ExpectScriptOutput(actual, expected);
  }
}

}  // namespace tavik::interp::testing
