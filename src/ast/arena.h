#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavik::ast {

// Bump allocator that holds every node of one Program; everything is freed at once with it,
// so only trivially destructible types may live here.
class Arena {
 public:
  explicit Arena(size_t initial_bytes = 4096) : resource_(initial_bytes) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  template <class T, class... Args>
  T* New(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    void* p = resource_.allocate(sizeof(T), alignof(T));
    return ::new (p) T(std::forward<Args>(args)...);
  }

  // A copy of `items` that lives as long as the arena.
  template <class T>
  std::span<const T> Copy(std::span<const T> items) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (items.empty()) return {};
    void* p = resource_.allocate(sizeof(T) * items.size(), alignof(T));
    T* first = static_cast<T*>(p);
    std::uninitialized_copy(items.begin(), items.end(), first);
    return {first, items.size()};
  }

  std::string_view CopyText(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(resource_.allocate(text.size(), 1));
    std::copy(text.begin(), text.end(), p);
    return {p, text.size()};
  }

 private:
  std::pmr::monotonic_buffer_resource resource_;
};

}  // namespace tavik::ast
