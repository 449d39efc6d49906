#include "ast/program.h"

#include <utility>

namespace tavik::ast {

// The arena starts near the size a typical tree of this source needs, so that most parses
// allocate its memory once or twice.
Program::Program(std::string_view file_name, std::string source)
    : file(file_name), source_(std::move(source)), arena_(4096 + source_.size() * 6) {
  pos = token::Position{token::InternFile(file_name), 1, 1};
}

Program::MemoEntry& Program::MemoFor(const void* slot, const void* part) const {
  const auto find = [&](MemoEntry* e) -> MemoEntry* {
    for (; e != nullptr; e = e->next) {
      if (e->slot == slot && e->part == part) return e;
    }
    return nullptr;
  };
  if (MemoEntry* hit = find(memo_head_.load(std::memory_order_acquire))) return *hit;
  std::lock_guard lock(memo_mu_);
  MemoEntry* head = memo_head_.load(std::memory_order_relaxed);
  if (MemoEntry* hit = find(head)) return *hit;
  MemoEntry& added = memo_.emplace_back(slot, part, head);
  memo_head_.store(&added, std::memory_order_release);
  return added;
}

}  // namespace tavik::ast
