#pragma once

#include <libpq-fe.h>

#include "base/result.h"

namespace tavik::connect {

// The libpq functions the postgres class calls, resolved at run time: linking libpq would map it
// and its ~24 dependencies (Kerberos, LDAP, TLS) into every start of the program.
struct PqApi {
  decltype(&PQconnectdbParams) connectdbParams = nullptr;
  decltype(&PQstatus) status = nullptr;
  decltype(&PQerrorMessage) errorMessage = nullptr;
  decltype(&PQfinish) finish = nullptr;
  decltype(&PQsocket) socket = nullptr;
  decltype(&PQsetnonblocking) setnonblocking = nullptr;
  decltype(&PQflush) flush = nullptr;
  decltype(&PQsendQueryParams) sendQueryParams = nullptr;
  decltype(&PQconsumeInput) consumeInput = nullptr;
  decltype(&PQisBusy) isBusy = nullptr;
  decltype(&PQgetResult) getResult = nullptr;
  decltype(&PQresultStatus) resultStatus = nullptr;
  decltype(&PQresultErrorField) resultErrorField = nullptr;
  decltype(&PQresultErrorMessage) resultErrorMessage = nullptr;
  decltype(&PQclear) clear = nullptr;
  decltype(&PQgetCopyData) getCopyData = nullptr;
  decltype(&PQputCopyEnd) putCopyEnd = nullptr;
  decltype(&PQfreemem) freemem = nullptr;
  decltype(&PQgetCancel) getCancel = nullptr;
  decltype(&PQcancel) cancel = nullptr;
  decltype(&PQfreeCancel) freeCancel = nullptr;
  decltype(&PQnfields) nfields = nullptr;
  decltype(&PQntuples) ntuples = nullptr;
  decltype(&PQfname) fname = nullptr;
  decltype(&PQftype) ftype = nullptr;
  decltype(&PQgetisnull) getisnull = nullptr;
  decltype(&PQgetvalue) getvalue = nullptr;
  decltype(&PQgetlength) getlength = nullptr;
  decltype(&PQcmdStatus) cmdStatus = nullptr;
};

inline constexpr const char* kPqSoname = "libpq.so.5";

// The process-wide table: libpq loaded from `kPqSoname` on the first call, from any thread;
// later calls give the same table or the same error ("libpq yuklenemedi: <dlerror text>").
base::Result<const PqApi*> LoadPq();

// The loaded table; only for code that holds a connection, which LoadPq() made possible.
const PqApi& Pq();

}  // namespace tavik::connect
