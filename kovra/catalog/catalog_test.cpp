/*
 * Checks the catalog document, pool limits, schema and grant changes, error codes, naming and
 * encoding rules, and the reading and writing of dates and times. Most tests walk a table of
 * inputs with the exact message expected, so a change of wording in the library shows up here. An
 * error object tests true when it holds a failure, which is why successful calls stand inside
 * ASSERT_FALSE. The two long temporal tests compare fast writers with slower ones over thousands
 * of instants.
 */
#include "kovra/catalog/catalog.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "base/format.h"
#include "kovra/catalog/errcode.h"
#include "kovra/catalog/names.h"
#include "kovra/kovql/ast.h"

namespace kovra::catalog {
namespace {

namespace base = tavik::base;

constexpr Instant kNow{1767225600, 500000000, 0};  // 2026-01-01T00:00:00.5Z
// Only the argon2id prefix matters to these tests; no password is verified against this text.
constexpr std::string_view kHash = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";

TEST(Document, NewCatalogEncodesAndRoundTrips) {
  Catalog c = New(kNow);
  EXPECT_TRUE(std::regex_match(c.database_id, std::regex("[0-9a-f]{32}")));
  const std::string doc = Encode(c);
  // The whole text is compared, so member order counts too. An empty schema or user list is
  // written as null, while an empty grant list is left out.
  EXPECT_EQ(doc, "{\"format\":1,\"database_id\":\"" + c.database_id +
                     "\",\"created_at\":\"2026-01-01T00:00:00.5Z\",\"encoding\":\"utf8\","
                     "\"pool\":{\"max_connections\":64,\"max_concurrent_queries\":16,"
                     "\"query_timeout_seconds\":30},\"schemas\":null,"
                     "\"privileges\":{\"users\":null},\"next_schema_id\":1}");
  base::Result<Catalog> back = Decode(doc);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, c);
  // Encoding the decoded catalog again must give the same bytes, which equality of the structs
  // alone would not prove.
  EXPECT_EQ(Encode(*back), doc);
  // Two catalogs made at the same instant must still differ in their id.
  EXPECT_NE(New(kNow).database_id, c.database_id);
}

// Fills the optional parts of a schema, such as a default, checks, a partition and placements, so
// that a member lost in copying breaks the equality below.
TEST(Document, FullCatalogRoundTripsThroughClone) {
  Catalog c = New(kNow);
  Schema s;
  s.name = "users";
  s.next_field_id = 3;
  Field id{.id = 1, .name = "id", .type = "int64"};
  id.primary_key = true;
  Field mail{.id = 2, .name = "mail", .type = "string", .max_length = 200, .encoding = "latin5"};
  mail.nullable = true;
  mail.default_value = Default{.literal = "a<b>&\u2028"};
  // The range has a maximum and no minimum, so the copy must keep an absent bound apart from an
  // empty one.
  mail.checks = {Check{.kind = "range", .max = "9"},
                 Check{.kind = "enum", .enum_items = {{"a", "A"}}}};
  s.fields = {id, mail};
  s.indexes = {Index{.name = "pk_users",
                     .field = "id",
                     .unique = true,
                     .type = "btree",
                     .primary = true,
                     .root = 7}};
  // Boundaries fall at -5, 5, 15 and so on. The first placement below ends at 5, where the second
  // starts and, having no end, stays open to the top.
  s.partition = Partition{.field = "id", .strategy = "range", .start = -5, .period = 10};
  s.distribution = {
      Placement{.start = -5, .end = 5, .location = Location{.kind = "file", .path = "p.kovp"}},
      Placement{.start = 5,
                .location = Location{.kind = "remote", .address = "[::1]:7"},
                .credential = "k"}};
  ASSERT_FALSE(c.AddSchema(s, kNow));
  ASSERT_FALSE(c.AddUser("ana", kHash, kNow));
  ASSERT_FALSE(c.SetGrant("ana", "*", "read"));
  Catalog copy = c.Clone();
  EXPECT_EQ(copy, c);
  EXPECT_EQ(Encode(copy), Encode(c));
  EXPECT_NE(Encode(c).find("\"default\":{\"literal\":\"a\\u003cb\\u003e\\u0026\\u2028\"}"),
            std::string::npos);
}

// Each refusal must wrap the one bad-catalog error, whether the cause is the format number, a pool
// limit, broken JSON or a member of the wrong type.
TEST(Document, DecodeRefusals) {
  struct Case {
    std::string doc;
    // An empty text means that only the common prefix is checked, since the rest of the message is
    // left open.
    std::string want;
  };
  const std::string bad = "catalog: unreadable or unsupported catalog document";
  const std::string pool = ",\"pool\":{\"max_connections\":64,\"max_concurrent_queries\":16}";
  // A document without a format member reads as format 0 and is refused like a newer one. The
  // third case shows that decoding also applies the pool limits.
  const Case cases[] = {
      {"{\"format\":2" + pool + "}", bad + ": format 2, supported 1"},
      {"{\"pool\":{\"max_connections\":64,\"max_concurrent_queries\":16}}",
       bad + ": format 0, supported 1"},
      {"{\"format\":1,\"pool\":{\"max_connections\":0}}",
       bad + ": max_connections must be between 1 and 10000 (got 0)"},
      {"not json", ""},
      {"{\"format\":1" + pool + ",\"next_schema_id\":-1}", ""},
      {"{\"format\":1" + pool + ",\"schemas\":{}}", ""},
  };
  for (const Case& c : cases) {
    base::Result<Catalog> r = Decode(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_TRUE(IsBadCatalog(r.error())) << c.doc;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with(bad + ": ")) << r.error().Message();
    }
  }
  // Unknown members are ignored, empty lists may be [] or null.
  base::Result<Catalog> ok = Decode("{\"format\":1" + pool +
                                    ",\"extra\":[1],\"schemas\":[],\"privileges\":{\"users\":null,"
                                    "\"grants\":[]}}");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // A missing timeout decodes as 0, which means no limit, and not as the default of 30 that a new
  // Pool has.
  EXPECT_EQ(ok->pool.query_timeout_seconds, 0);
}

