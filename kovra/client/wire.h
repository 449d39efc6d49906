#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "kovra/client/client.h"
#include "kovra/client/piece.h"
#include "kovra/client/rpc_status.h"
#include "kovra/v1/kovra.pb.h"

namespace kovra::client {

// The error for a failed status; no error for OK.
tavik::base::Error FromStatus(const grpc::Status& st);

// An RPC error carrying an error info of domain "kovra" becomes the engine's coded error.
tavik::base::Error coded(const tavik::base::Error& err);

// A script parameter in its protocol form, or the error naming its unsupported type.
tavik::base::Result<kovra::v1::Value> toValue(const Arg& arg);

// Seconds since 1970 from the server as a point in time; `what` names the field in the error
// for a count the clock cannot hold.
Outcome<Clock::time_point> FromUnix(int64_t secs, std::string_view what);

// The users of a ListUsers answer.
Outcome<std::vector<UserInfo>> FromUsers(const kovra::v1::ListUsersResponse& resp);

// The error of an answer whose rows would hold more than kMaxAnswerBytes.
tavik::base::Error AnswerTooLarge();

// Folds the streamed answers of one Exec into results: an answer whose statement index reaches
// the number of results opens the next one, any other continues the last. The rows held stay
// within kMaxAnswerBytes.
class AnswerFolder {
 public:
  // kPacked: a statement whose every row carries its typed cells keeps them packed (Cells);
  // otherwise rows keep their texts and typed cells (Rows, Values).
  explicit AnswerFolder(kovra::Answers answers = kovra::Answers::kRows)
      : packed_(answers == kovra::Answers::kPacked) {}
  // Takes one answer, as its encoded bytes (read in place, see piece.h) or as a message; after
  // an error nothing more may be added. Bytes that are not an answer are a protocol error.
  tavik::base::Status Add(std::string_view wire);
  tavik::base::Status Add(const kovra::v1::ExecResponse& resp);
  std::vector<StatementResult>& results() { return results_; }

 private:
  std::vector<StatementResult> results_;
  PieceView piece_;  // the lists are kept from one answer to the next
  RowView row_;
  size_t held_ = 0;
  bool packed_ = false;
};

}  // namespace kovra::client
