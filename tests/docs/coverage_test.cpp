// The manual names every part of the library and of the command line: each module and its
// members, each class, each method of the library's objects and each command must have a
// heading in docs/ whose code span starts with its name (docs/README.md tells the rule).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "connect/test_servers.h"
#include "interp/interp.h"
#include "interp/script_runner.h"
#include "kovraconn/kovra.h"
#include "library/library.h"
#include "markdown.h"
#include "process.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/module.h"

namespace tavik::docs {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> DocumentedNames() {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(TAVIK_SOURCE_DIR) / "docs")) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    for (std::string& n : HeadingNames(ReadText(e.path()))) names.insert(std::move(n));
  }
  return names;
}

// The methods of a library object and of the library objects in its fields, by their names.
void CollectMethods(const runtime::Value& v, std::set<const void*>& seen,
                    std::set<std::string>& out) {
  const runtime::Instance* inst = v.AsInstance();
  if (inst == nullptr || inst->ClassDef() != nullptr || !seen.insert(inst).second) return;
  for (const runtime::MethodTable::Entry& method : inst->Methods) {
    if (method.first.starts_with("__")) continue;
    if (method.Waiting()) {
      out.insert(std::string(method.lazy_name));  // a method not made yet
    } else if (const runtime::Native* n = method.second.AsNative()) {
      out.insert(std::string(n->Name));
    }
  }
  for (const std::string& key : inst->Fields->Keys()) {
    if (key.starts_with(" ")) continue;
    if (const runtime::Value* f = inst->Fields->Get(key)) CollectMethods(*f, seen, out);
  }
}

void Fill(std::string& text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
}

TEST(DocsCoverage, EveryNameHasAHeading) {
  std::set<std::string> wanted;
  auto registry = library::Default();
  {
    // Factory modules are built as a run builds them, so that the end of this block frees them
    // as the end of a run does.
    runtime::Heap modules_heap;
    runtime::HeapScope in_run(&modules_heap);
    for (const std::string& m : registry->ModuleNames()) {
      wanted.insert(m);
      std::optional<runtime::Value> v = registry->Module(m);
      ASSERT_TRUE(v && v->AsModule()) << m;
      for (const std::string& member : v->AsModule()->MemberNames()) {
        wanted.insert(m + "." + member);
      }
      // Library objects held by modules (crypto.config, session.config, security.csrf).
      std::set<const void*> seen;
      for (const auto& [name, member] : v->AsModule()->Members)
        CollectMethods(member, seen, wanted);
    }
  }
  for (const std::string& c : registry->ClassNames()) wanted.insert("new " + c);

  // Objects of every class and of every method that makes one, made by a script against real
  // servers; their methods are walked from the script's globals.
  std::string why;
  auto pg = connect::testing::PgServer::Start(why);
  ASSERT_TRUE(pg) << why;
  auto my = connect::testing::MariaServer::Start(why);
  ASSERT_TRUE(my) << why;
  std::string tmpl = (fs::temp_directory_path() / "tavik-docs-cov-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::string script = ReadText(fs::path(TAVIK_SOURCE_DIR) / "tests/docs/coverage.tavik");
  Fill(script, "{pg_port}", std::to_string(pg->port()));
  Fill(script, "{pg_password}", connect::testing::PgServer::kPassword);
  Fill(script, "{my_port}", std::to_string(my->port()));
  Fill(script, "{my_password}", connect::testing::MariaServer::kPassword);
  Fill(script, "{testdata}", std::string(TAVIK_SOURCE_DIR) + "/testdata");
  std::ofstream(dir / "main.tavik") << script;
  setenv("HOME", dir.c_str(), 1);
  std::set<std::string> methods;
  const std::string out = interp::testing::RunScriptFile(
      dir / "main.tavik", registry.get(), dir, [&](interp::Interp& in, std::ostream&) {
        std::set<const void*> seen;
        for (const std::string& name : in.Globals().Names()) {
          if (runtime::Binding* b = in.Globals().LookupLocal(name))
            CollectMethods(b->value, seen, methods);
        }
      });
  // As the host does at the end of every run: the database is closed before its directory goes.
  kovraconn::CloseKovra();
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_EQ(out.find("error:"), std::string::npos) << out;
  wanted.insert(methods.begin(), methods.end());

  Finished help = RunProgram({TAVIK_EXE, "help"}, TAVIK_SOURCE_DIR, {{"PATH", "/usr/bin:/bin"}},
                             std::chrono::seconds(30));
  std::istringstream lines(help.out);
  bool commands = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "komutlar:") {
      commands = true;
    } else if (commands && line.starts_with("  ")) {
      wanted.insert("tavik " + line.substr(2, line.find(' ', 2) - 2));
    } else if (commands) {
      break;
    }
  }
  ASSERT_TRUE(wanted.contains("tavik serve")) << help.out;

  const std::set<std::string> have = DocumentedNames();
  std::string missing;
  for (const std::string& n : wanted) {
    if (!have.contains(n)) missing += "\n  " + n;
  }
  EXPECT_TRUE(missing.empty()) << "names without a heading in docs/ (a heading line with `name` "
                                  "or `name(...)` in a code span):"
                               << missing;
}

// Every relative link of the manual leads to a page that exists, and to a heading of it.
TEST(DocsLinks, EveryLinkArrives) {
  const fs::path docs = fs::path(TAVIK_SOURCE_DIR) / "docs";
  std::string broken;
  for (const auto& e : fs::recursive_directory_iterator(docs)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    const std::string text = ReadText(e.path());
    for (const Link& link : Links(text)) {
      const size_t hash = link.target.find('#');
      const std::string file = link.target.substr(0, hash);
      const fs::path target = file.empty() ? e.path() : e.path().parent_path() / file;
      const std::string where = "\n  docs/" + fs::relative(e.path(), docs).string() + ":" +
                                std::to_string(link.line) + ": " + link.target;
      if (!fs::exists(target)) {
        broken += where + " (no such file)";
        continue;
      }
      if (hash == std::string::npos || fs::is_directory(target)) continue;
      const std::vector<std::string> anchors = Anchors(ReadText(target));
      if (std::find(anchors.begin(), anchors.end(), link.target.substr(hash + 1)) ==
          anchors.end()) {
        broken += where + " (no such heading)";
      }
    }
  }
  EXPECT_TRUE(broken.empty()) << "links that lead nowhere:" << broken;
}

}  // namespace
}  // namespace tavik::docs