TEST(Pool, Limits) {
  struct Case {
    Pool pool;
    std::string want;
  };
  // The three numbers fill the Pool members in declared order: connections, concurrent queries,
  // timeout. Values on a limit pass and values one step outside fail.
  const Case cases[] = {
      {{1, 1, 0}, ""},
      {{10000, 10000, 86400}, ""},
      {{0, 1, 0}, "max_connections must be between 1 and 10000 (got 0)"},
      {{10001, 1, 0}, "max_connections must be between 1 and 10000 (got 10001)"},
      {{1, 0, 0}, "max_concurrent_queries must be between 1 and 10000 (got 0)"},
      {{1, 1, -1}, "query_timeout must be between 0 (no limit) and 86400 seconds (got -1)"},
      {{1, 1, 86401}, "query_timeout must be between 0 (no limit) and 86400 seconds (got 86401)"},
  };
  for (const Case& c : cases) {
    base::Error e = c.pool.Validate();
    EXPECT_EQ(e ? e.Message() : "", c.want);
  }
}

// Runs as one story on a single catalog, so later expectations depend on the schemas, ids and
// grants left by earlier steps.
TEST(Catalog, SchemasUsersAndGrants) {
  Catalog c = New(kNow);
  Schema a, b, d;
  a.name = "a";
  b.name = "b";
  d.name = "c";
  ASSERT_FALSE(c.AddSchema(a, kNow));
  ASSERT_FALSE(c.AddSchema(b, kNow));
  base::Error dup = c.AddSchema(a, kNow);
  EXPECT_EQ(dup.Message(), "schema 'a' already exists");
  EXPECT_EQ(errcode::Of(dup), "schema_exists");
  ASSERT_FALSE(c.DropSchema("a"));
  ASSERT_FALSE(c.AddSchema(d, kNow));
  // Schema "a" took id 1 and "b" took 2. The refused duplicate used none and the drop gave none
  // back, so "c" gets 3.
  EXPECT_EQ(c.FindSchema("c")->id, 3u);
  EXPECT_EQ(c.FindSchema("c")->version, 1);
  EXPECT_EQ(errcode::Of(c.DropSchema("a")), "not_found");

  // Both name and hash are bad here, and the name is reported. The first 23 characters end at the
  // closing quote, which leaves out the naming rule that follows.
  EXPECT_EQ(c.AddUser("Bad", "$argon2i$x", kNow).Message().substr(0, 23),
            "invalid user name 'Bad'");
  ASSERT_FALSE(c.AddUser("ana", kHash, kNow));
  // The user exists already, but the hash is tested before the duplicate.
  EXPECT_EQ(c.AddUser("ana", "$argon2i$x", kNow).Message(),
            "password must be stored as an argon2id hash");
  EXPECT_EQ(c.AddUser("ana", kHash, kNow).Message(), "user 'ana' already exists");

  ASSERT_FALSE(c.SetGrant("ana", "*", "read"));
  ASSERT_FALSE(c.SetGrant("ana", "orders", "read"));
  ASSERT_FALSE(c.SetGrant("ana", "orders", "write"));  // replaces, schema need not exist
  EXPECT_EQ(c.privileges.grants.size(), 2u);
  EXPECT_EQ(c.SetGrant("ana", "x", "owner").Message(), "invalid permission \"owner\"");
  EXPECT_EQ(c.SetGrant("bob", "x", "read").Message(), "user 'bob' does not exist");
  // The write grant on "orders" applies here, while "c" is reached only through read on "*".
  EXPECT_TRUE(c.Allowed("ana", "orders", "write"));
  EXPECT_TRUE(c.Allowed("ana", "c", "read"));
  EXPECT_FALSE(c.Allowed("ana", "c", "write"));
  EXPECT_FALSE(c.Allowed("ana", "orders", "admin"));
  EXPECT_FALSE(c.Allowed("ana", "orders", "bogus"));
  EXPECT_FALSE(c.Allowed("bob", "orders", "read"));
  ASSERT_FALSE(c.RevokeGrant("ana", "orders"));
  // With the grant on "orders" gone, read on "*" still applies, so reading stays allowed and
  // writing does not.
  EXPECT_TRUE(c.Allowed("ana", "orders", "read"));
  EXPECT_FALSE(c.Allowed("ana", "orders", "write"));
  EXPECT_EQ(c.RevokeGrant("ana", "orders").Message(), "user 'ana' has no grant on 'orders'");
  ASSERT_FALSE(c.SetGrant("ana", "c", "admin"));
  ASSERT_FALSE(c.DropSchema("c"));
  EXPECT_EQ(c.privileges.grants.size(), 2u);  // grants outlive their schema
  ASSERT_FALSE(c.DropUser("ana"));
  EXPECT_TRUE(c.privileges.grants.empty());
}

