// from() statements.
#include "kovra/kovra/db.h"

namespace kovra {

// Answers every from() statement with an error positioned at the statement's head.
Outcome<Result> DB::ExecFrom(const kovql::Statement& st, const std::vector<Param>&) {
  return kovql::MakeError(st.head.pos, "from() queries are not available in this build");
}

}  // namespace kovra
