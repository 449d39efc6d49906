#include "page/html_document.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "ast/symbol.h"
#include "base/filepath.h"
#include "page/fields.h"
#include "runtime/array.h"
#include "runtime/freeze.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "ssr/escape.h"
#include "stdlib/args.h"

namespace tavik::page {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Ref;
using runtime::Value;
using runtime::ValueKind;

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

// Where a new document and a new section keep their fields, in the order scripts see them;
// FieldAt looks for each there first.
enum DocumentField : size_t { kTitle, kLang, kClass, kType, kIndexable, kHeadField, kBodyField };
enum SectionField : size_t { kParts, kSuppressHydration };

std::string HTMLOf(const Value& v) {
  if (v.is(ValueKind::Raw)) return std::string(v.text());
  return ssr::EscapeText(v.Display());
}

// The text `in` of `v` (a Str or a Raw) escaped, as a value of kind `k` and sub-kind `sub`.
// Inlined into its two callers: html_document.escape runs it for every escaped cell of a page.
[[gnu::always_inline]] inline Value Escaped(const Value& v, std::string_view in, ValueKind k,
                                            types::Kind sub) {
  // A text with nothing to escape is handed back shared.
  if (!ssr::NeedsEscape(in)) return v.WithTextKind(k, sub);
  // A short one (the usual) is escaped in one pass into room on the stack and copied once; a
  // long one measured first and written where it stays.
  constexpr size_t kShort = 256;
  if (in.size() <= kShort) {
    char room[kShort * 5 + ssr::kEscapeSlack];  // an entity has at most five bytes
    const auto size = static_cast<size_t>(ssr::WriteEscapedLoose(room, in) - room);
    return Value::TextOfSize(k, sub, size, [&](char* out) { std::memcpy(out, room, size); });
  }
  return Value::TextOfSize(k, sub, ssr::EscapedSize(in),
                           [&](char* out) { ssr::WriteEscaped(out, in); });
}

// A part as a value: raw HTML as it is (shared, not copied), anything else as its escaped text.
Value HTMLPart(const Value& v) {
  if (v.is(ValueKind::Raw)) return v;
  if (v.is(ValueKind::Str)) return Escaped(v, v.text(), ValueKind::Raw, types::Kind::Text);
  return Value::Raw(ssr::EscapeText(v.Display()));
}

// The current parts of a section, each as HTML text.
std::vector<std::string> SectionParts(const Value& section) {
  std::vector<std::string> out;
  const Value* parts = InstanceFieldAt(section, kParts, "parts");
  const runtime::Array* list = parts ? parts->AsArray() : nullptr;
  if (list == nullptr) return out;
  out.reserve(list->Items.size());
  for (const Value& item : list->Items) out.push_back(HTMLOf(item));
  return out;
}

base::Result<Value> SectionOf(const Context& ctx, const Value& document, size_t at,
                              std::string_view name) {
  const Value* field = FieldAt(*document.AsInstance()->Fields, at, name);
  if (field == nullptr) return ctx.Errorf("belgede %q bolumu yok", name);
  if (!field->is(ValueKind::Instance)) {
    return ctx.Errorf("belgenin %q bolumu degistirilmis; bolum nesnesi bekleniyordu", name);
  }
  return *field;
}

// The parts that add and prepend insert; all arguments are turned into parts before any is.
base::Result<std::vector<Value>> HTMLValues(const Context& ctx, std::string_view method,
                                            Args args) {
  std::vector<Value> parts;
  parts.reserve(args.size());
  for (const Value& arg : args) {
    if (const runtime::Instance* obj = arg.AsInstance()) {
      Value section = arg;
      if (obj->ClassName == "html_document") {
        auto body = SectionOf(ctx, arg, kBodyField, "body");
        if (!body.ok()) return body.error();
        section = *body;
      } else if (obj->ClassName != "html_head" && obj->ClassName != "html_body") {
        return ctx.Errorf(
            "%s %s nesnesini ekleyemez; HTML parcasi, belge bolumu ya da html_document "
            "bekleniyordu",
            method, obj->ClassName);
      }
      for (std::string& p : SectionParts(section)) parts.push_back(Value::Raw(std::move(p)));
    } else {
      parts.push_back(HTMLPart(arg));
    }
  }
  return parts;
}

// The script-visible names of a section's methods, by section class.
struct SectionNames {
  std::string_view cls, add, prepend, to_string;
};
constexpr SectionNames kHead{"html_head", "html_head.add", "html_head.prepend",
                             "html_head.to_string"};
constexpr SectionNames kBody{"html_body", "html_body.add", "html_body.prepend",
                             "html_body.to_string"};

// The list a section was made with: its methods keep working on it even after a script puts
// another list into `parts`. Held beside the section rather than in the methods' closures, so
// that the methods can wait unmade (most runs call them without reading them as values).
struct SectionList {
  Ref<runtime::Array> list;
  const SectionNames* names;
};

// The list of the section `bound` was made with; null once the run has ended.
const SectionList* ListOf(const Value& bound) {
  const runtime::Instance* s = bound.AsInstance();
  return s ? s->Extra<SectionList>() : nullptr;
}

base::Result<Value> SectionAdd(const Context& ctx, const Value& bound, Args args) {
  const SectionList* sl = ListOf(bound);
  if (sl == nullptr) return bound;
  if (auto st = stdlib::WantArgs(ctx, sl->names->add, args, 1, -1); !st.ok()) return st.error();
  runtime::Array& list = *sl->list;
  // Texts and values only (the common call): nothing can fail and no argument reads a section,
  // so each part goes straight in.
  if (std::none_of(args.begin(), args.end(),
                   [](const Value& a) { return a.is(ValueKind::Instance); })) {
    // A page adds its parts a few at a time, often dozens in all: grown from a start of 16,
    // the list moves its parts a few times rather than at every doubling from one.
    const size_t need = list.Items.size() + args.size();
    if (need > list.Items.capacity()) {
      list.Items.reserve(std::max({need, list.Items.capacity() * 2, size_t{16}}));
    }
    for (const Value& arg : args) {
      // Raw HTML (the usual part) goes in as it is, shared.
      if (arg.is(ValueKind::Raw)) {
        list.Items.push_back(arg);
      } else {
        list.Items.push_back(HTMLPart(arg));
      }
    }
    return bound;
  }
  auto parts = HTMLValues(ctx, sl->names->add, args);
  if (!parts.ok()) return parts.error();
  for (Value& p : *parts) list.Items.push_back(std::move(p));
  return bound;
}

base::Result<Value> SectionPrepend(const Context& ctx, const Value& bound, Args args) {
  const SectionList* sl = ListOf(bound);
  if (sl == nullptr) return bound;
  if (auto st = stdlib::WantArgs(ctx, sl->names->prepend, args, 1, -1); !st.ok()) {
    return st.error();
  }
  auto parts = HTMLValues(ctx, sl->names->prepend, args);
  if (!parts.ok()) return parts.error();
  runtime::Array& list = *sl->list;
  list.Items.insert(list.Items.begin(), std::make_move_iterator(parts->begin()),
                    std::make_move_iterator(parts->end()));
  return bound;
}

base::Result<Value> SectionToString(const Context& ctx, const Value& bound, Args args) {
  const SectionList* sl = ListOf(bound);
  if (sl == nullptr) return Value::Raw(std::string());
  if (auto st = stdlib::WantArgs(ctx, sl->names->to_string, args, 0, 0); !st.ok()) {
    return st.error();
  }
  std::string out;
  for (const Value& item : sl->list->Items) out += HTMLOf(item);
  return Value::Raw(std::move(out));
}

// A section's methods by key, in order, for setting them all at once.
constexpr runtime::MethodTable::LazyBound kHeadMethods[] = {
    {"add", {kHead.add}, SectionAdd},
    {"prepend", {kHead.prepend}, SectionPrepend},
    {"to_string", {kHead.to_string}, SectionToString},
};
constexpr runtime::MethodTable::LazyBound kBodyMethods[] = {
    {"add", {kBody.add}, SectionAdd},
    {"prepend", {kBody.prepend}, SectionPrepend},
    {"to_string", {kBody.to_string}, SectionToString},
};

// A section of a page: its parts list and the methods over it, waiting until a script reads
// one as a value.
Value NewSection(const SectionNames& names) {
  Ref<runtime::Array> list = runtime::NewArray();
  const bool head = &names == &kHead;
  // The fields built in one step, in the object's own room: no search, one allocation.
  static const runtime::RowKeys kHeadKeys({"parts", "suppress_hydration_warnings"});
  static const runtime::RowKeys kBodyKeys({"parts"});
  Ref<runtime::Instance> section = runtime::NewInstance(
      std::string(names.cls), runtime::Object::FromRow(head ? kHeadKeys : kBodyKeys, [&](size_t i) {
        return i == kParts ? Value(list) : Value::Bool(false);
      }));
  section->SetExtra(std::make_shared<SectionList>(SectionList{std::move(list), &names}));
  static const runtime::MethodTable::Shared kHeadShared(
      [](runtime::MethodTable& t) { t.SetLazyAll(kHeadMethods); });
  static const runtime::MethodTable::Shared kBodyShared(
      [](runtime::MethodTable& t) { t.SetLazyAll(kBodyMethods); });
  section->Methods.Share(head ? kHeadShared : kBodyShared);
  return Value(std::move(section));
}

base::Result<Value> ToStringMethod(const Context& ctx, const Value& doc, Args args) {
  if (auto st = stdlib::WantArgs(ctx, "html_document.to_string", args, 0, 0); !st.ok()) {
    return st.error();
  }
  auto page = DocumentFrom(ctx, doc);
  if (!page.ok()) return page.error();
  return Value::Raw(page->Render());
}

base::Result<Value> SetDataMethod(const Context& ctx, const Value& doc, Args args) {
  constexpr std::string_view fn = "html_document.set_data";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  if (auto o = stdlib::ArgObject(ctx, fn, args, 0); !o.ok()) return o.error();
  doc.AsInstance()->Fields->Set("data", args[0]);
  return doc;
}

base::Result<Value> EscapeFn(const Context& ctx, Args args) {
  constexpr std::string_view fn = "html_document.escape";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  auto text = stdlib::ArgText(ctx, fn, args, 0);
  if (!text.ok()) return text.error();
  return Escaped(args[0], *text, ValueKind::Str, types::Kind::String);
}

const runtime::RowKeys& DocumentKeys() {
  static const runtime::RowKeys keys(
      {"title", "lang", "class", "type", "indexable", "head", "body"});
  return keys;
}

constexpr runtime::MethodTable::LazyBound kDocumentMethods[] = {
    {"from_file", {"html_document.from_file"}, FromFile},
    {"set_data", {"html_document.set_data"}, SetDataMethod},
    {"to_string", {"html_document.to_string"}, ToStringMethod},
};

}  // namespace

