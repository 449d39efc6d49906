#include "stdlib/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/heap.h"
#include "stdlib/services.h"
#include "stdlib/testing.h"

namespace tavik::stdlib {
namespace {

using runtime::Value;
using testing::FakeRun;
using testing::MessageOf;
using testing::Show;

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

constexpr const char* kClasses = "env_parser, i18n, redis, state";

TEST(Registry, DefaultModulesAndClasses) {
  auto r = Default();
  EXPECT_EQ(Joined(r->ModuleNames()),
            "cache, crypto, db, env_parser, fs, http_server, i18n, json, math, minify_css, "
            "minify_js, modes, mysql, out, path, postgres, redis, security, seo, state, time, url");
  EXPECT_EQ(Joined(r->ClassNames()), kClasses);
  for (const auto& [name, port] : {std::pair{"http_server", 3000}, std::pair{"postgres", 5432},
                                   std::pair{"mysql", 3306}, std::pair{"redis", 6379}}) {
    auto m = r->Module(name);
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ(m->AsModule()->MemberNames(), std::vector<std::string>{"default_port"});
    EXPECT_EQ(Show(m->AsModule()->Members.at("default_port")), std::to_string(port) + ":int16");
  }
}

TEST(Registry, FactoriesBuildAFreshModuleEachTime) {
  auto r = Default();
  EXPECT_NE(r->Module("modes")->object(), r->Module("modes")->object());
  EXPECT_EQ(r->Module("out")->object(), r->Module("out")->object());
  EXPECT_FALSE(r->Module("nope").has_value());
  EXPECT_FALSE(r->Module("raw").has_value());
}

// Look-ups go through an index beside the sorted maps: every listed name is found, a factory
// comes before a ready module of its name, and registering a name again replaces its entry.
TEST(Registry, LookupsSeeEveryRegistration) {
  // Its end frees what the factories build (a module may refer to itself).
  runtime::Heap heap;
  runtime::HeapScope scope(&heap);
  auto r = Default();
  for (const std::string& name : r->ModuleNames()) EXPECT_TRUE(r->Module(name).has_value()) << name;
  FakeRun run;
  const auto ctx = run.Context();
  for (const std::string& name : r->ClassNames()) {
    auto made = r->Construct(ctx, name, {});
    EXPECT_TRUE(made.ok() || MessageOf(made.error()).find("bilinmeyen sinif") == std::string::npos)
        << name;
  }
  Registry own;
  own.RegisterModule(runtime::NewModule("m"));
  // A registered module is pinned, so a copy of it would not keep it alive past its replacement:
  // only its address is kept (the new one is made while the old one still lives).
  const auto* first = own.Module("m")->object();
  own.RegisterModule(runtime::NewModule("m"));
  EXPECT_NE(own.Module("m")->object(), first);
  own.RegisterModuleFactory("m", [] { return runtime::NewInt(7); });
  EXPECT_EQ(Show(*own.Module("m")), "7:int8");
  own.RegisterClass("c", [](const runtime::Context&, runtime::Args) -> base::Result<Value> {
    return runtime::NewInt(1);
  });
  own.RegisterClass("c", [](const runtime::Context&, runtime::Args) -> base::Result<Value> {
    return runtime::NewInt(2);
  });
  auto made = own.Construct(ctx, "c", {});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(Show(*made), "2:int8");
  EXPECT_FALSE(own.Module("c").has_value());
}

// A module registered with its builder is made on its first look-up only, once however many
// threads ask at the same time, and outside the asking run's heap: process-lived and pinned.
TEST(Registry, AModuleWithABuilderIsMadeOnceOnItsFirstLookUp) {
  std::atomic<int> made{0};
  const auto build = [&made] {
    made.fetch_add(1);
    // Slow enough that the threads below all ask while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return runtime::NewModule("m");
  };
  Registry r;
  r.RegisterModule("m", build);
  EXPECT_TRUE(r.IsModule("m"));
  EXPECT_EQ(Joined(r.ModuleNames()), "m");
  EXPECT_EQ(made.load(), 0);
  std::vector<const runtime::HeapObject*> seen(8);
  std::latch together(static_cast<ptrdiff_t>(seen.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&r, &seen, &together, i] {
      together.arrive_and_wait();
      seen[i] = r.Module("m")->object();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const runtime::HeapObject* o : seen) EXPECT_EQ(o, seen[0]);

  Registry in_run;
  in_run.RegisterModule("m", build);
  {
    runtime::Heap heap;
    runtime::HeapScope scope(&heap);
    ASSERT_TRUE(in_run.Module("m").has_value());
  }
  EXPECT_TRUE(in_run.Module("m")->AsModule()->Pinned());

  // Registered again before any look-up: only the later builder runs.
  Registry twice;
  twice.RegisterModule("m", [&made] {
    made.fetch_add(100);
    return runtime::NewModule("m");
  });
  twice.RegisterModule("m", build);
  ASSERT_TRUE(twice.Module("m").has_value());
  EXPECT_EQ(made.load(), 3);
}

TEST(Registry, ConstructMessages) {
  auto r = Default();
  FakeRun run;
  const auto ctx = run.Context();
  const std::pair<const char*, std::string> cases[] = {
      {"out", std::string("\"out\" bir modul, sinif degil: 'new out' yazilmaz, dogrudan kullanilir "
                          "(kayitli siniflar: ") +
                  kClasses + ")"},
      {"modes", std::string("\"modes\" bir modul, sinif degil: 'new modes' yazilmaz, dogrudan "
                            "kullanilir (kayitli siniflar: ") +
                    kClasses + ")"},
      {"widget", std::string("bilinmeyen sinif: \"widget\" (kayitli siniflar: ") + kClasses + ")"},
      {"state", "'new state' henuz uygulanmadi (Faz 2 - uygulama durumu)"},
      {"i18n", "'new i18n' henuz uygulanmadi (Faz 2 - cok dillilik)"},
  };
  for (const auto& [name, want] : cases) {
    auto v = r->Construct(ctx, name, {});
    ASSERT_FALSE(v.ok()) << name;
    EXPECT_EQ(MessageOf(v.error()), want);
  }
}

TEST(Registry, PlannedModulesCarryTheirNote) {
  auto r = Default();
  FakeRun run;
  auto db = r->Module("db");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->AsModule()->Note, "Faz 2 - depolama soyutlamasi");
  auto v = db->AsModule()->Call(run.Context(), {});
  EXPECT_EQ(MessageOf(v.error()), "db modulu henuz uygulanmadi (Faz 2 - depolama soyutlamasi)");
}

TEST(Registry, PlannedSkipsNamesAlreadyPresent) {
  Registry r;
  auto own = runtime::NewModule("db");
  r.RegisterModule(own);
  r.RegisterClass("state", [](const runtime::Context&, runtime::Args) -> base::Result<Value> {
    return runtime::NewStr("mine");
  });
  RegisterPlanned(r);
  EXPECT_EQ(r.Module("db")->object(), own.get());
  FakeRun run;
  EXPECT_EQ(Show(r.Construct(run.Context(), "state", {})), "mine:string");
}

// Every run on every core reads these: pinned, so that reading them writes no count.
TEST(Registry, LibraryModulesAndGlobalsArePinned) {
  auto r = Default();
  for (const char* name : {"url", "json", "math", "out"}) {
    const runtime::Module* m = r->Module(name)->AsModule();
    ASSERT_NE(m, nullptr) << name;
    EXPECT_TRUE(m->Pinned()) << name;
    for (const auto& [member, v] : m->Members) {
      if (const runtime::Native* fn = v.AsNative()) {
        EXPECT_TRUE(fn->Pinned()) << name << "." << member;
      }
    }
  }
  EXPECT_TRUE(r->Globals().at("raw").AsNative()->Pinned());
}

TEST(Registry, RawGlobal) {
  auto r = Default();
  ASSERT_EQ(r->Globals().size(), 1u);
  const runtime::Native* raw = r->Globals().at("raw").AsNative();
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Name, "raw");
  FakeRun run;
  const auto ctx = run.Context();
  const std::vector<Value> tag = {runtime::NewStr("<b>x</b>")};
  auto v = raw->Fn(ctx, tag);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is(runtime::ValueKind::Raw));
  EXPECT_EQ(v->text(), "<b>x</b>");
  EXPECT_EQ(Show(raw->Fn(ctx, std::vector<Value>{Value::Int(5, types::Kind::Int8)})), "5:text");
  // A text in a buffer of its own: the HTML shares it, and the text stays a text.
  const std::vector<Value> long_text = {runtime::NewStr("<i>long enough for a buffer</i>")};
  EXPECT_EQ(Show(raw->Fn(ctx, long_text)), "<i>long enough for a buffer</i>:text");
  EXPECT_EQ(Show(long_text[0]), "<i>long enough for a buffer</i>:string");
  EXPECT_TRUE(raw->Fn(ctx, long_text)->is(runtime::ValueKind::Raw));
  EXPECT_EQ(MessageOf(raw->Fn(ctx, {}).error()), "raw() tek bir deger bekler");
  EXPECT_EQ(MessageOf(raw->Fn(ctx, std::vector<Value>(2, Value::Null())).error()),
            "raw() tek bir deger bekler");
}

