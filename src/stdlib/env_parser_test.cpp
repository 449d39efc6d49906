/*
 * Checks the environment-text parser alone first, then the script objects built from files, then
 * those built from the process environment. Results are turned into text such as "1:string" or
 * "ERR ..." and compared whole, so value, kind and error wording are checked together. The file
 * tests run in a temporary directory and go through NewEnvParser, while the system tests change
 * the real environment and call the module's `system` member. The clock shift and the environment
 * belong to the whole process, so tests that change them put them back or unset their names at the
 * end.
 */
#include "stdlib/env_parser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <thread>
#include <memory>
#include <random>

#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::stdlib {
namespace {

namespace stdfs = std::filesystem;
using runtime::Value;
using testing::CallMember;
using testing::Show;

// The parsed map as "name=value;" pairs in key order, or the error text.
std::string Parsed(std::string_view text) {
  // Errors and maps both come out as one string, so a single table can hold good and bad input. An
  // empty map gives "", which differs from every error because those begin with "ERR ".
  auto r = ParseEnv(text);
  if (!r) return "ERR " + r.error().Message();
  std::string out;
  for (const auto& [k, v] : *r) out += k + "=" + v + ";";
  return out;
}

TEST(ParseEnv, Rules) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"A=1\nB=2", "A=1;B=2;"},
      // Windows line ends, blank, indented and comment lines.
      {"A=1\r\n\r\n  B = 2  \r\n# note\r\n\t#x=y\r\nC=3\r\n", "A=1;B=2;C=3;"},
      {"export A=1", "A=1;"},
      {"export  A=1", "A=1;"},  // the name is trimmed after "export "
      {"exportA=1", "exportA=1;"},
      {"export A", "ERR satir 1: '=' isareti yok"},
      {"\n# c\nA=1\nB", "ERR satir 4: '=' isareti yok"},
      {"A=1\n=2", "ERR satir 2: anahtar adi bos"},
      {"  = 2", "ERR satir 1: anahtar adi bos"},
      {"URL=postgres://u:p@h/db?x=1", "URL=postgres://u:p@h/db?x=1;"},
      {"A = b = c", "A=b = c;"},
      {"Name.With-Odd chars=1", "Name.With-Odd chars=1;"},
      {"D=\"  a # b \\n c\\t\\\"q\\\" \\\\ \\x\"", "D=  a # b \n c\t\"q\" \\ \\x;"},
      {"S='a\\nb # c'", "S=a\\nb # c;"},
      {"B=value # note", "B=value;"},
      {"B=value#kept", "B=value#kept;"},
      {"B=value\t# tab is no blank", "B=value\t# tab is no blank;"},
      {"B=# only comment", "B=# only comment;"},  // trimmed first: nothing before the blank
      {"Q=\"quoted\" # note", "Q=\"quoted\";"},
      {"Q=\"", "Q=\";"},
      {"Q=''", "Q=;"},
      {"E=", "E=;"},
      {"A=1\nA=2", "A=2;"},
      {"b=1\nB=2\na=3", "B=2;a=3;b=1;"},
  };
  // All rows fail on this same source line, so the input is printed to tell which row it was.
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << c.text;
}

class EnvParserTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place and therefore needs a writable buffer. dir_ is
  // set only after it succeeds, so a failed SetUp leaves TearDown an empty path and not the
  // template. The directory becomes the context's cwd, against which relative paths are resolved;
  // the cwd of the process itself is left alone.
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "tavik-env-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto d = std::make_shared<runtime::ContextData>();
    d->cwd = dir_;
    ctx_ = std::make_unique<runtime::Context>(d);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Rewrites an existing file in place, so its inode stays the same; a test that needs another
  // inode has to rename a second file over it. The temporary stream closes at the end of the
  // statement, which puts the bytes in the file before the next stat or read.
  void Put(const std::string& name, std::string_view text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  base::Result<Value> New(std::vector<Value> args) { return NewEnvParser(*ctx_, args); }
  // Takes the method off the instance as a value and calls it without a receiver, so the method
  // must reach the map through what it holds itself.
  static base::Result<Value> Call(const Value& env, const char* method, std::vector<Value> args,
                                  const runtime::Context& ctx) {
    return env.AsInstance()->Methods.at(method).AsNative()->Fn(ctx, args);
  }
  base::Result<Value> Call(const Value& env, const char* method, std::vector<Value> args) {
    return Call(env, method, std::move(args), *ctx_);
  }
  // Accepts any kind of value, so that a test can also pass something other than a bool.
  static runtime::Ref<runtime::Object> Optional(Value v) {
    auto o = runtime::NewObject();
    o->Set("optional", std::move(v));
    return o;
  }

  std::string dir_;
  std::unique_ptr<runtime::Context> ctx_;
};

TEST_F(EnvParserTest, ReadsTheDefaultFile) {
  // The unquoted 1 loses the blanks around it, while the quotes keep the two blanks of SPACE. All
  // four names count towards length, the empty one included.
  Put(".env", "B=2\nEMPTY=\nA= 1 \nSPACE=\"  \"\n");
  const auto env = New({});
  ASSERT_TRUE(env.ok()) << Show(env);
  const runtime::Object& fields = *env->AsInstance()->Fields;
  // The fields are listed in the order they were set; sorted names would put length first.
  EXPECT_EQ(fields.Keys(), (std::vector<std::string>{"path", "length"}));
  EXPECT_EQ(Show(*fields.Get("path")), dir_ + "/.env:string");
  EXPECT_EQ(Show(*fields.Get("length")), "4:int8");
  EXPECT_EQ(Show(Call(*env, "get", {runtime::NewStr("A")})), "1:string");
  // A name that is present but empty still wins over the default. The 5 is returned only for a
  // name that is missing, as with NONE below.
  EXPECT_EQ(Show(Call(*env, "get", {runtime::NewStr("EMPTY"), runtime::NewInt(5)})), ":string");
  EXPECT_EQ(Show(Call(*env, "get", {runtime::NewStr("NONE")})), "null:null?");
  EXPECT_EQ(Show(Call(*env, "get", {runtime::NewStr("NONE"), runtime::NewInt(5)})), "5:int8");
  EXPECT_EQ(Show(Call(*env, "has", {runtime::NewStr("EMPTY")})), "true:bool");
  EXPECT_EQ(Show(Call(*env, "has", {runtime::NewStr("a")})), "false:bool");
  EXPECT_EQ(Show(Call(*env, "require", {runtime::NewStr("B")})), "2:string");
  // require trims the value before testing it, so two quoted blanks count as undefined, although
  // has would answer true for the same name.
  EXPECT_EQ(Show(Call(*env, "require", {runtime::NewStr("SPACE")})),
            "ERR env_parser: \"SPACE\" tanimli degil (" + dir_ + "/.env)");
  EXPECT_EQ(Show(Call(*env, "require", {runtime::NewStr("EMPTY")})),
            "ERR env_parser: \"EMPTY\" tanimli degil (" + dir_ + "/.env)");
  // Map order, not file order: B stands first in the file.
  EXPECT_EQ(Show(Call(*env, "keys", {})), "[\"A\", \"B\", \"EMPTY\", \"SPACE\"]:array");
  // Script changes to the fields reach neither the map nor the path that require names.
  env->AsInstance()->Fields->Set("path", runtime::NewStr("elsewhere"));
  EXPECT_EQ(Show(Call(*env, "require", {runtime::NewStr("X\"")})),
            "ERR env_parser: \"X\\\"\" tanimli degil (" + dir_ + "/.env)");
  EXPECT_EQ(Show(Call(*env, "keys", {runtime::NewStr("x")})),
            "ERR env_parser.keys 0 parametre bekler, 1 verildi");
  EXPECT_EQ(Show(Call(*env, "get", {})),
            "ERR env_parser.get 1-2 arasi parametre bekler, 0 verildi");
}

