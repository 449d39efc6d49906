// The backup reader on archives that the writer never makes: whatever a backup holds, a read
// ends, with an error that says what is wrong.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "kovra/backup/restore.h"
#include "kovra/backup/stream.h"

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

// Reads `archive`, compressed and sealed as a backup is, under a key it was sealed with; gives
// up the process after a minute, since a reader that never ends is the fault looked for.
Status ReadArchive(const std::string& archive) {
  std::array<uint8_t, 32> key{};
  key.fill(7);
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
    GzipWriter gz(seal);
    EXPECT_TRUE(gz.Write(Bytes(archive)).ok() && gz.Close().ok() && seal.Close().ok());
  }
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

}  // namespace
}  // namespace kovra::backup
