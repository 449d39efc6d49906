// Library methods that wait unbound in their instance's table (MethodTable::SetLazy) behave as
// the function values made with the instance would, over random scripts run with the fast paths
// on (methods wait) and off (methods made at once): calls, reads as values, identity, display,
// wrong arguments, methods passed on and called later, arguments that read the same method, and
// instances shared with other threads (services.once, services.set) halfway through.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "interp/script_runner.h"
#include "stdlib/globals.h"
#include "stdlib/registry.h"
#include "stdlib/services.h"

namespace tavik::stdlib {
namespace {

namespace fs = std::filesystem;

using interp::testing::Pick;

// Sources for the first argument of an environment method. The test's app.env defines PORT, NAME
// and an empty EMPTY but no NONE. The show call prints when it is evaluated, which makes the order
// of evaluation part of the compared output, and the last entry calls a method of $e while the
// arguments are being built.
constexpr const char* kKeys[] = {"\"PORT\"",       "\"NAME\"", "\"EMPTY\"", "\"NONE\"",
                                 "show(\"PORT\")", "1",        "null",      "$e.keys()[0]"};
// Sources for the later arguments; $e.get passes a method itself as a value.
constexpr const char* kValues[] = {"1", "\"x\"", "[1, 2]", "{a: 1}", "null", "show(2)", "$e.get"};
constexpr const char* kNames[] = {"\"k1\"", "\"k2\"", "show(\"k1\")", "3"};
constexpr const char* kEnvMethods[] = {"get", "has", "keys", "require"};
// Shares get and has with the environment list, so one name can be read from objects of both
// sorts.
constexpr const char* kStoreMethods[] = {"set", "get", "has", "delete", "del"};
constexpr const char* kObjects[] = {"$e", "$f", "$s", "$g"};

// Returns a reference to the array, which keeps its length in the type. The local kValues hides
// the outer array of that name.
const char* const (&kFuncs())[4] {
  static constexpr const char* kValues[] = {"math.min", "url.decode", "show", "math.round"};
  return kValues;
}

// Makes zero to three arguments without regard to what the method takes, so calls with too few,
// too many or unsuitable arguments come up as well. Only the first is drawn from the names or
// keys, as in "k1", null, 1.
std::string Args(std::mt19937& rng, bool store) {
  std::string a;
  const int n = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int i = 0; i < n; ++i) {
    if (i) a += ", ";
    if (i == 0) {
      a += store ? Pick(rng, kNames) : Pick(rng, kKeys);
    } else {
      a += Pick(rng, kValues);
    }
  }
  return a;
}

// Picks a method from the list that belongs to the object, unlike Step, which also mixes the
// lists.
std::string Call(std::mt19937& rng) {
  const std::string obj = Pick(rng, kObjects);
  const bool store = obj == "$s" || obj == "$g";
  const std::string method = store ? Pick(rng, kStoreMethods) : Pick(rng, kEnvMethods);
  return obj + "." + method + "(" + Args(rng, store) + ")";
}

// Gives one random statement. Three of the twelve draws are plain calls; the others each cover one
// way of using a method as a value, or an unknown name.
std::string Step(std::mt19937& rng) {
  switch (std::uniform_int_distribution<int>(0, 11)(rng)) {
    case 0:
    case 1:
    case 2:
      return "out(" + Call(rng) + ")";
    case 3:
      // The method list is drawn independently of the object, so $m may be asked for a name the
      // object lacks; the statement then fails and the old $m stays.
      return "$m = " + Pick(rng, kObjects) + "." +
             (std::uniform_int_distribution<int>(0, 1)(rng) ? Pick(rng, kStoreMethods)
                                                            : Pick(rng, kEnvMethods));
    case 4:
      // Calls the method away from its object, perhaps many steps after it was read. Before the
      // first successful assignment $m is still null.
      return "out($m(" + Args(rng, true) + "))";
    case 5:
      // Compares methods by identity: with themselves, with the same name on another object, and
      // across two names of one store.
      return "out($m == " + Pick(rng, kObjects) + "." + Pick(rng, kStoreMethods) +
             ", $e.get == " + Pick(rng, kObjects) + ".get, $s.del == $s.delete)";
    case 6:
      return "out(" + Pick(rng, kObjects) + ", $m, " + Pick(rng, kObjects) + ".has)";
    case 7:
      // Just three names, o0 to o2, are used, so a name is likely to recur within the 30 steps.
      return "out($s.once(\"o\" + " + std::to_string(rng() % 3) + ", func() return [" +
             Pick(rng, kObjects) + ", " + Pick(rng, kObjects) + ".get] end func))";
    case 8:
      return "$s.set(\"held\", " + Pick(rng, kObjects) + "." + Pick(rng, kStoreMethods) + ")";
    case 9:
      return "out([\"PORT\", \"X\"].map(" + Pick(rng, kObjects) + ".get))";
    case 10:
      // Both arguments are full calls and may read get of the same object while the outer get is
      // waiting for them.
      return "out(" + Pick(rng, kObjects) + ".get(" + Call(rng) + ", " + Call(rng) + "))";
    default:
      // The name is in neither method list, so the error for an unknown member is compared too.
      return "out(" + Pick(rng, kObjects) + ".nope())";
  }
}

std::string Script(std::mt19937& rng) {
  std::string s = "package lazy\nuse out, env_parser\n\n";
  s += "func show($v)\n    out(\"show \" + $v)\n    return $v\nend func\n\n";
  s += "$e = new env_parser(\"app.env\")\n$f = new env_parser(\"app.env\")\n";
  s += "$s = new lazy_services()\n$g = new lazy_request().globals\n$m = null\n";
  // Each step has its own try, so a failing one does not end the script, and its message is
  // printed and thereby compared.
  for (int i = 0; i < 30; ++i) {
    s +=
        "try\n    " + Step(rng) + "\ncatch ($err)\n    out(\"caught: \" + $err.message)\nend try\n";
  }
  // Reads back the method that a step may have stored under "held", after all the steps have run.
  s += "out(\"held\", $s.get(\"held\"))\n";
  return s;
}

std::string RunWith(bool fast, const fs::path& file) {
  // Each run gets its own registry, which must outlive the script because the runner receives a
  // bare pointer to it.
  std::unique_ptr<Registry> registry = Default();
  registry->RegisterClass("lazy_services", [](const runtime::Context&, runtime::Args) {
    return base::Result<runtime::Value>(NewServicesCollection());
  });
  registry->RegisterClass("lazy_request", [](const runtime::Context&, runtime::Args) {
    return base::Result<runtime::Value>(NewAppRequest());
  });
  std::string out = interp::testing::RunScriptFileWithFastPaths(fast, file, registry.get());
  CloseServices();  // each run starts with no services, as a served run does
  return out;
}

// A random expression of calls of module functions, nested so that the members noted for one
// call are pushed out by the calls in its arguments.
std::string ModuleCall(std::mt19937& rng, int depth) {
  constexpr const char* kLeaves[] = {"1", "-2.5", "\"a b\"", "$x", "null", "\"%41\""};
  constexpr const char* kFuncs[] = {"math.round",        "math.floor",
                                    "math.abs",          "math.min",
                                    "math.max",          "url.encode",
                                    "url.decode",        "$fm",
                                    "math.nope",         "show",
                                    "math.ceil",         "json.encode",
                                    "json.decode",       "security.escape_like",
                                    "modes.development", "modes.is_production"};
  // Depth 0 always gives a leaf, which ends the recursion; above that one draw in four does. From
  // depth 4 at most four calls are nested.
  if (depth == 0 || rng() % 4 == 0) return Pick(rng, kLeaves);
  std::string s = Pick(rng, kFuncs) + "(";
  // One argument is three times as likely as none or two. Since math.min and math.max need at
  // least two, many of their calls take the error path.
  constexpr int kCounts[] = {0, 1, 1, 1, 2};
  const int n = kCounts[rng() % 5];
  for (int i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += ModuleCall(rng, depth - 1);
  }
  return s + ")";
}

std::string ModuleScript(std::mt19937& rng) {
  std::string s = "package calls\nuse out, math, url, json, security, modes\n\n";
  s += "func show($v)\n    out(\"show \" + $v)\n    return $v\nend func\n\n";
  // The loop runs the same eight call sites three times, so later passes meet whatever the earlier
  // ones left behind.
  s += "func body($x, $fm)\n    $i = 0\n    while $i < 3\n";
  for (int i = 0; i < 8; ++i) {
    s += "        try\n            out(" + ModuleCall(rng, 4) +
         ")\n        catch ($err)\n            out(\"caught: \" + $err.message)\n        end try\n";
    // Changes $fm between call sites, so a site that calls $fm may find another function on the
    // next pass.
    if (rng() % 4 == 0) s += "        $fm = " + Pick(rng, kFuncs()) + "\n";
  }
  s += "        $i = $i + 1\n    end while\nend func\n\n";
  // Inside body $x is 3 and $fm starts as math.max; the top-level variables of the same names are
  // set only afterwards, for the calls below.
  s += "body(3, math.max)\n$x = \"top\"\n$fm = url.encode\n";
  for (int i = 0; i < 6; ++i) {
    s += "try\n    out(" + ModuleCall(rng, 4) +
         ")\ncatch ($err)\n    out(\"caught: \" + $err.message)\nend try\n";
  }
  return s;
}

TEST(LazyMethods, CallsAndValuesMatchMethodsMadeAtOnce) {
  // The last argument prepares the script's directory with the app.env that both parsers in Script
  // open.
  interp::testing::RandomScriptsPrintTheSameOnBothPaths(
      "lazy_methods", Script, RunWith, [](const fs::path& dir) {
        std::ofstream(dir / "app.env") << "PORT=8080\nNAME=tavik\nEMPTY=\n";
      });
}

}  // namespace
}  // namespace tavik::stdlib

namespace tavik::stdlib {
namespace {

TEST(ModuleCalls, NotedMembersCallWhatTheMembersCall) {
  interp::testing::RandomScriptsPrintTheSameOnBothPaths("module_calls", ModuleScript, RunWith);
}

}  // namespace
}  // namespace tavik::stdlib
