#pragma once

#include <memory>

#include "kovraconn/handle.h"
#include "runtime/value.h"

namespace tavik::kovraconn {

// The connection object `kovra` over a handle.
runtime::Value NewConnection(std::shared_ptr<Handle> h);

}  // namespace tavik::kovraconn
