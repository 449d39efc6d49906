#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace kovra::storage {

using tavik::base::Error;
using tavik::base::Errorf;
using tavik::base::Result;
using tavik::base::Status;

// A fixed error value: callers recognise it by identity, also under a wrapping message.
Error Sentinel(std::string message);

// True when `err` is `target` or wraps it somewhere along its chain of causes.
bool Is(const Error& err, const Error& target);

inline const Error ErrNotDatabase = Sentinel("kovra: dosya bir Kovra veritabani degil");
inline const Error ErrCorrupt = Sentinel("kovra: veri bozuk");
inline const Error ErrUnsupportedVersion = Sentinel("kovra: desteklenmeyen format surumu");
inline const Error ErrUnsupportedFeature = Sentinel("kovra: desteklenmeyen dosya ozelligi");
inline const Error ErrLocked = Sentinel("kovra: dosya baska bir handle tarafindan kilitli");
inline const Error ErrLockUnsupported =
    Sentinel("kovra: bu platformda dosya kilidi henuz desteklenmiyor");
inline const Error ErrClosed = Sentinel("kovra: veritabani kapali");
inline const Error ErrInvalidPage = Sentinel("kovra: gecersiz sayfa");
inline const Error ErrSingleFile = Sentinel("kovra: single-file (v1) database");
inline const Error ErrTxDone = Sentinel("kovra: transaction already finished");
inline const Error ErrInvalidHash = Sentinel("parola dogrulayicisi bozuk");
inline const Error ErrWrongKey = Sentinel("kovra: wrong passphrase or key");

// An operating-system failure on a path, "op path: reason", that keeps its errno.
Error PathError(std::string_view op, std::string_view path, int err);

// The errno carried by `err` or one of its causes, 0 when none.
int ErrnoOf(const Error& err);
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == 2; }

}  // namespace kovra::storage
