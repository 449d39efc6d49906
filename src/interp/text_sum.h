#pragma once

// `target = target + a + b + …` with the target holding a text: the sum is built the way the
// operators build it, one step after the other, but the appended part is kept apart from the
// target's text, so that the target can grow in place where it is stored when nothing else
// holds it. Building a text this way in a loop stays linear however many operands each turn
// adds; the target is never touched until the sum is stored, so an operand that reads it sees
// its old value.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "interp/interp.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/places.h"
#include "runtime/value.h"

namespace tavik::interp {

using runtime::Binding;
using runtime::Value;

using runtime::ValueKind;

// The `+` steps of an assignment's value when it is a chain `target + a + b + …` whose first
// operand reads the place the assignment writes (the same variable, or the same member or index
// of the same variable or `self`), innermost step first; empty otherwise.
std::vector<const ast::InfixExpr*> TextChainSteps(const ast::AssignStmt* s);

// Whether storing a text into `b` keeps it as it is (no constant, no conversion).
inline bool CanStoreTextInPlace(const Binding& b) {
  return !b.constant && (b.type.kind == types::Kind::Any || b.type.kind == types::Kind::String);
}

// The sum of a chain so far: a base value and the text appended to it.
class TextSum {
 public:
  // Starts from the value the first operand gave; `room` is a guess of the appended part's
  // size, taken at once when the sum becomes a text.
  // With `lend`, the appended part is built in the thread's spare room when no other sum holds
  // it, which keeps its size from sum to sum: a loop of sums allocates it once.
  explicit TextSum(Value base, size_t room = 0, bool lend = false);
  ~TextSum();
  TextSum(const TextSum&) = delete;
  TextSum& operator=(const TextSum&) = delete;

  // Adds one operand, as `sum + x` at `step` would: the same result, the same errors.
  bool Add(Interp* in, const ast::InfixExpr* step, const Value& x);
  // Adds a text operand (a Str of `text`) while the sum is a text growing by more: what Add
  // gives for it then (AddsTextDirectly).
  bool AddText(Interp* in, const ast::InfixExpr* step, std::string_view text) {
    if (text.size() > left_ - size_ || text.size() >= kLargeText) [[unlikely]] {
      return AddLargeText(in, step, text);
    }
    Append(text);
    return true;
  }
  bool AddsTextDirectly() const { return pending_ && !base_.is(ValueKind::Raw); }

  // Stores the sum by appending in place when `place` still holds the base's very text (the
  // caller has checked that a plain store into it needs no conversion); false otherwise.
  bool AppendInPlace(Value* place);

  // Whether the sum is still the base's text followed by more: only then can it grow in place.
  bool Growing() const { return pending_; }

  // The sum as a value of its own.
  Value Take();
  // The size of the sum's text so far (0 while it is no text).
  size_t TextSize() const { return pending_ ? base_.text().size() + size_ : 0; }

  // Room for appended parts: a plain buffer, so that an append is a bounds check and a copy.
  struct Room {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    bool lent = false;
  };

 private:
  // Whether the sum, now base_ alone, can go on as the base's text followed by more.
  void Arm();
  std::string_view More() const { return {room_->data.get(), size_}; }
  void Append(std::string_view text) {
    if (text.size() > room_->capacity - size_) Grow(text.size());
    if (!text.empty()) std::memcpy(room_->data.get() + size_, text.data(), text.size());
    size_ += text.size();
  }
  void Grow(size_t more);
  bool AddLargeText(Interp* in, const ast::InfixExpr* step, std::string_view text);
  // A text this large lets a long run look at a stop request soon.
  static constexpr size_t kLargeText = size_t{1} << 20;

  Value base_;
  Room own_;
  Room* room_;     // own_, or the thread's spare room
  size_t size_ = 0;  // bytes appended to the base's text while `pending_`
  size_t want_;
  size_t left_ = 0;  // what the text may still grow by while `pending_`
  bool pending_ = false;  // the sum is the base's text followed by More(), of the base's kind
};

}  // namespace tavik::interp
