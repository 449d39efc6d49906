#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kovra/kovra/db.h"
#include "kovraconn/handle.h"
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
};

// The builder object `kovra_query` on a handle.
runtime::Value NewQuery(std::shared_ptr<Handle> handle, std::shared_ptr<const QueryState> state);

// A script value as a statement parameter.
kovra::Param ToParam(const runtime::Value& v);

}  // namespace tavik::kovraconn
