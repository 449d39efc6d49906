#pragma once

#include <memory>

namespace tavik::runtime {

// The interpreter that defined a function or a class, as values see it: an opaque identity
// that can be kept alive by values that outlive their run (see ShareValue).
class Owner : public std::enable_shared_from_this<Owner> {
 public:
  virtual ~Owner() = default;
  // A function or class of this owner has been shared with other threads.
  virtual void SharedOut() {}
};

}  // namespace tavik::runtime
