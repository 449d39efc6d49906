#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cache/cache.h"
#include "engine/backend.h"
#include "engine/fresh_loader.h"

namespace tavik::engine {

// The checks of New on the script argument: given, existing, not a directory, and exactly
// ".tavik" (an application) or ".tvx" (a page).
base::Status CheckFile(std::string_view file);

// Each path relative to `base`; a path that cannot be made relative stays as it is.
std::vector<std::string> RelPaths(std::string_view base, const std::vector<std::string>& paths);

// Runs one script once, or again on every change of the application's sources (watch mode).
// Owns the application's parse cache and the library backend for the life of `serve`.
class Engine {
 public:
  // Missing writers discard; a null backend means DefaultBackend().
  static base::Result<std::unique_ptr<Engine>> New(std::string_view file, std::ostream* out,
                                                   std::ostream* err, int64_t port, bool watch,
                                                   std::string mode,
                                                   std::unique_ptr<Backend> backend = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& AppDir() const { return app_dir_; }
  const std::string& File() const { return file_; }
  cache::Cache& Cache() { return cache_; }

  // Until the run ends, or in watch mode until `ctx` is stopped (then success).
  base::Status Run(std::stop_token ctx);
  // Exactly one run: load, reset servers, interpret, serve until `stop`, close; on a thread
  // with a large stack (ExecuteHere does the work on the calling thread).
  base::Status Execute(std::stop_token stop);
  base::Status ExecuteHere(std::stop_token stop);

 private:
  Engine(std::string file, std::ostream* out, std::ostream* err, int64_t port, bool watch,
         std::string mode, std::unique_ptr<Backend> backend);
  // Writes one of the engine's own "[tavik] " lines on the error stream.
  void Notice(std::string_view text);
  void PersistIndex();
  base::Status RunWatching(std::stop_token ctx);

  const std::string file_;
  const std::string app_dir_;
  std::unique_ptr<std::ostream> discard_;
  std::ostream* const out_;
  std::ostream* const err_;
  const int64_t port_;
  const bool watch_;
  const std::string mode_;
  cache::Cache cache_;
  FreshLoader loader_{cache_};  // the runs' loader: the cache, without a look per request
  std::unique_ptr<Backend> backend_;
};

}  // namespace tavik::engine
