#include "connect/pq_api.h"

#include <mutex>
#include <optional>
#include <type_traits>

#include "base/dynlib.h"
#include "base/format.h"

namespace tavik::connect {

namespace {

struct Loaded {
  base::DynamicLibrary lib;
  PqApi api;
};

base::Result<Loaded> Load() {
  // Never unmapped: libpq's TLS and Kerberos layers register process-wide handlers.
  auto lib = base::DynamicLibrary::Open(kPqSoname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib.ok()) return base::Errorf("libpq yuklenemedi: %s", lib.error().Message());
  PqApi api;
  // Naming each function once ties the looked-up symbol to the slot's type.
#define TAVIK_BIND(slot) lib->Bind<std::remove_pointer_t<decltype(&PQ##slot)>>(api.slot, "PQ" #slot)
  for (const base::Status& s : {TAVIK_BIND(connectdbParams),
                                TAVIK_BIND(status),
                                TAVIK_BIND(errorMessage),
                                TAVIK_BIND(finish),
                                TAVIK_BIND(socket),
                                TAVIK_BIND(sendQueryParams),
                                TAVIK_BIND(consumeInput),
                                TAVIK_BIND(isBusy),
                                TAVIK_BIND(getResult),
                                TAVIK_BIND(resultStatus),
                                TAVIK_BIND(resultErrorField),
                                TAVIK_BIND(resultErrorMessage),
                                TAVIK_BIND(clear),
                                TAVIK_BIND(getCopyData),
                                TAVIK_BIND(putCopyEnd),
                                TAVIK_BIND(freemem),
                                TAVIK_BIND(getCancel),
                                TAVIK_BIND(cancel),
                                TAVIK_BIND(freeCancel),
                                TAVIK_BIND(nfields),
                                TAVIK_BIND(ntuples),
                                TAVIK_BIND(fname),
                                TAVIK_BIND(ftype),
                                TAVIK_BIND(getisnull),
                                TAVIK_BIND(getvalue),
                                TAVIK_BIND(getlength),
                                TAVIK_BIND(cmdStatus)}) {
    if (!s.ok()) return base::Errorf("libpq yuklenemedi: %s", s.error().Message());
  }
#undef TAVIK_BIND
  return Loaded{std::move(*lib), api};
}

}  // namespace

base::Result<const PqApi*> LoadPq() {
  static std::once_flag once;
  static std::optional<base::Result<Loaded>> loaded;
  std::call_once(once, [] { loaded.emplace(Load()); });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value().api;
}

const PqApi& Pq() {
  static const PqApi& api = *LoadPq().value();
  return api;
}

}  // namespace tavik::connect
