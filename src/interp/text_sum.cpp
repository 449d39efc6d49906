#include "interp/text_sum.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "base/thread_caches.h"
#include "interp/interp_internal.h"
#include "runtime/error.h"
#include "runtime/ops.h"

namespace tavik::interp {

using runtime::AppendHtmlPart;
using runtime::TextTooLarge;
using runtime::Value;
using runtime::ValueKind;

using runtime::kMaxTextBytes;

namespace {

// Evaluating `e` twice gives the same place and has no effect besides reading.
bool SameSubject(const ast::Expression* a, const ast::Expression* b) {
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case ast::ExprKind::Self:
      return true;
    case ast::ExprKind::Variable:
      return static_cast<const ast::Variable*>(a)->name ==
             static_cast<const ast::Variable*>(b)->name;
    default:
      return false;
  }
}

bool SameKey(const ast::Expression* a, const ast::Expression* b) {
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case ast::ExprKind::IntLit:
      return static_cast<const ast::IntLit*>(a)->value == static_cast<const ast::IntLit*>(b)->value;
    case ast::ExprKind::StringLit:
      return static_cast<const ast::StringLit*>(a)->value ==
             static_cast<const ast::StringLit*>(b)->value;
    default:
      return SameSubject(a, b);
  }
}

bool SamePlace(const ast::Expression* target, const ast::Expression* read) {
  if (target->kind != read->kind) return false;
  switch (target->kind) {
    case ast::ExprKind::Variable:
      return SameSubject(target, read);
    case ast::ExprKind::Member: {
      const auto* t = static_cast<const ast::MemberExpr*>(target);
      const auto* r = static_cast<const ast::MemberExpr*>(read);
      return t->name == r->name && SameSubject(t->x, r->x);
    }
    case ast::ExprKind::Index: {
      const auto* t = static_cast<const ast::IndexExpr*>(target);
      const auto* r = static_cast<const ast::IndexExpr*>(read);
      return SameSubject(t->x, r->x) && SameKey(t->index, r->index);
    }
    default:
      return false;
  }
}

}  // namespace

std::vector<const ast::InfixExpr*> TextChainSteps(const ast::AssignStmt* s) {
  std::vector<const ast::InfixExpr*> steps;
  const ast::Expression* e = s->value;
  while (const auto* plus = e->As<ast::InfixExpr>()) {
    if (plus->op != token::Kind::PLUS) break;
    steps.push_back(plus);
    e = plus->left;
  }
  if (steps.empty() || !SamePlace(s->target, e)) return {};
  std::reverse(steps.begin(), steps.end());
  return steps;
}

namespace {
// The room a thread lends to one sum at a time; it keeps no more than this between sums.
thread_local TextSum::Room spare_room;
constexpr size_t kMostKept = 64 * 1024;
// A server thread about to idle gives its room back.
const base::ThreadCache spare_room_released([] {
  if (spare_room.lent) return;
  spare_room.data.reset();
  spare_room.capacity = 0;
});
}  // namespace

TextSum::TextSum(Value base, size_t room, bool lend)
    : base_(std::move(base)), room_(&own_), want_(room) {
  if (lend && !spare_room.lent) {
    spare_room.lent = true;
    room_ = &spare_room;
  }
  Arm();
}

TextSum::~TextSum() {
  if (room_ == &own_) return;
  if (room_->capacity > kMostKept) {
    room_->data.reset();
    room_->capacity = 0;
  }
  room_->lent = false;
}

void TextSum::Grow(size_t more) {
  const size_t capacity = std::max({size_ + more, room_->capacity * 2, size_t{64}});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ != 0) std::memcpy(data.get(), room_->data.get(), size_);
  room_->data = std::move(data);
  room_->capacity = capacity;
}

void TextSum::Arm() {
  pending_ = (base_.is(ValueKind::Str) && base_.sub_kind() == types::Kind::String) ||
             base_.is(ValueKind::Raw);
  size_ = 0;
  if (!pending_) return;
  const size_t base = base_.text().size();
  left_ = base < kMaxTextBytes ? kMaxTextBytes - base : 0;
  if (room_->capacity < want_) Grow(want_);
}

bool TextSum::Add(Interp* in, const ast::InfixExpr* step, const Value& x) {
  if (pending_ && x.is(ValueKind::Str) && !base_.is(ValueKind::Raw)) [[likely]] {
    return AddText(in, step, x.text());
  }
  if (pending_ && x.is(ValueKind::Int) && !base_.is(ValueKind::Raw)) {
    // A number's text as AppendDisplay writes it, with no string made for it.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, x.int_value());
    return AddText(in, step, std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  }
  if (pending_) {
    std::string part;
    bool added = false;
    if (base_.is(ValueKind::Raw)) {
      // HTML plus anything: the operand's HTML part, escaped unless it is HTML itself.
      if (auto st = AppendHtmlPart(part, x, step->pos); !st.ok()) return in->Fail(st.error());
      added = true;
    } else if (!x.is(ValueKind::Raw)) {
      x.AppendDisplay(part);
      added = true;
    }
    if (added) {
      if (base_.text().size() + size_ + part.size() > kMaxTextBytes) {
        return in->Fail(TextTooLarge(step->pos));
      }
      Append(part);
      if (part.size() >= kLargeBytes) in->LookAtStopSoon();
      return true;
    }
    // A text plus HTML: the whole sum becomes HTML, its text part escaped.
    base_ = Take();
  }
  if (base_.is(ValueKind::Int) && x.is(ValueKind::Int)) {  // a sum of numbers, as `+` makes it
    const int64_t a = base_.int_value();
    const types::Kind ak = base_.sub_kind();
    return IntFastPath(step->op, a, ak, x.int_value(), x.sub_kind(), base_) ||
           in->InfixValues(step, Value::Int(a, ak), x, base_);
  }
  Value next;
  if (!in->InfixValues(step, base_, x, next)) return false;
  base_ = std::move(next);
  Arm();  // a text now (a number plus a text, a text plus HTML): later steps append
  return true;
}

bool TextSum::AddLargeText(Interp* in, const ast::InfixExpr* step, std::string_view text) {
  static_assert(kLargeText == kLargeBytes);
  if (base_.text().size() + size_ + text.size() > kMaxTextBytes) {
    return in->Fail(TextTooLarge(step->pos));
  }
  Append(text);
  if (text.size() >= kLargeBytes) in->LookAtStopSoon();
  return true;
}

bool TextSum::AppendInPlace(Value* place) {
  if (!pending_ || !place->SameText(base_)) return false;
  if (place->text().size() + size_ > kMaxTextBytes) return false;
  base_ = Value();  // the place may be the text's last holder now
  place->AppendToTextUpTo(More(), kMaxTextBytes);
  pending_ = false;
  return true;
}

Value TextSum::Take() {
  if (!pending_) return std::move(base_);
  pending_ = false;
  const std::string_view text = base_.text();
  const ValueKind kind = base_.kind();
  // One allocation of the sum's size; the text and what follows it copied once.
  Value sum =
      Value::TextOfSize(kind, kind == ValueKind::Raw ? types::Kind::Text : types::Kind::String,
                        text.size() + size_, [&](char* p) {
                          if (!text.empty()) std::memcpy(p, text.data(), text.size());
                          if (size_ != 0) std::memcpy(p + text.size(), room_->data.get(), size_);
                        });
  size_ = 0;
  return sum;
}

}  // namespace tavik::interp
