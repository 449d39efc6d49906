/*
 * Turns the file parts of a parsed multipart form into `uploaded_file` instances for scripts.
 * UploadedFiles groups the parts by field and hands each one to UploadedFileValue, which reduces
 * the sent name, derives the safe name and extension from the reduced one, and works out type and
 * picture size from the content. The bytes are copied once into a shared string that the save
 * method holds, so saving does not depend on the form still being there.
 */
#include "http/upload.h"

#include <map>
#include <memory>
#include <vector>

#include "base/utf8.h"
#include "http/request.h"
#include "http/sniff.h"
#include "runtime/array.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/binary.h"
#include "stdlib/identifiers.h"

namespace tavik::http {

namespace {

using runtime::Value;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The closure shares ownership of the bytes, so they live as long as the method can be called. On
// success it returns the path as the script gave it.
runtime::NativeFn Save(std::shared_ptr<const std::string> bytes) {
  return [bytes](const runtime::Context& ctx, runtime::Args args) -> base::Result<Value> {
    if (auto st = stdlib::WantArgs(ctx, "uploaded_file.save", args, 1, 1); !st) {
      return st.error();
    }
    auto path = stdlib::ArgText(ctx, "uploaded_file.save", args, 0);
    if (!path) return path.error();
    if (auto st = stdlib::WriteUpload(ctx, *path, *bytes); !st) return st.error();
    return runtime::NewStr(*path);
  };
}

}  // namespace

std::string ReduceFileName(std::string_view sent) {
  // The drive goes first so that "d:rel.txt", which has no separator, still becomes "rel.txt".
  if (sent.size() >= 2 && sent[1] == ':' &&
      ((sent[0] >= 'A' && sent[0] <= 'Z') || (sent[0] >= 'a' && sent[0] <= 'z'))) {
    sent.remove_prefix(2);
  }
  while (!sent.empty() && IsSeparator(sent.back())) sent.remove_suffix(1);
  // Trailing separators are already gone, so "dir/" gives "dir" and not an empty name. When no
  // separator is left, `start` reaches 0 and the whole name is kept.
  size_t start = sent.size();
  while (start > 0 && !IsSeparator(sent[start - 1])) --start;
  std::string_view last = sent.substr(start);
  // ".." would name the parent of whatever directory the script saves into.
  if (last.empty() || last == "." || last == "..") return "dosya";
  return std::string(last);
}

std::string SafeFileName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const base::DecodedRune d = base::DecodeRune(name, i);
    // Steps by whole runes, so a multi-byte character is not cut apart.
    i += d.size;
    const char32_t r = d.rune;
    // Control characters are dropped, not replaced: "tab\there" becomes "tabhere".
    if (r < 32 || r == 127) continue;
    switch (r) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
      case ' ':
        out.push_back('-');
        break;
      default:
        base::AppendRune(out, r);
    }
  }
  // Trimming comes after the replacement so that dashes made above go as well: a name ending in
  // "x\"*:" first ends in "x---" and then in "x".
  const size_t first = out.find_first_not_of(".-");
  if (first == std::string::npos) return "dosya";
  const size_t last = out.find_last_not_of(".-");
  return out.substr(first, last - first + 1);
}

std::string DetectMIME(const FilePart& part) {
  // The sniffer calls empty data plain text, so an empty file skips it and keeps the type the
  // client declared.
  if (!part.data.empty()) {
    const std::string_view sniffed = SniffContentType(part.data);
    // A sniffed type beats the declared one: words sent as application/pdf are reported as
    // text/plain. Only the sniffer's fallback answer lets the declared type through.
    if (sniffed != "application/octet-stream") return NormalizeContentType(sniffed);
  }
  if (!part.content_type.empty()) return NormalizeContentType(part.content_type);
  return "application/octet-stream";
}

Value ImageInfo(std::string_view bytes) {
  const std::optional<PictureHeader> h = ReadPictureHeader(bytes);
  if (!h) return Value::Null();
  auto o = runtime::NewObject();
  o->Set("type", runtime::NewStr(h->type));
  o->Set("width", runtime::NewInt(h->width));
  o->Set("height", runtime::NewInt(h->height));
  return Value(std::move(o));
}

Value UploadedFileValue(const FilePart& part) {
  auto bytes = std::make_shared<const std::string>(part.data);
  const std::string name = ReduceFileName(part.filename);
  const size_t dot = name.rfind('.');
  // Taken after the last dot of the reduced name, with its case kept: "a.PNG" gives "PNG", while
  // "x." and "notes" both give an empty text.
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  runtime::Ref<runtime::Instance> inst = runtime::NewInstance("uploaded_file");
  runtime::Object& f = *inst->Fields;
  f.Set("name", runtime::NewStr(name));
  f.Set("size", runtime::NewInt(static_cast<int64_t>(bytes->size())));
  f.Set("extension", runtime::NewStr(extension));
  f.Set("mime_type", runtime::NewStr(DetectMIME(part)));
  f.Set("content", stdlib::NewBinaryValue(*bytes));
  f.Set("safe_name", runtime::NewStr(SafeFileName(name)));
  f.Set("uuid", runtime::NewStr(stdlib::NewUUID()));
  f.Set("image", ImageInfo(*bytes));
  // Writes the shared bytes captured here; it does not read the `content` field.
  inst->Methods["save"] = Value(runtime::NewNative("uploaded_file.save", Save(bytes)));
  return Value(std::move(inst));
}

Value UploadedFiles(const MultipartForm* form) {
  auto files = runtime::NewObject();
  if (form == nullptr) return Value(std::move(files));
  // Keys and pointers borrow from form->files, which stays unchanged while this function runs. The
  // map visits fields in name order, and each vector keeps the order in which the parts were sent.
  std::map<std::string_view, std::vector<const FilePart*>> by_field;
  for (const FilePart& part : form->files) by_field[part.field].push_back(&part);
  for (const auto& [field, parts] : by_field) {
    std::vector<Value> made;
    for (const FilePart* p : parts) made.push_back(UploadedFileValue(*p));
    // Must come before the move below. For two files under "photos", "photos" is the first one and
    // "photos[]" holds both, the first being the same instance.
    files->Set(field, made.front());
    if (made.size() > 1) {
      files->Set(std::string(field) + "[]", Value(runtime::NewArray(std::move(made))));
    }
  }
  return Value(std::move(files));
}

}  // namespace tavik::http
