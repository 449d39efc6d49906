#pragma once

#include <cstdint>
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
  Salt log_salt{};        // the log this record describes
  Salt next_salt{};       // the salt that log's reset gives the next one
  uint64_t first_tx = 0;  // the first commit in that log, not yet in the data files; 0 = none
  std::vector<uint32_t> info_crcs;  // CRC-32C of every kovra.toml text that may be on disk
  std::set<std::string> files;      // data files durable on disk
  bool operator==(const ContainerState&) const = default;
};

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

// Refuses a kovra.toml that the container did not write (changed, damaged or an older copy),
// when the container's state records what it wrote.
Status CheckInfoFile(Env& env, const std::string& dir);

// What every damage error ends with: how to get the data back.
std::string RestoreAdvice(const std::string& dir);
// Adds the advice to an error that reports damage (wrapping ErrCorrupt, or any error when
// `damage` says it is one), once.
Error WithAdvice(const Error& err, const std::string& dir, bool damage = false);

}  // namespace kovra::storage
