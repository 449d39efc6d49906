#pragma once

// A fresh directory on the real disk for one benchmark (TMPDIR, else the working directory).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string BenchDir(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base ? base : ".") + "/kovra_bench_" + name + "_" +
                    std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}
