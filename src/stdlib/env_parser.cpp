#include "stdlib/env_parser.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/thread_caches.h"
#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/fs_io.h"
#include "stdlib/path_rules.h"

extern char** environ;

namespace tavik::stdlib {

namespace {

using runtime::Value;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// quoted | 'single quoted' | bare [" #" comment]
std::string ParseEnvValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    const std::string_view in = v.substr(1, v.size() - 2);
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\\' && i + 1 < in.size()) {
        const char next = in[i + 1];
        const char* repl = next == 'n'    ? "\n"
                           : next == 't'  ? "\t"
                           : next == 'r'  ? "\r"
                           : next == '"'  ? "\""
                           : next == '\\' ? "\\"
                                          : nullptr;
        if (repl != nullptr) {
          out += repl;
          ++i;
          continue;
        }
      }
      out.push_back(in[i]);
    }
    return out;
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (size_t at = v.find(" #"); at != std::string_view::npos) v = v.substr(0, at);
  return std::string(Trim(v));
}

// The object's map and path, shared by its methods and never changed.
struct EnvData {
  std::string path;
  EnvMap values;
};

base::Result<Value> Get(const Context& ctx, const EnvData& d, Args args) {
  if (auto st = WantArgs(ctx, "env_parser.get", args, 1, 2); !st) return st.error();
  auto name = ArgText(ctx, "env_parser.get", args, 0);
  if (!name) return name.error();
  if (auto it = d.values.find(*name); it != d.values.end()) return runtime::NewStr(it->second);
  return args.size() == 2 ? args[1] : Value::Null();
}

base::Result<Value> Require(const Context& ctx, const EnvData& d, Args args) {
  if (auto st = WantArgs(ctx, "env_parser.require", args, 1, 1); !st) return st.error();
  auto name = ArgText(ctx, "env_parser.require", args, 0);
  if (!name) return name.error();
  if (auto it = d.values.find(*name); it != d.values.end() && !Trim(it->second).empty()) {
    return runtime::NewStr(it->second);
  }
  return ctx.Errorf("env_parser: %q tanimli degil (%s)", *name, d.path);
}

base::Result<Value> Has(const Context& ctx, const EnvData& d, Args args) {
  if (auto st = WantArgs(ctx, "env_parser.has", args, 1, 1); !st) return st.error();
  auto name = ArgText(ctx, "env_parser.has", args, 0);
  if (!name) return name.error();
  return Value::Bool(d.values.contains(*name));
}

base::Result<Value> Keys(const Context& ctx, const EnvData& d, Args args) {
  if (auto st = WantArgs(ctx, "env_parser.keys", args, 0, 0); !st) return st.error();
  std::vector<Value> names;
  names.reserve(d.values.size());
  for (const auto& entry : d.values) names.push_back(runtime::NewStr(entry.first));
  return Value(runtime::NewArray(std::move(names)));
}

using Body = base::Result<Value> (*)(const Context&, const EnvData&, Args);

// The methods take no receiver: a call reaches the data through the instance, and a method's
// value holds the data itself.
template <Body F>
void AddMethod(runtime::MethodTable& t, std::string_view key, std::string_view name) {
  t.SetLazyPlain(
      key, runtime::StaticName{name},
      [](const Context& ctx, const Value& self, Args args) {
        return F(ctx, *self.AsInstance()->Extra<EnvData>(), args);
      },
      [](const runtime::Instance& owner) -> runtime::NativeFn {
        return [d = owner.ExtraShared<EnvData>()](const Context& ctx, Args args) {
          return F(ctx, *d, args);
        };
      });
}

