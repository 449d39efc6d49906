/*
 * Gives scripts their file functions as the module `fs`. FSModule binds member names to native
 * functions; those that take a path check their arguments, resolve the path with the context, do
 * the work and return a value or an error that wraps the system's reason. Whole-file reads, writes
 * and listings go through fs_io, while append, remove and chmod call the system directly. The
 * functions share no state of their own.
 */
#include "stdlib/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/filepath.h"
#include "base/sysfile.h"
#include "base/unique_fd.h"
#include "runtime/array.h"
#include "stdlib/args.h"
#include "stdlib/binary.h"
#include "stdlib/fs_io.h"
#include "stdlib/path.h"
#include "stdlib/path_rules.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;

// The resolved path of argument 0 after the argument checks of `name` (`count` arguments).
base::Result<std::string> PathArg(const Context& ctx, std::string_view name, Args args, int count) {
  // A negative count skips this check: extra arguments are then ignored, and a missing path is
  // left for ArgPath to report. fs.remove, fs.mkdir and fs.list work that way.
  if (count >= 0) {
    if (auto st = WantArgs(ctx, name, args, count, count); !st) return st.error();
  }
  auto path = ArgPath(ctx, name, args, 0);
  if (!path) return path.error();
  return ResolvePath(ctx, *path);
}

base::Result<Value> Read(const Context& ctx, Args args) {
  auto path = PathArg(ctx, "fs.read", args, 1);
  if (!path) return path.error();
  auto data = ReadWholeFile(*path);
  if (!data) return ctx.Errorf("dosya okunamadi: %v", data.error());
  return Value::Str(std::move(*data), types::Kind::Text);
}

base::Result<Value> ReadBytes(const Context& ctx, Args args) {
  auto path = PathArg(ctx, "fs.read_bytes", args, 1);
  if (!path) return path.error();
  auto data = ReadWholeFile(*path);
  if (!data) return ctx.Errorf("dosya okunamadi: %v", data.error());
  return NewBinaryValue(std::move(*data));
}

// Parent directories are made first, because WriteWholeFile creates its temporary file beside the
// target. The content is the value's display text, so the float 2.0 is written as "2".
base::Result<Value> Write(const Context& ctx, Args args) {
  auto path = PathArg(ctx, "fs.write", args, 2);
  if (!path) return path.error();
  if (auto st = base::MakeDirs(base::DirName(*path), 0755); !st) {
    return ctx.Errorf("dizin olusturulamadi: %v", st.error());
  }
  if (auto st = WriteWholeFile(*path, args[1].Display()); !st) {
    return ctx.Errorf("dosya yazilamadi: %v", st.error());
  }
  return Value::Null();
}

