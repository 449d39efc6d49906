// The query engine's random statements, run on twin databases: one embedded, one through the
// server and the real client. Answers (columns, texts, typed values, counts, messages) and
// failures (code and text) must be the same.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kovra/catalog/errcode.h"
#include "kovra/client/client.h"
#include "kovra/client/dial.h"
#include "kovra/client/rpc_status.h"
#include "kovra/query/diff_testing.h"
#include "kovra/server/certs.h"
#include "kovra/server/data_dir.h"
#include "kovra/server/server.h"

namespace kovra::server {
namespace {

namespace fs = std::filesystem;
using query::diff_testing::Differential;
using tavik::base::Sprintf;

// A file that cannot be opened gives an empty string, not an error.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the order and number of the parameters, so each one lands on the same position in the
// remote script as in the embedded one.
std::vector<client::Arg> Args(const std::vector<Param>& params) {
  std::vector<client::Arg> out;
  for (const Param& p : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, uint64_t>) {
            // Holds the same number only up to INT64_MAX; 2^64-1 would go out as -1.
            out.emplace_back(static_cast<int64_t>(v));  // the protocol's integers are signed
          } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            out.emplace_back(client::Bytes(v));
          } else if constexpr (std::is_same_v<T, catalog::Instant>) {
            out.emplace_back(std::monostate{});
          } else {
            // Every remaining alternative must be something client::Arg can be built from, or this
            // does not compile.
            out.emplace_back(v);
          }
        },
        p);
  }
  return out;
}

// The protocol carries signed integers only: an unsigned cell that fits arrives as a signed one
// (the same number to a script).
std::vector<std::vector<Cell>> Signed(std::vector<std::vector<Cell>> rows) {
  for (auto& row : rows) {
    for (auto& c : row) {
      // Variants holding different types are unequal even for the same number, so an embedded
      // unsigned 7 has to become a signed 7 before comparing. 2^63 does not fit and stays
      // unsigned.
      if (const auto* u = std::get_if<uint64_t>(&c); u && *u <= uint64_t(INT64_MAX)) {
        c = static_cast<int64_t>(*u);
      }
    }
  }
  return rows;
}