TEST_F(EnvParserTest, MissingFilesAndOptions) {
  const std::string missing = dir_ + "/conf/app.env";
  const std::string read_error = "ERR env_parser: dosya okunamadi (" + missing + "): open " +
                                 missing + ": No such file or directory";
  // The path is normalized before the file is read, so the error names conf/app.env without the
  // detour through "..".
  EXPECT_EQ(Show(New({runtime::NewStr("conf/../conf/app.env")})), read_error);
  // Only a real bool true makes the file optional. The string "true" leaves the option off without
  // a complaint of its own, so the missing file is still an error.
  EXPECT_EQ(Show(New({runtime::NewStr("conf/app.env"), Value(Optional(runtime::NewStr("true")))})),
            read_error);
  const auto opt = New({runtime::NewStr(missing), Value(Optional(Value::Bool(true)))});
  ASSERT_TRUE(opt.ok()) << Show(opt);
  EXPECT_EQ(Show(*opt->AsInstance()->Fields->Get("length")), "0:int8");
  EXPECT_EQ(Show(*opt->AsInstance()->Fields->Get("path")), missing + ":string");

  // A file that exists but cannot be read fails even when optional.
  stdfs::create_directory(dir_ + "/d.env");
  // Here the read fails with "Is a directory", which is not a not-found error, and only not-found
  // is forgiven by the option.
  EXPECT_EQ(Show(New({runtime::NewStr("d.env"), Value(Optional(Value::Bool(true)))})),
            "ERR env_parser: dosya okunamadi (" + dir_ + "/d.env): read " + dir_ +
                "/d.env: Is a directory");

  Put("bad.env", "# head\n\nOK=1\nNOPE\n");
  EXPECT_EQ(Show(New({runtime::NewStr("bad.env")})),
            "ERR env_parser: satir 4: '=' isareti yok (" + dir_ + "/bad.env)");

  auto wrong = runtime::NewObject();
  wrong->Set("optinal", Value::Bool(true));
  // There is no .env in this directory, so getting the key error shows that the options are
  // checked before the file is looked at.
  EXPECT_EQ(Show(New({runtime::NewStr(".env"), Value(wrong)})),
            "ERR new env_parser: bilinmeyen ayar \"optinal\"; \"optional\" mi demek istediniz?");
  EXPECT_EQ(Show(New({runtime::NewStr(".env"), runtime::NewStr("x")})),
            "ERR new env_parser icin 2. parametre nesne olmalidir, string verildi");
  EXPECT_EQ(Show(New({runtime::NewInt(1)})),
            "ERR new env_parser icin 1. parametre metin olmalidir, int8 verildi");
}

