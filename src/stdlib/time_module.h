#pragma once

#include "runtime/module.h"
#include "runtime/value.h"
#include "stdlib/time_text.h"

namespace tavik::stdlib {

// The ready module `time`: now, parse, unix, from_unix, at, span, format and sleep.
runtime::Ref<runtime::Module> TimeModule();

// The time object of a moment: year, month, day, hour, minute, second, unix, weekday,
// unix_milli, iso and zone, in this order.
runtime::Value TimeObject(const Moment& m);

}  // namespace tavik::stdlib
