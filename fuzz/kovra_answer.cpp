// Reads arbitrary bytes as what a remote Kovra server answers: the streamed answers of a script,
// a login, a list of users, and the details of a failed call.
#include <grpcpp/support/status.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kovra/client/piece.h"
#include "kovra/client/wire.h"

namespace {

using kovra::client::AnswerFolder;

// The answer read in place must be the one the protobuf parser reads, wherever that parser
// takes the bytes (it refuses more: texts that are not UTF-8).
void SameAsParsed(std::string_view wire) {
  kovra::v1::ExecResponse want;
  if (!want.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) return;
  kovra::client::PieceView p;
  kovra::client::RowView row;
  if (!kovra::client::ReadPiece(wire, p)) __builtin_trap();
  if (p.statement != want.statement() || p.message != want.message() ||
      p.rows_affected != want.rows_affected() || p.last != want.last() ||
      p.columns.size() != static_cast<size_t>(want.columns_size()) ||
      p.rows.size() != static_cast<size_t>(want.rows_size())) {
    __builtin_trap();
  }
  for (size_t i = 0; i < p.columns.size(); ++i) {
    if (p.columns[i] != want.columns(static_cast<int>(i))) __builtin_trap();
  }
  for (size_t r = 0; r < p.rows.size(); ++r) {
    const auto& w = want.rows(static_cast<int>(r));
    if (!kovra::client::ReadRow(p.rows[r], row) ||
        row.cells.size() != static_cast<size_t>(w.cells_size()) ||
        row.values.size() != static_cast<size_t>(w.values_size())) {
      __builtin_trap();
    }
    for (size_t c = 0; c < row.cells.size(); ++c) {
      if (row.cells[c] != w.cells(static_cast<int>(c))) __builtin_trap();
    }
    for (size_t v = 0; v < row.values.size(); ++v) {
      const auto& got = row.values[v];
      const auto& wv = w.values(static_cast<int>(v));
      if (got.kind != wv.kind_case()) __builtin_trap();
      const bool same = wv.has_int_()     ? got.i == wv.int_()
                        : wv.has_float_() ? std::bit_cast<uint64_t>(got.f) == std::bit_cast<uint64_t>(wv.float_())
                        : wv.has_text()   ? got.s == wv.text()
                        : wv.has_bool_()  ? got.b == wv.bool_()
                        : wv.has_bytes()  ? got.s == wv.bytes()
                                          : true;
      if (!same) __builtin_trap();
    }
  }
}

// answers := {length:2 (big-endian) message}; each message an ExecResponse's bytes, folded in
// order as the client reads them.
void Fold(const uint8_t* data, size_t size) {
  AnswerFolder folder;
  while (size >= 2) {
    const size_t n = std::min<size_t>(size - 2, size_t{data[0]} << 8 | data[1]);
    const std::string_view wire(reinterpret_cast<const char*>(data + 2), n);
    data += 2 + n;
    size -= 2 + n;
    SameAsParsed(wire);
    if (!folder.Add(wire)) return;
  }
  // Every typed row stands beside a row of cells.
  for (const auto& r : folder.results()) {
    if (r.Values.size() > r.Rows.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  switch (mode) {
    case 0:
      Fold(data, size);
      break;
    case 1: {
      kovra::v1::AuthenticateResponse resp;
      if (resp.ParseFromString(bytes)) (void)kovra::client::FromUnix(resp.expires_unix(), "expiry");
      break;
    }
    case 2: {
      kovra::v1::ListUsersResponse resp;
      if (resp.ParseFromString(bytes)) (void)kovra::client::FromUsers(resp);
      break;
    }
    case 3:
      // The serialized status record a failed call carries in its trailers.
      (void)kovra::client::coded(
          kovra::client::FromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "x", bytes)));
      break;
  }
  return 0;
}
