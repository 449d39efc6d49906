#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/kovra/db.h"
#include "kovraconn/handle.h"
#include "runtime/context.h"
#include "runtime/object.h"
#include "runtime/value.h"

namespace tavik::kovraconn {

// One step of a chain: its method word and the text between its parentheses.
struct Step {
  std::string name;
  std::string args;
};

// The state of one builder object; never changed once made.
struct QueryState {
  std::string head;
  std::vector<Step> steps;
  std::vector<kovra::Param> params;

  // The statement: head, every step, then the extra ones, and ";".
  std::string Script(const std::vector<Step>& extra) const;
  // Appends the head and every step (a statement without its last steps and ";").
  void AppendChain(std::string& out) const;
};

// Appends ".name(args)".
void AppendStep(std::string& out, std::string_view name, std::string_view args);

// The builder object `kovra_query` on a handle.
runtime::Value NewQuery(std::shared_ptr<Handle> handle, std::shared_ptr<const QueryState> state);

// The text between a where step's parentheses and its parameters, numbered after `base`.
struct WrittenWhere {
  std::string text;
  std::vector<kovra::Param> params;
};

// Writes `cond` as `where` does: each value a placeholder, operator objects nested once. An
// object decoded from JSON is a value wherever it stands, so text sent by a client never turns
// into operators. Errors: a list or an object where the step refuses one (a script error).
base::Result<WrittenWhere> WriteWhere(const runtime::Context& ctx, const runtime::Object& cond,
                                      size_t base);

// A script value as a statement parameter.
kovra::Param ToParam(const runtime::Value& v);

}  // namespace tavik::kovraconn
