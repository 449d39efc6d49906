/*
 * Serves files from directories that scripts mount under URL prefixes. AddFn checks a script's
 * options, makes the prefix canonical and the directory absolute, and appends the pair to a
 * StaticTable. For a request, Resolve walks the mounts in the order they were added: MountedFile
 * cuts off the prefix, WithinDirectory checks the joined path, and ReadRegularFile loads the
 * bytes. The script object and its bound function share one table, whose mutex guards the list of
 * mounts.
 */
#include "road/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "base/filepath.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "http/media_types.h"
#include "router/pattern.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"

namespace tavik::road {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

// The whole regular file at `path`, or nothing.
std::optional<std::string> ReadRegularFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // The check uses the open descriptor, not the path, so type and size belong to the very file
  // that is read, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // One read may return fewer bytes than asked. A file that shrank after fstat ends the loop
  // early: with st_size 100 and 60 bytes read, the resize below cuts the result to 60.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

base::Result<Value> AddFn(const Context& ctx, const Value& self, StaticTable& table, Args args) {
  constexpr std::string_view fn = "http_server.static";
  static constexpr std::array<std::string_view, 3> kKeys = {"url_path", "directory", "dir"};
  auto o = stdlib::OptionsArg(ctx, fn, args, kKeys);
  if (!o.ok()) return o.error();
  auto url = stdlib::RequiredText(ctx, fn, **o, "url_path");
  if (!url.ok()) return url.error();
  std::string directory;
  const Value* d = (*o)->Get("directory");
  // `dir` counts when `directory` is absent or not text.
  if (d == nullptr || !IsText(*d)) d = (*o)->Get("dir");
  if (d == nullptr || !IsText(*d)) return ctx.Errorf("http_server.static: directory gereklidir");
  directory = std::string(d->text());
  directory = base::IsAbsPath(directory) ? base::CleanPath(directory)
                                         : base::JoinPath({ctx.Cwd(), directory});
  table.Add(router::CanonicalPath(*url), std::move(directory));
  return self;
}

}  // namespace

void StaticTable::Add(std::string url_path, std::string directory) {
  std::lock_guard lock(mu_);
  mounts_.push_back(Mount{std::move(url_path), std::move(directory)});
}

// Returns a copy, so that Resolve can read the disk without holding the mutex and blocking Add.
std::vector<StaticTable::Mount> StaticTable::List() const {
  std::lock_guard lock(mu_);
  return mounts_;
}

// Comparing whole parts matters: from "/srv/a", "/srv/ab/x" is "../ab/x" and lies outside, though
// it starts with the same text. A name such as "..x" is no climb, hence the two separate tests.
bool WithinDirectory(std::string_view directory, std::string_view path) {
  auto rel = base::RelPath(directory, path);
  if (!rel.ok()) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

namespace {

// Whether every part of `rest` names a file the way the router names a part: the file system
// would skip an empty part or a "." and climb for a "..", so guards written for the route path
// would not see the file that is served.
bool PlainParts(std::string_view rest) {
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<std::string_view> MountedFile(std::string_view url_path, std::string_view path) {
  std::string_view rest;
  // The root prefix already ends in the "/" that the other branch looks for after the prefix, so
  // it needs its own case. There, "/static" takes "/static/a" but not "/staticx/a", where an "x"
  // follows the prefix.
  if (url_path == "/") {
    rest = path;
  } else if (path.size() > url_path.size() && path.starts_with(url_path) &&
             path[url_path.size()] == '/') {
    rest = path.substr(url_path.size());
  } else {
    return std::nullopt;
  }
  rest.remove_prefix(1);  // the "/" after the prefix
  if (rest.empty() || !PlainParts(rest)) return std::nullopt;
  return rest;
}

std::optional<StaticTable::File> StaticTable::Resolve(const router::Path& request_path) const {
  const std::string& path = request_path.text();
  // open() would stop at the NUL and see a shorter name than the one checked here.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const std::vector<Mount> mounts = List();
  if (mounts.empty()) return std::nullopt;
  // A mount that cannot deliver the file passes the request on: with two mounts on "/static", a
  // file missing in the first directory is looked for in the second.
  for (const Mount& m : mounts) {
    const std::optional<std::string_view> rest = MountedFile(m.url_path, path);
    if (!rest) continue;
    const std::string joined = base::JoinPath({m.directory, *rest});
    if (!WithinDirectory(m.directory, joined)) continue;
    std::optional<std::string> bytes = ReadRegularFile(joined);
    if (!bytes) continue;
    return File{std::move(*bytes), std::string(http::ContentTypeOf(joined))};
  }
  return std::nullopt;
}

// True does not promise a file: Resolve may still yield nothing for the same path.
bool StaticTable::Covers(const router::Path& path) const {
  std::lock_guard lock(mu_);
  for (const Mount& m : mounts_) {
    if (MountedFile(m.url_path, path.text())) return true;
  }
  return false;
}

Value NewStaticCollection() {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server_static");
  auto table = std::make_shared<StaticTable>();
  const Value self(obj);
  const Value add(
      runtime::NewBoundNative(runtime::StaticName{"http_server.static"}, self,
                              [table](const Context& ctx, const Value& bound, Args args) {
                                return AddFn(ctx, bound, *table, args);
                              }));
  obj->Methods["add"] = add;
  obj->Methods["mount"] = add;
  // Moved last, after the lambda has copied its own reference; moved earlier, the lambda would
  // capture null.
  obj->SetExtra(std::move(table));
  return self;
}

base::Result<Value> AddMount(const Context& ctx, const Value& collection, Args args) {
  const runtime::Instance* obj = collection.AsInstance();
  StaticTable* table = obj ? obj->Extra<StaticTable>() : nullptr;
  // A value without a table comes back unchanged, with no error.
  if (table == nullptr) return collection;
  return AddFn(ctx, collection, *table, args);
}

std::shared_ptr<const StaticTable> SharedStaticTableOf(const Value& collection) {
  const runtime::Instance* obj = collection.AsInstance();
  if (obj == nullptr || obj->ClassName != "http_server_static") return nullptr;
  return obj->ExtraShared<StaticTable>();
}

// The raw pointer does not keep the table alive; SharedStaticTableOf does.
const StaticTable* StaticTableOf(const Value& collection) {
  const runtime::Instance* obj = collection.AsInstance();
  if (obj == nullptr || obj->ClassName != "http_server_static") return nullptr;
  return obj->Extra<StaticTable>();
}

}  // namespace tavik::road