// A file read again on later requests: every change that stat can see is seen, however the
// thread kept what it parsed before.
TEST_F(EnvParserTest, SeesEveryChangeOfTheFile) {
  const std::string path = dir_ + "/.env";
  // Sets access and modification time alike. The change time cannot be set this way: the system
  // moves it to the present on each call. ASSERT needs a function returning void, and a failure
  // leaves only this lambda.
  const auto set_mtime = [&](const std::string& p, time_t sec) {
    const timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // Builds a new object on each call, as a new request would, so each call has to decide again
  // whether the kept parse still holds.
  const auto a = [&] {
    auto env = New({});
    return env.ok() ? Show(Call(*env, "get", {runtime::NewStr("A")})) : Show(env);
  };
  const time_t t0 = 1'000'000'000;
  // The old modification time alone would not do, because the later of modification and change
  // time is what counts, and the change time is now. With the shift, now + 2 < now + 10 holds and
  // the parse is kept.
  ShiftEnvFileClockForTesting(10);  // written now, old enough to be kept by its stamp
  Put(".env", "A=1");
  set_mtime(path, t0);
  EXPECT_EQ(a(), "1:string");
  EXPECT_EQ(a(), "1:string");
  Put(".env", "A=2");  // the same size, a later modification time
  set_mtime(path, t0 + 1);
  EXPECT_EQ(a(), "2:string");
  Put(".env", "A=33");  // the same modification time, another size
  set_mtime(path, t0 + 1);
  EXPECT_EQ(a(), "33:string");
  Put("next.env", "A=44");  // another file put in its place, with the same size and times
  set_mtime(dir_ + "/next.env", t0 + 1);
  ASSERT_EQ(::rename((dir_ + "/next.env").c_str(), path.c_str()), 0);
  EXPECT_EQ(a(), "44:string");
  Put(".env", "A=55\nB");  // an error is no stamp to keep
  EXPECT_EQ(a(), "ERR env_parser: satir 2: '=' isareti yok (" + path + ")");
  // The failed parse kept nothing, so the entry for A=44 is still there with the same inode and
  // the same size of 4 bytes. Its modification time of t0 + 1 no longer matches, which forces a
  // new read.
  Put(".env", "A=66");
  EXPECT_EQ(a(), "66:string");
  // stat now fails, so the kept parse is not even looked up and the read reports the missing file.
  stdfs::remove(path);
  EXPECT_EQ(a(), "ERR env_parser: dosya okunamadi (" + path + "): open " + path +
                     ": No such file or directory");

  // On the real clock a file written just now is read again every time: a rewrite within the
  // same clock tick may keep every part of its stamp.
  ShiftEnvFileClockForTesting(0);
  Put(".env", "A=7");
  set_mtime(path, t0);
  EXPECT_EQ(a(), "7:string");
  // Path, inode, size (3 bytes) and modification time all equal those of A=7, leaving only the
  // change time to differ. The right answer must not depend on that, so the parse of A=7 may not
  // have been kept.
  Put(".env", "A=8");
  set_mtime(path, t0);
  EXPECT_EQ(a(), "8:string");
}

// Random changes through setenv, unsetenv and putenv (values coming back, names coming and
// going, the array growing): each next system() reads what getenv reads.
TEST(EnvParserSystem, SeesEveryChangeLikeGetenv) {
  const testing::FakeRun run;
  const auto m = EnvParserModule();
  const char* const names[] = {"TAVIK_ENV_R0", "TAVIK_ENV_R1", "TAVIK_ENV_R2", "TAVIK_ENV_R3"};
  const char* const values[] = {"", "a", "b", "a=b", "long value with spaces"};
  // putenv stores the pointer it is given, not a copy. A list never moves its elements as it
  // grows, whereas a vector could move the strings and leave the environment pointing at freed
  // memory.
  std::list<std::string> put;  // strings handed to putenv stay alive until unset
  // Fixed seeds make a failing step repeatable. Of the four outcomes below, two are setenv, one is
  // unsetenv and one is putenv.
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    for (int step = 0; step < 200; ++step) {
      const char* name = names[rng() % 4];
      const char* value = values[rng() % 5];
      switch (rng() % 4) {
        case 0:
        case 1:
          ::setenv(name, value, 1);
          break;
        case 2:
          ::unsetenv(name);
          break;
        default:
          ::putenv(put.emplace_back(std::string(name) + "=" + value).data());
          break;
      }
      const auto env = CallMember(*m, "system", run.Context(), {});
      ASSERT_TRUE(env.ok()) << Show(env);
      const runtime::Native* get = env->AsInstance()->Methods.at("get").AsNative();
      for (const char* n : names) {
        const Value key = runtime::NewStr(n);
        const char* want = ::getenv(n);
        // getenv is the reference. A name set to "" must give ":string" and an unset one null, so
        // the two cases cannot be confused.
        EXPECT_EQ(Show(get->Fn(run.Context(), std::span<const Value>(&key, 1))),
                  want ? std::string(want) + ":string" : "null:null?")
            << "seed " << seed << " step " << step << " name " << n;
      }
    }
  }
  // Must run before `put` is destroyed, since the environment may still point into its strings.
  for (const char* n : names) ::unsetenv(n);
}