Value NewEnvInstance(std::shared_ptr<const EnvData> d) {
  runtime::Ref<runtime::Instance> inst = runtime::NewInstance("env_parser");
  inst->Fields->Set("path", runtime::NewStr(d->path));
  inst->Fields->Set("length", runtime::NewInt(static_cast<int64_t>(d->values.size())));
  inst->SetExtra(std::const_pointer_cast<EnvData>(std::move(d)));
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    AddMethod<Get>(t, "get", "env_parser.get");
    AddMethod<Require>(t, "require", "env_parser.require");
    AddMethod<Has>(t, "has", "env_parser.has");
    AddMethod<Keys>(t, "keys", "env_parser.keys");
  });
  inst->Methods.Share(kShared);
  return Value(std::move(inst));
}

Value NewEnvInstance(std::string path, EnvMap values) {
  return NewEnvInstance(
      std::make_shared<const EnvData>(EnvData{std::move(path), std::move(values)}));
}

// The process environment as this thread read it last: a run asks for it on every request, and
// it changes (if ever) only through setenv, unsetenv and putenv, each of which puts a new entry
// pointer into the array (or a new array), so it is kept with the array and entry pointers it
// was made from and made again when any differs. Comparing pointers, not texts, keeps the check
// to a few instructions per entry; a string given to putenv and then changed in place is the one
// change this does not see (nothing in this program does that).
struct SystemEnv {
  char** array = nullptr;
  std::vector<const char*> entries;
  std::shared_ptr<const EnvData> data;

  bool Matches() const {
    char** const now = environ;
    if (now != array) return false;
    size_t i = 0;
    for (char** e = now; e != nullptr && *e != nullptr; ++e, ++i) {
      if (i == entries.size() || entries[i] != *e) return false;
    }
    return i == entries.size();
  }
};
thread_local SystemEnv system_env;

// The environment as a thread last made it, for the other threads: each takes the same values
// under a count of its own (its runs copy the pointer on every request) rather than a copy of
// every entry, which a server's many threads would each hold.
struct SharedSystemEnv {
  std::mutex mu;
  SystemEnv env;  // under mu
};
SharedSystemEnv& SharedEnv() {
  static SharedSystemEnv shared;
  return shared;
}

base::Result<Value> System(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "env_parser.system", args, 0, 0); !st) return st.error();
  if (!system_env.data || !system_env.Matches()) {
    SharedSystemEnv& shared = SharedEnv();
    std::lock_guard lock(shared.mu);
    if (!shared.env.data || !shared.env.Matches()) {
      SystemEnv now;
      now.array = environ;
      EnvMap values;
      for (char** e = now.array; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry = now.entries.emplace_back(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        values.insert_or_assign(std::string(entry.substr(0, eq)),
                                std::string(entry.substr(eq + 1)));
      }
      now.data = std::make_shared<const EnvData>(EnvData{"<ortam>", std::move(values)});
      shared.env = std::move(now);
    }
    auto holder = std::make_shared<const std::shared_ptr<const EnvData>>(shared.env.data);
    const EnvData* data = holder->get();
    system_env.array = shared.env.array;
    system_env.entries = shared.env.entries;
    system_env.data = std::shared_ptr<const EnvData>(std::move(holder), data);
  }
  return NewEnvInstance(system_env.data);
}

// What stat tells of a file's identity and last change.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp Of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
  // Whether the file had last changed some time before `now`: a later change then gives it a
  // later time whatever the file system's clock tick, so an equal stamp means equal bytes. A
  // file changed just now could change again within the same tick and keep its stamp.
  bool SettledBefore(const timespec& now) const {
    constexpr time_t kSettle = 2;  // seconds; far more than any clock tick
    const time_t last = std::max(mtime.tv_sec, ctime.tv_sec);
    return last + kSettle < now.tv_sec;
  }
};

// The environment files this thread parsed last, by path, each with the stamp it had just
// before it was read: a run reads its .env on every request, and the file is read and parsed
// again only when its stamp differs (a file replaced, rewritten or touched), or while it is too
// fresh to be trusted by its stamp.
struct ParsedFile {
  std::string path;
  FileStamp stamp;
  std::shared_ptr<const EnvData> data;
};
constexpr size_t kParsedFilesKept = 8;
std::atomic<int> clock_shift{0};  // seconds, for tests
thread_local std::vector<ParsedFile> parsed_files;
// A server thread about to idle forgets what it read.
const base::ThreadCache env_released([] {
  system_env = SystemEnv{};
  std::vector<ParsedFile>().swap(parsed_files);
});