// A code and a source position must be found through any wrappers between them and the outermost
// error, here two levels of %w around the coded one.
TEST(Errcode, OfThroughNestedWrappers) {
  base::Error inner = kovql::Errorf(kovql::Pos{2, 4}, "schema '%s' does not exist", "x");
  base::Error coded = errcode::Wrap("not_found", inner);
  // Adding a code leaves the message as it was; the position comes from the inner error.
  EXPECT_EQ(coded.Message(), "line 2, col 4: schema 'x' does not exist");
  base::Error outer =
      base::Errorf("converting schema %s: %w", "x", base::Errorf("step: %w", coded));
  EXPECT_EQ(errcode::Of(outer), "not_found");
  EXPECT_EQ(kovql::PositionOf(outer)->pos, (kovql::Pos{2, 4}));
  EXPECT_EQ(errcode::Of(inner), "");
  // Wrapping an empty error must stay empty, or a success passed through Wrap would turn into a
  // failure.
  EXPECT_FALSE(errcode::Wrap("x", base::Error()));
  // When two codes are nested, the outermost one wins.
  EXPECT_EQ(errcode::Of(errcode::Wrap("outer", errcode::Wrap("inner", inner))), "outer");
}

TEST(Names, Rule) {
  // The longest name allowed has 63 characters; the refused list below holds the same letter 64
  // times.
  for (const std::string& name : std::vector<std::string>{"a", "a_1", std::string(63, 'a')})
    EXPECT_TRUE(IsValidName(name));
  for (const std::string& name :
       std::vector<std::string>{"1a", "A", "a-b", "", "_a", std::string(64, 'a')}) {
    EXPECT_FALSE(IsValidName(name)) << name;
  }
  EXPECT_EQ(ValidName("field", "A").Message(),
            "invalid field name 'A': use lowercase snake_case (a-z, 0-9, _), starting with a "
            "letter, at most 63 characters");
}

