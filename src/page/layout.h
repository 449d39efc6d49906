#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/value.h"
#include "ssr/document.h"

namespace tavik::page {

// The finished page: `page` rendered alone for a blank layout path, else placed into the
// layout's body at ${children}. A relative layout path is taken against the application
// directory, as every other library path is.
base::Result<std::string> ApplyLayout(const runtime::Context& ctx, const ssr::Document& page,
                                      std::string_view layout_path);

// The finished page of the html_document `document`, as ApplyLayout makes it, with
// `last_body_part`, when not empty, added as the last part of the page's body. Reads the body
// as one text when there is a layout.
base::Result<std::string> RenderPage(const runtime::Context& ctx, const runtime::Value& document,
                                     std::string_view layout_path,
                                     std::string_view last_body_part = {});

// The object a layout file sees as $page: title, lang, indexable, body (the page's body parts
// joined by line feeds, given), head.
runtime::Value PageInfo(const ssr::Document& page, std::string_view body);

}  // namespace tavik::page
