/*
 * Checks CorsConfig::HeadersFor with a table of cases that compare the whole header map, so a
 * surplus header fails a case just as a missing one does. The cases share three configurations:
 * one with a single listed origin, one open to all, and one with credentials, exposed headers and
 * its own preflight values.
 */
#include "websec/cors.h"

#include <gtest/gtest.h>

namespace tavik::websec {
namespace {

using Headers = std::map<std::string, std::string>;

TEST(CorsTest, HeadersForOrigins) {
  CorsConfig listed;
  // The capital A here against "app.EXAMPLE" in the cases makes the match depend on case folding,
  // and lets the cases show that the request's spelling is echoed.
  listed.origins = {"https://App.example"};
  CorsConfig open;
  open.origins = {"https://x.example", "*"};
  // This flag opens the configuration; Allows would compare the "*" in origins like any other
  // text.
  open.allow_all = true;
  CorsConfig full = listed;
  full.credentials = true;
  full.exposed = {"X-Id", "X-Total"};
  full.methods = {"GET", "POST"};
  full.headers = {"X-Custom"};
  // Zero must still be announced, as "0", and not be taken for an unset age.
  full.max_age = 0;

  const Headers preflight_defaults = {
      {"Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token"},
      {"Access-Control-Max-Age", "600"}};
  struct Case {
    const char* name;
    // A reference, so the configurations above must outlive the table.
    const CorsConfig& cors;
    const char* origin;
    bool preflight;
    Headers want;
  };
  Headers listed_preflight = preflight_defaults;
  listed_preflight["Access-Control-Allow-Origin"] = "https://app.EXAMPLE";
  listed_preflight["Vary"] = "Origin";
  Headers open_preflight = preflight_defaults;
  open_preflight["Access-Control-Allow-Origin"] = "*";
  const Case cases[] = {
      {"allowed, echoed as sent", listed, "https://app.EXAMPLE", false,
       {{"Access-Control-Allow-Origin", "https://app.EXAMPLE"}, {"Vary", "Origin"}}},
      {"allowed preflight", listed, "https://app.EXAMPLE", true, listed_preflight},
      {"refused", listed, "https://evil.example", true, {}},
      {"no origin", listed, "", false, {}},
      {"no origin with star", open, "", false, {}},
      {"star, no Vary", open, "https://any.example", false,
       {{"Access-Control-Allow-Origin", "*"}}},
      {"star preflight", open, "https://any.example", true, open_preflight},
      {"credentials and exposed", full, "https://app.example", false,
       {{"Access-Control-Allow-Origin", "https://app.example"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "X-Id, X-Total"}}},
      {"configured preflight", full, "https://app.example", true,
       {{"Access-Control-Allow-Origin", "https://app.example"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "X-Id, X-Total"},
        {"Access-Control-Allow-Methods", "GET, POST"},
        {"Access-Control-Allow-Headers", "X-Custom"},
        {"Access-Control-Max-Age", "0"}}},
  };
  // EXPECT lets the loop go on after a failure, so the name tells which case broke.
  for (const Case& c : cases) EXPECT_EQ(c.cors.HeadersFor(c.origin, c.preflight), c.want) << c.name;
}

}  // namespace
}  // namespace tavik::websec
