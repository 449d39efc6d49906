#pragma once

#include <zlib.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/aead.h"
#include "kovra/storage/env.h"

namespace kovra::backup {

using tavik::base::Error;
using tavik::base::Status;
template <class T>
using Outcome = tavik::base::Result<T>;

using Sink = std::function<Status(std::span<const uint8_t>)>;

// Makes the backup file `path`, which must not exist, from what `fill` writes: owner-only,
// written under a temporary name and renamed into place once whole and flushed, its directory
// flushed after. The bytes are sent to the disk as they come, a few MiB behind, rather than
// left dirty for the final flush. On an error nothing is left at either name.
Status WriteNewFile(storage::Env& env, const std::string& path,
                    const std::function<Status(const Sink&)>& fill);

// The fixed texts that name the backup scheme; a restore tool uses the same bytes.
inline constexpr std::string_view kMagic{"KOVRAZ\0\1", 8};
inline constexpr std::string_view kChunkLabel = "kovraz/chunk/v01";       // 16 bytes
inline constexpr std::string_view kCheckLabel = "kovraz/key-check/v001";  // 21 bytes
inline constexpr size_t kChunkSize = 1 << 20;
inline constexpr size_t kNonce = tavik::crypto::kAeadNonceSize, kTag = tavik::crypto::kAeadTagSize;

// The header's key check: base64 of a fresh nonce and the tag of an empty sealed plaintext.
Outcome<std::string> Check(std::span<const uint8_t> key);

// The 57 bytes that bind a chunk to the prefix, its place and whether it ends the stream.
std::array<uint8_t, 57> ChunkAD(std::span<const uint8_t, 32> prefix_digest, uint64_t index,
                                bool final);

// Cuts the plaintext into 1 MiB chunks sealed under the backup key; the last one, sealed by
// Close, is marked final (and is empty only when the whole plaintext is).
class SealWriter {
 public:
  SealWriter(Sink dest, std::span<const uint8_t> key, std::string_view prefix);
  ~SealWriter();
  SealWriter(const SealWriter&) = delete;
  SealWriter& operator=(const SealWriter&) = delete;

  Status Write(std::span<const uint8_t> bytes);
  Status Close() { return Flush(true); }

 private:
  Status Flush(bool final);

  Sink dest_;
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 32> digest_{};
  std::string buf_;
  std::string sealed_;  // the last chunk sealed, its room kept for the next
  uint64_t index_ = 0;
};

// How a GzipWriter shares its work. The input is cut into blocks that workers deflate side by
// side, each primed with the 32 KiB before it and ended with a sync flush, then joined in order
// under one header and one trailer (the CRC-32s combined): one gzip stream, which any gzip
// reader reads as if it had been written in one piece, at much the same size.
struct GzipOptions {
  size_t threads = 0;       // workers; 0: the processors this process may run on, at most 8
  size_t block = 1 << 20;   // input bytes per block
  // Fault injection for tests: a block for which this returns true fails as a worker's
  // compression would.
  std::function<bool(uint64_t block)> fail;
};

// A gzip stream over a byte sink, deflated by ISA-L at its gzip program's default level. Write
// and Close are called from one thread; the workers only compress, and every byte reaches `out`
// from the caller's thread, in order. A worker's failure is the error of the Write or Close that
// meets it, and of every call after. Workers run at a lower priority than the caller's threads.
class GzipWriter {
 public:
  explicit GzipWriter(SealWriter& out, GzipOptions options = {});
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status Write(std::span<const uint8_t> bytes);
  Status Close();

 private:
  struct Job;
  class Deflater;

  Status Submit(bool last);
  // Hands finished blocks to `out_` in order until at most `keep` are in flight.
  Status Drain(size_t keep);
  void Work(std::stop_token stop);

  SealWriter& out_;
  GzipOptions options_;
  std::string pending_;  // the block being filled
  std::string window_;   // the last 32 KiB before it
  uint64_t next_ = 0;    // its index
  std::deque<std::shared_ptr<Job>> inflight_;  // in stream order
  std::vector<std::shared_ptr<Job>> spare_;     // written out, their buffers kept
  std::unique_ptr<Deflater> inline_;           // with no workers, the caller deflates
  std::mutex mu_;
  std::condition_variable_any work_cv_, done_cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // under mu_
  uint32_t crc_ = 0;
  uint64_t total_ = 0;
  bool started_ = false, closed_ = false;
  Status failed_;
  std::vector<std::jthread> workers_;  // last: stopped and joined before the rest goes
};

// Runs `work` on a thread of its own at the compression workers' priority (batch work a few
// nice steps down), so that commits going on meanwhile win the processors; the threads it
// starts (a key derivation's lanes) inherit that priority. Returns once `work` has run, on the
// caller's thread when no thread can be had.
void RunBesideWriters(const std::function<void()>& work);

// A tar archive of regular files, 0600, no owner names; ustar headers, with a pax record
// for a name that does not fit.
class TarWriter {
 public:
  TarWriter(GzipWriter& out, int64_t mtime) : out_(out), mtime_(mtime) {}
  // Writes the header of a file of `size` bytes; its bytes follow through Write.
  Status Begin(std::string_view name, uint64_t size);
  Status Write(std::span<const uint8_t> bytes);
  // Pads the file to a whole block; the written byte count must equal the announced size.
  Status End();
  // The two zero blocks that end the archive.
  Status Close();

 private:
  Status Header(std::string_view name, uint64_t size, char type);

  GzipWriter& out_;
  int64_t mtime_;
  uint64_t want_ = 0, got_ = 0;
};

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string TimeText(int64_t unix_nanos);

}  // namespace kovra::backup