// Covers the two limits on a string value, its encoding and its length, and which of them is
// reported.
TEST(Names, CheckString) {
  struct Case {
    std::string encoding;
    int64_t max_length;
    std::string text;
    std::string want;
  };
  // Length counts characters and not bytes: "ğüş" takes six bytes in UTF-8 yet fits a limit of 3.
  // A limit of 0 means none, and an empty encoding acts as utf8. Latin5 has the Turkish letters
  // where latin1 has some Icelandic ones, so it takes "ş" and refuses "ð". In the last case the
  // broken byte is reported and not the length.
  const Case cases[] = {
      {"latin5", 0, "şİ", ""},
      {"latin5", 0, "xð", "f: character 'ð' is not allowed in latin5"},
      {"latin5", 0, "€", "f: character '€' is not allowed in latin5"},
      {"ascii", 0, "é", "f: character 'é' is not allowed in ascii"},
      {"latin1", 0, "é", ""},
      {"", 3, "ğüş", ""},
      {"utf8", 3, "ğüşa", "f: 4 characters, max_length is 3"},
      {"", 0, "\xff", "f: value is not valid UTF-8"},
      {"ascii", 0, "\x01", ""},
      {"latin5", 3, "abcd", "f: 4 characters, max_length is 3"},
      {"ascii", 4, "abcd", ""},
      {"", 4, "abcd\xff", "f: value is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Field f{
        .id = 1, .name = "f", .type = "string", .max_length = c.max_length, .encoding = c.encoding};
    base::Error e = CheckString(f, c.text);
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.text;
  }
  Field ascii{.id = 1, .name = "f", .type = "string", .encoding = "ascii"};
  // These two bytes are U+0080, a control character with no visible form, so the message shows it
  // as an escape.
  EXPECT_EQ(CheckString(ascii, "\xc2\x80").Message(),
            "f: character '\\u0080' is not allowed in ascii");
}

TEST(Temporal, FormatsAndParse) {
  struct Case {
    std::string type, format, text;
    int64_t seconds;  // kNo: refused, message in want
    std::string want;
  };
  // This is 63 days after 2026-01-01: 31 for January, 28 for February and 4 in March, so
  // 1767225600 + 63 * 86400.
  const int64_t d0305 = 1772668800;  // 2026-03-05
  constexpr int64_t kNo = INT64_MIN;
  // A field's own format is tried first and ISO 8601 second, so "2026-03-05" passes under
  // dd.mm.yyyy. Two-digit years from 69 fall in the 1900s and 68 falls in the 2000s. A time counts
  // seconds from midnight, so 9:05 is 32700. An offset is taken off: 03:00 at +03:00 is midnight
  // UTC. Days that the month lacks, such as 31 April, are refused.
  const Case cases[] = {
      {"date", "dd.mm.yyyy", "05.03.2026", d0305, ""},
      {"date", "yyyymmdd", "20260305", d0305, ""},
      {"date", "dd.mm.yyyy", "2026-03-05", d0305, ""},
      {"date", "dd.mm.yyyy", "2026/03/05", kNo,
       "'2026/03/05' is not a valid date (format dd.mm.yyyy or ISO 8601)"},
      {"date", "", "2026/03/05", kNo,
       "'2026/03/05' is not a valid date (ISO 8601, e.g. 2006-01-02)"},
      {"date", "iso8601", "x", kNo, "'x' is not a valid date (ISO 8601, e.g. 2006-01-02)"},
      {"date", "dd.mm.yy", "05.03.69", DaysFromCivil(1969, 3, 5) * 86400, ""},
      {"date", "dd.mm.yy", "05.03.68", DaysFromCivil(2068, 3, 5) * 86400, ""},
      {"date", "dd.mm.yyyy", "31.04.2026", kNo,
       "'31.04.2026' is not a valid date (format dd.mm.yyyy or ISO 8601)"},
      {"time", "hh:ii", "9:05", 9 * 3600 + 300, ""},
      {"time", "hh:ii", "09:05", 9 * 3600 + 300, ""},
      {"time", "", "9:05", 9 * 3600 + 300, ""},
      {"time", "", "23:59:59.25", 86399, ""},
      {"time", "", "24:00", kNo, "'24:00' is not a valid time (ISO 8601, e.g. 15:04:05)"},
      {"datetime", "dd-mm-yyyy hh:ii:ss", "05-03-2026 10:00:00,5", d0305 + 36000, ""},
      {"timestamp", "", "2026-03-01", DaysFromCivil(2026, 3, 1) * 86400, ""},
      {"timestamp", "", "2026-03-05T03:00:00+03:00", d0305, ""},
      {"timestamp", "", "2026-03-05 10:00:00", d0305 + 36000, ""},
      {"timestamp", "", "2026-02-29T10:00:00Z", kNo,
       "'2026-02-29T10:00:00Z' is not a valid timestamp (ISO 8601, e.g. "
       "2006-01-02T15:04:05Z07:00)"},
  };
  for (const Case& c : cases) {
    Field f{.id = 1, .name = "f", .type = c.type};
    f.format = c.format;
    base::Result<Instant> t = ParseTemporal(f, c.text);
    if (c.seconds == kNo) {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().Message(), c.want);
    } else {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
      // Only whole seconds are compared, so the fractions in "23:59:59.25" and "10:00:00,5" must
      // parse but are not checked for their value.
      EXPECT_EQ(t->seconds, c.seconds) << c.text;
    }
  }
  Field dt{.id = 1, .name = "f", .type = "datetime"};
  dt.format = "dd.mm.yyyy hh:ii";
  EXPECT_EQ(FieldLayout(dt).Format(Instant{.seconds = d0305 + 3600 * 9 + 60 * 5}),
            "05.03.2026 09:05");
  // An offset of -5400 seconds is one and a half hours behind UTC, so midnight moves back to 22:30
  // on the day before.
  EXPECT_EQ(ISOLayout("timestamp").Format(Instant{d0305, 0, -5400}), "2026-03-04T22:30:00-01:30");
  // The fraction is kept in nanoseconds and written without trailing zeros: 120000000 gives .12.
  EXPECT_EQ(FormatRFC3339(Instant{0, 120000000, 0}), "1970-01-01T00:00:00.12Z");
}

