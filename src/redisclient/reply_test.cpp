/*
 * Checks the reply reader on literal byte streams, Reply::Text on each kind, and the address text
 * of Options. Sources made from strings or from an endless generator stand in for the network, so
 * no server is needed. Results are turned into short texts by Describe and compared whole, with
 * "SERVER" before a server's error reply and "ERR" before any other failure.
 */
#include "redisclient/reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "redisclient/describe_testing.h"
#include "redisclient/options.h"

namespace tavik::redisclient {
namespace {

using testing::Describe;

// Reads every reply of `bytes`, handing the reader at most `chunk` bytes per fill, until the
// stream ends or fails in a way that leaves it in doubt.
std::vector<std::string> ReadAll(const std::string& bytes, size_t chunk) {
  size_t at = 0;
  ReplyReader reader([&](char* buf, size_t cap) -> base::Result<size_t> {
    // Once all bytes are handed out this is 0, which the reader takes as the end of the stream.
    const size_t n = std::min({cap, chunk, bytes.size() - at});
    std::memcpy(buf, bytes.data() + at, n);
    at += n;
    return n;
  });
  std::vector<std::string> out;
  for (;;) {
    base::Result<Reply> r = reader.Read();
    // Only a stream that stops between two replies gives this exact text; one cut off inside a
    // reply says "unexpected EOF" and is recorded like other failures.
    if (!r && r.error().Message() == "EOF") break;
    out.push_back(Describe(r));
    // After a server error the stream is still in step, so reading goes on. After any other error
    // the next byte could belong to anything.
    if (!r && !AsServerError(r.error())) break;
  }
  return out;
}

TEST(ReplyReaderTest, ReadsEveryKindAndRefusesMalformedReplies) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  // A case lists every reply its bytes produce, so a row with a second reply also proves that the
  // first consumed exactly its own bytes. The two size rows announce one more than the limit and
  // send no body, because the refusal must come from the header alone.
  const Case cases[] = {
      {"$-1\r\n", {"nil"}},
      {"*-1\r\n", {"nil"}},
      {"*0\r\n", {"[]"}},
      {"$0\r\n\r\n", {"bulk:\"\""}},
      {"$3\r\nabcXY", {"bulk:\"abc\""}},  // the two closing bytes are not examined
      {"+OK\r\n", {"status:OK"}},
      {"+OK\r\r\n:1\n", {"status:OK", "int:1"}},
      {":-3\r\n:+7\r\n:0\r\n", {"int:-3", "int:7", "int:0"}},
      {"*2\r\n*2\r\n:1\r\n$-1\r\n*0\r\n", {"[[int:1, nil], []]"}},
      {"-ERR unknown command 'FOO'\r\n+PONG\r\n",
       {"SERVER ERR unknown command 'FOO'", "status:PONG"}},
      // An error element: the whole array is read, so the next reply is in step.
      {"*3\r\n:1\r\n-ERR inner\r\n*1\r\n$1\r\nx\r\n+NEXT\r\n", {"SERVER ERR inner", "status:NEXT"}},
      {"*2\r\n-ERR first\r\n-ERR second\r\n", {"SERVER ERR first"}},
      {":abc\r\n", {"ERR gecersiz RESP sayisi: \"abc\""}},
      {":9223372036854775808\r\n", {"ERR gecersiz RESP sayisi: \"9223372036854775808\""}},
      {":+-1\r\n", {"ERR gecersiz RESP sayisi: \"+-1\""}},
      {":\r\n", {"ERR gecersiz RESP sayisi: \"\""}},
      {"$1x\r\n", {"ERR gecersiz RESP sayisi: \"1x\""}},
      {"%3\r\n", {"ERR beklenmeyen RESP on eki: '%'"}},
      {"\n", {"ERR beklenmeyen RESP on eki: '\\n'"}},
      {"\xe9", {"ERR beklenmeyen RESP on eki: '\xc3\xa9'"}},
      {"$16777217\r\n", {"ERR redis yaniti cok buyuk: 16777217 bayt"}},
      {"*1048577\r\n", {"ERR redis dizisi cok uzun: 1048577 oge"}},
      {"$10\r\nabc", {"ERR unexpected EOF"}},
      {"*2\r\n:1\r\n", {"ERR unexpected EOF"}},
      {"+OK", {"ERR unexpected EOF"}},
  };
  for (const Case& c : cases) {
    // With 4096 each of these streams arrives in one fill; with 1 every line, number and bulk is
    // split across fills, and the result must be the same.
    for (size_t chunk : {size_t{4096}, size_t{1}}) {
      EXPECT_EQ(ReadAll(c.bytes, chunk), c.want) << c.bytes << " in chunks of " << chunk;
    }
  }
}

TEST(ReplyReaderTest, ReadsABulkOfTheLargestSize) {
  const std::string body(kMaxBulkBytes, 'z');
  // The length equals kMaxBulkBytes, which is still allowed. The first fill of 4096 bytes holds
  // the 11-byte header and 4085 bytes of the body, so the remaining 16773133, closing bytes
  // included, are read straight into the value.
  const std::string bytes = "$16777216\r\n" + body + "\r\n";
  size_t at = 0;
  ReplyReader reader([&](char* buf, size_t cap) -> base::Result<size_t> {
    const size_t n = std::min(cap, bytes.size() - at);
    std::memcpy(buf, bytes.data() + at, n);
    at += n;
    return n;
  });
  base::Result<Reply> r = reader.Read();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->kind, Kind::kBulk);
  EXPECT_EQ(r->str.size(), body.size());
  // A body shifted by even one byte would end in something other than 'z', such as the closing CR.
  EXPECT_EQ(r->str.back(), 'z');
}