TEST(Registry, Servers) {
  Registry r;
  EXPECT_TRUE(r.WaitForServers({}).ok());
  std::vector<std::string> calls;
  r.RegisterServer([&](std::stop_token) -> base::Status {
    calls.push_back("first");
    // Registered while the servers run: not run by this wait.
    r.RegisterServer([&](std::stop_token) -> base::Status {
      calls.push_back("late");
      return {};
    });
    return base::Error("first failed");
  });
  r.RegisterServer([&](std::stop_token) -> base::Status {
    calls.push_back("second");
    return base::Error("second failed");
  });
  EXPECT_TRUE(r.HasServers());
  auto st = r.WaitForServers({});
  EXPECT_EQ(st.error().Message(), "first failed");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  r.ResetServers();
  EXPECT_FALSE(r.HasServers());
}

TEST(Registry, StopSignalReachesServers) {
  Registry r;
  std::stop_source source;
  bool saw_stop = false;
  r.RegisterServer([&](std::stop_token stop) -> base::Status {
    saw_stop = stop.stop_requested();
    return {};
  });
  source.request_stop();
  EXPECT_TRUE(r.WaitForServers(source.get_token()).ok());
  EXPECT_TRUE(saw_stop);
}

TEST(Services, CloseOnEmptyRegistry) {
  CloseServices();
  CloseServices();
}

}  // namespace
}  // namespace tavik::stdlib