// Adds to the file in place: O_APPEND puts each write at the current end, and O_CREAT makes a
// missing file. A failure partway leaves the bytes already added.
base::Result<Value> Append(const Context& ctx, Args args) {
  auto path = PathArg(ctx, "fs.append", args, 2);
  if (!path) return path.error();
  if (auto st = base::MakeDirs(base::DirName(*path), 0755); !st) {
    return ctx.Errorf("dizin olusturulamadi: %v", st.error());
  }
  base::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return ctx.Errorf("dosya acilamadi: %v", base::SysError("open", *path, errno));
  const std::string text = args[1].Display();
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`: if 4 of 10 bytes were
  // taken, the next call offers the last 6.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ctx.Errorf("dosya yazilamadi: %v", base::SysError("write", *path, errno));
    done += static_cast<size_t>(n);
  }
  return Value::Null();
}

// A file, or else an empty directory.
base::Result<Value> Remove(const Context& ctx, Args args) {
  auto path = PathArg(ctx, "fs.remove", args, -1);
  if (!path) return path.error();
  if (::unlink(path->c_str()) == 0) return Value::Null();
  // Saved because rmdir overwrites errno. If rmdir says ENOTDIR, the path was no directory and
  // unlink's reason stands; otherwise rmdir's reason is reported, such as "Directory not empty".
  int err = errno;
  if (::rmdir(path->c_str()) == 0) return Value::Null();
  if (errno != ENOTDIR) err = errno;
  return ctx.Errorf("dosya silinemedi: %v", base::SysError("remove", *path, err));
}

base::Result<Value> Mkdir(const Context& ctx, Args args) {
  auto path = PathArg(ctx, "fs.mkdir", args, -1);
  if (!path) return path.error();
  if (auto st = base::MakeDirs(*path, 0755); !st) {
    return ctx.Errorf("dizin olusturulamadi: %v", st.error());
  }
  return Value::Null();
}

base::Result<Value> List(const Context& ctx, Args args) {
  auto path = PathArg(ctx, "fs.list", args, -1);
  if (!path) return path.error();
  auto entries = ReadDir(*path);
  if (!entries) return ctx.Errorf("dizin okunamadi: %v", entries.error());
  std::vector<Value> items;
  items.reserve(entries->size());
  for (DirEntry& e : *entries) items.push_back(runtime::NewStr(std::move(e.name)));
  return Value(runtime::NewArray(std::move(items)));
}

base::Result<Value> Chmod(const Context& ctx, Args args) {
  constexpr std::string_view kName = "fs.chmod";
  if (auto st = WantArgs(ctx, kName, args, 2, 2); !st) return st.error();
  auto path = ArgPath(ctx, kName, args, 0);
  if (!path) return path.error();
  auto perm = ArgInt(ctx, kName, args, 1);
  if (!perm) return perm.error();
  // Must come before OctalDigits, whose loop runs only above zero: -1 would come back as mode 0
  // and take away every permission.
  if (*perm < 0) return ctx.Errorf("fs.chmod: izin negatif olamaz");
  const std::optional<uint32_t> mode = OctalDigits(*perm);
  if (!mode) {
    return ctx.Errorf("fs.chmod: izin sekizlik yazilir, %d gecersiz (ornek: 755, 644)", *perm);
  }
  // Only the permission bits: a stray digit never turns on set-user-ID and the like.
  const std::string target = JoinToCwd(ctx, *path);
  if (::chmod(target.c_str(), static_cast<mode_t>(*mode & 0777)) != 0) {
    return ctx.Errorf("izin ayarlanamadi: %v", base::SysError("chmod", target, errno));
  }
  return args[0];
}

}  // namespace

// Takes decimal digits from the right and puts each three bits further left: 755 gives 5, then 5
// << 3 = 40, then 7 << 6 = 448, together 493, which is 0755. 1890 passes its 0 and stops at the 9.
// Zero skips the loop and gives mode 0.
std::optional<uint32_t> OctalDigits(int64_t perm) {
  uint64_t mode = 0;
  int shift = 0;
  for (int64_t rest = perm; rest > 0; rest /= 10, shift += 3) {
    const int64_t digit = rest % 10;
    if (digit > 7) return std::nullopt;
    if (shift < 64) mode |= static_cast<uint64_t>(digit) << shift;
  }
  return static_cast<uint32_t>(mode);
}

runtime::Ref<runtime::Module> FSModule(ImageMaker image) {
  auto m = runtime::NewModule("fs");
  auto add = [&](const char* member, const char* name, runtime::NativeFn fn) {
    m->Members[member] = Value(runtime::NewNative(name, std::move(fn)));
  };
  add("read", "fs.read", Read);
  add("read_bytes", "fs.read_bytes", ReadBytes);
  add("write", "fs.write", Write);
  add("append", "fs.append", Append);
  add("exists", "fs.exists",
      [](const Context& ctx, Args args) { return PathExists(ctx, "fs.exists", args); });
  add("remove", "fs.remove", Remove);
  add("mkdir", "fs.mkdir", Mkdir);
  add("list", "fs.list", List);
  add("chmod", "fs.chmod", Chmod);
  // Keeps its own copy of the maker, since the module outlives this call. The argument is checked
  // before the maker, so a text argument gets the same message with or without image support.
  add("image", "fs.image", [image](const Context& ctx, Args args) -> base::Result<Value> {
    if (auto st = WantArgs(ctx, "fs.image", args, 1, 1); !st) return st.error();
    std::optional<std::string> bytes = BytesOf(args[0]);
    if (!bytes) {
      return ctx.Errorf("fs.image ikili bir icerik bekler ($file.content gibi), %s verildi",
                        args[0].Type().String());
    }
    // Calling an empty std::function throws, so a missing maker becomes a script error first.
    if (!image) return ctx.Errorf("fs.image: goruntu destegi bu surumde yok");
    return image(ctx, std::move(*bytes));
  });
  return m;
}

}  // namespace tavik::stdlib
