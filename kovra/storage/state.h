#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovra/storage/env.h"
#include "kovra/storage/wal.h"

namespace kovra::storage {

inline constexpr const char* kStateFile = "kovra.state";
// The side file of each data file: the version tag of every page its last checkpoint wrote.
inline constexpr const char* kSumSuffix = ".sum";

// What a container records beside its log so that a lost, replaced or cut log, a missing data
// file or a changed information file is told apart from an empty database. It is rewritten
// once per checkpoint cycle (before the first commit after a reset), when the data files on
// disk change, at a key change and at a clean close; never per commit.
struct ContainerState {
  Salt log_salt{};   // the log this record describes
  Salt next_salt{};  // the salt that log's reset gives the next one
  // The salts of the generations after next, drawn ahead, so that a record older than its
  // log is told apart from a log that is not the container's; and those of earlier
  // generations, newest last, so that an older log is named as such.
  std::vector<Salt> later_salts;
  std::vector<Salt> past_salts;
  uint64_t first_tx = 0;  // the first commit in that log, not yet in the data files; 0 = none
  // The log file's length while it holds the commits from first_tx on (it grows, never
  // shrinks, within a generation), so that a cut below it is told from a torn tail; 0 = none.
  uint64_t log_bytes = 0;
  std::vector<uint32_t> info_crcs;  // CRC-32C of every kovra.toml text that may be on disk
  std::set<std::string> files;      // data files durable on disk
  // The .sum files that the last fold left, each with the CRC-32C of its bytes; while
  // `folding`, a fold may be rewriting them and resetting the log.
  std::map<std::string, uint32_t> sums;
  bool folding = false;
  bool operator==(const ContainerState&) const = default;
};

// How many generations a record knows ahead of and behind its log.
inline constexpr size_t kSaltsAhead = 64;
inline constexpr size_t kSaltsBehind = 64;

// The record moved on to the log generation of `salt`: the salts it passes go behind, and
// those ahead are drawn again up to kSaltsAhead.
void NextGeneration(ContainerState& st, const Salt& salt);

// Where a log's salt stands against a record: 0 its log, 1 the next one (a reset whose record
// was not written yet), 2 and up a later one (the record is older than the log), -1 an earlier
// one (the log is older than the record), -2 unknown.
int SaltAge(const ContainerState& st, const Salt& salt);

// The salt in `dir`/wal.log's header, when the header is whole.
std::optional<Salt> LogSalt(Env& env, const std::string& dir);

// An error when the record is older than the log beside it (kovra.state put back from an
// older copy): it names kovra.state and the way back, so a good log is never blamed.
Status CheckStateAge(Env& env, const std::string& dir, const ContainerState& st);

Bytes EncodeState(const ContainerState& st);
Result<ContainerState> DecodeState(std::span<const uint8_t> bytes);

// `dir`/kovra.state, nothing when the file does not exist; a damaged one is ErrCorrupt.
Result<std::optional<ContainerState>> ReadState(Env& env, const std::string& dir);
Status WriteState(Env& env, const std::string& dir, const ContainerState& st);

// Replaces `dir`/`name` durably: a temporary file written and flushed, renamed over the name,
// and the directory flushed.
Status ReplaceFile(Env& env, const std::string& dir, const std::string& name,
                   std::span<const uint8_t> bytes);

// The CRC-32C of `dir`/kovra.toml as it is on disk.
Result<uint32_t> InfoFileCrc(Env& env, const std::string& dir);

// CRC-32C of a .sum file's bytes.
uint32_t SumCrc(std::span<const uint8_t> bytes);

// Refuses a kovra.toml that the container did not write (changed, damaged or an older copy),
// when the container's state records what it wrote.
Status CheckInfoFile(Env& env, const std::string& dir);

// What every damage error ends with: how to get the data back.
std::string RestoreAdvice(const std::string& dir);
// Adds the advice to an error that reports damage (wrapping ErrCorrupt, or any error when
// `damage` says it is one), once.
Error WithAdvice(const Error& err, const std::string& dir, bool damage = false);

}  // namespace kovra::storage
