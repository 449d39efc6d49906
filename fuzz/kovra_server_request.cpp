// Arbitrary bytes as requests the server has decoded: the first byte picks a method (and whether
// the call carries the session's token), the rest is that method's request message. Checks what
// clients rely on: statement indexes from 0 that never fall, a statement's columns only in its
// first piece, values empty or one per cell, coded errors with their ErrorInfo, and a session
// that stays valid.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/server/handler.h"

namespace {

using kovra::server::Call;
using kovra::server::Handler;

struct World {
  std::unique_ptr<kovra::DB> db;
  std::unique_ptr<kovra::server::OneDatabase> dbs;
  std::unique_ptr<Handler> handler;
  std::string token;
};

World& TheWorld() {
  static World w = [] {
    World w;
    char tmpl[] = "/tmp/kovra-fuzz-server-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    auto db = kovra::DB::Open(dir + "/shop.kovc");
    if (!db) __builtin_trap();
    w.db = std::move(*db);
    w.db->SetPasswordParams({.Memory = 8, .Time = 1, .Threads = 1});
    (void)w.db->CreateRoot("root-parola");
    (void)w.db->Exec({}, "create_schema('t').fields({id: {type: int64, primary_key: true}, "
                         "s: {type: string, max_length: 8, index: {unique: true}}}).commit()");
    (void)w.db->Exec({}, "from('t').insert_many([{id: 1, s: 'a'}, {id: 2, s: 'b'}])");
    w.dbs = std::make_unique<kovra::server::OneDatabase>(*w.db);
    kovra::server::Limits l;
    l.piece_bytes = 64;
    l.max_rows = 50;
    l.max_login_failures = 1000000;
    w.handler = std::make_unique<Handler>(*w.dbs, l, nullptr);
    kovra::v1::AuthenticateRequest req;
    req.set_user("root");
    req.set_password("root-parola");
    kovra::v1::AuthenticateResponse resp;
    if (!w.handler->Authenticate(Call{}, req, &resp).ok()) __builtin_trap();
    w.token = resp.token();
    return w;
  }();
  return w;
}

class Checked final : public kovra::server::AnswerSink {
 public:
  bool Write(std::string_view bytes, bool last) override {
    // The pieces are written as bytes: protobuf's parser must read each back.
    kovra::v1::ExecResponse piece;
    if (!piece.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) __builtin_trap();
    if (piece.last() != last) __builtin_trap();
    if (piece.statement() < last_ || piece.statement() < 0) __builtin_trap();
    if (piece.statement() == last_ && piece.columns_size() > 0) __builtin_trap();
    for (const auto& r : piece.rows()) {
      if (r.values_size() != 0 && r.values_size() != r.cells_size()) __builtin_trap();
    }
    last_ = piece.statement();
    return true;
  }

 private:
  int32_t last_ = -1;
};

void CheckStatus(const grpc::Status& st) {
  if (st.ok() || st.error_details().empty()) return;
  google::rpc::Status s;
  if (!s.ParseFromString(st.error_details())) __builtin_trap();
  google::rpc::ErrorInfo info;
  if (s.details_size() != 1 || !s.details(0).UnpackTo(&info) || info.domain() != "kovra" ||
      info.reason().empty()) {
    __builtin_trap();
  }
}

template <class Req>
bool Parse(Req& r, const uint8_t* data, size_t size) {
  return r.ParseFromArray(data, static_cast<int>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = TheWorld();
  Handler& h = *w.handler;
  const uint8_t mode = data[0];
  ++data;
  --size;
  Call call;
  call.peer = "127.0.0.1";
  // Mostly the live session; sometimes none, or the raw bytes as a token.
  if (mode & 0x80) {
    call.bearer = "Bearer " + std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 80));
  } else if (!(mode & 0x40)) {
    call.bearer = "Bearer " + w.token;
  }
  grpc::Status st;
  switch (mode % 10) {
    case 0: {
      kovra::v1::AuthenticateRequest r;
      if (!Parse(r, data, size)) return 0;
      kovra::v1::AuthenticateResponse resp;
      st = h.Authenticate(call, r, &resp);
      if (st.ok() && resp.token().size() != 64) __builtin_trap();
      break;
    }
    case 1: {
      kovra::v1::ExecRequest r;
      if (!Parse(r, data, size)) return 0;
      Checked sink;
      st = h.Exec(call, r, sink);
      break;
    }
    case 2: {
      kovra::v1::ListSchemasResponse resp;
      st = h.ListSchemas(call, &resp);
      break;
    }
    case 3: {
      kovra::v1::CreateUserRequest r;
      if (!Parse(r, data, size)) return 0;
      st = h.CreateUser(call, r);
      break;
    }
    case 4: {
      kovra::v1::SetPasswordRequest r;
      if (!Parse(r, data, size) || r.user() == "root") return 0;  // the session's own login
      st = h.SetPassword(call, r);
      break;
    }
    case 5: {
      kovra::v1::DropUserRequest r;
      if (!Parse(r, data, size)) return 0;
      st = h.DropUser(call, r);
      break;
    }
    case 6: {
      kovra::v1::GrantRequest r;
      if (!Parse(r, data, size)) return 0;
      st = h.Grant(call, r);
      break;
    }
    case 7: {
      kovra::v1::RevokeRequest r;
      if (!Parse(r, data, size)) return 0;
      st = h.Revoke(call, r);
      break;
    }
    case 8: {
      kovra::v1::ListUsersResponse resp;
      st = h.ListUsers(call, &resp);
      break;
    }
    case 9:
      // Logging out the live session would end every later input's: only other tokens.
      if (call.bearer == "Bearer " + w.token) return 0;
      st = h.Logout(call);
      break;
  }
  CheckStatus(st);
  // The live session is never refused as unknown.
  if (call.bearer == "Bearer " + w.token && st.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
      mode % 10 != 0) {
    __builtin_trap();
  }
  return 0;
}
