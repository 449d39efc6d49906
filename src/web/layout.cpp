/*
 * Wraps a rendered page in a layout document. LayoutFn only checks and stores the path on the
 * server object; ApplyLayout later takes a path, runs that file through LoadLayout with the page
 * exposed as the variable `page`, and fills the layout's placeholders from the page. The result is
 * a new document that combines the heads of both and is rendered to text. Errors from loading or
 * from a layout without a place for the content go back to the caller.
 */
#include "web/layout.h"

#include <array>

#include "base/filepath.h"
#include "base/utf8.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "ssr/escape.h"
#include "stdlib/args.h"
#include "web/html_document.h"

namespace tavik::web {

namespace {

using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

// Puts a newline between parts but none at the end; a section without parts gives "".
std::string Joined(const ssr::Section& s) {
  std::string out;
  for (size_t i = 0; i < s.Parts().size(); ++i) {
    if (i > 0) out += '\n';
    out += s.Parts()[i];
  }
  return out;
}

// Makes one pass and does not search the inserted text again, so a replacement containing `from`
// cannot loop. `from` must not be empty, or the search would never advance.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// Runs the layout file with the page's data in scope and accepts the result only if it declares
// itself a layout, so an ordinary page used by mistake gives a clear error.
base::Result<ssr::Document> LoadLayout(const Context& ctx, const std::string& path,
                                       const ssr::Document& page) {
  runtime::IncludeVariables vars;
  vars.emplace("page", PageInfo(&page));
  auto scope = ctx.IncludeVars(path, vars);
  if (!scope.ok()) return scope.error();
  auto doc = DocumentIn(ctx, **scope, path);
  if (!doc.ok()) return doc.error();
  if (DocumentKind(*doc) != "layout") {
    return ctx.Errorf(
        "%s bir layout degil; dosyada '$doc.type = html_document.types.LAYOUT' satiri eksik",
        path);
  }
  return DocumentFrom(ctx, *doc);
}

}  // namespace

// Takes a path or an options object and returns the server, so calls can be chained. `server` must
// be an instance.
base::Result<Value> LayoutFn(const Context& ctx, const Value& server, runtime::Args args) {
  constexpr std::string_view fn = "http_server.layout";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  std::string path;
  if (IsText(args[0])) {
    path = std::string(args[0].text());
  } else {
    const runtime::Object* o = args[0].AsObject();
    if (o == nullptr) {
      return ctx.Errorf("http_server.layout bir dosya yolu ya da secenek nesnesi bekler, %s verildi",
                        args[0].Type().String());
    }
    static constexpr std::array<std::string_view, 3> kKeys = {"file", "layout_from_file",
                                                              "from_file"};
    if (auto st = stdlib::CheckKeys(ctx, fn, *o, kKeys); !st.ok()) return st.error();
    bool found = false;
    // The order of kKeys is the precedence: the first key holding text wins, and a key with
    // another kind of value is passed over.
    for (std::string_view key : kKeys) {
      const Value* v = o->Get(key);
      if (v && IsText(*v)) {
        path = std::string(v->text());
        found = true;
        break;
      }
    }
    if (!found) return ctx.Errorf("http_server.layout: file gereklidir");
  }
  if (base::TrimSpace(path).empty()) {
    return ctx.Errorf("http_server.layout: layout dosyasi bos olamaz");
  }
  // The path is stored as given; the file is not opened here, so a missing one does not show up at
  // this call.
  server.AsInstance()->Fields->Set("layout", runtime::NewStr(path));
  return server;
}

// A blank path means no layout, and the page renders by itself. A relative path is resolved
// against the context's working directory.
base::Result<std::string> ApplyLayout(const Context& ctx, const ssr::Document& page,
                                      std::string_view layout_path) {
  if (base::TrimSpace(layout_path).empty()) return page.Render();
  const std::string path = base::IsAbsPath(layout_path)
                               ? std::string(layout_path)
                               : base::JoinPath({ctx.Cwd(), layout_path});
  auto layout = LoadLayout(ctx, path, page);
  if (!layout.ok()) return layout.error();
  const std::string body = Joined(layout->Body);
  // Without this marker the page's content would silently vanish from the output.
  if (body.find("${children}") == std::string::npos) {
    return ctx.Errorf(
        "layout dosyasinda %s isareti yok (%s); sayfa icerigi nereye gelecegi belirsiz",
        "${children}", std::string(layout_path));
  }
  // Title and language are plain text going into markup, so they are escaped; the body parts are
  // inserted as they are.
  const std::string title = ssr::EscapeText(page.Title);
  const std::string lang = ssr::EscapeText(page.Lang);
  std::string text = ReplaceAll(body, "${children}", Joined(page.Body));
  text = ReplaceAll(text, "${title}", title);
  text = ReplaceAll(text, "${lang}", lang);

  ssr::Document out;
  out.Title = page.Title;
  out.Lang = page.Lang;
  // The layout's class wins when it has one; title, language and the two flags come from the page.
  out.Class = layout->Class.empty() ? page.Class : layout->Class;
  out.SuppressHydrationWarnings = page.SuppressHydrationWarnings;
  out.Indexable = page.Indexable;
  for (const std::string& part : layout->Head.Parts()) {
    out.Head.Add(ReplaceAll(ReplaceAll(part, "${title}", title), "${lang}", lang));
  }
  // Page head parts follow the layout's and are copied without filling placeholders.
  for (const std::string& part : page.Head.Parts()) out.Head.Add(part);
  out.Body.Add(std::move(text));
  return out.Render();
}

// The body and head are Raw values because they already are markup. An empty language is reported
// as "tr", and a null page gives the null value.
Value PageInfo(const ssr::Document* page) {
  if (page == nullptr) return Value::Null();
  auto o = runtime::NewObject();
  o->Set("title", runtime::NewStr(page->Title));
  o->Set("lang", runtime::NewStr(page->Lang.empty() ? "tr" : page->Lang));
  o->Set("indexable", Value::Bool(page->Indexable));
  o->Set("body", Value::Raw(Joined(page->Body)));
  o->Set("head", Value::Raw(Joined(page->Head)));
  return Value(std::move(o));
}

}  // namespace tavik::web
