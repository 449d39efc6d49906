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

const char* CodeName(grpc::StatusCode c) {
  static const char* const kNames[] = {
      "OK",       "Canceled",          "Unknown",       "InvalidArgument",
      "DeadlineExceeded", "NotFound",  "AlreadyExists", "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",     "Unavailable",   "DataLoss",
      "Unauthenticated"};
  const int i = static_cast<int>(c);
  return i >= 0 && i < 17 ? kNames[i] : "Unknown";
}

std::string Rfc3339UTC(Clock::time_point t) {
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

tavik::base::Result<kovra::v1::Value> toValue(const Arg& arg) {
  kovra::v1::Value v;
  struct Visit {
    kovra::v1::Value& v;
    const char* operator()(std::monostate) { v.set_null(true); return nullptr; }
    const char* operator()(int8_t) { return "int8"; }
    const char* operator()(int16_t) { return "int16"; }
    const char* operator()(int32_t x) { v.set_int_(x); return nullptr; }
    const char* operator()(int64_t x) { v.set_int_(x); return nullptr; }
    const char* operator()(uint8_t) { return "uint8"; }
    const char* operator()(uint16_t) { return "uint16"; }
    const char* operator()(uint32_t x) { v.set_int_(x); return nullptr; }
    const char* operator()(uint64_t) { return "uint64"; }
    const char* operator()(float x) { v.set_float_(static_cast<double>(x)); return nullptr; }
    const char* operator()(double x) { v.set_float_(x); return nullptr; }
    const char* operator()(bool x) { v.set_bool_(x); return nullptr; }
    const char* operator()(const std::string& x) { v.set_text(x); return nullptr; }
    const char* operator()(const Bytes& x) {
      v.set_bytes(std::string(x.begin(), x.end()));
      return nullptr;
    }
    const char* operator()(Clock::time_point t) { v.set_text(Rfc3339UTC(t)); return nullptr; }
  };
  if (const char* bad = std::visit(Visit{v}, arg)) {
    return Errorf("unsupported argument type %s", bad);
  }
  return v;
}

}  // namespace kovra::client
