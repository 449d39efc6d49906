#pragma once

// Reading backups back: every chunk's seal, index and final mark checked against the prefix,
// then the gzip stream and the tar archive inside, handed on file by file. Nothing of a backup
// is trusted before its chunk has been authenticated, and names are checked before any file
// is made (only "kovra.toml" first, then clean relative ".db" paths, each once).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kovra/backup/stream.h"
#include "kovra/keys/keys.h"
#include "kovra/storage/env.h"

namespace kovra::backup {

// The header of a backup, as read.
struct Header {
  std::string created;
  bool source_encrypted = false;
};

// Receives a backup's files in order, as the reader checks them.
class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual Status Begin(const std::string& name, uint64_t size) = 0;
  virtual Status Write(std::span<const uint8_t> bytes) = 0;
  virtual Status End() = 0;
};

// Reads up to buf.size() bytes of the backup; 0 at its end.
using Reader = std::function<Outcome<size_t>(std::span<uint8_t> buf)>;

// A backup's prefix: its header, the key's derivation and check, and the bytes every chunk is
// bound to.
struct Prefix {
  Header header;
  keys::KDF kdf;
  storage::Bytes check;  // the nonce and tag of the key check
  std::string bytes;     // the prefix as read
};

// The steps of Read, each on its own for tools and harnesses that hold the key already.
// ReadPrefix reads and checks the mark and the header; CheckKey says whether `key` is the
// backup's; ReadChunks reads the rest of the stream under it.
Outcome<Prefix> ReadPrefix(const Reader& in);
Status CheckKey(const Prefix& prefix, std::span<const uint8_t> key);
Status ReadChunks(const Reader& in, const Prefix& prefix, std::span<const uint8_t> key,
                  FileSink& sink);

// Reads a whole backup stream with its passphrase. A wrong passphrase, a changed, reordered,
// dropped or added chunk, a missing final chunk, a damaged archive and a name outside the
// container fail with a message that says which; `sink` has then seen part of the files.
Outcome<Header> Read(const Reader& in, std::string_view passphrase, FileSink& sink);

// What a backup file held.
struct Contents {
  Header header;
  std::vector<std::pair<std::string, uint64_t>> files;  // name, size, in order
};

// Checks a backup file whole without writing anything.
Outcome<Contents> VerifyFile(storage::Env& env, const std::string& path,
                             std::string_view passphrase);

// Writes a backup file's container at `container`, which must not exist: into a directory
// beside it first (`container` + ".restoring"), every file and directory made durable, then
// renamed into place, so that a container appears only whole. On failure the directory beside
// it is removed.
Outcome<Contents> RestoreFile(storage::Env& env, const std::string& path,
                              const std::string& container, std::string_view passphrase);

}  // namespace kovra::backup
