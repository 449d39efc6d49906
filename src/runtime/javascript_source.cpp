/*
 * Recognises a script block by its instance's class name and returns its text, or nullopt at the
 * first check that fails.
 */
#include "runtime/javascript_source.h"

#include "runtime/instance.h"
#include "runtime/object.h"

namespace tavik::runtime {

std::optional<std::string_view> JavaScriptSource(const Value& value) {
  const Instance* block = value.AsInstance();
  // The class name must match exactly, including case.
  if (block == nullptr || block->ClassName != "javascript_block" || !block->Fields) {
    return std::nullopt;
  }
  const Value* source = block->Fields->Get("source");
  if (source == nullptr || !(source->is(ValueKind::Str) || source->is(ValueKind::Raw))) {
    return std::nullopt;
  }
  return source->text();
}

}  // namespace tavik::runtime
