#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "procs/record.h"

namespace tavik::procs {

// The program's home: $TAVIK_HOME when set and not empty, else ~/.tavik.
base::Result<std::string> Home();

// The per-user registry of serve runs: one JSON file per process in <home>/run.
// Files not owned by the current user are treated as absent.
class Registry {
 public:
  // Creates the run directory (owner-only access) when missing.
  static base::Result<Registry> Open();
  // A registry over an existing directory, for tests.
  explicit Registry(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  std::string Path(int64_t pid) const;

  base::Status Save(const Record& r) const;
  base::Result<Record> Load(int64_t pid) const;
  // Deletes the record; a missing one is not an error.
  base::Status Remove(int64_t pid) const;
  // Every readable record, by ascending pid; unreadable files are skipped.
  base::Result<std::vector<Record>> List() const;
  // Removes the records whose runs have ended, and those whose file name is not their own
  // number, and returns the numbers of the files removed.
  base::Result<std::vector<int64_t>> Prune() const;

 private:
  // A readable record with the number its file is named by.
  struct Entry {
    int64_t file_pid;
    Record record;
  };
  base::Result<std::vector<Entry>> Entries() const;

  std::string dir_;
};

}  // namespace tavik::procs