base::Result<Value> NewHTMLDocument(const Context& ctx, Args args) {
  constexpr std::string_view fn = "new html_document";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 0, 1); !st.ok()) return st.error();
  const runtime::Object* options = nullptr;
  if (args.size() == 1) {
    auto o = stdlib::ArgObject(ctx, fn, args, 0);
    if (!o.ok()) return o.error();
    options = *o;
  }
  // The text option `key` as a new text, else `otherwise`.
  auto option = [&](std::string_view key, std::string_view otherwise) {
    const Value* v = options ? options->Get(key) : nullptr;
    return runtime::NewStr(v && IsText(*v) ? v->text() : otherwise);
  };
  // The fields built in one step, in the object's own room: no search, one allocation.
  Ref<runtime::Object> fields = runtime::Object::FromRow(DocumentKeys(), [&](size_t i) -> Value {
    switch (i) {
      case kTitle:
        return option("title", "");
      case kLang:
        return option("lang", "tr");
      case kClass:
        return runtime::NewStr("");
      case kType:
        return runtime::NewStr("page");
      case kIndexable:
        return Value::Bool(true);
      case kHeadField:
        return NewSection(kHead);
      default:
        return NewSection(kBody);
    }
  });
  Ref<runtime::Instance> doc = runtime::NewInstance("html_document", std::move(fields));
  // Waiting methods: made only when a script reads one as a value.
  static const runtime::MethodTable::Shared kShared(
      [](runtime::MethodTable& t) { t.SetLazyAll(kDocumentMethods); });
  doc->Methods.Share(kShared);
  return Value(std::move(doc));
}

