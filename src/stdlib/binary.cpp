/*
 * Wraps a byte string as a script instance of class "binary" and supplies the byte work around it:
 * Base64 text, writing to disk and filling a buffer from a reader. The methods of one instance
 * share a single constant string through a shared pointer, so the data lives as long as one of
 * them does. To get the bytes back, BytesOf calls the "__bytes" method that NewBinaryValue
 * registered, so the class name and method name must match in both.
 */
#include "stdlib/binary.h"

#include <memory>

#include "base/filepath.h"
#include "base/sysfile.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/fs_io.h"
#include "stdlib/path_rules.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using Bytes = std::shared_ptr<const std::string>;

// Carries no data; its type alone marks the end-of-input error.
struct EndOfInputDetail : base::ErrorDetail {};

runtime::NativeFn ToBase64(Bytes bytes) {
  return [bytes](const Context& ctx, Args args) -> base::Result<Value> {
    if (auto st = WantArgs(ctx, "binary.to_base64", args, 0, 0); !st) return st.error();
    return runtime::NewStr(Base64(*bytes));
  };
}

runtime::NativeFn ToText(Bytes bytes) {
  return [bytes](const Context& ctx, Args args) -> base::Result<Value> {
    if (auto st = WantArgs(ctx, "binary.to_text", args, 0, 0); !st) return st.error();
    return runtime::NewStr(std::string_view(*bytes));
  };
}

runtime::NativeFn Save(Bytes bytes) {
  return [bytes](const Context& ctx, Args args) -> base::Result<Value> {
    if (auto st = WantArgs(ctx, "binary.save", args, 1, 1); !st) return st.error();
    auto path = ArgPath(ctx, "binary.save", args, 0);
    if (!path) return path.error();
    if (auto st = WriteUpload(ctx, *path, *bytes); !st) return st.error();
    // Gives back the path as the script wrote it, not the joined target.
    return runtime::NewStr(*path);
  };
}

// Ignores context and arguments, which lets BytesOf call it with an empty context and no
// arguments.
runtime::NativeFn RawBytes(Bytes bytes) {
  return [bytes](const Context&, Args) -> base::Result<Value> {
    return runtime::NewStr(std::string_view(*bytes));
  };
}

}  // namespace

Value NewBinaryValue(std::string data) {
  // Taken before the move below, after which the content of data can no longer be relied on. It
  // counts bytes, not characters.
  const size_t length = data.size();
  Bytes bytes = std::make_shared<const std::string>(std::move(data));
  runtime::Ref<runtime::Instance> inst = runtime::NewInstance("binary");
  inst->Fields->Set("length", runtime::NewInt(static_cast<int64_t>(length)));
  inst->Methods["to_base64"] = Value(runtime::NewNative("binary.to_base64", ToBase64(bytes)));
  inst->Methods["to_text"] = Value(runtime::NewNative("binary.to_text", ToText(bytes)));
  inst->Methods["save"] = Value(runtime::NewNative("binary.save", Save(bytes)));
  inst->Methods["__bytes"] = Value(runtime::NewNative("__bytes", RawBytes(bytes)));
  return Value(std::move(inst));
}

std::optional<std::string> BytesOf(const Value& value) {
  const runtime::Instance* inst = value.AsInstance();
  if (inst == nullptr || inst->ClassName != "binary") return std::nullopt;
  auto it = inst->Methods.find("__bytes");
  if (it == inst->Methods.end()) return std::nullopt;
  const runtime::Native* native = it->second.AsNative();
  if (native == nullptr || !native->Fn) return std::nullopt;
  const runtime::Context empty(std::make_shared<const runtime::ContextData>());
  auto r = native->Fn(empty, {});
  if (!r || (!r->is(runtime::ValueKind::Str) && !r->is(runtime::ValueKind::Raw))) {
    return std::nullopt;
  }
  // Copied, because the result that owns the text ends with this function.
  return std::string(r->text());
}

base::Status WriteUpload(const Context& ctx, std::string_view path, std::string_view bytes) {
  // System calls end a path at the first NUL, so a longer path would silently name another file.
  if (path.find('\0') != std::string_view::npos) {
    return ctx.Errorf("dosya yazilamadi: dosya yolu NUL karakteri iceremez");
  }
  const std::string target = JoinToCwd(ctx, path);
  // Creates the parent directories first, as writing a file does not create them.
  if (auto st = base::MakeDirs(base::DirName(target), 0755); !st) {
    return ctx.Errorf("dizin olusturulamadi: %v", st.error());
  }
  if (auto st = WriteWholeFile(target, bytes); !st) {
    return ctx.Errorf("dosya yazilamadi: %v", st.error());
  }
  return {};
}

base::Error EndOfInput() { return base::Error("EOF", std::make_shared<const EndOfInputDetail>()); }

// Goes by the detail's type, so another error that merely reads "EOF" does not match.
bool IsEndOfInput(const base::Error& err) { return err.As<EndOfInputDetail>() != nullptr; }

ReadStep ReadFull(const ReadFn& read, std::span<char> buffer) {
  size_t have = 0;
  while (have < buffer.size()) {
    // The reader gets only the unfilled tail. It must deliver bytes or an error in the end, since
    // a step with neither is simply repeated.
    ReadStep step = read(buffer.subspan(have));
    have += step.n;
    if (step.err) {
      // An error that arrives with the last needed bytes is dropped: for a buffer of 4, steps of 3
      // and 1 with an error give 4 and no error.
      if (have >= buffer.size()) break;
      return {have, std::move(step.err)};
    }
  }
  return {have, {}};
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Plain char may be signed, and a byte above 127 would then spill ones over its neighbours in
  // the shifts below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make four 6-bit indexes: "Man" is 77, 97, 110 and gives 19, 22, 5, 46, which is
    // "TWFu".
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    // Absent bytes count as zero and are shown as padding: "M" gives "TQ==" and "Ma" gives "TWE=".
    const uint32_t v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace tavik::stdlib
