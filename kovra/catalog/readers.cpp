/*
 * Turns parsed argument nodes into plain values, or into errors placed at the node at fault.
 * SingleObject and AsName return pointers into the syntax tree, so the step or value they were
 * given must outlive the result, while NameArg returns a copy. CheckFormat is the exception on
 * positions: it passes on the error of DateLayout and adds none.
 */
#include "kovra/catalog/readers.h"

#include "kovra/catalog/names.h"

namespace kovra::catalog::readers {

namespace base = tavik::base;
using kovql::Errorf;
using kovql::Kind;

base::Result<std::string> NameArg(const kovql::Statement& st, std::string_view kind) {
  if (st.head.elems.size() != 1) {
    return Errorf(st.head.pos, "%s('name') takes exactly one name", st.head.text);
  }
  const kovql::Value& arg = st.head.elems[0];
  const std::string* name = AsName(arg);
  if (name == nullptr) return Errorf(arg.pos, "%s name must be a string", kind);
  if (base::Error e = ValidName(kind, *name)) return Errorf(arg.pos, "%s", e.Message());
  return *name;
}

base::Result<const kovql::Value*> SingleObject(const kovql::Step& step) {
  if (step.args.size() != 1) return Errorf(step.pos, ".%s() takes one {...} object", step.name);
  const kovql::Value& v = step.args[0];
  if (v.kind != Kind::kObject) {
    return Errorf(v.pos, ".%s() takes a {...} object, found %s", step.name, kovql::Describe(v));
  }
  return &v;
}

base::Result<bool> AsBool(const kovql::Value& v, std::string_view option) {
  if (v.kind != Kind::kBool) {
    return Errorf(v.pos, "%s must be true or false, found %s", option, kovql::Describe(v));
  }
  return v.b;
}

base::Result<int64_t> AsInt(const kovql::Value& v, std::string_view option) {
  // The integer member is read only when is_int is set, so a number with a fraction is refused,
  // not rounded.
  if (v.kind != Kind::kNumber || !v.is_int) {
    return Errorf(v.pos, "%s must be a whole number, found %s", option, kovql::Describe(v));
  }
  return v.i;
}

const std::string* AsName(const kovql::Value& v) {
  return v.kind == Kind::kString || v.kind == Kind::kIdent ? &v.text : nullptr;
}

base::Error CheckFormat(std::string_view type, std::string_view format) {
  // The flags are false, true for time, true, false for date, and true, true for any other type.
  // The layout is dropped; only its error matters here.
  base::Result<Layout> l = DateLayout(format, type != "time", type != "date");
  return l.ok() ? base::Error() : l.error();
}

}  // namespace kovra::catalog::readers