TEST(RemoteDifferential, StatementsAnswerAlikeEmbeddedAndRemote) {
  // mkdtemp writes the chosen name over the X's, so it needs a mutable string.
  std::string tmpl = (fs::temp_directory_path() / "kovra-rdiff-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  constexpr uint32_t kSeeds = 6;
  fs::create_directories(dir + "/data");
  fs::create_directories(dir + "/embedded");
  // Each served database gets its root user here and is closed again before DataDir opens the
  // directory that holds it. The password must match the one given to Authenticate below.
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    auto db = DB::Open(dir + Sprintf("/data/d%d.kovc", seed));
    ASSERT_TRUE(db.ok()) << db.error().Message();
    (*db)->SetPasswordParams({.Memory = 64, .Time = 1, .Threads = 1});
    ASSERT_TRUE((*db)->CreateRoot("root-parola").ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  auto files = EnsureCertificates(dir + "/home", {"127.0.0.1"});
  ASSERT_TRUE(files.ok());
  auto data = DataDir::Open(dir + "/data", "");
  ASSERT_TRUE(data.ok()) << data.error().Message();
  Options opt;
  // Port 0 lets the system choose a free port; Ports()[0] then tells the client which one it was.
  opt.listen = {"127.0.0.1:0"};
  opt.cert_pem = Read(files->cert);
  opt.key_pem = Read(files->key);
  auto server = Server::Start(**data, opt);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  client::Config cfg{"127.0.0.1:" + std::to_string((*server)->Ports()[0]), files->ca_cert, "", "",
                     ""};
  auto c = client::DialWithCA(cfg, cfg.CAFile);
  ASSERT_TRUE(c.ok());
  // The deadline is a point in time, so each call builds its own; one shared context would run out
  // 30 seconds after it was made.
  const auto soon = [] {
    client::Context ctx;
    ctx.Deadline = client::Clock::now() + std::chrono::seconds(30);
    return ctx;
  };

  int compared = 0, failures = 0;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    auto embedded = DB::Open(dir + Sprintf("/embedded/d%d.kovc", seed));
    ASSERT_TRUE(embedded.ok()) << embedded.error().Message();
    auto session = c->Authenticate(soon(), Sprintf("d%d", seed), "root", "root-parola");
    ASSERT_TRUE(session.ok()) << session.error().Message();

    // Runs one script on both twins, so their contents stay in step for the next one. An ASSERT in
    // here leaves only the lambda: the seed goes on with its next script.
    auto same = [&](const std::string& script, const std::vector<Param>& params) {
      const std::string what = Sprintf("seed %d: %s", seed, script);
      RunOutcome local = (*embedded)->Exec({}, script, params);
      RunOutcome remote = session->Exec(soon(), script, Args(params));
      ++compared;
      // Must hold before the loop, which indexes both lists by the local size.
      ASSERT_EQ(remote.results.size(), local.results.size()) << what;
      for (size_t i = 0; i < local.results.size(); ++i) {
        const StatementResult &l = local.results[i], &r = remote.results[i];
        EXPECT_EQ(r.Message, l.Message) << what;
        EXPECT_EQ(r.Columns, l.Columns) << what;
        EXPECT_EQ(r.Rows, l.Rows) << what;
        EXPECT_EQ(r.Values, Signed(l.Values)) << what;
        EXPECT_EQ(r.RowsAffected, l.RowsAffected) << what;
      }
      ASSERT_EQ(bool(remote.error), bool(local.error))
          << what << ": " << remote.error.Message() << " / " << local.error.Message();
      if (local.error) {
        ++failures;
        EXPECT_EQ(errcode::Of(remote.error), kovra::ErrorCode(local.error)) << what;
        // Compares the status's own message, as the server sent it, rather than the client error's
        // whole text.
        const auto* st = remote.error.As<client::RpcStatus>();
        ASSERT_NE(st, nullptr) << what;
        EXPECT_EQ(st->message, local.error.Message()) << what;
      }
    };

    // A read asked for packed rows: the client packs the typed cells the server sends, as the
    // engine packs its own.
    auto typed = [](const StatementResult& r) {
      return r.Cells.Empty() ? r.Values : r.Cells.Unpack();
    };
    // Follows same() on the same query, so it checks only that both sides fail or succeed
    // together, and leaves the counters alone.
    auto same_packed = [&](const std::string& script, const std::vector<Param>& params) {
      const std::string what = Sprintf("seed %d (packed): %s", seed, script);
      RunOutcome local = (*embedded)->Exec({}, script, params, Answers::kPacked);
      RunOutcome remote = session->Exec(soon(), script, Args(params), Answers::kPacked);
      ASSERT_EQ(remote.results.size(), local.results.size()) << what;
      for (size_t i = 0; i < local.results.size(); ++i) {
        const StatementResult &l = local.results[i], &r = remote.results[i];
        EXPECT_EQ(r.Columns, l.Columns) << what;
        EXPECT_EQ(r.Rows, l.Rows) << what;
        EXPECT_EQ(typed(r), Signed(typed(l))) << what;
        // Both sides must also agree on whether an answer is packed at all, which typed() hides.
        EXPECT_EQ(r.Cells.Empty(), l.Cells.Empty()) << what;
        EXPECT_EQ(r.RowsAffected, l.RowsAffected) << what;
      }
      EXPECT_EQ(bool(remote.error), bool(local.error)) << what;
    };

    // One generator, seeded by the loop, writes each script once for both twins, so a failing seed
    // can be run again.
    Differential d(seed);
    d.MakeSchema();
    d.MakeRows(d.Pick(120));
    same(d.CreateScript(), {});
    std::vector<Param> params;
    // Fills params along with the script, so it has to run before same() reads them.
    const std::string insert = d.InsertScript(params);
    same(insert, params);
    same(insert, params);  // again: a unique key refuses it, or the rows repeat
    for (int n = 0; n < 25; ++n) {
      auto q = d.RandomQuery();
      same(q.script, q.params);
      same_packed(q.script, q.params);
    }
    // These come after the random queries, so whatever drop_schema does to 't', no query of this
    // seed depends on it. The last one creates the schema a second time.
    for (const std::string& bad :
         {std::string("from('nothere')"), std::string("from('t').where({nofield: 1})"),
          std::string("from('t').limit("), std::string("from('t'); drop_schema('t')"),
          d.CreateScript()}) {
      same(bad, {});
    }
    ASSERT_TRUE((*embedded)->Close().ok());
  }
  // Guards against a run that passes because nothing failed or little ran. Each seed calls same()
  // 33 times (1 create, 2 inserts, 25 queries, 5 bad scripts), so 6 seeds give 198, above the
  // floor of 180.
  EXPECT_GT(failures, int(kSeeds) * 3);
  EXPECT_GT(compared, int(kSeeds) * 30);
  (*server)->Stop(std::chrono::seconds(5));
  // The server was started on this data, so it is stopped before the data closes, and the files go
  // last.
  ASSERT_TRUE((*data)->Close().ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovra::server
