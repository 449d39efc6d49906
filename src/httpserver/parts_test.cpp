#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "httpserver/document.h"
#include "httpserver/header.h"
#include "httpserver/request.h"
#include "httpserver/wire.h"

namespace tavik::httpserver {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(h.Get("Vary"), "a");
  EXPECT_EQ(*h.Values("vary"), (std::vector<std::string>{"a", "b"}));
  h.Set("Vary", "c");
  EXPECT_EQ(*h.Values("Vary"), (std::vector<std::string>{"c"}));
  h.Del("vAry");
  EXPECT_FALSE(h.Has("Vary"));
  EXPECT_EQ(h.Get("Missing"), "");
}

// Names given as they are when already canonical, canonicalised otherwise: against a table
// that canonicalises every name, over random names and operations (fixed seeds, replayable).
TEST(Header, MatchesATableKeyedByCanonicalNames) {
  static constexpr std::string_view kChars = "aAbBcC-xX1 :";
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // A few names under many spellings, so that spellings of one name meet.
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
      std::string name;
      for (size_t n = pick(5); n > 0; --n) name += kChars[pick(kChars.size())];
      names.push_back(name);
    }
    auto spelling = [&] {
      std::string s = names[pick(names.size())];
      for (char& c : s) {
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
          ASSERT_EQ(got != nullptr, it != want.end()) << "seed " << seed << " " << name;
          if (got) {
            EXPECT_EQ(*got, it->second) << "seed " << seed << " " << name;
          }
        }
      }
      ASSERT_EQ(h.Fields(), want) << "seed " << seed << " op " << op << " " << name;
    }
  }
}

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

}  // namespace
}  // namespace tavik::httpserver
