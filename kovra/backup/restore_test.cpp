// The backup reader on archives that the writer never makes: whatever a backup holds, a read
// ends, with an error that says what is wrong.
#include <gtest/gtest.h>
#include <cerrno>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kovra/backup/restore.h"
#include "kovra/backup/stream.h"
#include "kovra/keys/keys.h"
#include "base/temp_dir_testing.h"
#include "kovra/storage/fault_env.h"
#include "crypto/aead.h"
#include "crypto/digest.h"

namespace kovra::backup {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A ustar header block for an entry of `type` and `size`.
std::string Header(std::string_view name, size_t size, char type) {
  std::string h(512, '\0');
  name.copy(h.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0600);
  std::snprintf(h.data() + 124, 12, "%011zo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 1);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

std::string Entry(std::string_view name, std::string_view data, char type = '0') {
  std::string e = Header(name, data.size(), type) + std::string(data);
  e.resize((e.size() + 511) / 512 * 512, '\0');
  return e;
}

// A backup of `gzipped` under `key`, whose header names cheap key derivation costs.
std::string Backup(const std::string& gzipped, std::span<const uint8_t> key) {
  auto check = Check(key);
  EXPECT_TRUE(check.ok());
  const std::string header =
      "{\"format\":1,\"created\":\"2026-01-02T03:04:05Z\",\"source_encrypted\":false,"
      "\"kdf_salt\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"kdf_memory\":8192,\"kdf_time\":1,"
      "\"kdf_threads\":1,\"check\":\"" + *check + "\"}";
  std::string prefix(kMagic);
  for (int i = 0; i < 4; ++i) prefix += static_cast<char>(header.size() >> (8 * i));
  prefix += header;
  std::string stream = prefix;
  {
    SealWriter seal(
        [&](std::span<const uint8_t> b) {
          stream.append(reinterpret_cast<const char*>(b.data()), b.size());
          return Status();
        },
        key, prefix);
    EXPECT_TRUE(seal.Write(Bytes(gzipped)).ok() && seal.Close().ok());
  }
  return stream;
}

// Reads `gzipped`, sealed as a backup is, under a key it was sealed with; gives up the process
// after a minute, since a reader that never ends is the fault looked for.
Status ReadGzipped(const std::string& gzipped) {
  std::array<uint8_t, 32> key{};
  key.fill(7);
  const std::string stream = Backup(gzipped, key);
  struct Sink final : FileSink {
    Status Begin(const std::string&, uint64_t) override { return {}; }
    Status Write(std::span<const uint8_t>) override { return {}; }
    Status End() override { return {}; }
  };
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  std::thread([done, stream, key] {
    size_t at = 0;
    const Reader in = [&](std::span<uint8_t> buf) -> Outcome<size_t> {
      const size_t n = std::min(buf.size(), stream.size() - at);
      std::memcpy(buf.data(), stream.data() + at, n);
      at += n;
      return n;
    };
    Sink sink;
    auto p = ReadPrefix(in);
    if (!p) {
      done->set_value(p.error());
      return;
    }
    done->set_value(ReadChunks(in, *p, key, sink));
  }).detach();
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "the backup reader never ends on this archive\n");
    std::abort();
  }
  return result.get();
}

// `archive` as the writer compresses it.
std::string Gzip(const std::string& archive) {
  std::string out;
  SealWriter seal(
      [&](std::span<const uint8_t> b) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return Status();
      },
      std::array<uint8_t, 32>{}, "");
  GzipWriter gz(seal);
  EXPECT_TRUE(gz.Write(Bytes(archive)).ok() && gz.Close().ok() && seal.Close().ok());
  // The sealed chunks' plaintext: each is a length, a nonce, the bytes and a tag.
  std::string plain;
  std::array<uint8_t, 32> key{};
  for (size_t at = 0, index = 0; at < out.size(); ++index) {
    size_t len = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<uint8_t>(out[at + i]);
    std::string p(len - kNonce - kTag, '\0');
    const auto digest = tavik::crypto::Sha256Of("");
    bool opened = false;
    for (bool final : {false, true}) {
      opened = opened || tavik::crypto::Open(
                             key, Bytes(std::string_view(out).substr(at + 4, len)),
                             ChunkAD(digest, index, final),
                             {reinterpret_cast<uint8_t*>(p.data()), p.size()});
    }
    EXPECT_TRUE(opened);
    plain += p;
    at += 4 + len;
  }
  return plain;
}

