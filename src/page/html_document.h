#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/env.h"
#include "runtime/module.h"
#include "runtime/value.h"
#include "ssr/document.h"

namespace tavik::page {

// `new html_document([options])`: title and lang taken from the options, other keys ignored.
base::Result<runtime::Value> NewHTMLDocument(const runtime::Context& ctx, runtime::Args args);

// The ready module: types (PAGE, LAYOUT; frozen) and escape.
runtime::Ref<runtime::Module> HTMLDocumentModule();

// The page model of an html_document object, read from its fields as they are now.
base::Result<ssr::Document> DocumentFrom(const runtime::Context& ctx, const runtime::Value& v);

// A document read for a layout, which takes the body only as one text: the page model with
// an empty body, and the body's parts joined by line feeds.
struct JoinedPage {
  ssr::Document doc;
  std::string body;
  size_t body_parts = 0;
};
base::Result<JoinedPage> JoinedPageFrom(const runtime::Context& ctx, const runtime::Value& v);

// "layout" when the type field reads layout in any case, else "page".
std::string DocumentKind(const runtime::Value& document);

// The document a loaded file defined: its $doc, else its only html_document.
base::Result<runtime::Value> DocumentIn(const runtime::Context& ctx, runtime::Env& scope,
                                        std::string_view path);

// html_document.from_file: runs the file (against the working directory) with the receiver's
// `data` object, when there is one, and returns the document it defines.
base::Result<runtime::Value> FromFile(const runtime::Context& ctx, const runtime::Value& document,
                                      runtime::Args args);

}  // namespace tavik::page