Ref<runtime::Module> HTMLDocumentModule() {
  auto m = runtime::NewModule("html_document");
  auto types = runtime::NewObject();
  types->Set("PAGE", runtime::NewStr("page"));
  types->Set("LAYOUT", runtime::NewStr("layout"));
  const Value table(types);
  runtime::FreezeValue(table);
  m->Members["types"] = table;
  m->Members["escape"] = Value(runtime::NewNative("html_document.escape", EscapeFn));
  return m;
}

namespace {

// Appends a section's current parts to `out`, each as HTML text, joined by line feeds; their
// number.
size_t AppendJoinedParts(std::string& out, const Value& section) {
  const Value* parts = InstanceFieldAt(section, kParts, "parts");
  const runtime::Array* list = parts ? parts->AsArray() : nullptr;
  if (list == nullptr) return 0;
  const std::vector<Value>& items = list->Items;
  if (items.empty()) return 0;
  size_t size = items.size() - 1;  // the line feeds
  bool all_raw = true;
  for (const Value& item : items) {
    if (!item.is(ValueKind::Raw)) {
      all_raw = false;
      break;
    }
    size += item.text().size();
  }
  if (all_raw) {
    // Raw HTML only (what add leaves): the size is exact, so each part is copied straight into
    // place rather than appended, which checks for room and grows at every part.
    const size_t at = out.size();
    out.resize(at + size);
    char* p = out.data() + at;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) *p++ = '\n';
      const std::string_view text = items[i].text();
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    }
    return items.size();
  }
  size = items.size();
  for (const Value& item : items) size += item.is(ValueKind::Raw) ? item.text().size() : 16;
  out.reserve(out.size() + size);
  bool first = true;
  for (const Value& item : items) {
    if (!first) out += '\n';
    first = false;
    if (item.is(ValueKind::Raw)) {
      out += item.text();
    } else {
      ssr::AppendEscapedText(out, item.Display());
    }
  }
  return items.size();
}

