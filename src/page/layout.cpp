#include "page/layout.h"

#include <array>

#include "base/filepath.h"
#include "base/format.h"
#include "base/thread_caches.h"
#include "base/utf8.h"
#include "page/html_document.h"
#include "page/layout_keep.h"
#include "runtime/fast_paths.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "ssr/escape.h"
#include "stdlib/args.h"

namespace tavik::page {

namespace {

using runtime::Context;
using runtime::Value;

std::string Joined(const ssr::Section& s) {
  std::string out;
  for (size_t i = 0; i < s.Parts().size(); ++i) {
    if (i > 0) out += '\n';
    out += s.Parts()[i];
  }
  return out;
}

// `text` with every `from` replaced by `to`, written over `out`; false, and `out` left as it is,
// when `text` has none.
bool ReplaceInto(std::string_view text, std::string_view from, std::string_view to,
                 std::string& out) {
  size_t hit = text.find(from);
  if (hit == std::string_view::npos) return false;
  out.clear();
  out.reserve(text.size() + to.size());
  size_t at = 0;
  for (; hit != std::string_view::npos; at = hit + from.size(), hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at);
  return true;
}

// Replaces every `from` in `text` by `to`; a text without `from` is left as it is.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  if (ReplaceInto(text, from, to, out)) text = std::move(out);
}

// The layout path against the application directory. Pages of one program ask for the same
// path again and again, so each thread keeps its last answer.
const std::string& LayoutPath(const Context& ctx, std::string_view layout_path) {
  struct Last {
    std::string cwd, layout, path;
  };
  thread_local Last last;
  if (base::IsAbsPath(layout_path)) {
    last = Last{};
    last.path = std::string(layout_path);
    return last.path;
  }
  const std::string_view cwd = ctx.Cwd();
  if (last.path.empty() || last.cwd != cwd || last.layout != layout_path) {
    last.path = base::JoinPath({cwd, layout_path});
    last.cwd = std::string(cwd);
    last.layout = std::string(layout_path);
  }
  return last.path;
}

// The object a layout sees as $page, holding `body` (raw HTML) shared.
Value PageInfoOf(const ssr::Document& page, Value body) {
  // Built in one step, in the object's own room: no search, one allocation.
  static const runtime::RowKeys kKeys({"title", "lang", "indexable", "body", "head"});
  return Value(runtime::Object::FromRow(kKeys, [&](size_t i) -> Value {
    switch (i) {
      case 0:
        return runtime::NewStr(page.Title);
      case 1:
        return runtime::NewStr(page.Lang.empty() ? "tr" : page.Lang);
      case 2:
        return Value::Bool(page.Indexable);
      case 3:
        return body;
      default:
        return Value::Raw(Joined(page.Head));
    }
  }));
}

// The layout's document, run with $page; a layout that depends on nothing runs once per
// program (the first page's run keeps what it read) unless the run is being stopped, where a run
// would notice the stop.
base::Result<std::shared_ptr<const JoinedPage>> LoadLayout(const Context& ctx,
                                                           const std::string& path,
                                                           const ssr::Document& page,
                                                           const Value& body) {
  auto ready = ctx.PrepareInclude(path);
  if (!ready.ok()) return ready.error();
  const KeptLayout* kept = nullptr;
  if (runtime::FastPathsOn()) {
    kept = &KeptLayout::Of(*ready->program);
    if (!kept->DependsOnNothing()) {
      kept = nullptr;
    } else if (const JoinedPage* p = kept->Page(); p && !ctx.Done().stop_requested()) {
      // Shared with the program, which outlives every run that uses it.
      return std::shared_ptr<const JoinedPage>(ready->program, p);
    }
  }
  runtime::IncludeVariables vars;
  vars.emplace("page", PageInfoOf(page, body));
  auto scope = ctx.RunInclude(std::move(*ready), vars);
  if (!scope.ok()) return scope.error();
  auto doc = DocumentIn(ctx, **scope, path);
  if (!doc.ok()) return doc.error();
  if (DocumentKind(*doc) != "layout") {
    return ctx.Errorf(
        "%s bir layout degil; dosyada '$doc.type = html_document.types.LAYOUT' satiri eksik", path);
  }
  auto joined = JoinedPageFrom(ctx, *doc);
  if (!joined.ok()) return joined.error();
  if (kept) kept->Keep(*joined);
  return std::make_shared<const JoinedPage>(std::move(*joined));
}

namespace {
// LayOut's two buffers; a server thread about to idle gives them back.
thread_local std::array<std::string, 2> layout_buffers;
const base::ThreadCache layout_buffers_released([] {
  std::array<std::string, 2>().swap(layout_buffers);
});
}  // namespace

// The page (its body given as one text) placed into the layout at `layout_path`, not blank.
base::Result<std::string> LayOut(const Context& ctx, ssr::Document page, std::string body_text,
                                 std::string_view layout_path) {
  const std::string path = LayoutPath(ctx, layout_path);
  // One copy of the body, which $page.body shares.
  const Value body_value = Value::Raw(std::move(body_text));
  const std::string_view body = body_value.text();
  auto loaded = LoadLayout(ctx, path, page, body_value);
  if (!loaded.ok()) return loaded.error();
  const JoinedPage* layout = loaded->get();
  // The layout's body filled in, one replacement after another, in two buffers the thread
  // keeps from page to page: the text is written once more, into the page.
  std::array<std::string, 2>& filled = layout_buffers;
  std::string_view text = layout->body;
  size_t next = 0;
  const auto replace = [&](std::string_view from, std::string_view to) {
    if (!ReplaceInto(text, from, to, filled[next])) return false;
    text = filled[next];
    next ^= 1;
    return true;
  };
  if (!replace("${children}", body)) {
    return ctx.Errorf(
        "layout dosyasinda %s isareti yok (%s); sayfa icerigi nereye gelecegi belirsiz",
        "${children}", std::string(layout_path));
  }
  const std::string title = ssr::EscapeText(page.Title);
  const std::string lang = ssr::EscapeText(page.Lang);
  replace("${title}", title);
  replace("${lang}", lang);

  ssr::Document out;
  out.Title = std::move(page.Title);
  out.Lang = std::move(page.Lang);
  out.Class = layout->doc.Class.empty() ? std::move(page.Class) : layout->doc.Class;
  out.SuppressHydrationWarnings = page.SuppressHydrationWarnings;
  out.Indexable = page.Indexable;
  for (const std::string& part : layout->doc.Head.Parts()) {
    std::string head = part;
    ReplaceAll(head, "${title}", title);
    ReplaceAll(head, "${lang}", lang);
    out.Head.Add(std::move(head));
  }
  for (const std::string& part : page.Head.Parts()) out.Head.Add(part);
  std::string rendered = out.RenderWith(text);
  // A buffer grown by one very large page is not kept for the next.
  constexpr size_t kKept = size_t{1} << 16;
  for (std::string& buffer : filled) {
    if (buffer.capacity() > kKept) std::string().swap(buffer);
  }
  return rendered;
}

}  // namespace

base::Result<std::string> ApplyLayout(const Context& ctx, const ssr::Document& page,
                                      std::string_view layout_path) {
  if (base::TrimSpace(layout_path).empty()) return page.Render();
  return LayOut(ctx, page, Joined(page.Body), layout_path);
}

base::Result<std::string> RenderPage(const Context& ctx, const Value& document,
                                     std::string_view layout_path,
                                     std::string_view last_body_part) {
  if (base::TrimSpace(layout_path).empty()) {
    auto page = DocumentFrom(ctx, document);
    if (!page.ok()) return page.error();
    if (!last_body_part.empty()) page->Body.Add(std::string(last_body_part));
    return page->Render();
  }
  auto page = JoinedPageFrom(ctx, document);
  if (!page.ok()) return page.error();
  if (!last_body_part.empty()) {
    if (page->body_parts > 0) page->body += '\n';
    page->body += last_body_part;
  }
  return LayOut(ctx, std::move(page->doc), std::move(page->body), layout_path);
}

Value PageInfo(const ssr::Document& page, std::string_view body) {
  return PageInfoOf(page, Value::Raw(body));
}

}  // namespace tavik::page