Status ReadArchive(const std::string& archive) { return ReadGzipped(Gzip(archive)); }

const std::string kInfo = Entry("kovra.toml", "format = 2\n");
const std::string kEnd(1024, '\0');

TEST(BackupReader, PaxRecordsWithBadLengthsAreRefused) {
  struct Case {
    const char* what;
    std::string records;
  } cases[] = {
      // A negative length steps back to the record before, which leads here again.
      {"a length that steps back", "3 \n3 \n-3 \n"},
      {"a length that wraps", "18446744073709551615 path=a.db\n"},
      {"a length past the records", "99 path=a.db\n"},
      {"a length with a sign", "+14 path=a.db\n"},
      {"no length", " path=a.db\n"},
      {"a length that is not a number", "1x path=a.db\n"},
  };
  for (const Case& c : cases) {
    const Status st =
        ReadArchive(kInfo + Entry("PaxHeader", c.records, 'x') + Entry("x.db", "d") + kEnd);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error().Message().find("a pax record is malformed"), std::string::npos)
        << c.what << ": " << st.error().Message();
  }
  // Well-formed records still name the entry that follows.
  const std::string name = "schemas/" + std::string(120, 'n') + "/rows.db";
  const std::string record = " path=" + name + "\n";
  const std::string pax = std::to_string(record.size() + 3) + record;
  ASSERT_EQ(pax.size(), record.size() + 3);
  EXPECT_TRUE(ReadArchive(kInfo + Entry("PaxHeader", "6 a=b\n" + pax, 'x') +
                          Entry("stand-in", "d") + kEnd)
                  .ok());
}