// The page model of a document; with `joined_body`, the body's parts go there joined by line
// feeds instead of into the model's body.
base::Status ReadDocument(const Context& ctx, const Value& v, ssr::Document& d,
                          std::string* joined_body, size_t* body_parts) {
  const runtime::Instance* obj = v.AsInstance();
  if (obj == nullptr || obj->ClassName != "html_document") {
    return ctx.Errorf("html_document bekleniyordu, %s verildi", v.Type().String());
  }
  d = ssr::NewDocument();
  const runtime::Object& f = *obj->Fields;
  if (const Value* title = FieldAt(f, kTitle, "title")) d.Title = title->Display();
  if (const Value* lang = FieldAt(f, kLang, "lang")) {
    if (std::string text = lang->Display(); !text.empty()) d.Lang = std::move(text);
  }
  if (const Value* cls = FieldAt(f, kClass, "class")) {
    if (std::string text = cls->Display(); !text.empty()) d.Class = std::move(text);
  }
  if (const Value* idx = FieldAt(f, kIndexable, "indexable")) d.Indexable = idx->Truthy();
  if (const Value* robots = f.Get("allow_robots")) d.Indexable = robots->Truthy();
  auto head = SectionOf(ctx, v, kHeadField, "head");
  if (!head.ok()) return head.error();
  if (const Value* s = InstanceFieldAt(*head, kSuppressHydration, "suppress_hydration_warnings")) {
    d.SuppressHydrationWarnings = s->Truthy();
  }
  for (std::string& p : SectionParts(*head)) d.Head.Add(std::move(p));
  auto body = SectionOf(ctx, v, kBodyField, "body");
  if (!body.ok()) return body.error();
  if (joined_body != nullptr) {
    *body_parts = AppendJoinedParts(*joined_body, *body);
  } else {
    for (std::string& p : SectionParts(*body)) d.Body.Add(std::move(p));
  }
  return {};
}

}  // namespace