// A hostile server: `head` once, then `filler` over and over, never ending; counts what it gave.
struct Endless {
  std::string head, filler;
  size_t given = 0;
  base::Result<size_t> Fill(char* buf, size_t cap) {
    for (size_t i = 0; i < cap; ++i, ++given) {
      // given runs on across calls, so the head is sent once and the filler then repeats without a
      // break, wherever the reader's requests happen to fall.
      buf[i] = given < head.size() ? head[given] : filler[(given - head.size()) % filler.size()];
    }
    // Every request is filled completely and the stream has no end, so only the reader's own
    // limits can stop a read.
    return cap;
  }
};

TEST(ReplyReaderTest, LinesAndWholeRepliesAreBounded) {
  // What one array of the greatest length costs. It depends on the size of Reply on the platform,
  // so the expected totals are computed rather than written out.
  const size_t array_claim = static_cast<size_t>(kMaxArrayItems) * sizeof(Reply);
  // Arrays nested until the next one passes the budget, or until a few bulks more do.
  const size_t levels = kMaxReplyBytes / array_claim;
  std::string nested;
  for (size_t i = 0; i < levels; ++i) nested += "*1048576\r\n";
  // The number of full bulks that still fit, plus the one that does not. If a Reply takes 72
  // bytes, an array claims 72 MiB, seven levels claim 504 of the 512 MiB, and the first 16 MiB
  // bulk is already too much.
  const size_t bulks = (kMaxReplyBytes - levels * array_claim) / kMaxBulkBytes + 1;
  struct Case {
    std::string head, filler;
    std::string want;
  };
  // The first two rows sit on either side of the line limit: 65534 letters with CR LF make exactly
  // 65536 bytes, and one letter more is refused. The rows with an endless filler never finish
  // their line, whichever prefix began it.
  const Case cases[] = {
      {"+" + std::string(kMaxLineBytes - 2, 'a') + "\r\n", "+", "status of 65534 bytes"},
      {"+" + std::string(kMaxLineBytes - 1, 'a') + "\r\n", "+",
       "ERR redis satiri cok uzun: 65536 bayttan fazla"},
      {"+", "a", "ERR redis satiri cok uzun: 65536 bayttan fazla"},
      {"-ERR ", "a", "ERR redis satiri cok uzun: 65536 bayttan fazla"},
      {":", "1", "ERR redis satiri cok uzun: 65536 bayttan fazla"},
      {nested, "*1048576\r\n",
       "ERR redis yaniti cok buyuk: " + std::to_string((levels + 1) * array_claim) + " bayt"},
      {nested, "$16777216\r\n" + std::string(kMaxBulkBytes, 'x') + "\r\n",
       "ERR redis yaniti cok buyuk: " +
           std::to_string(levels * array_claim + bulks * kMaxBulkBytes) + " bayt"},
  };
  for (const Case& c : cases) {
    // A fresh server for each case, since its position in the stream is part of its state.
    Endless server{c.head, c.filler};
    ReplyReader reader([&](char* buf, size_t cap) { return server.Fill(buf, cap); });
    base::Result<Reply> r = reader.Read();
    // A long status is reported by its length, which keeps 64 KiB of letters out of the expected
    // text.
    const std::string got = r && r->kind == Kind::kStatus
                                ? "status of " + std::to_string(r->str.size()) + " bytes"
                                : Describe(r);
    EXPECT_EQ(got, c.want) << c.head.substr(0, 20) << "...";
  }
}

TEST(ReplyTest, TextOfEachKind) {
  Reply status{Kind::kStatus, "OK", 0, {}};
  Reply integer{Kind::kInteger, "", -42, {}};
  // The element has a text of its own, so the empty result shows that arrays are not joined from
  // their elements.
  Reply array{Kind::kArray, "", 0, {status}};
  EXPECT_EQ(status.Text(), "OK");
  EXPECT_EQ(integer.Text(), "-42");
  EXPECT_EQ(array.Text(), "");
  EXPECT_EQ(Reply{}.Text(), "");
  EXPECT_TRUE(Reply{}.IsNil());
}

TEST(OptionsTest, Addr) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  };
  // A blank host and a port of zero or less fall back to the defaults, and a host with colons gets
  // brackets so that the port stays distinct. A host that is not blank keeps its spaces, as " h "
  // shows.
  const Case cases[] = {
      {"", 0, "localhost:6379"}, {" \t", -1, "localhost:6379"},       {"::1", 7000, "[::1]:7000"},
      {" h ", 1, " h :1"},       {"10.0.0.2", 6380, "10.0.0.2:6380"},
  };
  for (const Case& c : cases) {
    Options o;
    o.host = c.host;
    o.port = c.port;
    EXPECT_EQ(o.Addr(), c.want) << "host '" << c.host << "'";
  }
}

}  // namespace
}  // namespace tavik::redisclient
