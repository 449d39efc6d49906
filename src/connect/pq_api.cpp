/*
 * Loads libpq at run time and gives the whole process one table of its functions. LoadPq does the
 * loading once and hands a failure to its caller as a result, while Pq returns the same table by
 * plain reference for code that runs after a successful load.
 */
#include "connect/pq_api.h"

#include "base/dynlib.h"

namespace tavik::connect {

namespace {

// Ties each member to the exported name that fills it; a member added to PqApi without a line here
// would stay null.
std::vector<base::SymbolSlot> Symbols(PqApi& a) {
  return {{a.connectdbParams, "PQconnectdbParams"},
          {a.status, "PQstatus"},
          {a.errorMessage, "PQerrorMessage"},
          {a.finish, "PQfinish"},
          {a.socket, "PQsocket"},
          {a.setnonblocking, "PQsetnonblocking"},
          {a.flush, "PQflush"},
          {a.sendQueryParams, "PQsendQueryParams"},
          {a.consumeInput, "PQconsumeInput"},
          {a.isBusy, "PQisBusy"},
          {a.getResult, "PQgetResult"},
          {a.resultStatus, "PQresultStatus"},
          {a.resultErrorField, "PQresultErrorField"},
          {a.resultErrorMessage, "PQresultErrorMessage"},
          {a.clear, "PQclear"},
          {a.getCopyData, "PQgetCopyData"},
          {a.putCopyEnd, "PQputCopyEnd"},
          {a.freemem, "PQfreemem"},
          {a.getCancel, "PQgetCancel"},
          {a.cancel, "PQcancel"},
          {a.freeCancel, "PQfreeCancel"},
          {a.nfields, "PQnfields"},
          {a.ntuples, "PQntuples"},
          {a.fname, "PQfname"},
          {a.ftype, "PQftype"},
          {a.getisnull, "PQgetisnull"},
          {a.getvalue, "PQgetvalue"},
          {a.getlength, "PQgetlength"},
          {a.cmdStatus, "PQcmdStatus"}};
}

}  // namespace

base::Result<const PqApi*> LoadPq() {
  // Never unmapped: libpq's TLS and Kerberos layers register process-wide handlers.
  static const auto loaded =
      base::LibraryTable<PqApi>::Load(kPqSoname, base::kNeverUnload, "libpq yuklenemedi", Symbols);
  return base::TableOf(loaded);
}

const PqApi& Pq() {
  // Bound on the first call, which must therefore come after LoadPq has succeeded.
  static const PqApi& api = *LoadPq().value();
  return api;
}

}  // namespace tavik::connect
