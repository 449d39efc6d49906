// kovra shell and kovra info, run as processes: scripts from -c, files and pipes, output forms,
// users and grants, the interactive shell on a pseudo-terminal, and the shell over kovra serve.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "cli/run_testing.h"
#include "httpserver/test_client.h"
#include "kovra/cli/run_testing.h"

namespace kovra::cli {
namespace {

namespace fs = std::filesystem;
using testing::Kovra;
using testing::Ran;
using testing::Terminal;

class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/kovra-cli-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
    return path_ + "/" + name;
  }
  testing::Env Home() const { return {{"KOVRA_HOME", path_ + "/home"}, {"TZ", "UTC"}}; }

 private:
  std::string path_;
};

constexpr const char* kBooks =
    "create_schema('books').fields({id: {type: int64, primary_key: true}, "
    "title: {type: string, max_length: 80}}).commit();\n"
    "from('books').insert_many([{id: 1, title: 'Ince Memed'}, {id: 2, title: 'a, \"b\"'}]);\n";

std::string Show(const Ran& r) { return "out:\n" + r.out + "err:\n" + r.err; }

TEST(Shell, ScriptsRunFromTheCommandLineAFileAndAPipeInEachForm) {
  Dir d;
  const std::string db = d / "db.kovc";
  Ran made = Kovra({"shell", "--create", db, "-c", kBooks});
  ASSERT_EQ(made.status, 0) << Show(made);
  EXPECT_EQ(made.out, "schema 'books' created (2 fields, 1 indexes).\n2 row(s) inserted in books.\n");

  struct Case {
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {{}, "id | title\n---+-----------\n1  | Ince Memed\n2  | a, \"b\"\n(2 row(s))\n\n"},
      {{"--csv"}, "id,title\n1,Ince Memed\n2,\"a, \"\"b\"\"\"\n"},
      {{"--json"},
       "{\"statement\":\"from('books')\\n  .order({id: 'asc'})\\n  .get()\",\"message\":\"2 "
       "row(s)\",\"columns\":[\"id\",\"title\"],\"rows\":[[1,\"Ince Memed\"],[2,\"a, "
       "\\\"b\\\"\"]],\"rows_affected\":2}\n"},
  };
  // A statement over three lines, ended by ';'.
  const std::string query = "from('books')\n  .order({id: 'asc'})\n  .get();\n";
  const std::string file = d.Write("q.kql", query);
  for (const Case& c : cases) {
    std::vector<std::string> base = {"shell", db};
    base.insert(base.end(), c.flags.begin(), c.flags.end());
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> a = base;
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    for (const Ran& r : {Kovra(with({"-c", query})), Kovra(with({file})), Kovra(base, query)}) {
      EXPECT_EQ(r.status, 0) << Show(r);
      EXPECT_EQ(r.out, c.want) << Show(r);
    }
  }
}