// Threads share what one of them read while the environment stays the same, and a thread
// that reads after a change sees the change, whoever read before it.
TEST(EnvParserSystem, EachThreadSeesTheEnvironmentOfNow) {
  const auto m = EnvParserModule();
  // Each call starts a new thread, whose own copy of the environment is empty, so it has to go to
  // the shared one. Joining before returning keeps the setenv calls below from running while a
  // thread reads. If the ASSERT fails, `out` stays empty and the caller's comparison fails too.
  const auto read = [&] {
    std::string out;
    std::thread([&] {
      const testing::FakeRun run;
      const auto env = CallMember(*m, "system", run.Context(), {});
      ASSERT_TRUE(env.ok()) << Show(env);
      const runtime::Native* get = env->AsInstance()->Methods.at("get").AsNative();
      const Value key = runtime::NewStr("TAVIK_ENV_SHARED");
      out = Show(get->Fn(run.Context(), std::span<const Value>(&key, 1)));
    }).join();
    return out;
  };
  for (const char* value : {"1", "2", "3"}) {
    ::setenv("TAVIK_ENV_SHARED", value, 1);
    // The first thread finds the shared entries out of date and reads the environment anew; the
    // second finds them matching and takes the same data.
    EXPECT_EQ(read(), std::string(value) + ":string");
    EXPECT_EQ(read(), std::string(value) + ":string");
  }
  ::unsetenv("TAVIK_ENV_SHARED");
  EXPECT_EQ(read(), "null:null?");
}

TEST(EnvParserSystem, WrapsTheProcessEnvironment) {
  ::setenv("TAVIK_ENV_TEST", "a=b", 1);
  const testing::FakeRun run;
  const auto m = EnvParserModule();
  const auto env = CallMember(*m, "system", run.Context(), {});
  ASSERT_TRUE(env.ok()) << Show(env);
  EXPECT_EQ(Show(*env->AsInstance()->Fields->Get("path")), "<ortam>:string");
  const runtime::Native* get = env->AsInstance()->Methods.at("get").AsNative();
  const Value name = runtime::NewStr("TAVIK_ENV_TEST");
  // The entry is split at its first '=', so the one inside the value survives.
  EXPECT_EQ(Show(get->Fn(run.Context(), std::span<const Value>(&name, 1))), "a=b:string");
  // A change of the environment is seen by the next call.
  for (const char* value : {"c", "ccc", ""}) {
    ::setenv("TAVIK_ENV_TEST", value, 1);
    // `env` above keeps the data it was made with. Only an object from a new system() call shows
    // the change, hence a new one in each round.
    const auto again = CallMember(*m, "system", run.Context(), {});
    ASSERT_TRUE(again.ok()) << Show(again);
    const runtime::Native* get_again = again->AsInstance()->Methods.at("get").AsNative();
    EXPECT_EQ(Show(get_again->Fn(run.Context(), std::span<const Value>(&name, 1))),
              std::string(value) + ":string");
  }
  ::unsetenv("TAVIK_ENV_TEST");
  const auto gone = CallMember(*m, "system", run.Context(), {});
  ASSERT_TRUE(gone.ok()) << Show(gone);
  EXPECT_EQ(Show(gone->AsInstance()->Methods.at("get").AsNative()->Fn(
                run.Context(), std::span<const Value>(&name, 1))),
            "null:null?");
  // An explicit null still counts as an argument.
  EXPECT_EQ(Show(CallMember(*m, "system", run.Context(), {Value::Null()})),
            "ERR env_parser.system 0 parametre bekler, 1 verildi");
  ::unsetenv("TAVIK_ENV_TEST");
}

}  // namespace
}  // namespace tavik::stdlib
