#include "stdlib/out.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "stdlib/args.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;

// Writes the display texts of `args` joined with one blank, then `end`, in one write.
base::Result<Value> Write(const Context& ctx, Args args, std::string_view end) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text.push_back(' ');
    args[i].AppendDisplay(text);
  }
  text += end;
  if (text.empty()) return Value::Null();
  std::ostream& out = ctx.Out();
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();  // lines show up at once in the console and in log files being followed
  if (!out) {
    const int code = errno;
    out.clear();  // a later write may succeed again (a full disk freed)
    return ctx.Errorf("cikti yazilamadi: %v",
                      base::Error(code != 0 ? std::strerror(code) : "yazma basarisiz"));
  }
  return Value::Null();
}

base::Result<Value> Line(const Context& ctx, Args args) { return Write(ctx, args, "\n"); }
base::Result<Value> WriteNoNewline(const Context& ctx, Args args) { return Write(ctx, args, ""); }

}  // namespace

runtime::Ref<runtime::Module> OutModule() {
  auto m = runtime::NewModule("out");
  m->Members["line"] = Value(runtime::NewNative("out.line", Line));
  m->Members["write"] = Value(runtime::NewNative("out.write", WriteNoNewline));
  m->Call = Line;
  return m;
}

}  // namespace tavik::stdlib