base::Result<ssr::Document> DocumentFrom(const Context& ctx, const Value& v) {
  ssr::Document d;
  if (auto st = ReadDocument(ctx, v, d, nullptr, nullptr); !st.ok()) return st.error();
  return d;
}

base::Result<JoinedPage> JoinedPageFrom(const Context& ctx, const Value& v) {
  JoinedPage page;
  if (auto st = ReadDocument(ctx, v, page.doc, &page.body, &page.body_parts); !st.ok())
    return st.error();
  return page;
}

std::string DocumentKind(const Value& document) {
  const runtime::Instance* obj = document.AsInstance();
  const Value* type = obj ? obj->Fields->Get("type") : nullptr;
  if (type && IsText(*type)) {
    std::string_view t = type->text();
    if (t.size() == 6) {
      std::string lower(t);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower == "layout") return "layout";
    }
  }
  return "page";
}

base::Result<Value> DocumentIn(const Context& ctx, runtime::Env& scope, std::string_view path) {
  auto is_document = [](const Value& v) {
    const runtime::Instance* obj = v.AsInstance();
    return obj != nullptr && obj->ClassName == "html_document";
  };
  // Interned once: a look-up by text would search the process-wide name table every page.
  static const ast::Symbol kDoc = ast::Symbol::Intern("doc");
  if (const runtime::Binding* doc = scope.LookupLocal(kDoc)) {
    if (is_document(doc->value)) return doc->value;
  }
  std::vector<std::string> names;
  Value found;
  for (const std::string& name : scope.Names()) {
    const runtime::Binding* b = scope.LookupLocal(std::string_view(name));
    if (b && is_document(b->value)) {
      names.push_back("$" + name);
      found = b->value;
    }
  }
  if (names.size() == 1) return found;
  if (names.empty()) {
    return ctx.Errorf(
        "%s dosyasi bir html_document uretmiyor; dosyada 'new html_document' ile bir belge "
        "olusturun",
        path);
  }
  std::string joined;
  for (const std::string& n : names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  return ctx.Errorf(
      "%s dosyasinda birden fazla html_document var (%s); sayfa olani '$doc' adiyla tanimlayin",
      path, joined);
}

base::Result<Value> FromFile(const Context& ctx, const Value& document, Args args) {
  constexpr std::string_view fn = "html_document.from_file";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  auto path = stdlib::ArgText(ctx, fn, args, 0);
  if (!path.ok()) return path.error();
  const std::string joined =
      base::IsAbsPath(*path) ? std::string(*path) : base::JoinPath({ctx.Cwd(), *path});
  Value data;
  if (const runtime::Instance* doc = document.AsInstance()) {
    const Value* d = doc->Fields->Get("data");
    if (d && d->is(ValueKind::Object)) data = *d;
  }
  auto scope = ctx.IncludeWith(joined, data);
  if (!scope.ok()) return scope.error();
  return DocumentIn(ctx, **scope, joined);
}

}  // namespace tavik::page
