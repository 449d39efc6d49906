/*
 * Builds backups through the engine's writers and takes them apart again with separate test
 * readers, so that the writer is checked against an independent reading. A backup is a prefix
 * (magic, length, JSON header) followed by sealed records whose joined plaintext is one gzip
 * stream holding a tar archive; ReadBackup peels these layers in that order and Restore writes the
 * files out as a container. The stream tests drive TarWriter, GzipWriter and SealWriter directly,
 * and the three must be closed in that order, because closing one may still write into the next.
 * The later tests run whole databases through a backup, then failing destinations and simulated
 * power loss on an in-memory file system.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "crypto/aead.h"
#include "crypto/digest.h"
#include "kovra/backup/archive_testing.h"
#include "kovra/backup/restore.h"
#include "kovra/backup/stream.h"
#include "kovra/catalog/catalog.h"
#include "kovra/keychain/keychain.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/kdf_testing.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/kovra/rows_testing.h"
#include "kovra/storage/blob.h"
#include "kovra/storage/info.h"
#include "kovra/storage/power_loss.h"
#include "kovra/table/table.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using backup::kChunkSize;

// Nineteen characters, above the minimum of twelve that the plain-database test checks.
constexpr const char* kPass = "backup passphrase 1";

// A scratch directory removed with its contents at the end of the scope. Tests declare it before
// the databases they open in it, so it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/kovra-backup-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads n bytes at off as a little-endian number, starting from the highest byte: 2C 01 00 00
// gives 0, 0, 1, then 1 << 8 | 0x2C = 300. The caller makes sure that off + n lies within s.
uint64_t LE(std::string_view s, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[off + i]);
  return v;
}

// The chunk plaintexts of a stream after the prefix, each authenticated against its index and
// its place (the last record must be the final one). Test-only, as restoring is not shipped.
Outcome<std::vector<std::string>> OpenChunks(std::string_view records, std::span<const uint8_t> key,
                                             std::string_view prefix) {
  // The digest of the prefix goes into the associated data of the chunks, so a changed header byte
  // makes authentication fail even though the records themselves are intact.
  const tavik::crypto::Sha256Digest digest = tavik::crypto::Sha256Of(prefix);
  const tavik::crypto::AeadKey aead_key(key.data(), tavik::crypto::kAeadKeySize);
  std::vector<std::string> out;
  size_t off = 0;
  for (uint64_t index = 0; off < records.size(); ++index) {
    if (records.size() - off < 4) return Error("truncated length");
    const uint64_t len = LE(records, off, 4);
    off += 4;
    // Sealing adds 40 bytes to a plaintext, so a shorter record cannot be genuine, and len - 40
    // below would wrap around. The remaining size is compared by subtraction, which cannot
    // overflow as off + len might.
    if (len < 40 || records.size() - off < len) return Error("truncated chunk");
    // Being last is taken from the position in the stream and not from a stored flag. If the final
    // record is cut off, the one before it is now opened as last although it was sealed as not
    // last, and authentication fails.
    const bool last = off + len == records.size();
    const auto ad = backup::ChunkAD(digest, index, last);
    std::string plain(len - 40, '\0');
    const std::span<const uint8_t> sealed(reinterpret_cast<const uint8_t*>(records.data() + off),
                                          len);
    // The index in the associated data ties a record to its place, so two swapped records fail
    // here although both are unaltered.
    if (!tavik::crypto::Open(aead_key, sealed, ad,
                             {reinterpret_cast<uint8_t*>(plain.data()), plain.size()})) {
      return Error("chunk fails authentication");
    }
    out.push_back(std::move(plain));
    off += len;
  }
  // Even an empty plaintext is written as one final record of 4 + 40 bytes, so a stream without
  // records is an error and not an empty backup.
  if (out.empty()) return Error("no final chunk");
  return out;
}

using backup::test::Gunzip;
using backup::test::TarEnd;
using backup::test::TarEntry;
using backup::test::Untar;

// What ReadBackup found. The header keeps string values with their quotes, so tests compare
// numbers and booleans as bare text but see the creation time end in Z and a quote.
struct Opened {
  std::map<std::string, std::string> header;  // values as their JSON text
  std::vector<std::string> chunks;
  std::vector<TarEntry> entries;
};

// Reads a whole backup with its passphrase: header, key check, chunks, gzip, tar.
Outcome<Opened> ReadBackup(std::string_view s, std::string_view pass) {
  // The layout is 8 bytes of magic, a 4-byte little-endian header length n, n bytes of JSON, then
  // the records from offset 12 + n.
  if (s.substr(0, 8) != backup::kMagic) return Error("bad magic");
  const uint64_t n = LE(s, 8, 4);
  const std::string json(s.substr(12, n));
  Opened o;
  // Compact JSON whose values hold no commas or braces.
  if (json.size() < 2 || json.front() != '{' || json.back() != '}') return Error("bad header");
  std::stringstream members(json.substr(1, json.size() - 2));
  for (std::string m; std::getline(members, m, ',');) {
    // The first quote followed by a colon ends the name, so the colons inside a time value do no
    // harm. For "format":1 it is found at 7: the name is the 6 characters from 1, the value starts
    // at 9.
    const size_t colon = m.find("\":");
    if (m.empty() || m[0] != '"' || colon == std::string::npos) return Error("bad member");
    o.header[m.substr(1, colon - 1)] = m.substr(colon + 2);
  }
  auto unq = [&](const char* k) { return o.header[k].substr(1, o.header[k].size() - 2); };
  // The derivation settings come from the header, so the passphrase alone is enough to open a
  // backup, whether it was made with the cheap test settings or with others.
  auto kdf = keys::StoredKDF(unq("kdf_salt"), std::stoll(o.header["kdf_memory"]),
                             std::stoll(o.header["kdf_time"]), std::stoll(o.header["kdf_threads"]));
  if (!kdf) return kdf.error();
  auto key = keys::FromPassphrase(pass, *kdf);
  if (!key) return key.error();
  auto check = keys::Unbase64(unq("check"));
  // The check value is an empty plaintext sealed under the key with a fixed label as associated
  // data, which leaves exactly the 40 bytes that sealing adds.
  if (!check || check->size() != 40) return Error("bad check");
  const std::span<const uint8_t> label(reinterpret_cast<const uint8_t*>(backup::kCheckLabel.data()),
                                       backup::kCheckLabel.size());
  // Opening the check before the chunks tells a wrong passphrase apart from damaged records, which
  // would otherwise give the same authentication failure.
  if (!tavik::crypto::Open(tavik::crypto::AeadKey(key->data(), tavik::crypto::kAeadKeySize), *check,
                           label, {})) {
    return Error("wrong passphrase");
  }
  // The authenticated prefix is the magic, the length and the JSON together, byte for byte as
  // stored. Rebuilding it from the parsed header could give other bytes and a different digest.
  auto chunks = OpenChunks(s.substr(12 + n), *key, s.substr(0, 12 + n));
  if (!chunks) return chunks.error();
  o.chunks = *chunks;
  std::string gz;
  // Chunk borders fall anywhere in the compressed data, so the plaintexts have to be joined before
  // they are inflated.
  for (const auto& c : o.chunks) gz += c;
  const auto tarred = Gunzip(gz);
  if (!tarred) return Error("not one whole gzip stream");
  auto entries = Untar(*tarred);
  if (!entries) return Error("not a whole tar archive");
  o.entries = std::move(*entries);
  return o;
}

// Writes the entries of a backup as a container directory.
void Restore(const Opened& o, const std::string& dir) {
  for (const auto& e : o.entries) {
    const std::string p = dir + "/" + e.name;
    // Entry names may hold directories, which the archive does not list as entries of their own.
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is closed at the end of the statement, so the file is written out
    // before the next one is begun.
    std::ofstream(p, std::ios::binary) << e.data;
  }
}

// The fraction has nine digits of nanoseconds with trailing zeros cut, and the point goes too when
// nothing is left. 1500000000 is one second and .500000000, printed as 01.5; in the last case the
// 10 ns are .000000010, printed as .00000001.
TEST(BackupTime, CreatedTextDropsTrailingZeros) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {{0, "1970-01-01T00:00:00Z"},
               {1500000000, "1970-01-01T00:00:01.5Z"},
               {123456789, "1970-01-01T00:00:00.123456789Z"},
               {1000, "1970-01-01T00:00:00.000001Z"},
               {int64_t(1765000000) * 1000000000 + 10, "2025-12-06T05:46:40.00000001Z"}};
  for (const auto& c : cases) EXPECT_EQ(backup::TimeText(c.nanos), c.want) << c.nanos;
}

TEST(TarWriter, LongNamesSurviveTheRoundTrip) {
  const std::vector<uint8_t> key(32, 1);
  // One name for each way a ustar archive can hold it. The name field takes 100 bytes, which the
  // first fills exactly. The second has 211 and splits at its slash into a prefix of 120 (limit
  // 155) and a name of 90. The third has 303 bytes and no slash to split at, so it needs a pax
  // record.
  const std::string names[] = {std::string(100, 'a'),                               // name field
                               std::string(120, 'p') + "/" + std::string(90, 'n'),  // prefix
                               std::string(300, 'x') + ".db"};                      // pax record
  std::string out;
  {
    // Data flows from tar through gz and seal into out. The inner scope ends the writers before
    // out is read.
    backup::SealWriter seal(
        [&](std::span<const uint8_t> b) -> Status {
          out.append(reinterpret_cast<const char*>(b.data()), b.size());
          return {};
        },
        key, "p");
    backup::GzipWriter gz(seal);
    backup::TarWriter tar(gz, 1700000000);
    for (const auto& n : names) {
      // Each name also serves as its file's contents, so a mix-up between entries shows in the
      // data as well as in the name.
      ASSERT_TRUE(tar.Begin(n, n.size()).ok()) << n.size();
      ASSERT_TRUE(tar.Write({reinterpret_cast<const uint8_t*>(n.data()), n.size()}).ok());
      ASSERT_TRUE(tar.End().ok());
    }
    // Three bytes are announced and none written. End has to notice, since a reader finds the next
    // header by the announced size.
    ASSERT_TRUE(tar.Begin("short", 3).ok());
    EXPECT_FALSE(tar.End().ok()) << "fewer bytes than announced";
    // The tar writer is left unclosed after its error, so the archive lacks its two zero end
    // blocks; the gzip and seal layers are still closed so that they can be read strictly. That is
    // why Untar is told below that the archive may be cut.
    ASSERT_TRUE(gz.Close().ok());
    ASSERT_TRUE(seal.Close().ok());
  }
  auto chunks = OpenChunks(out, key, "p");
  ASSERT_TRUE(chunks.ok());
  std::string gz;
  for (const auto& c : *chunks) gz += c;
  const auto tarred = Gunzip(gz);
  ASSERT_TRUE(tarred);
  const auto entries = Untar(*tarred, TarEnd::kMayBeCut).value_or(std::vector<TarEntry>{});
  ASSERT_GE(entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].data, names[i]);
    EXPECT_EQ(entries[i].mtime, 1700000000);
  }
}

// A sealed stream in memory.
struct Sealed {
  std::string bytes;
  // The returned function holds a pointer to this object, so the object must stay in place for as
  // long as a writer uses the sink.
  backup::Sink sink() {
    return [this](std::span<const uint8_t> b) -> Status {
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    };
  }
};

// What our reader hands on, file by file.
struct Collected final : backup::FileSink {
  // Kept in order of arrival, so that one comparison with the input checks names, contents and
  // order.
  std::vector<std::pair<std::string, std::string>> files;
  Status Begin(const std::string& name, uint64_t) override {
    files.emplace_back(name, "");
    return {};
  }
  // Appends to the file begun last, so Begin must have been called first. A file's data may arrive
  // in several pieces.
  Status Write(std::span<const uint8_t> b) override {
    files.back().second.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  Status End() override { return {}; }
};

bool IsalMapped() {
  // Linux lists the files mapped into the process here, shared libraries among them, so the name
  // shows whether the library has been loaded yet.
  std::ifstream in("/proc/self/maps");
  std::stringstream maps;
  maps << in.rdbuf();
  return maps.str().find("libisal") != std::string::npos;
}

// A backup's key derivation takes every processor for a moment: it runs below the caller's
// priority, as batch work, and so do the threads it starts (the derivation's lanes), while the
// caller's own thread, which may be a server's, keeps its priority.
TEST(RunBesideWriters, TheWorkAndItsThreadsRunBelowTheCaller) {
  // On Linux the nice value belongs to a thread, and getpriority accepts a thread id, so this
  // reads the calling thread and not the whole process.
  const auto nice_of = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
  const int caller = nice_of();
  // The starting values equal the caller's, and the policy is one that no thread has, so the
  // checks below fail if the work is not run.
  int work = caller, lane = caller, lane_policy = -1;
  backup::RunBesideWriters([&] {
    work = nice_of();
    // A new thread inherits nice value and policy from the one that starts it, so this one stands
    // for a derivation lane. The join makes its results readable afterwards.
    std::thread([&] {
      lane = nice_of();
      lane_policy = sched_getscheduler(0);
    }).join();
  });
  // 19 is the lowest priority there is, so a caller already there cannot have work below it.
  if (caller < 19) {
    EXPECT_GT(work, caller);
  }
  EXPECT_EQ(lane, work);
  EXPECT_EQ(lane_policy, SCHED_BATCH);
  // An unprivileged thread usually cannot raise its priority again after lowering it, so work run
  // on the caller's own thread would show here.
  EXPECT_EQ(nice_of(), caller);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// ISA-L is mapped by the first compression, not at start: most runs never back up. Checked in a
// fresh process, where no other test has loaded it yet.
TEST(GzipWriter, TheFirstCompressionLoadsIsal) {
  // In this style the child runs the test program afresh instead of continuing a fork of the
  // current process, so libraries loaded by earlier tests are not mapped in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports by exit code: 1 if the library was mapped too early or a write failed, 2 if
  // compressing did not load it, 0 if it appeared in between.
  EXPECT_EXIT(
      {
        if (IsalMapped()) {
          std::fprintf(stderr, "mapped at start\n");
          std::_Exit(1);
        }
        Sealed out;
        const std::vector<uint8_t> key(32, 4);
        backup::SealWriter seal(out.sink(), key, "p");
        backup::GzipWriter gz(seal, {.threads = 0, .block = 1000, .fail = {}});
        const std::string text(5000, 'x');
        if (!gz.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).ok() ||
            !gz.Close().ok() || !seal.Close().ok()) {
          std::fprintf(stderr, "compression failed\n");
          std::_Exit(1);
        }
        std::_Exit(IsalMapped() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Blocks compressed by several workers, with blocks that end inside tar headers and file data,
// join into one gzip stream: zlib, the gzip program and our reader all read it whole.
TEST(GzipWriter, BlocksCompressedSideBySideAreOneGzipStream) {
  // A fixed seed gives the same input on each run. The rows compress well and the noise hardly at
  // all, so blocks of very different compressed size have to be joined in order.
  std::mt19937_64 rng(5);
  std::string text, noise(30000, '\0');
  for (int i = 0; text.size() < 70000; ++i) text += "row " + std::to_string(rng() % 1000) + ";";
  for (char& c : noise) c = static_cast<char>(rng());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"kovra.toml", "format = 2\n"}, {"a.db", text}, {"empty.db", ""}, {"schemas/b.db", noise}};
  const std::vector<uint8_t> key(32, 4);
  // Blocks shorter than the 32 KiB window, whose window spans several blocks, and longer.
  const std::pair<size_t, size_t> cases[] = {{1, 1000}, {3, 1000}, {3, 40000}};
  for (const auto& [threads, block] : cases) {
    Sealed out;
    {
      backup::SealWriter seal(out.sink(), key, "p");
      backup::GzipWriter gz(seal, {.threads = threads, .block = block, .fail = {}});
      backup::TarWriter tar(gz, 1700000000);
      for (const auto& [name, data] : files) {
        ASSERT_TRUE(tar.Begin(name, data.size()).ok());
        ASSERT_TRUE(tar.Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()}).ok());
        ASSERT_TRUE(tar.End().ok());
      }
      // Closing from the inside out matters: tar adds its end blocks, gzip then finishes the
      // stream with its trailer, and the seal writes its final chunk last.
      ASSERT_TRUE(tar.Close().ok());
      ASSERT_TRUE(gz.Close().ok());
      ASSERT_TRUE(seal.Close().ok());
    }
    auto chunks = OpenChunks(out.bytes, key, "p");
    ASSERT_TRUE(chunks.ok());
    std::string gz;
    for (const auto& c : *chunks) gz += c;
    const auto tarred = Gunzip(gz);
    ASSERT_TRUE(tarred) << threads << " " << block;
    const auto entries = Untar(*tarred).value_or(std::vector<TarEntry>{});
    ASSERT_EQ(entries.size(), files.size()) << threads << " " << block;
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(entries[i].name, files[i].first);
      EXPECT_EQ(entries[i].data, files[i].second) << files[i].first;
    }

    // The gzip program, which checks the CRC-32 and length in the trailer.
    TempDir dir;
    std::ofstream(dir.Sub("b.gz"), std::ios::binary) << gz;
    std::string unzipped;
    // Error output is merged into the pipe, so that a failing gzip leaves its message in the text
    // printed with the exit status below.
    FILE* p = ::popen(("gzip -dc " + dir.Sub("b.gz") + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) unzipped.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << unzipped.substr(0, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both archives in full.
    EXPECT_TRUE(unzipped == tarred) << "gzip -dc gives other bytes";

    backup::Prefix prefix;
    // The chunks were sealed against this same prefix, so the engine's reader has to be given it
    // too.
    prefix.bytes = "p";
    size_t at = 0;
    // Hands out as much as fits and moves on; at the end of the stream n is 0, which tells the
    // reader that nothing is left.
    const backup::Reader in = [&](std::span<uint8_t> b) -> Outcome<size_t> {
      const size_t n = std::min(b.size(), out.bytes.size() - at);
      std::memcpy(b.data(), out.bytes.data() + at, n);
      at += n;
      return n;
    };
    Collected got;
    const Status st = backup::ReadChunks(in, prefix, key, got);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(got.files, files);
  }
}

// A block that a worker fails to compress fails the stream: the error reaches the caller, at
// the latest from Close, and every call after it; nothing after the failed block is written.
TEST(GzipWriter, AFailedBlockIsAnErrorNotAShortStream) {
  const std::vector<uint8_t> key(32, 4);
  const std::string input(20000, 'x');
  for (const size_t threads : {size_t(1), size_t(4)}) {
    Sealed out;
    backup::SealWriter seal(out.sink(), key, "p");
    std::atomic<int> tried{0};
    // The hook is asked about a block by its number, counted from 0, and fails the fourth. It may
    // run on several workers at once, hence the atomic counter.
    backup::GzipWriter gz(seal, {.threads = threads,
                                 .block = 1000,
                                 .fail = [&](uint64_t b) {
                                   ++tried;
                                   return b == 3;
                                 }});
    // The failure may show in Write or only in Close, depending on how far the workers have come,
    // so the first error of the two is taken.
    Status st = gz.Write({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    if (st.ok()) st = gz.Close();
    ASSERT_FALSE(st.ok()) << threads;
    EXPECT_EQ(st.error().Message(), "gzip: compression failed");
    // Blocks 0 to 3 have to be tried before the failing one is reached; later ones may already be
    // under way.
    EXPECT_GE(tried.load(), 4);
    // The error sticks: neither more input nor a second Close can turn the stream into a success.
    EXPECT_FALSE(gz.Write({reinterpret_cast<const uint8_t*>(input.data()), 10}).ok());
    EXPECT_FALSE(gz.Close().ok());
    // The three blocks before the failed one at most, never the final one.
    ASSERT_TRUE(seal.Close().ok());
    auto chunks = OpenChunks(out.bytes, key, "p");
    ASSERT_TRUE(chunks.ok());
    std::string gzipped;
    for (const auto& c : *chunks) gzipped += c;
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(gzipped.data());
    z.avail_in = static_cast<uInt>(gzipped.size());
    // There is room for the whole input, so a missing end of stream below comes from the data and
    // not from a full output buffer.
    std::string plain(input.size(), '\0');
    z.next_out = reinterpret_cast<Bytef*>(plain.data());
    z.avail_out = static_cast<uInt>(plain.size());
    EXPECT_NE(inflate(&z, Z_FINISH), Z_STREAM_END) << threads;
    // Blocks 0, 1 and 2 hold 1000 bytes each, so more than 3000 would mean that output from the
    // failed block or a later one got through.
    EXPECT_LE(z.total_out, 3000u) << threads;
    inflateEnd(&z);
  }
}

TEST(SealWriter, SplitsIntoMiBChunksWithOneFinal) {
  // Two and a half chunks give a short final one. An exact multiple ends with a full final chunk
  // and no empty one after it, so the writer cannot seal a full chunk until it knows whether more
  // follows. No input still gives one empty chunk.
  struct Case {
    size_t total;
    std::vector<size_t> want;
  } cases[] = {{kChunkSize * 5 / 2, {kChunkSize, kChunkSize, kChunkSize / 2}},
               {2 * kChunkSize, {kChunkSize, kChunkSize}},
               {0, {0}},
               {1, {1}}};
  const std::vector<uint8_t> key(32, 9);
  const std::string prefix = "some prefix";
  for (const auto& c : cases) {
    std::string out;
    backup::SealWriter w(
        [&](std::span<const uint8_t> b) -> Status {
          out.append(reinterpret_cast<const char*>(b.data()), b.size());
          return {};
        },
        key, prefix);
    std::string plain(c.total, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
    // Uneven writes, one of them ending exactly on a chunk boundary.
    size_t at = 0;
    // 1000 bytes and then kChunkSize - 1000 end exactly on the boundary, and 12345 more start the
    // second chunk. For the small inputs the minimum cuts the steps down, so writes of zero bytes
    // are covered as well.
    for (size_t step : {size_t(1000), kChunkSize - 1000, size_t(12345)}) {
      step = std::min(step, plain.size() - at);
      ASSERT_TRUE(w.Write({reinterpret_cast<const uint8_t*>(plain.data()) + at, step}).ok());
      at += step;
    }
    ASSERT_TRUE(
        w.Write({reinterpret_cast<const uint8_t*>(plain.data()) + at, plain.size() - at}).ok());
    ASSERT_TRUE(w.Close().ok());

    auto chunks = OpenChunks(out, key, prefix);
    ASSERT_TRUE(chunks.ok()) << c.total << ": " << chunks.error().Message();
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& ch : *chunks) {
      sizes.push_back(ch.size());
      joined += ch;
    }
    EXPECT_EQ(sizes, c.want) << c.total;
    EXPECT_EQ(joined, plain);
    // Every length field is 40 plus the chunk's plaintext.
    size_t off = 0;
    for (size_t s : sizes) {
      EXPECT_EQ(LE(out, off, 4), 40 + s);
      off += 4 + 40 + s;
    }
    // The records fill the stream exactly, with nothing between or after them.
    EXPECT_EQ(off, out.size());
  }
}

TEST(SealWriter, TamperedStreamsAreRefused) {
  const std::vector<uint8_t> key(32, 3);
  const std::string prefix = "KOVRAZ prefix";
  std::string out;
  {
    backup::SealWriter w(
        [&](std::span<const uint8_t> b) -> Status {
          out.append(reinterpret_cast<const char*>(b.data()), b.size());
          return {};
        },
        key, prefix);
    std::string plain(kChunkSize * 5 / 2, 'p');
    ASSERT_TRUE(w.Write({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}).ok());
    ASSERT_TRUE(w.Close().ok());
  }
  // The untouched stream has to open, or the refusals below would prove nothing.
  ASSERT_TRUE(OpenChunks(out, key, prefix).ok());
  const size_t rec = 4 + 40 + kChunkSize;  // a full chunk record
  // The first two records are full and equally long, so they change places without disturbing the
  // length fields or the half-size third record.
  const std::string swapped = out.substr(rec, rec) + out.substr(0, rec) + out.substr(2 * rec);
  std::string flipped = out;
  // Offset 100 in the second record lies beyond its 4-byte length and the 40 bytes of sealing, so
  // the lengths still parse and authentication has to catch the change.
  flipped[rec + 100] ^= 1;
  struct Case {
    const char* what;
    std::string stream, prefix;
  } cases[] = {{"prefix changed", out, "KOVRAZ prefiX"},
               {"chunks reordered", swapped, prefix},
               {"final chunk dropped", out.substr(0, 2 * rec), prefix},
               {"cut inside a chunk", out.substr(0, out.size() - 1), prefix},
               {"ciphertext altered", flipped, prefix}};
  for (const auto& c : cases) {
    EXPECT_FALSE(OpenChunks(c.stream, key, c.prefix).ok()) << c.what;
  }
}

// Adds rows to the first schema of a closed plain container through the table layer.
void AddRows(const std::string& path, int n) {
  // Opens the container's files directly, so no DB may be using them at the time.
  auto store = storage::OpenStore(path, {}).value();
  {
    // The inner scope ends the transaction and its table before the store is closed.
    auto tx = store->Begin(true).value();
    const catalog::Schema schema = FirstSchema(*tx);
    auto t = table::Table::Open(*tx, schema);
    // The values follow the field order of kSchema, the id and then the body, with ids from 1 to
    // n.
    for (int64_t i = 1; i <= n; ++i) {
      ASSERT_TRUE(t.Insert({i, std::string("row ") + std::to_string(i)}).ok());
    }
    ASSERT_TRUE(tx->Commit().ok());
  }
  ASSERT_TRUE(store->Close().ok());
}

constexpr const char* kSchema =
    "create_schema('notes').fields({id: {type: int64, primary_key: true}, body: {type: "
    "string, max_length: 100}}).commit()";

// Backs `db` up under kPass into `out`.
void BackupInto(DB& db, std::string& out) {
  auto st = db.Backup(
      [&](std::span<const uint8_t> b) -> Status {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      },
      kPass);
  // A fatal assertion leaves just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  ASSERT_TRUE(st.ok()) << st.error().Message();
}

TEST(Backup, PlainDatabaseRestoresWithEqualRows) {
  TempDir dir;
  const std::string src = dir.Sub("src");
  {
    auto db = DB::Open(src);
    ASSERT_TRUE(db.ok());
    auto run = (*db)->Exec(Context{}, kSchema);
    ASSERT_FALSE(run.error.IsError()) << run.error.Message();
  }
  // The scope above has closed the database, so its files can be opened through the storage layer
  // here.
  AddRows(src, 500);
  auto db = DB::Open(src);
  ASSERT_TRUE(db.ok());
  (*db)->SetKeyKDF(CheapKDF());

  const std::string out = dir.Sub("backup.kz");
  // Eleven characters, one short of the minimum. The refusal has to come before anything is
  // created at the target.
  EXPECT_EQ((*db)->BackupFile(out, "12345678901").error().Message(),
            "the encryption passphrase must be at least 12 characters");
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE((*db)->BackupFile(out, kPass).ok());
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // An existing backup is not overwritten: the second call reports EEXIST and leaves no temporary
  // file either.
  auto again = (*db)->BackupFile(out, kPass);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(storage::ErrnoOf(again.error()), EEXIST);
  EXPECT_NE(again.error().Message().find("backup"), std::string::npos);
  EXPECT_FALSE(fs::exists(out + ".tmp"));

  const std::string stream = ReadFile(out);
  EXPECT_FALSE(ReadBackup(stream, "not the passphrase").ok());
  auto o = ReadBackup(stream, kPass);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->header["format"], "1");
  EXPECT_EQ(o->header["source_encrypted"], "false");
  const std::string created = o->header["created"];
  // The value is still quoted, so the date takes positions 1 to 10 and the T is at 11. Without a
  // fraction the text has 22 characters; a point and up to nine digits make at most 32, with the
  // point at 20 and the last digit just before the Z.
  EXPECT_EQ(created[11], 'T');
  EXPECT_EQ(created.substr(created.size() - 2), "Z\"");
  if (created.size() > 22) {  // fraction: up to nine digits, no trailing zero
    EXPECT_EQ(created[20], '.');
    EXPECT_LE(created.size(), 32u);
    EXPECT_NE(created[created.size() - 3], '0');
  }
  ASSERT_FALSE(o->entries.empty());
  EXPECT_EQ(o->entries[0].name, "kovra.toml");
  EXPECT_EQ(o->entries[0].data, ReadFile(src + "/kovra.toml"));
  std::vector<std::string> names;
  for (const auto& e : o->entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.mode, 0600u);
    EXPECT_NEAR(static_cast<double>(e.mtime), static_cast<double>(::time(nullptr)), 60);
    if (e.name != "kovra.toml") {
      EXPECT_EQ(e.data, ReadFile(src + "/" + e.name)) << e.name;
    }
  }
  // The log is left out, so rows that lived only there would be missing after a restore. The
  // comparison of rows further down depends on the backup having moved them into the database
  // files.
  for (const char* never : {"wal.log", "kovra.lock"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), never), 0) << never;
  }
  // The first entry is the container's info file; the database files after it come in sorted
  // order.
  std::vector<std::string> dbs(names.begin() + 1, names.end());
  EXPECT_TRUE(std::is_sorted(dbs.begin(), dbs.end()));
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), "catalog.db"), dbs.end());

  ASSERT_TRUE((*db)->Close().ok());
  const std::string restored = dir.Sub("restored");
  Restore(*o, restored);
  EXPECT_EQ(FirstSchemaRows(restored), FirstSchemaRows(src));
  EXPECT_EQ(FirstSchemaRows(restored).size(), 500u);

  // Two backups of the same data differ in salt, nonces and check.
  auto db2 = DB::Open(src);
  ASSERT_TRUE(db2.ok());
  (*db2)->SetKeyKDF(CheapKDF());
  std::string second;
  ASSERT_NO_FATAL_FAILURE(BackupInto(**db2, second));
  auto o2 = ReadBackup(second, kPass);
  ASSERT_TRUE(o2.ok());
  EXPECT_NE(o2->header["kdf_salt"], o->header["kdf_salt"]);
  EXPECT_NE(o2->header["check"], o->header["check"]);
  ASSERT_TRUE((*db2)->Close().ok());
  // The sink accepts everything, so the error can only come from the closed database.
  EXPECT_TRUE(
      storage::Is((*db2)->Backup([](auto) -> Status { return {}; }, kPass).error(), ErrClosed));
}

TEST(Backup, EncryptedDatabaseRestoresUnderTheBackupPassphrase) {
  TempDir dir;
  const std::string src = dir.Sub("src");
  keychain::MemoryStore mem;
  KeychainOver<keychain::MemoryStore> kc(mem);
  Options o;
  o.Encrypt = Encryption::kKeychain;
  o.Keys = &kc;
  auto db = DB::Open(src, o);
  ASSERT_TRUE(db.ok());
  auto run = (*db)->Exec(Context{}, kSchema);
  ASSERT_FALSE(run.error.IsError()) << run.error.Message();
  (*db)->SetKeyKDF(CheapKDF());
  std::string stream;
  ASSERT_NO_FATAL_FAILURE(BackupInto(**db, stream));
  auto b = ReadBackup(stream, kPass);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->header["source_encrypted"], "true");
  auto info = storage::ParseInfo(b->entries.at(0).data);
  ASSERT_TRUE(info.ok());
  // The copied info file names the passphrase as key source and drops the keychain reference, so
  // the restored container does not depend on the machine's keychain.
  EXPECT_EQ(info->KeySource, "passphrase");
  EXPECT_TRUE(info->KeyRef.empty());
  // The container and the backup stream derive their keys with separate salts. The quotes are
  // added because the header values keep theirs.
  EXPECT_NE("\"" + info->KDFSalt + "\"", b->header["kdf_salt"]);
  for (size_t i = 1; i < b->entries.size(); ++i) {
    EXPECT_EQ(b->entries[i].data, ReadFile(src + "/" + b->entries[i].name)) << "sealed as is";
  }
  ASSERT_TRUE((*db)->Close().ok());

  const std::string restored = dir.Sub("restored");
  Restore(*b, restored);
  Options open;
  // No keychain is given here, so opening succeeds through the backup passphrase alone.
  open.Passphrase = kPass;
  auto back = DB::Open(restored, open);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  auto schemas = (*back)->Schemas();
  ASSERT_TRUE(schemas.ok());
  ASSERT_EQ(schemas->size(), 1u);
  EXPECT_EQ((*schemas)[0].name, "notes");
}

TEST(Backup, FailingDestinationLeavesNoFile) {
  TempDir dir;
  auto db = DB::Open(dir.Sub("src"));
  ASSERT_TRUE(db.ok());
  (*db)->SetKeyKDF(CheapKDF());
  int writes = 0;
  auto st = (*db)->Backup(
      [&](std::span<const uint8_t>) -> Status {
        // The first two writes succeed and the third fails, so the error strikes a stream already
        // begun. Its message has to reach the caller unchanged.
        return ++writes < 3 ? Status() : Status(Error("disk full"));
      },
      kPass);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "disk full");
}

// The backup file goes to the disk as it is written, yet only its flush makes it durable: an
// acknowledged backup is whole after a power loss, and a write-back that fails, started or
// waited for, fails the backup and leaves nothing at either name.
TEST(BackupFile, WrittenBackOnTheWayButDurableOnlyByItsFlush) {
  std::string data(size_t(40) << 20, '\0');
  // i * 7 alone repeats after 256 bytes; the slowly growing second term shifts the pattern, so
  // that a block written at the wrong offset is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);
  auto fill = [&](const backup::Sink& write) -> Status {
    for (size_t at = 0; at < data.size(); at += kChunkSize) {
      const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
      if (auto st = write(std::span<const uint8_t>(p, kChunkSize)); !st) return st;
    }
    return {};
  };
  // No fault; the first write-back started fails; the first one waited for fails.
  for (const int skip : {-1, 0, 2}) {
    storage::FaultEnv env;
    if (skip >= 0) env.FailAfter(storage::FaultEnv::Op::kWriteBack, skip, EIO, ".tmp");
    const Status st = backup::WriteNewFile(env, "/x.kvz", fill);
    if (skip >= 0) {
      EXPECT_FALSE(st.ok()) << "write-back failure " << skip << " ignored";
      for (const char* path : {"/x.kvz", "/x.kvz.tmp"}) EXPECT_EQ(env.Contents(path), nullptr);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Message();
    // Unflushed data is dropped, so finding the file afterwards shows that both its contents and
    // its final name had been made durable.
    env.Crash(storage::FaultEnv::Loss::kDropAll);
    const storage::Bytes* got = env.Contents("/x.kvz");
    ASSERT_NE(got, nullptr) << "the acknowledged backup is gone";
    EXPECT_TRUE(*got == storage::Bytes(data.begin(), data.end()));
  }
}

// A container with a schema and rows on a failing file system, closed; `encrypted` with a
// keychain key.
void MakeSource(storage::FaultEnv& env, Keychain* kc, bool encrypted) {
  Options o;
  o.FileSystem = &env;
  if (encrypted) {
    o.Encrypt = Encryption::kKeychain;
    o.Keys = kc;
  }
  auto db = DB::Open("/c", o);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  ASSERT_FALSE((*db)->Exec(Context{}, kSchema).error);
  ASSERT_FALSE(
      (*db)
          ->Exec(Context{}, "from('notes').insert_many([{id: 1, body: 'a'}, {id: 2, body: 'b'}])")
          .error);
  ASSERT_TRUE((*db)->Close().ok());
  ASSERT_TRUE(env.MakeDir("/b", 0700).ok());
  // The backup directory has to survive the crash itself; unsynced, its entry could be lost and an
  // acknowledged backup would seem to be missing.
  ASSERT_TRUE(env.SyncDir("/").ok());
}

// Power fails anywhere in a backup to a file (the checkpoint before it included): an
// acknowledged backup is there and whole, an unacknowledged one is missing or whole (never a
// part under the final name), and the container opens with its rows.
TEST(PowerLossBackup, AcknowledgedBackupIsWholeAndTheContainerUnharmed) {
  const storage::power::Runs runs = storage::power::Configure("backup", 150);
  keychain::MemoryStore mem;
  KeychainOver<keychain::MemoryStore> kc(mem);
  auto backup = [&](storage::FaultEnv& env, int64_t die_after) {
    Options o;
    o.FileSystem = &env;
    o.Keys = &kc;
    auto db = DB::Open("/c", o);
    if (!db) return false;
    (*db)->SetKeyKDF(CheapKDF());
    // Rows committed since the last checkpoint, so that the backup's checkpoint has work.
    if ((*db)->Exec(Context{}, "from('notes').insert_one({id: 3, body: 'c'})").error) return false;
    // Armed after the database is open and the row committed, so that the power fails in the
    // backup and not in the preparation.
    env.DieAfter(die_after);
    return (*db)->BackupFile("/b/x.kvz", kPass).ok();
  };
  int64_t changes = 0;
  int whole = 0, none = 0;
  {
    storage::FaultEnv env;
    MakeSource(env, &kc, true);
    // A trial run with a limit it does not reach. It has to succeed, and it measures how many
    // changes there are, so that the plans can place the failure among them.
    ASSERT_TRUE(backup(env, 1 << 30));
    changes = env.Changes();
  }
  for (int i = 0; i < runs.count; ++i) {
    const storage::power::Plan plan = storage::power::PlanOf(runs.seed + uint64_t(i), changes);
    // Half of the seeds use an encrypted container. The plan follows from the seed, so the place
    // printed with a failure can be run again.
    const bool encrypted = plan.seed % 2 == 0;
    storage::FaultEnv env;
    MakeSource(env, &kc, encrypted);
    const bool acked = backup(env, plan.die_after);
    env.Crash(plan.loss, plan.crash_seed);
    const storage::Bytes* file = env.Contents("/b/x.kvz");
    // A file can be present although the call did not succeed, when the power fails after the
    // rename but before the answer. It then has to be whole too, so it is read just like an
    // acknowledged one.
    if (acked || file != nullptr) {
      ASSERT_NE(file, nullptr) << plan.Where() << ": the acknowledged backup is gone";
      auto o = ReadBackup(
          std::string_view(reinterpret_cast<const char*>(file->data()), file->size()), kPass);
      ASSERT_TRUE(o.ok()) << plan.Where() << ": " << o.error().Message();
      ASSERT_GE(o->entries.size(), 2u) << plan.Where();
      // The info file comes first and the sorted database files follow, with the catalog ahead of
      // the one for the notes schema.
      EXPECT_EQ(o->entries[1].name, "catalog.db") << plan.Where();
      ++whole;
    } else {
      ++none;
    }
    Options o;
    o.FileSystem = &env;
    o.Keys = &kc;
    auto db = DB::Open("/c", o);
    ASSERT_TRUE(db.ok()) << plan.Where() << ": " << db.error().Message();
    auto schemas = (*db)->Schemas();
    ASSERT_TRUE(schemas.ok() && schemas->size() == 1) << plan.Where();
  }
  // The tally shows whether the runs reached both outcomes; if one count is zero, that side was
  // not exercised.
  std::cout << whole << " backups whole after the crash, " << none << " not there\n";
}

}  // namespace
}  // namespace kovra
