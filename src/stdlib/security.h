#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/module.h"
#include "runtime/object.h"

namespace tavik::stdlib {

// The factory module `security`: security response headers, the HTML cleaner, the guard for
// names spliced into query text and the LIKE escaper.
runtime::Ref<runtime::Module> SecurityModule();

// Security headers by name (ascending byte order): the three fixed ones, changed or joined by
// the options when given. Option-key errors name "security.headers" whoever calls it.
base::Result<std::map<std::string, std::string>> BuildSecurityHeaders(
    const runtime::Context& ctx, const runtime::Object* options);

// `text` for a LIKE pattern: backslash, "%" and "_" each get a backslash before them.
std::string EscapeLike(std::string_view text);

}  // namespace tavik::stdlib
