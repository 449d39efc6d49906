#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/kovql/ast.h"

// Argument readers shared by the schema compilers; each error is positioned.
namespace kovra::catalog::readers {

// The one name argument of a statement head, checked against the naming rule for `kind`.
tavik::base::Result<std::string> NameArg(const kovql::Statement& st, std::string_view kind);
// The one object argument of a step.
tavik::base::Result<const kovql::Value*> SingleObject(const kovql::Step& step);
tavik::base::Result<bool> AsBool(const kovql::Value& v, std::string_view option);
tavik::base::Result<int64_t> AsInt(const kovql::Value& v, std::string_view option);
// The text of a String or Ident node, or nullptr when the node is neither.
const std::string* AsName(const kovql::Value& v);
// A date format for a field of `type`: the layout's error when it is refused.
tavik::base::Error CheckFormat(std::string_view type, std::string_view format);

}  // namespace kovra::catalog::readers