TEST(Shell, TheFirstErrorStopsAScriptWithStatusOne) {
  Dir d;
  const std::string db = d / "db.kovc";
  ASSERT_EQ(Kovra({"shell", "--create", db, "-c", kBooks}).status, 0);
  Ran r = Kovra({"shell", db},
                "from('books').insert_one({id: 3, title: 'c'});\n"
                "from('books').insert_one({id: 1, title: 'again'});\n"
                "from('books').insert_one({id: 4, title: 'never'});\n");
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.err.find("error: "), std::string::npos) << Show(r);
  Ran count = Kovra({"shell", db, "--csv", "-c", "from('books').fields('id').order({id: 'asc'}).get()"});
  EXPECT_EQ(count.out, "id\n1\n2\n3\n") << Show(count);
  // A missing container is an error, never a new container.
  Ran missing = Kovra({"shell", d / "nothing.kovc", "-c", "from('x').get()"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(fs::exists(d / "nothing.kovc"));
}

TEST(Shell, UsersAndGrantsDecideWhatALoginMayDo) {
  Dir d;
  const std::string db = d / "db.kovc";
  ASSERT_EQ(Kovra({"shell", "--create", db, "-c", kBooks}).status, 0);
  const std::string rootpw = d.Write("root.pw", "root password 1\n");
  const std::string annpw = d.Write("ann.pw", "ann password 1\n");
  Ran admin = Kovra({"shell", db},
                    "create_user -n root --password-file " + rootpw + "\n" +
                        "create_user -n ann --password-file " + annpw + "\n" +
                        "grant -n ann -s books -p read\n"
                        "users\n");
  ASSERT_EQ(admin.status, 0) << Show(admin);
  EXPECT_NE(admin.out.find("root | "), std::string::npos) << admin.out;
  EXPECT_NE(admin.out.find("| *:admin"), std::string::npos) << admin.out;
  EXPECT_NE(admin.out.find("| books:read"), std::string::npos) << admin.out;

  struct Case {
    std::string user, pwfile, script;
    int status;
    std::string err;  // a part of the error stream
  } cases[] = {
      {"ann", annpw, "from('books').get();", 0, ""},
      {"ann", annpw, "from('books').insert_one({id: 9, title: 'x'});", 1, "needs write on 'books'"},
      {"ann", annpw, "create_user -n bob --password-file " + annpw, 1, "needs admin on '*'"},
      {"ann", rootpw, "from('books').get();", 1, "wrong user name or password"},
      {"root", rootpw, "drop_user -n root", 1, "the root user cannot be deleted"},
      {"root", rootpw, "revoke -n ann -s books", 0, ""},
      {"ann", annpw, "from('books').get();", 1, "needs read on 'books'"},
  };
  for (const Case& c : cases) {
    Ran r = Kovra({"shell", db, "-u", c.user, "--password-file", c.pwfile, "-c", c.script});
    EXPECT_EQ(r.status, c.status) << c.user << ": " << c.script << "\n" << Show(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.script << "\n" << Show(r);
  }
  // The login's password may come from the environment.
  Ran env = Kovra({"shell", db, "-u", "root", "-c", "users"}, "", {{"KOVRA_PASSWORD", "root password 1"}});
  EXPECT_EQ(env.status, 0) << Show(env);
}

TEST(Shell, OnATerminalEditsLinesAsksPasswordsWithoutEchoAndKeepsHistory) {
  Dir d;
  const std::string db = d / "db.kovc";
  ASSERT_EQ(Kovra({"shell", "--create", db, "-c", kBooks}).status, 0);
  const std::string secret = "terminal secret 42";
  {
    Terminal t({"shell", db}, d.Home());
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
    // Line editing: the typed word is taken back with backspaces before the line is sent.
    t.Type("from('books')\r");
    ASSERT_TRUE(t.Await("..> ")) << t.Shown();
    t.Type("  .where({id: 2}).fields('tipo\x7f\x7f\x7f\x7ftitle').get();\r");
    ASSERT_TRUE(t.Await("(1 row(s))")) << t.Shown();
    t.Type("create_user -n ann\r");
    ASSERT_TRUE(t.Await("password for ann: ")) << t.Shown();
    t.Type(secret + "\r");
    ASSERT_TRUE(t.Await("again: ")) << t.Shown();
    t.Type(secret + "\r");
    ASSERT_TRUE(t.Await("user 'ann' created")) << t.Shown();
    t.Type("quit\r");
    EXPECT_EQ(t.Wait(), 0) << t.Shown();
    EXPECT_NE(t.Shown().find("a, \"b\""), std::string::npos) << t.Shown();
    EXPECT_EQ(t.Shown().find(secret), std::string::npos) << "the password was echoed";
  }
  // The history file holds the lines, never the password, and is the owner's only.
  std::ifstream h(d / "home/history");
  std::stringstream ss;
  ss << h.rdbuf();
  EXPECT_NE(ss.str().find("create_user\\040-n\\040ann"), std::string::npos) << ss.str();
  EXPECT_EQ(ss.str().find(secret), std::string::npos);
  EXPECT_EQ(fs::status(d / "home/history").permissions() & fs::perms::group_all, fs::perms::none);
  // The password typed at the terminal logs ann in.
  Ran ann = Kovra({"shell", db, "-u", "ann", "-c", "schemas"}, "", {{"KOVRA_PASSWORD", secret}});
  EXPECT_EQ(ann.status, 0) << Show(ann);
}

// Ctrl-C at a hidden prompt: a tool stops as killed by the interrupt, with the terminal's echo
// back on; the shell drops the command and prompts again.
TEST(Shell, CtrlCAtAPasswordPromptStopsWithTheEchoBackOn) {
  Dir d;
  const std::string db = d / "db.kovc";
  ASSERT_EQ(Kovra({"shell", "--create", db, "-c", kBooks}).status, 0);
  {
    Terminal t({"backup", db, d / "x.kvz"}, d.Home());
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.Await("backup passphrase: ")) << t.Shown();
    EXPECT_FALSE(t.Echoes());
    t.Type("half a pass");
    t.Type("\x03");
    EXPECT_EQ(t.Wait(), 128 + SIGINT) << t.Shown();
    EXPECT_TRUE(t.Echoes()) << "the tool left the terminal without echo";
    EXPECT_FALSE(fs::exists(d / "x.kvz") || fs::exists(d / "x.kvz.tmp"));
  }
  {
    Terminal t({"shell", db}, d.Home());
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
    t.Type("create_user -n bob\r");
    ASSERT_TRUE(t.Await("password for bob: ")) << t.Shown();
    t.Type("half a pass\x03");
    ASSERT_TRUE(t.Await("interrupted")) << t.Shown();
    ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
    t.Type("quit\r");
    EXPECT_EQ(t.Wait(), 0) << t.Shown();
    EXPECT_TRUE(t.Echoes());
  }
  Ran users = Kovra({"shell", db, "-c", "users"});
  EXPECT_EQ(users.status, 0) << Show(users);
  EXPECT_EQ(users.out.find("bob"), std::string::npos) << "the interrupted user was made";
}

// A schema "big" of 100,000 rows, made by a script from a file; updating all of its rows takes
// a while, so a script of such updates is still running when an interrupt comes.
void MakeBig(const Dir& d, const std::string& db) {
  std::string script =
      "create_schema('big').fields({id: {type: int64, primary_key: true}, v: {type: string}})"
      ".commit();\nfrom('big').insert_many([";
  for (int i = 0; i < 100000; ++i) script += (i ? ", {id: " : "{id: ") + std::to_string(i) + "}";
  script += "]);\n";
  Ran r = Kovra({"shell", db, d.Write("big.kql", script)});
  ASSERT_EQ(r.status, 0) << Show(r);
}

// A line of `n` statements that each update every row of "big".
std::string SlowLine(int n) {
  std::string line;
  for (int i = 0; i < n; ++i) {
    line += "from('big').all().update({v: 'v" + std::to_string(i) + "'}); ";
  }
  return line;
}

// Waits until `file` grows past `size` (a commit has reached it), reading the terminal
// meanwhile; false after a minute.
bool AwaitGrowth(Terminal& t, const std::string& file, uintmax_t size) {
  for (int i = 0; i < 6000; ++i) {
    std::error_code ec;
    if (fs::file_size(file, ec) > size && !ec) return true;
    t.Drain(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs a line of slow updates, interrupts it once a commit has reached the log, and waits for
// the interrupt's error and the prompt.
void InterruptASlowLine(Terminal& t, const std::string& db) {
  const std::string wal = db + "/wal.log";
  const uintmax_t before = fs::file_size(wal);
  t.Type(SlowLine(30) + "\r");
  ASSERT_TRUE(AwaitGrowth(t, wal, before)) << t.Shown();
  t.Type("\x03");
  ASSERT_TRUE(t.Await("error: interrupted")) << t.Shown();
  ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
}

TEST(Shell, CtrlCDropsTheLineOrStopsTheRunningScriptAndCtrlDLeaves) {
  Dir d;
  const std::string db = d / "db.kovc";
  ASSERT_EQ(Kovra({"shell", "--create", db, "-c", kBooks}).status, 0);
  MakeBig(d, db);
  Terminal t({"shell", db}, d.Home());
  ASSERT_TRUE(t.Started());
  ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
  // At the prompt: the statement begun on an earlier line goes with the line.
  t.Type("from('books')\r");
  ASSERT_TRUE(t.Await("..> ")) << t.Shown();
  t.Type("  .where({id: 1})");
  t.Type("\x03");
  ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
  t.Type("from('books').fields('id').get();\r");
  ASSERT_TRUE(t.Await("(2 row(s))")) << t.Shown();

  // While a script runs: the statement running ends, no later one starts, the prompt returns.
  ASSERT_NO_FATAL_FAILURE(InterruptASlowLine(t, db));
  const std::string shown = t.Shown();
  size_t updates = 0;
  for (size_t at = shown.find("updated in big"); at != std::string::npos;
       at = shown.find("updated in big", at + 1)) {
    ++updates;
  }
  EXPECT_LT(updates, 30u) << "the interrupted script ran to its end";
  t.Type("from('books').where({id: 1}).fields('title').get();\r");
  ASSERT_TRUE(t.Await("Ince Memed")) << t.Shown();
  // Ctrl-D on an empty line leaves, with a statement left unfinished not run.
  t.Type("from('books').delete()\r");
  ASSERT_TRUE(t.Await("..> ")) << t.Shown();
  ASSERT_TRUE(t.AwaitEditor()) << t.Shown();
  t.Type("\x04");
  EXPECT_EQ(t.Wait(), 0) << t.Shown();

  Ran count = Kovra({"shell", db, "--csv", "-c", "from('books').fields('id').get()"});
  EXPECT_EQ(count.out, "id\n1\n2\n") << "the unfinished delete ran";
}

// kovra serve over a data directory, on a free loopback port, until the test ends.
class Serving {
 public:
  Serving(const std::string& data, const std::string& home, const std::string& logs) {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = tavik::httpserver::testing::FreePort();
      std::vector<std::string> args = {KOVRA_EXE, "serve", "--data", data, "--listen",
                                       "127.0.0.1:" + std::to_string(port_)};
      std::vector<std::string> env = {"KOVRA_HOME=" + home, "PATH=/usr/bin:/bin"};
      auto argv = testing::CStrings(args);
      auto envp = testing::CStrings(env);
      const std::string base = logs + "/serve" + std::to_string(attempt);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      pid_t pid = -1;
      if (::posix_spawn(&pid, KOVRA_EXE, &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
      posix_spawn_file_actions_destroy(&fa);
      // A port taken meanwhile by another program ends the server: it is tried again.
      proc_ = std::make_unique<tavik::cli::testing::Started>(pid, base + ".out", base + ".err");
      ready_ = pid > 0 && proc_->WaitErr("listening on");
    }
  }
  bool ready() const { return ready_; }
  std::string Url(const std::string& user, const std::string& db) const {
    return "kovra://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  std::string Log() const { return proc_->Err(); }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<tavik::cli::testing::Started> proc_;
};

TEST(Shell, OverKovraServeLogsInRunsQueriesAndIsRefusedWhatTheUserMayNot) {
  Dir d;
  fs::create_directories(d / "data");
  const std::string db = d / "data/shop.kovc";
  ASSERT_EQ(Kovra({"shell", "--create", db, "-c", kBooks}).status, 0);
  MakeBig(d, db);
  const std::string rootpw = d.Write("root.pw", "root password 1\n");
  const std::string annpw = d.Write("ann.pw", "ann password 1\n");
  ASSERT_EQ(Kovra({"shell", db},
                  "create_user -n root --password-file " + rootpw + "\n" +
                      "create_user -n ann --password-file " + annpw + "\n" +
                      "grant -n ann -s books -p read\n")
                .status,
            0);
  Serving server(d / "data", d / "home", d / "");
  ASSERT_TRUE(server.ready()) << server.Log();
  const testing::Env home = d.Home();
  auto with = [&](const std::string& password) {
    testing::Env e = home;
    e["KOVRA_PASSWORD"] = password;
    return e;
  };

  struct Case {
    std::string user, password, script;
    int status;
    std::string out, err;  // parts of the output and error streams
  } cases[] = {
      {"ann", "ann password 1", "from('books').order({id: 'asc'}).get();", 0,
       "1  | Ince Memed\n2  | a, \"b\"\n(2 row(s))", ""},
      {"ann", "ann password 1", "from('books').insert_one({id: 9, title: 'x'});", 1, "",
       "needs write on 'books'"},
      {"ann", "ann password 1", "create_user -n bob --password-file " + annpw, 1, "",
       "needs admin on '*'"},
      {"ann", "root password 1", "from('books').get();", 1, "", "Unauthenticated"},
      {"root", "root password 1", "from('books').insert_one({id: 9, title: 'x'});", 0,
       "1 row(s) inserted in books.", ""},
  };
  for (const Case& c : cases) {
    Ran r = Kovra({"shell", server.Url(c.user, "shop"), "-c", c.script}, "", with(c.password));
    EXPECT_EQ(r.status, c.status) << c.user << ": " << c.script << "\n" << Show(r);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.script << "\n" << Show(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.script << "\n" << Show(r);
  }

  // At a terminal: the password is asked without echo, a refusal leaves the shell running.
  {
    Terminal t({"shell", server.Url("ann", "shop")}, home);
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.Await("password")) << t.Shown();
    t.Type("ann password 1\r");
    ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
    t.Type("from('books').insert_one({id: 10, title: 'y'});\r");
    ASSERT_TRUE(t.Await("needs write on 'books'")) << t.Shown();
    t.Type("from('books').fields('id').order({id: 'asc'}).get();\r");
    ASSERT_TRUE(t.Await("(3 row(s))")) << t.Shown();
    // Keys typed before the prompt would reach the terminal's own line discipline.
    ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
    ASSERT_TRUE(t.AwaitEditor()) << t.Shown();
    t.Type("\x04");
    EXPECT_EQ(t.Wait(), 0) << t.Shown();
    EXPECT_EQ(t.Shown().find("ann password 1"), std::string::npos) << "the password was echoed";
  }

  // Ctrl-C ends a server's call at once and the session goes on.
  {
    Terminal t({"shell", server.Url("root", "shop")}, with("root password 1"));
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
    ASSERT_NO_FATAL_FAILURE(InterruptASlowLine(t, db));
    t.Type("from('books').where({id: 1}).fields('title').get();\r");
    ASSERT_TRUE(t.Await("Ince Memed")) << t.Shown();
    ASSERT_TRUE(t.Await("kovra> ")) << t.Shown();
    t.Type("quit\r");
    EXPECT_EQ(t.Wait(), 0) << t.Shown();
  }
}

TEST(Info, ReportsTheSchemasRowsAndFiles) {
  Dir d;
  const std::string db = d / "db.kovc";
  ASSERT_EQ(Kovra({"shell", "--create", db, "-c", kBooks}).status, 0);
  Ran r = Kovra({"info", db});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("encryption  none\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nbooks  | 2    | 1 "), std::string::npos) << r.out;
  Ran j = Kovra({"info", "--json", db});
  EXPECT_NE(j.out.find("\"schemas\":[{\"name\":\"books\",\"rows\":2,\"files\":1"),
            std::string::npos)
      << j.out;
  Ran none = Kovra({"info", d / "missing"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("is not a Kovra container"), std::string::npos) << Show(none);
}

}  // namespace
}  // namespace kovra::cli
