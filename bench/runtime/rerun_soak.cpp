// Memory soak: re-runs a script full of reference cycles (closures over their scope, bound
// methods, instances pointing at each other, arrays and objects holding themselves,
// destructors) thousands of times and checks that the process's resident memory stays flat.
// Usage: tavik_runtime_rerun_soak [re-runs]; exits 1 when memory grew.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "interp/interp.h"
#include "interp/stack.h"
#include "parser/parser.h"
#include "runtime/test_provider.h"

namespace {

constexpr char kScript[] = R"(package soak
dynamic class Node
    $value
    $next
    func __construct($v)
        self.value = $v
    end func
    func link($other)
        self.next = $other
        return self
    end func
    func __destruct()
        self.next = null
    end func
end class
$a = new Node(1)
$b = new Node(2)
$a.link($b)
$b.link($a)
$bound = $a.link
$count = 0
$inc = func()
    $count = $count + 1
    return $count
end func
$inc()
$list = [1, [2, [3]], {k: $inc, m: $bound}]
$list[1][1] = $list
$o = {name: "kendisi"}
$o.me = $o
$fs = []
for $i in [1, 2, 3, 4]
    $fs = $fs + [func() return $i * $count end func]
end for
$text = ""
for $i in [1, 2, 3, 4, 5, 6, 7, 8]
    $text = $text + "satir " + $i
end for
)";

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavik;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10000;
  parser::ParseResult parsed = parser::Parse("/soak.tavik", kScript);
  if (!parsed.errors.empty()) {
    std::fprintf(stderr, "%s\n", parsed.errors[0].Message().c_str());
    return 2;
  }
  const std::shared_ptr<const ast::Program> program = parsed.program;
  runtime::testing::TestProvider provider;
  int status = 0;
  interp::RunOnLargeStack([&] {
    interp::Options o;
    o.file = "/soak.tavik";
    o.provider = &provider;
    o.loader = [program](const std::string&) {
      return base::Result<std::shared_ptr<const ast::Program>>(program);
    };
    std::shared_ptr<interp::Interp> top = interp::New(std::move(o));
    if (auto st = top->Run(program); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      status = 2;
      return;
    }
    long warm = 0;
    for (int i = 1; i <= runs; ++i) {
      auto st = top->Root().RerunWith(runtime::Value(), nullptr);
      if (!st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().Message().c_str());
        status = 2;
        return;
      }
      if (i == runs / 10) warm = ResidentKiB();
      if (i % (runs / 10 > 0 ? runs / 10 : 1) == 0) {
        std::printf("re-runs %6d  resident %6ld KiB\n", i, ResidentKiB());
      }
    }
    // The re-runs did the work: a last one shows what the script built.
    auto scope = top->Root().Rerun(runtime::Value());
    if (!scope.ok()) {
      std::fprintf(stderr, "%s\n", scope.error().Message().c_str());
      status = 2;
      return;
    }
    std::printf("last re-run: $text = %s, $o = %s\n",
                scope->globals->LookupLocal("text")->value.Quoted().c_str(),
                scope->globals->LookupLocal("o")->value.Display().c_str());
    const long last = ResidentKiB();
    // Allow for allocator noise; a leak of one script's objects per run would be many MiB.
    if (last > warm + 2048) {
      std::printf("memory grew by %ld KiB after warm-up\n", last - warm);
      status = 1;
    } else {
      std::printf("flat: %ld KiB after warm-up, %ld KiB at the end\n", warm, last);
    }
    top->RunCleanups();
  });
  return status;
}