// Layout::Format writes into one buffer; a plain writer (each piece through std::to_string)
// must give the same text for any instant, offset and layout.
TEST(Temporal, FormatMatchesAPlainWriter) {
  struct Plain {
    int64_t year, month, day, rem;
  };
  auto civil = [](const Instant& t) {
    const int64_t local = t.seconds + t.offset;
    // Division in C++ rounds toward zero, so instants before 1970 need the correction below.
    // Second -1 gives day 0 and remainder -1, which becomes day -1 and remainder 86399, the last
    // second of 1969.
    int64_t days = local / 86400, rem = local % 86400;
    if (rem < 0) {
      rem += 86400;
      --days;
    }
    // The civil date of `days` by stepping a year at a time from 1970 would be slow for
    // far instants; the test keeps to the range where this walk is quick.
    int64_t year = 1970;
    // The leap test also works for negative years, because the remainder of an exact multiple is 0
    // whatever the sign.
    auto days_in = [](int64_t y) {
      return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
    };
    while (days < 0) days += days_in(--year);
    while (days >= days_in(year)) days -= days_in(year++);
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 1;
    for (;; ++month) {
      // The day count starts at 0 within the year. Day 59 in a common year passes 31 and 28 and
      // becomes 1 March; in a leap year 28 remains after January, which is 29 February.
      const int n = kMonthDays[month - 1] + (month == 2 && days_in(year) == 366 ? 1 : 0);
      if (days < n) break;
      days -= n;
    }
    return Plain{year, month, days + 1, rem};
  };
  auto plain = [](const Layout& l, const Instant& t, const Plain& c) {
    const int64_t year = c.year, month = c.month, rem = c.rem;
    // The sign stands outside the width, so -5 padded to four digits is "-0005".
    auto pad = [](int64_t v, size_t width) {
      std::string digits = std::to_string(v < 0 ? -v : v);
      if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
      return (v < 0 ? "-" : "") + digits;
    };
    std::string out;
    for (const Layout::Item& it : l.items) {
      switch (it.piece) {
        case LayoutPiece::kYear4:
          out += pad(year, 4);
          break;
        case LayoutPiece::kYear2:
          // The remainder of a negative year is negative, so 100 is added first: year -1 gives 99.
          out += pad(((year % 100) + 100) % 100, 2);
          break;
        case LayoutPiece::kMonth:
          out += pad(month, 2);
          break;
        case LayoutPiece::kDay:
          out += pad(c.day, 2);
          break;
        case LayoutPiece::kHour:
          out += pad(rem / 3600, 2);
          break;
        case LayoutPiece::kMinute:
          out += pad(rem / 60 % 60, 2);
          break;
        case LayoutPiece::kSecond:
          out += pad(rem % 60, 2);
          break;
        case LayoutPiece::kZone:
          if (t.offset == 0) {
            out += 'Z';
          } else {
            // Taking the size of the offset first keeps minus signs out of the hour and minute:
            // -5400 gives 5400 and then "-01:30".
            const int64_t a = t.offset < 0 ? -int64_t(t.offset) : t.offset;
            out += (t.offset < 0 ? "-" : "+") + pad(a / 3600, 2) + ":" + pad(a / 60 % 60, 2);
          }
          break;
        case LayoutPiece::kLiteral:
          out += it.literal;
          break;
      }
    }
    return out;
  };
  std::vector<Layout> layouts = {ISOLayout("date"), ISOLayout("datetime"), ISOLayout("time"),
                                 ISOLayout("timestamp")};
  // These layouts add what the ISO ones lack: dots and slashes, a two-digit year, capital letters
  // in tokens and a date with a time but no zone.
  for (const char* format : {"dd.mm.yyyy hh:ii:ss", "yy/MM/dd", "HH:ii", "yyyy-mm-ddThh:ii"}) {
    auto l = DateLayout(format, true, true);
    ASSERT_TRUE(l.ok()) << format;
    layouts.push_back(std::move(*l));
  }
  // The seed differs from run to run to reach new instants, and the trace prints it with a failure
  // so that the run can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Years -9999 to 9999 and offsets within a day, in minutes.
  std::uniform_int_distribution<int64_t> secs(-377705116800, 253402300799);
  std::uniform_int_distribution<int32_t> offset(-24 * 60, 24 * 60);
  for (int i = 0; i < 4000; ++i) {
    // Every third instant has offset 0, which a random draw would hit only once in 2881 times, so
    // that the "Z" form is well covered.
    const Instant t{secs(rng), 0, i % 3 == 0 ? 0 : offset(rng) * 60};
    const Plain c = civil(t);
    // The civil date is worked out once per instant and shared by all layouts, since its walk over
    // the years is the slow part.
    for (const Layout& l : layouts) ASSERT_EQ(l.Format(t), plain(l, t, c)) << t.seconds;
  }
}

