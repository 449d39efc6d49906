/*
 * Checks the small parts of the HTTP server one by one: header names and the header map, the
 * splitting of targets, incident ids, and the bytes of an answer. Fixed cases sit in tables or are
 * written out. Two randomised tests instead run the same input through the real code and a simpler
 * model, a Header::Map for Header and SerializeThroughMap for Serialize, and demand equal results.
 * Both use fixed seeds and print the seed or the round when a comparison fails. No test relies on
 * another having run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "httpserver/document.h"
#include "httpserver/gzip.h"
#include "httpserver/header.h"
#include "httpserver/request.h"
#include "httpserver/wire.h"

namespace tavik::httpserver {
namespace {

using namespace std::chrono_literals;

// The first letter of each hyphen-separated part goes to upper case and the rest to lower; a
// leading digit uses up that place, so 1st-key gives 1st-Key. A name with a space or a line break
// must come back untouched.
TEST(Header, CanonicalKeys) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"etag", "Etag"},
      {"x--y", "X--Y"},
      {"a b", "a b"},
      {"bad\r\nname", "bad\r\nname"},
      {"1st-key", "1st-Key"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Header, SetAddDelUnderAnySpelling) {
  Header h;
  h.Add("vary", "a");
  h.Add("VARY", "b");
  // Get answers with the first value added, while Values keeps both in the order of the Add calls.
  EXPECT_EQ(h.Get("Vary"), "a");
  EXPECT_EQ(*h.Values("vary"), (std::vector<std::string>{"a", "b"}));
  h.Set("Vary", "c");
  EXPECT_EQ(*h.Values("Vary"), (std::vector<std::string>{"c"}));
  h.Del("vAry");
  EXPECT_FALSE(h.Has("Vary"));
  // An absent name reads as an empty string, so telling it from an empty value takes Has or a null
  // result from Values.
  EXPECT_EQ(h.Get("Missing"), "");
}

// Names given as they are when already canonical, canonicalised otherwise: against a table
// that canonicalises every name, over random names and operations (fixed seeds, replayable).
TEST(Header, MatchesATableKeyedByCanonicalNames) {
  // The space yields names such as "a b", which CanonicalHeaderKey leaves alone, so their
  // different spellings must stay separate entries.
  static constexpr std::string_view kChars = "aAbBcC-xX1 :";
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // A few names under many spellings, so that spellings of one name meet.
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
      std::string name;
      // Lengths run from 0 to 4, so the empty name is tried too.
      for (size_t n = pick(5); n > 0; --n) name += kChars[pick(kChars.size())];
      names.push_back(name);
    }
    auto spelling = [&] {
      std::string s = names[pick(names.size())];
      for (char& c : s) {
        // Each letter changes case about half the time. A lower-case letter that loses the first
        // draw cannot match the second branch, so no letter is flipped twice.
        if (pick(2) == 0 && c >= 'a' && c <= 'z') {
          c = static_cast<char>(c - 'a' + 'A');
        } else if (pick(2) == 0 && c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
      }
      return s;
    };
    Header h;
    Header::Map want;
    for (int op = 0; op < 300; ++op) {
      const std::string name = spelling();
      // The operation's number serves as the value, so a stale or misplaced value shows up as a
      // difference.
      const std::string value = std::to_string(op);
      switch (pick(4)) {
        case 0:
          h.Set(name, value);
          want[CanonicalHeaderKey(name)] = {value};
          break;
        case 1:
          h.Add(name, value);
          want[CanonicalHeaderKey(name)].push_back(value);
          break;
        case 2:
          h.Del(name);
          want.erase(CanonicalHeaderKey(name));
          break;
        default: {
          const auto it = want.find(CanonicalHeaderKey(name));
          const std::vector<std::string>* got = h.Values(name);
          // Presence is asserted first because the next lines dereference both results, and a name
          // absent from the table has no entry to read.
          ASSERT_EQ(got != nullptr, it != want.end()) << "seed " << seed << " " << name;
          if (got) {
            EXPECT_EQ(*got, it->second) << "seed " << seed << " " << name;
          }
        }
      }
      // The whole map is compared after each operation, so a failure points at the step that
      // caused it. Del must remove the entry itself: an empty list left behind would differ from
      // the erased key.
      ASSERT_EQ(h.Fields(), want) << "seed " << seed << " op " << op << " " << name;
    }
  }
}

// The path stays percent-escaped, an empty query looks the same as none, and an absolute target
// without a path reads as "/".
TEST(Request, PathAndQueryOfTheTarget) {
  const struct {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a%20b?x=1&x=2", "/a%20b", "x=1&x=2"}, {"/", "/", ""},          {"/p?", "/p", ""},
      {"http://h:1/abs/p?q", "/abs/p", "q"},   {"http://h:1", "/", ""}, {"*", "*", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = c.target;
    EXPECT_EQ(r.Path(), c.path) << c.target;
    EXPECT_EQ(r.RawQuery(), c.query) << c.target;
  }
}

TEST(Incident, TwelveLowerHexDigits) {
  const std::string a = NewIncidentID();
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_NE(a, NewIncidentID());
}

TEST(Wire, StatusLinesAndFraming) {
  ResponseWriter w;
  w.WriteHeader(599);
  w.Write("abc");
  w.header().Set("Content-Length", "999");         // the server frames the body itself
  w.header().Set("Transfer-Encoding", "chunked");  //
  // The options are the version, whether the request was HEAD, and whether the connection may stay
  // open.
  const WireAnswer a = Serialize(w, WireOptions{11, false, true});
  EXPECT_THAT(a.head, ::testing::StartsWith("HTTP/1.1 599 status code 599\r\n"));
  EXPECT_THAT(a.head, ::testing::HasSubstr("Content-Length: 3\r\n"));
  EXPECT_THAT(a.head, ::testing::Not(::testing::HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(a.head, ::testing::EndsWith("\r\n\r\n"));
  EXPECT_EQ(a.body, "abc");
  EXPECT_FALSE(a.close);

  // An answer that has no body has no framing either, whatever the script set.
  for (const int status : {204, 304}) {
    ResponseWriter none;
    none.WriteHeader(status);
    none.header().Set("Content-Length", "5");
    none.header().Set("Transfer-Encoding", "chunked");
    const WireAnswer b = Serialize(none, WireOptions{11, false, true});
    EXPECT_THAT(b.head, ::testing::Not(::testing::HasSubstr("Content-Length"))) << status;
    EXPECT_THAT(b.head, ::testing::Not(::testing::HasSubstr("Transfer-Encoding"))) << status;
    EXPECT_EQ(b.body, "") << status;
  }

  ResponseWriter closing;
  closing.header().Set("Connection", "Close");
  closing.Write("x");
  EXPECT_TRUE(Serialize(closing, WireOptions{}).close);
}

// The answer as the server made it by setting its own fields in the header map and deleting
// the framing ones, then writing the map out: what the merged writing must match byte for byte.
WireAnswer SerializeThroughMap(ResponseWriter& w, const WireOptions& options) {
  // A status of 0 means that none was set and becomes 200; an informational one such as 100 is
  // raised to 200 as well, since this is the final answer.
  int status = w.status() == 0 ? 200 : w.status();
  if (status < 200) status = 200;
  Header& h = w.header();
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  const bool compress = w.gzip() && body_allowed;
  WireAnswer answer;
  if (body_allowed) answer.body = compress ? GzipCompress(w.body()) : w.TakeBody();
  h.Del("Transfer-Encoding");
  if (body_allowed) {
    // The length is taken after compression, so it counts the bytes that are sent and not those
    // the writer held.
    h.Set("Content-Length", std::to_string(answer.body.size()));
  } else {
    h.Del("Content-Length");
  }
  if (compress) h.Set("Content-Encoding", "gzip");
  // The body is dropped only now, so an answer to HEAD still announces the length that the full
  // answer would have.
  if (options.head) answer.body = std::string();
  if (!h.Has("Date")) h.Set("Date", HttpDate());
  bool close_token = false;
  // The values must be read before Connection is overwritten below. Each is copied, since lowering
  // its case must not alter the header; "upgrade, CLOSE" then counts as a wish to close.
  if (const auto* values = h.Values("Connection")) {
    for (std::string v : *values) {
      for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      close_token = close_token || v.find("close") != std::string::npos;
    }
  }
  answer.close = !options.keep_alive || close_token;
  if (answer.close) {
    h.Set("Connection", "close");
  } else if (options.version == 10) {
    h.Set("Connection", "keep-alive");
  }
  std::string& out = answer.head;
  out += options.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const auto& [name, values] : h.Fields()) {
    if (!IsToken(name)) continue;
    for (const std::string& v : values) {
      out += name + ": ";
      for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes become spaces, so a value cannot end its line and begin another field:
        // "a\r\nb" is written with two spaces between the letters, and a tab turns into one. Bytes
        // from 0x80 up pass unchanged.
        out.push_back(u >= 0x20 && u != 0x7f ? c : ' ');
      }
      out += "\r\n";
    }
  }
  out += "\r\n";
  return answer;
}

TEST(Wire, MergedFieldsMatchTheHeaderMapsAnswer) {
  // Names around the server's own in sort order, the server's own, and one outside the token set.
  const std::string_view names[] = {
      "A",         "Cache-Control",     "Connection",     "connection", "Connectio",  "Connections",
      "Content-Encoding", "Content-Length", "content-length", "Content-Lengths", "Content-Type",
      "Date",      "Dat",               "Datf",           "Transfer-Encoding",         "X-Y",
      "bad name",  "Zz"};
  const std::string_view values[] = {"close", "Keep-Alive", "upgrade, CLOSE", "999", "gzip", "",
                                     "a\r\nb", "x\ty"};
  // 0 leaves WriteHeader uncalled, 100 exercises the raise to 200, 204 and 304 forbid a body, and
  // 599 needs the fallback reason.
  const int statuses[] = {0, 100, 200, 204, 304, 404, 599};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    const int status = statuses[rng() % std::size(statuses)];
    const std::string body(rng() % 3 == 0 ? 0 : rng() % 40, 'b');
    const bool gzip = rng() % 4 == 0;
    std::vector<std::tuple<bool, std::string_view, std::string_view>> fields;  // add?, name, value
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) {
      fields.emplace_back(rng() % 2 == 0, names[rng() % std::size(names)],
                          values[rng() % std::size(values)]);
    }
    // Builds an equal writer on each call, because SerializeThroughMap rewrites the header map and
    // takes the body; a shared writer would carry those changes into the next answer.
    const auto make = [&] {
      auto w = std::make_unique<ResponseWriter>();
      if (status != 0) w->WriteHeader(status);
      w->WriteBody(std::string(body));
      w->set_gzip(gzip);
      for (const auto& [add, name, value] : fields) {
        if (add) {
          w->header().Add(name, std::string(value));
        } else {
          // Set discards what earlier steps stored under the name, so the order of the fields
          // matters and both writers replay the same list.
          w->header().Set(name, std::string(value));
        }
      }
      return w;
    };
    // Draws inside braces are evaluated from left to right, which fixes the random number each
    // option gets.
    const WireOptions options{rng() % 3 == 0 ? 10 : 11, rng() % 4 == 0, rng() % 3 != 0};
    const WireAnswer want = SerializeThroughMap(*make(), options);
    const WireAnswer got = Serialize(*make(), options);
    // The date moves on at a second's turn: the map's answer is made again then.
    const WireAnswer again = got.head == want.head ? want : SerializeThroughMap(*make(), options);
    // Only the head can hold the date, so it alone is compared with the repeated answer. A real
    // difference survives the repetition and still fails.
    EXPECT_EQ(got.head, again.head) << round;
    EXPECT_EQ(got.body, want.body) << round;
    EXPECT_EQ(got.close, want.close) << round;
  }
}

}  // namespace
}  // namespace tavik::httpserver
