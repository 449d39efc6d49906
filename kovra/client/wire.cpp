// Conversions between the protocol's forms and the engine's: status errors and parameters.
#include "kovra/client/wire.h"

#include <ctime>

#include "base/format.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/catalog/errcode.h"

namespace kovra::client {

using tavik::base::Errorf;

namespace {

// The table is indexed by gRPC's numeric status code, 0 to 16, so the order of the names must not
// change. A code outside that range reads as "Unknown".
const char* CodeName(grpc::StatusCode c) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int i = static_cast<int>(c);
  return i >= 0 && i < 17 ? kNames[i] : "Unknown";
}

std::string Rfc3339UTC(Clock::time_point t) {
  // duration_cast truncates toward zero, so a time before 1970 with a fraction needs one second
  // less to round down. Half a second before the epoch casts to 0, has a negative remainder and
  // becomes -1, printed as 1969-12-31T23:59:59Z.
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
      (t.time_since_epoch() % std::chrono::seconds(1) < Clock::duration::zero() ? 1 : 0);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Keeps the raw status as the error's detail beside the readable text, because coded() later needs
// the serialized details.
Error FromStatus(const grpc::Status& st) {
  if (st.ok()) return Error();
  auto detail = std::make_shared<RpcStatus>();
  detail->code = st.error_code();
  detail->message = st.error_message();
  detail->details = st.error_details();
  return Error(tavik::base::Sprintf("rpc error: code = %s desc = %s", CodeName(st.error_code()),
                                    st.error_message()),
               std::move(detail));
}

// Adds the engine's error code when the status carries one, and otherwise returns err unchanged:
// for no error, a detail of another type, unreadable details or no ErrorInfo of domain "kovra".
// The first ErrorInfo of that domain decides, even if its reason is empty.
Error coded(const Error& err) {
  if (!err) return err;
  const auto* s = dynamic_cast<const RpcStatus*>(err.Detail().get());
  if (!s) return err;
  google::rpc::Status status;
  if (!status.ParseFromString(s->details)) return err;
  for (const auto& any : status.details()) {
    google::rpc::ErrorInfo info;
    if (!any.Is<google::rpc::ErrorInfo>() || !any.UnpackTo(&info)) continue;
    if (info.domain() != "kovra") continue;
    if (info.reason().empty()) return err;
    return errcode::Wrap(info.reason(), err);
  }
  return err;
}

// The visitor writes into v and returns null, or returns the name of a type it refuses. Only some
// integer widths are accepted: int32, int64 and uint32, each of which fits the protocol's int64. A
// time is sent as UTC text in whole seconds.
tavik::base::Result<kovra::v1::Value> toValue(const Arg& arg) {
  kovra::v1::Value v;
  struct Visit {
    kovra::v1::Value& v;
    const char* operator()(std::monostate) {
      v.set_null(true);
      return nullptr;
    }
    const char* operator()(int8_t) { return "int8"; }
    const char* operator()(int16_t) { return "int16"; }
    const char* operator()(int32_t x) {
      v.set_int_(x);
      return nullptr;
    }
    const char* operator()(int64_t x) {
      v.set_int_(x);
      return nullptr;
    }
    const char* operator()(uint8_t) { return "uint8"; }
    const char* operator()(uint16_t) { return "uint16"; }
    const char* operator()(uint32_t x) {
      v.set_int_(x);
      return nullptr;
    }
    const char* operator()(uint64_t) { return "uint64"; }
    const char* operator()(float x) {
      v.set_float_(static_cast<double>(x));
      return nullptr;
    }
    const char* operator()(double x) {
      v.set_float_(x);
      return nullptr;
    }
    const char* operator()(bool x) {
      v.set_bool_(x);
      return nullptr;
    }
    const char* operator()(const std::string& x) {
      v.set_text(x);
      return nullptr;
    }
    const char* operator()(const Bytes& x) {
      v.set_bytes(std::string(x.begin(), x.end()));
      return nullptr;
    }
    const char* operator()(Clock::time_point t) {
      v.set_text(Rfc3339UTC(t));
      return nullptr;
    }
  };
  if (const char* bad = std::visit(Visit{v}, arg)) {
    return Errorf("unsupported argument type %s", bad);
  }
  return v;
}

namespace {

// What a streamed row will take once held: its cells, its typed cells and their lists.
size_t HeldBytes(const RowView& row) {
  size_t n = sizeof(std::vector<std::string>) + row.cells.size() * sizeof(std::string);
  for (const auto c : row.cells) n += c.size();
  // The same test as in Add decides whether typed cells are kept, so values that would be dropped
  // are not counted.
  if (row.values.size() == row.cells.size()) {
    n += sizeof(std::vector<Cell>) + row.values.size() * sizeof(Cell);
    for (const auto& v : row.values) n += v.s.size();
  }
  return n;
}

// A typed cell as pb::FromValue makes it from a Value message; no kind (or null) is the empty
// cell.
Cell CellOf(const ValueView& v) {
  switch (v.kind) {
    case kovra::v1::Value::kInt:
      return Cell(std::in_place_type<int64_t>, v.i);
    case kovra::v1::Value::kFloat:
      return Cell(std::in_place_type<double>, v.f);
    case kovra::v1::Value::kText:
    case kovra::v1::Value::kBytes:
      // Text and bytes both become a string, so the cell no longer tells which of them was sent.
      return Cell(std::in_place_type<std::string>, v.s);
    case kovra::v1::Value::kBool:
      return Cell(std::in_place_type<bool>, v.b);
    default:
      return Cell(std::monostate{});
  }
}

// A typed cell added to a packed answer as CellOf reads it, without a variant between.
void AddPacked(kovra::Packed& out, const ValueView& v) {
  switch (v.kind) {
    case kovra::v1::Value::kInt:
      return out.Add(v.i);
    case kovra::v1::Value::kFloat:
      return out.Add(v.f);
    case kovra::v1::Value::kText:
    case kovra::v1::Value::kBytes:
      return out.Add(v.s);
    case kovra::v1::Value::kBool:
      return out.Add(v.b);
    default:
      return out.AddNull();
  }
}

tavik::base::Error Malformed() {
  return Errorf("kovra client: protocol error: an answer that is not an ExecResponse");
}

}  // namespace

Outcome<Clock::time_point> FromUnix(int64_t secs, std::string_view what) {
  // The clock counts finer than seconds, so it holds about 292 years either side of 1970; a
  // count past that is refused rather than wrapped.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  // kMax is rounded down to whole seconds, so a count equal to either bound still converts without
  // overflow.
  if (secs > kMax || secs < -kMax) {
    return Errorf("kovra client: protocol error: %s %d is out of range", what, secs);
  }
  return Clock::time_point(std::chrono::seconds(secs));
}

Outcome<std::vector<UserInfo>> FromUsers(const kovra::v1::ListUsersResponse& resp) {
  std::vector<UserInfo> out;
  for (const auto& u : resp.users()) {
    auto created = FromUnix(u.created_unix(), "user creation time");
    // One bad creation time fails the whole list; no partial list is returned.
    if (!created) return created.error();
    UserInfo info{u.name(), *created, {}};
    for (const auto& g : u.grants()) info.Grants.push_back({g.schema(), g.permission()});
    out.push_back(std::move(info));
  }
  return out;
}

tavik::base::Error AnswerTooLarge() {
  // The shift by 20 turns bytes into MiB for the message.
  return Errorf(
      "kovra client: the answer holds more than %d MiB of rows; ask for fewer rows or fields",
      static_cast<int64_t>(kMaxAnswerBytes >> 20));
}

tavik::base::Status AnswerFolder::Add(const kovra::v1::ExecResponse& resp) {
  // Goes through the wire form so that both overloads fold by the same code. The temporary string
  // lives until the call returns, which covers the views read from it.
  return Add(std::string_view(resp.SerializeAsString()));
}

// Folds one streamed piece into results_. An index at or past the number of results opens a new
// one; any other piece adds its rows to the last result, and its message, columns and count are
// ignored. An error may come after some of the piece's rows were added.
tavik::base::Status AnswerFolder::Add(std::string_view wire) {
  if (!ReadPiece(wire, piece_)) return Malformed();
  const PieceView& p = piece_;
  if (results_.empty() && p.statement < 0) {
    return Errorf("kovra client: protocol error: first answer has statement %d",
                  static_cast<int64_t>(p.statement));
  }
  // Compared with the number of results, not with the last index seen: after statements 0 and 1,
  // index 5 opens the third result. An empty results_ with an index of 0 or more passes too, so
  // back() below has an element.
  if (static_cast<int64_t>(p.statement) >= static_cast<int64_t>(results_.size())) {
    held_ += sizeof(StatementResult) + p.message.size();
    for (const auto c : p.columns) held_ += sizeof(std::string) + c.size();
    // Checked before the result is built, so an oversized header is not copied.
    if (held_ > kMaxAnswerBytes) return AnswerTooLarge();
    StatementResult r;
    r.Message = p.message;
    r.Columns.assign(p.columns.begin(), p.columns.end());
    r.RowsAffected = p.rows_affected;
    results_.push_back(std::move(r));
  }
  StatementResult& cur = results_.back();
  for (const auto encoded : p.rows) {
    if (!ReadRow(encoded, row_)) return Malformed();
    const RowView& row = row_;
    // Counted row by row: what is held only grows, so a piece past the cap fails as surely.
    held_ += HeldBytes(row);
    if (held_ > kMaxAnswerBytes) return AnswerTooLarge();
    const bool typed = row.values.size() == row.cells.size();
    // A row is packed only while the statement has no text rows, its values match its cells in
    // number, and its width equals that of the rows already packed. Once one row fails this, the
    // rest of the statement is held unpacked.
    if (packed_ && cur.Rows.empty() && typed &&
        (cur.Cells.Empty() || cur.Cells.Width() == row.values.size())) {
      if (cur.Cells.Empty()) {
        // Room for this piece's rows at once (a later piece's grow the slots as they come).
        cur.Cells.SetWidth(row.values.size());
        cur.Cells.Reserve(p.rows.size());
      }
      for (const auto& v : row.values) AddPacked(cur.Cells, v);
      cur.Cells.EndRow();
      continue;
    }
    if (!cur.Cells.Empty()) {
      // A row the packed form cannot hold: the rows before it become typed rows, which callers
      // read before any text.
      cur.Values = cur.Cells.Unpack();
      // Empty text rows stand in for the unpacked ones, so that a row keeps the same index in Rows
      // and Values. In the "fold" script one packed row gives one Values entry and one empty Rows
      // entry, and the untyped row then lands at Rows[1].
      cur.Rows.resize(cur.Values.size());
      // Reset only after Unpack has read it, so the result does not hold the same rows in two
      // forms.
      cur.Cells = kovra::Packed();
    }
    cur.Rows.emplace_back(row.cells.begin(), row.cells.end());
    // An untyped row adds to Rows alone, so Rows may end up longer than Values.
    if (typed) {
      std::vector<Cell> cells;
      cells.reserve(row.values.size());
      for (const auto& v : row.values) cells.push_back(CellOf(v));
      cur.Values.push_back(std::move(cells));
    }
  }
  return {};
}

}  // namespace kovra::client