// The RFC 3339 writer skips the layout walk; it must write what the walk writes for every
// instant it takes, and take exactly the four-digit years.
TEST(Temporal, RFC3339WriterMatchesTheLayout) {
  const Layout iso = ISOLayout("datetime");
  Layout blank_zoned = iso;
  // Item 5 is the "T" between date and time, after year, dash, month, dash and day. The result
  // differs from the accepted layout in this one character.
  blank_zoned.items[5].literal = ' ';
  struct Case {
    std::string name;
    base::Result<Layout> layout;
    bool want;
  };
  // The fast writer fits only layouts with a four-digit year, a "T", seconds and a zone. Each
  // refused case lacks at least one of these.
  const Case cases[] = {
      {"datetime", ISOLayout("datetime"), true},
      {"timestamp", ISOLayout("timestamp"), true},
      {"iso8601", DateLayout("iso8601", true, true), true},
      {"date", ISOLayout("date"), false},
      {"time", ISOLayout("time"), false},
      {"no zone", DateLayout("yyyy-mm-ddThh:ii:ss", true, true), false},
      {"blank", DateLayout("yyyy-mm-dd hh:ii:ss", true, true), false},
      {"two-digit year", DateLayout("yy-mm-ddThh:ii:ss", true, true), false},
      {"blank, zoned", blank_zoned, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.layout.ok()) << c.name;
    EXPECT_EQ(IsRFC3339Seconds(*c.layout), c.want) << c.name;
  }
  std::mt19937_64 rng(20261216);
  // Years -9999 to 19999, then the edges of the years it writes.
  std::uniform_int_distribution<int64_t> secs(-377705116800, 568971820799);
  // The fixed instants are the first and last seconds of years 0 to 9999 with their neighbours
  // outside, the seconds around 1970, and 29 February in 2000 and 2024.
  std::vector<int64_t> instants = {0, -1, -62167219200, -62167219201, 253402300799,
                                   253402300800, 951782400, 1709251199};
  for (int i = 0; i < 20000; ++i) instants.push_back(secs(rng));
  // Runs within a day and across midnights, as the rows of one answer come (the writer keeps
  // the last day's date), and two days in turn.
  for (const int64_t start : {int64_t{1765843200} - 5000, int64_t{-86400} - 3000,
                              int64_t{253402300799} - 90000}) {
    // Steps of 37 seconds cover 110963 seconds, more than a day, so each run crosses midnight. The
    // last run also passes the end of year 9999, where the writer must begin to refuse.
    for (int64_t k = 0; k < 3000; ++k) instants.push_back(start + k * 37);
  }
  // Even k falls after a midnight and odd k before it, so the day changes at every step and a kept
  // date must not be used for the wrong day.
  for (int k = 0; k < 200; ++k) instants.push_back(k % 2 ? 1765843199 - k : 1765843200 + k);
  for (const int64_t s : instants) {
    // The text, such as 2026-01-01T00:00:00Z, fills exactly 20 characters with no terminator, so
    // the returned length is needed to read it. The other buffer is larger because the layout also
    // writes signs and five-digit years.
    char fast[20], walk[256];
    const size_t n = WriteRFC3339Seconds(s, fast);
    const std::string_view want(walk, iso.Write(Instant{s, 0, 0}, walk));
    if (s >= -62167219200 && s <= 253402300799) {
      ASSERT_EQ(std::string_view(fast, n), want) << s;
    } else {
      // A length of 0 is how the writer refuses a year outside 0 to 9999.
      ASSERT_EQ(n, 0u) << s << " " << want;
    }
  }
}

