#pragma once

// Test-only: one real database server for a whole test suite.

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavik::connect::testing {

// Starts `Server` before the suite's first test and stops it after the last; a test skips when
// the server's programs are missing and fails when the server could not start.
template <typename Server>
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Server::Start(why_); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (server_) return;
    if (why_.find("not found") != std::string::npos) GTEST_SKIP() << why_;
    FAIL() << why_;
  }

  static std::string Port() { return std::to_string(server_->port()); }

  static inline std::unique_ptr<Server> server_;
  static inline std::string why_;
};

}  // namespace tavik::connect::testing
