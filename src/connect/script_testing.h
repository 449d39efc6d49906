#pragma once

// Test support: runs a script text through a fresh interpreter whose registry holds the library
// core and the given SQL classes. Header-only; included by tests alone.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "connect/mysql.h"
#include "connect/postgres.h"
#include "interp/script_runner.h"
#include "stdlib/registry.h"

namespace tavik::connect::testing {

// Every "{name}" in `text` replaced by `value`.
inline std::string Fill(std::string text, std::string_view name, std::string_view value) {
  const std::string key = "{" + std::string(name) + "}";
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// What `source` prints ("error: ..." after the output when the run fails); `modules` are the
// ones it uses.
inline std::string RunSource(const std::string& source, const PgLimits& pg = {},
                             const MySQLLimits& my = {}, std::string_view modules = "out") {
  auto registry = stdlib::Default();
  registry->RegisterClass("postgres", [pg](const runtime::Context& ctx, runtime::Args args) {
    return NewPostgres(ctx, args, pg);
  });
  registry->RegisterClass("mysql", [my](const runtime::Context& ctx, runtime::Args args) {
    return NewMySQL(ctx, args, my);
  });
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::filesystem::path file = dir / ("tavik-connect-" + std::to_string(getpid()) + ".tavik");
  std::ofstream(file) << "package sqltest\nuse " << modules << "\n" << source;
  std::string out = interp::testing::RunScriptFile(file, registry.get(), dir);
  std::filesystem::remove(file);
  return out;
}

}  // namespace tavik::connect::testing