// The two flags tell which parts the value has, as FieldLayout passes them for a field's type. A
// token for a part that the value lacks is refused by name, and so is a character that fits no
// token or separator.
TEST(Temporal, DateLayoutErrors) {
  struct Case {
    std::string format;
    bool date, time;
    std::string want;
  };
  const Case cases[] = {
      {"", true, true, "date format is empty"},
      {"dd-mm-yyyy hh:ii", true, false,
       "format 'dd-mm-yyyy hh:ii': 'hh' is a time part; a date has no time (use datetime or "
       "timestamp)"},
      {"dd hh", false, true, "format 'dd hh': 'dd' is a date part; this value has only a time"},
      {"yyy", true, true,
       "format 'yyy': unexpected 'y' (tokens: yyyy yy mm dd hh ii ss, e.g. 'dd-mm-yyyy hh:ii:ss')"},
      {"dd_mm", true, true,
       "format 'dd_mm': unexpected '_' (tokens: yyyy yy mm dd hh ii ss, e.g. 'dd-mm-yyyy "
       "hh:ii:ss')"},
  };
  for (const Case& c : cases) {
    base::Result<Layout> l = DateLayout(c.format, c.date, c.time);
    ASSERT_FALSE(l.ok()) << c.format;
    EXPECT_EQ(l.error().Message(), c.want);
  }
}

TEST(Display, Texts) {
  // With no minimum there must be no leading comma.
  EXPECT_EQ((Check{.kind = "range", .max = "10"}).String(), "max 10");
  EXPECT_EQ((Check{.kind = "range", .min = "1", .max = "10"}).String(), "min 1, max 10");
  Check pw{.kind = "password_hash"};
  pw.algorithm = "argon2id";
  pw.pepper = "env:PEPPER";
  // The text shows the reference to the pepper's source, as it is stored in the check.
  EXPECT_EQ(pw.String(), "password_hash argon2id, pepper env:PEPPER");
  EXPECT_EQ((Check{.kind = "enum", .enum_items = {{"0", "off"}, {"1", "on"}}}).String(),
            "enum 0=off, 1=on");
  EXPECT_EQ((Default{.func = "now"}).String(), "now()");
  EXPECT_EQ((Default{.null = true}).String(), "null");
  EXPECT_EQ((Location{.kind = "file", .path = "p.kovp"}).String(), "file p.kovp");
  EXPECT_EQ((Location{.kind = "local"}).String(), "local");
}

}  // namespace
}  // namespace kovra::catalog