// The gzip layer: a stream that is not one whole, untouched gzip stream is refused, whatever the
// chunks it sits in; one written by another gzip writer, with a file name, is read.
TEST(BackupReader, DamagedGzipStreamsAreRefused) {
  const std::string archive = kInfo + Entry("x.db", std::string(3 << 20, 'd')) + kEnd;
  const std::string good = Gzip(archive);
  ASSERT_GT(good.size(), 100u);
  auto flip = [&](size_t at, uint8_t bits) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ bits);
    return s;
  };
  std::string second_member = good + Gzip(kInfo + kEnd);
  struct Case {
    const char* what;
    std::string gzipped;
    const char* error;
  } cases[] = {
      {"the CRC-32 changed", flip(good.size() - 8, 1), "incorrect data check"},
      {"the length changed", flip(good.size() - 2, 1), "incorrect data check"},
      {"the trailer cut", good.substr(0, good.size() - 4), "ends early"},
      {"cut inside the deflate data", good.substr(0, good.size() / 2), "ends early"},
      {"a byte after the end", good + "x", "data after the end"},
      {"a second member after the end", second_member, "data after the end"},
      {"a reserved header flag", flip(3, 0x20), "unknown header flags"},
      {"not deflate", flip(2, 1), "unknown compression method"},
      {"a block of the reserved type", flip(10, ~good[10] & 0x06), "invalid block"},
      {"nothing at all", "", "ends early"},
  };
  for (const Case& c : cases) {
    const Status st = ReadGzipped(c.gzipped);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
        << c.what << ": " << st.error().Message();
  }
  EXPECT_TRUE(ReadGzipped(good).ok());

  // zlib's gzip with a file name in its header, deflated in one go.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header h{};
  char name[] = "backup.tar";
  h.name = reinterpret_cast<Bytef*>(name);
  ASSERT_EQ(deflateSetHeader(&z, &h), Z_OK);
  std::string other(deflateBound(&z, archive.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
  z.avail_in = static_cast<uInt>(archive.size());
  z.next_out = reinterpret_cast<Bytef*>(other.data());
  z.avail_out = static_cast<uInt>(other.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  other.resize(other.size() - z.avail_out);
  deflateEnd(&z);
  EXPECT_TRUE(ReadGzipped(other).ok());
}

// A flush or a reservation of room that fails, for the first file or the last, fails the
// restore, which leaves nothing behind.
TEST(BackupRestore, AFailedFlushOrAllocationFailsTheRestore) {
  const std::string pass = "restore passphrase";
  auto kdf = keys::StoredKDF("AAAAAAAAAAAAAAAAAAAAAA==", 8192, 1, 1);
  ASSERT_TRUE(kdf.ok());
  auto key = keys::FromPassphrase(pass, *kdf);
  ASSERT_TRUE(key.ok());
  const std::string big(size_t(17) << 20, 'd');
  const std::string backup =
      Backup(Gzip(kInfo + Entry("big.db", big) + Entry("schemas/small.db", "s") + kEnd), *key);
  using Op = storage::FaultEnv::Op;
  for (const auto& [op, skip, err] : {std::tuple{Op::kSync, 0, EIO}, std::tuple{Op::kSync, 1, EIO},
                                      std::tuple{Op::kAllocate, 0, ENOSPC},
                                      std::tuple{Op::kAllocate, 1, ENOSPC}}) {
    storage::FaultEnv env;
    auto f = env.Open("/b.kvz", {.create = true, .mode = 0600});
    ASSERT_TRUE(f.ok() && (*f)->WriteAt(0, Bytes(backup)).ok());
    env.FailAfter(op, skip, err, ".db");
    auto c = RestoreFile(env, "/b.kvz", "/r", pass);
    EXPECT_FALSE(c.ok()) << "call " << int(op) << " failed after " << skip << " others";
    for (const char* path : {"/r", "/r.restoring"}) {
      auto kind = env.Stat(path);
      EXPECT_TRUE(kind.ok() && *kind == storage::FileKind::kMissing) << path;
    }
  }
  storage::FaultEnv env;
  auto f = env.Open("/b.kvz", {.create = true, .mode = 0600});
  ASSERT_TRUE(f.ok() && (*f)->WriteAt(0, Bytes(backup)).ok());
  auto c = RestoreFile(env, "/b.kvz", "/r", pass);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*env.Contents("/r/big.db"), storage::Bytes(big.begin(), big.end()));
}

// Files are written past the page cache in whole blocks: each restored file, whatever its size,
// is byte for byte the archive's, on the real disk and after a power loss right after the
// restore is acknowledged.
TEST(BackupRestore, RestoredFilesAreExactAndDurableWhateverTheirSizes) {
  const std::string pass = "restore passphrase";
  auto kdf = keys::StoredKDF("AAAAAAAAAAAAAAAAAAAAAA==", 8192, 1, 1);
  ASSERT_TRUE(kdf.ok());
  auto key = keys::FromPassphrase(pass, *kdf);
  ASSERT_TRUE(key.ok());
  auto bytes = [](size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + seed) % 251);
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"kovra.toml", "format = 2\n"},
      {"tail.db", bytes((size_t(1) << 20) + 4097, 1)},  // whole pieces, then an odd tail
      {"whole.db", bytes(size_t(2) << 20, 2)},
      {"empty.db", ""},
      {"schemas/block.db", bytes(4096, 3)},
      {"schemas/small.db", bytes(100, 4)},
  };
  std::string archive;
  for (const auto& [name, data] : files) archive += Entry(name, data);
  const std::string backup = Backup(Gzip(archive + kEnd), *key);

  storage::FaultEnv env;
  {
    auto f = env.Open("/b.kvz", {.create = true, .mode = 0600});
    ASSERT_TRUE(f.ok() && (*f)->WriteAt(0, Bytes(backup)).ok());
  }
  auto c = RestoreFile(env, "/b.kvz", "/r", pass);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  env.Crash(storage::FaultEnv::Loss::kDropAll);
  for (const auto& [name, data] : files) {
    const storage::Bytes* got = env.Contents("/r/" + name);
    ASSERT_NE(got, nullptr) << name;
    EXPECT_TRUE(*got == storage::Bytes(data.begin(), data.end()))
        << name << ": " << got->size() << " bytes, not " << data.size();
  }

  tavik::base::test::TempDir dir("kovra-restore");
  auto& posix = storage::PosixEnv();
  {
    auto f = posix.Open(dir / "b.kvz", {.create = true, .mode = 0600});
    ASSERT_TRUE(f.ok() && (*f)->WriteAt(0, Bytes(backup)).ok());
  }
  auto p = RestoreFile(posix, dir / "b.kvz", dir / "r", pass);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  for (const auto& [name, data] : files) {
    auto got = storage::ReadWholeFile(posix, dir / ("r/" + name));
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_TRUE(*got == storage::Bytes(data.begin(), data.end()))
        << name << ": " << got->size() << " bytes, not " << data.size();
  }
}

}  // namespace
}  // namespace kovra::backup