std::shared_ptr<const EnvData> ParsedBefore(const std::string& path, const FileStamp& stamp) {
  for (const ParsedFile& f : parsed_files) {
    if (f.path == path) return f.stamp == stamp ? f.data : nullptr;
  }
  return nullptr;
}

void KeepParsed(const std::string& path, const FileStamp& stamp,
                std::shared_ptr<const EnvData> data) {
  for (ParsedFile& f : parsed_files) {
    if (f.path == path) {
      f.stamp = stamp;
      f.data = std::move(data);
      return;
    }
  }
  if (parsed_files.size() == kParsedFilesKept) parsed_files.erase(parsed_files.begin());
  parsed_files.push_back(ParsedFile{path, stamp, std::move(data)});
}

}  // namespace

base::Result<EnvMap> ParseEnv(std::string_view text) {
  EnvMap values;
  size_t start = 0;
  for (int line_no = 1; start <= text.size(); ++line_no) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Errorf("satir %d: '=' isareti yok", line_no);
    const std::string_view name = Trim(line.substr(0, eq));
    if (name.empty()) return base::Errorf("satir %d: anahtar adi bos", line_no);
    values.insert_or_assign(std::string(name), ParseEnvValue(Trim(line.substr(eq + 1))));
  }
  return values;
}

base::Result<Value> NewEnvParser(const Context& ctx, Args args) {
  constexpr std::string_view kName = "new env_parser";
  static constexpr std::string_view kOptionKeys[] = {"optional"};
  if (auto st = WantArgs(ctx, kName, args, 0, 2); !st) return st.error();
  std::string_view path_arg = ".env";
  if (!args.empty()) {
    auto p = ArgPath(ctx, kName, args, 0);
    if (!p) return p.error();
    path_arg = *p;
  }
  bool optional = false;
  if (args.size() == 2) {
    auto options = ArgObject(ctx, kName, args, 1);
    if (!options) return options.error();
    if (auto st = CheckKeys(ctx, kName, **options, kOptionKeys); !st) return st.error();
    const Value* opt = (*options)->Get("optional");
    optional = opt != nullptr && opt->is(runtime::ValueKind::Bool) && opt->bool_value();
  }
  std::string path = JoinToCwd(ctx, path_arg);
  // Stamped before it is read: a change meanwhile leaves a stamp that the next look disowns.
  struct stat st {};
  const bool stamped = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const FileStamp stamp = stamped ? FileStamp::Of(st) : FileStamp{};
  if (stamped) {
    if (auto data = ParsedBefore(path, stamp)) return NewEnvInstance(std::move(data));
  }
  auto text = ReadWholeFile(path);
  if (!text) {
    if (optional && IsNotFound(text.error())) return NewEnvInstance(std::move(path), {});
    return ctx.Errorf("env_parser: dosya okunamadi (%s): %v", path, text.error());
  }
  auto values = ParseEnv(*text);
  if (!values) return ctx.Errorf("env_parser: %s (%s)", values.error().Message(), path);
  auto data = std::make_shared<const EnvData>(EnvData{path, std::move(*values)});
  timespec now{};
  if (stamped && ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
      (now.tv_sec += clock_shift.load(std::memory_order_relaxed), stamp.SettledBefore(now))) {
    KeepParsed(path, stamp, data);
  }
  return NewEnvInstance(std::move(data));
}

void ShiftEnvFileClockForTesting(int seconds) { clock_shift.store(seconds); }

runtime::Ref<runtime::Module> EnvParserModule() {
  auto m = runtime::NewModule("env_parser");
  m->Members["system"] = Value(runtime::NewNative("env_parser.system", System));
  return m;
}

}  // namespace tavik::stdlib
