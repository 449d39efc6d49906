/*
 * Exercises the loader against the real C library, a file name that does not exist and libcurl
 * itself. The failure tests look for parts of the message, as the rest of the wording belongs to
 * the system loader. The last test needs an installed libcurl.
 */
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/curl_api.h"

namespace tavik::base {
namespace {

TEST(DynamicLibrary, ResolvesAndCallsAFunction) {
  Result<DynamicLibrary> libc = DynamicLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc.ok()) << libc.error().Message();
  size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(libc->Bind(length, "strlen").ok());
  EXPECT_EQ(length("tavik"), 5u);

  // A moved-from library gives errors, and the moved-to one still works.
  DynamicLibrary moved = std::move(*libc);
  // The move left a null handle behind, so this error comes from Symbol itself, without a call to
  // dlsym.
  EXPECT_FALSE(libc->Symbol("strlen").ok());
  EXPECT_TRUE(moved.Symbol("strlen").ok());
}

TEST(DynamicLibrary, FailuresCarryTheLoaderText) {
  Result<DynamicLibrary> missing = DynamicLibrary::Open("libtavik-yok.so.9");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("libtavik-yok.so.9"), std::string::npos)
      << missing.error().Message();

  Result<DynamicLibrary> libc = DynamicLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc.ok());
  int (*nothing)() = nullptr;
  const Status s = libc->Bind(nothing, "tavik_no_such_function");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("tavik_no_such_function"), std::string::npos)
      << s.error().Message();
  // Bind stores the address after the lookup succeeds, so a failure leaves the slot as it was.
  EXPECT_EQ(nothing, nullptr);
}

TEST(CurlLibrary, LoadFailuresNameLibcurl) {
  struct Case {
    std::string file;
    std::string want;  // a part of the loader's text
  };
  const Case cases[] = {
      {"libtavik-yok.so.9", "libtavik-yok.so.9"},
      // A library that loads but lacks the functions.
      {"libc.so.6", "curl_global_init"},
  };
  for (const Case& c : cases) {
    Result<CurlLibrary> lib = LoadCurl(c.file);
    ASSERT_FALSE(lib.ok()) << c.file;
    const std::string& msg = lib.error().Message();
    EXPECT_TRUE(msg.starts_with("libcurl yuklenemedi: ")) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
  }
}

TEST(Curl, OneWorkingTableForEveryThread) {
  std::vector<const CurlApi*> seen(8, nullptr);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] {
        Result<const CurlApi*> api = Curl();
        // Threads write to separate elements of a vector sized beforehand, so no lock is needed. A
        // failed load leaves null, which the checks below catch.
        if (api.ok()) seen[i] = *api;
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  for (const CurlApi* api : seen) EXPECT_EQ(api, seen[0]);

  EXPECT_STREQ(seen[0]->easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace tavik::base
