#pragma once

// Test-only: the container the tools' end-to-end tests serve and reach.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kovra/kovra/db.h"

namespace kovra::cli::testing {

// A container "shop" at path (encrypted under passphrase when one is given) with root
// ("root-parola"), a writer "yazar" and a reader "okur" of "orders" (both "gizli-parola"), and
// "orders" with a unique code. Call through ASSERT_NO_FATAL_FAILURE.
inline void MakeShop(const std::string& path, const std::string& passphrase = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  Options o;
  if (!passphrase.empty()) {
    o.Encrypt = Encryption::kPassphrase;
    o.Passphrase = passphrase;
  }
  auto db = DB::Open(path, o);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  (*db)->SetPasswordParams({.Memory = 64, .Time = 1, .Threads = 1});
  ASSERT_TRUE((*db)->CreateRoot("root-parola").ok());
  for (const char* u : {"yazar", "okur"}) ASSERT_TRUE((*db)->CreateUser(u, "gizli-parola").ok());
  ASSERT_TRUE((*db)->Grant("yazar", "orders", "write").ok());
  ASSERT_TRUE((*db)->Grant("okur", "orders", "read").ok());
  RunOutcome made = (*db)->Exec(
      {},
      "create_schema('orders').fields({id: {type: int64, primary_key: true, autoincrement: "
      "true}, code: {type: string, max_length: 40, index: {unique: true}}, qty: {type: int64}})"
      ".commit()");
  ASSERT_FALSE(made.error) << made.error.Message();
  ASSERT_TRUE((*db)->Close().ok());
}

}  // namespace kovra::cli::testing
