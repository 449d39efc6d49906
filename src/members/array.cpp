/*
 * Implements the members a script finds on an array. A lookup computes a property at once or finds
 * a method by name in one table, whose entries give either a bound Native or the bare body for a
 * direct call. Bodies share one shape: calling context, receiver, arguments, and a result that is
 * a value or an error placed at the call. add and remove change the receiver's own items, so they
 * refuse a frozen array; the others leave it as it was. Before building a large result the bodies
 * ask the memory budget, or ask it afterwards where the size depends on callbacks.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "members/internal.h"
#include "members/members.h"
#include "members/natural.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/fast_paths.h"
#include "runtime/freeze.h"
#include "runtime/ops.h"

namespace tavik::members {

using runtime::AppendHtmlPart;
using runtime::Args;
using runtime::Array;
using runtime::ArrayFits;
using runtime::ArrayTooLarge;
using runtime::Compare;
using runtime::Context;
using runtime::Errorf;
using runtime::FastPathsOn;
using runtime::FrozenError;
using runtime::IsRaw;
using runtime::MemoryBudgetError;
using runtime::MemoryOver;
using runtime::NewArray;
using runtime::NewInt;
using runtime::NewStr;
using runtime::NumericOf;
using runtime::Ref;
using runtime::ShareInto;
using runtime::TextOf;
using runtime::Value;
using runtime::ValuesEqual;

using runtime::kMaxArrayItems;

using internal::IndexOf;

int64_t ClampIndex(int64_t index, int64_t length) {
  // Adding a length to a negative index cannot overflow, even for INT64_MIN. With length 5, -2
  // becomes 3, while -9 becomes -4 and is then clamped to 0.
  if (index < 0) index += length;
  return std::clamp<int64_t>(index, 0, length);
}

namespace {

// Gives the receiver's own array, not a copy, and does not check the kind: the Value must hold an
// Array.
Array& Items(const Value& self) { return *self.AsArray(); }

// A new array the member made, or the budget's refusal when the budget is now over.
base::Result<Value> Made(const Context& ctx, Ref<Array> made) {
  // Asked once the work is done, because callbacks may have used memory of their own and Filter
  // cannot know its size beforehand.
  if (MemoryOver()) return MemoryBudgetError(ctx.Pos());
  return Value(std::move(made));
}

// All refusals come before the first change, so a failed call leaves the array as it was. The
// receiver itself is returned, which lets calls be chained.
base::Result<Value> Add(const Context& ctx, const Value& self, Args args) {
  Array& a = Items(self);
  if (a.Frozen()) return FrozenError(ctx.Pos());
  // Subtracting from the limit avoids a sum that could wrap. It relies on the array not being over
  // the limit already.
  if (args.size() > kMaxArrayItems - a.Items.size()) return ArrayTooLarge(ctx.Pos());
  if (!a.RoomFor(args.size())) return MemoryBudgetError(ctx.Pos());
  for (const Value& v : args) ShareInto(a, v);
  a.Items.insert(a.Items.end(), args.begin(), args.end());
  return self;
}

base::Result<Value> Get(const Context& ctx, const Value& self, Args args) {
  if (args.size() != 1) return Errorf(ctx.Pos(), "array.get bir indeks bekler");
  const auto i = IndexOf(args[0]);
  // A float is refused even when it is whole: 1.0 is no index.
  if (!i) return Errorf(ctx.Pos(), "dizi indeksi tamsayi olmalidir");
  const std::vector<Value>& items = Items(self).Items;
  // Unlike slice, a negative index does not count from the end. On three items both -1 and 3 give
  // null, and the test also keeps them away from the unchecked subscript.
  if (*i < 0 || *i >= static_cast<int64_t>(items.size())) return Value::Null();
  return items[*i];
}

// The position of the first item deeply equal to `v`, or -1.
int64_t Find(const std::vector<Value>& items, const Value& v) {
  // A linear scan with a deep comparison at each step, so nested items cost more than their number
  // suggests.
  for (size_t i = 0; i < items.size(); ++i) {
    if (ValuesEqual(items[i], v)) return static_cast<int64_t>(i);
  }
  return -1;
}

base::Result<Value> Contains(const Context& ctx, const Value& self, Args args) {
  if (args.size() != 1) return Errorf(ctx.Pos(), "array.contains bir deger bekler");
  return Value::Bool(Find(Items(self).Items, args[0]) >= 0);
}

// Distinct from the imported IndexOf, which reads an index argument. An absent value is an
// ordinary result, -1, not an error.
base::Result<Value> IndexOfMember(const Context& ctx, const Value& self, Args args) {
  if (args.size() != 1) return Errorf(ctx.Pos(), "array.index_of bir deger bekler");
  return NewInt(Find(Items(self).Items, args[0]));
}

// Display texts joined as a Str, or, when some item is a Raw, HTML parts joined as a Raw (the
// separator is never escaped).
base::Result<Value> Join(const Context& ctx, const Value& self, Args args) {
  // Stays empty when no argument is given, so [3, 1, 2] joins to "312". Arguments after the first
  // are not looked at.
  std::string_view sep;
  if (!args.empty()) {
    const auto t = TextOf(args[0]);
    if (!t) return Errorf(ctx.Pos(), "array.join ayraci metin olmalidir");
    sep = *t;
  }
  const std::vector<Value>& items = Items(self).Items;
  // Settled before anything is written: a Raw in last place still means that the first item must
  // go in as an HTML part.
  const bool html = std::any_of(items.begin(), items.end(), IsRaw);
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    if (!html) {
      items[i].AppendDisplay(out);
    } else if (base::Status st = AppendHtmlPart(out, items[i], ctx.Pos()); !st) {
      return st.error();
    }
  }
  if (html) return Value::Raw(std::move(out));
  return NewStr(std::move(out));
}

base::Result<Value> Remove(const Context& ctx, const Value& self, Args args) {
  if (args.size() != 1) return Errorf(ctx.Pos(), "array.remove bir indeks bekler");
  const auto i = IndexOf(args[0]);
  if (!i) return Errorf(ctx.Pos(), "dizi indeksi tamsayi olmalidir");
  Array& a = Items(self);
  // Tested before the frozen check: a removal out of range changes nothing, so it gives null on a
  // frozen array too.
  if (*i < 0 || *i >= static_cast<int64_t>(a.Items.size())) return Value::Null();
  if (a.Frozen()) return FrozenError(ctx.Pos());
  // Taken out first, since erase moves the later items down over this slot.
  Value removed = std::move(a.Items[*i]);
  a.Items.erase(a.Items.begin() + *i);
  return removed;
}

base::Result<Value> Slice(const Context& ctx, const Value& self, Args args) {
  if (args.empty() || args.size() > 2) {
    return Errorf(ctx.Pos(), "array.slice baslangic ve istege bagli bitis bekler");
  }
  const std::vector<Value>& items = Items(self).Items;
  const int64_t length = static_cast<int64_t>(items.size());
  const auto start = IndexOf(args[0]);
  const auto end = args.size() == 2 ? IndexOf(args[1]) : std::optional<int64_t>(length);
  if (!start || !end) return Errorf(ctx.Pos(), "dizi indeksi tamsayi olmalidir");
  // On five items slice(-2) gives from 3 and to 5, the last two items; slice(3, 1) gives 3 and 1,
  // which is empty.
  const int64_t from = ClampIndex(*start, length);
  const int64_t to = ClampIndex(*end, length);
  // Past this line to - from is positive, so the cast to size_t below cannot wrap.
  if (from >= to) return Value(NewArray());
  if (!ArrayFits(static_cast<size_t>(to - from))) return MemoryBudgetError(ctx.Pos());
  return Value(NewArray(std::vector<Value>(items.begin() + from, items.begin() + to)));
}

// Calls `fn` with each item and its position. The items are taken when the call starts, so a
// callback that changes the array sees the change but is still called once per original item.
template <class Visit>
base::Status EachItem(const Context& ctx, const Value& self, const Value& fn, Visit visit) {
  // A copy of its own, because a callback may grow the receiver's vector and move its storage
  // during the loop.
  const std::vector<Value> items = Items(self).Items;
  for (size_t i = 0; i < items.size(); ++i) {
    const Value call_args[2] = {items[i], NewInt(static_cast<int64_t>(i))};
    base::Result<Value> r = ctx.CallTrimmed(fn, call_args);
    // The first error ends the loop. Results already visited stay with the caller, which must drop
    // them.
    if (!r) return r.error();
    visit(items[i], std::move(r).value());
  }
  return {};
}

base::Result<Value> Map(const Context& ctx, const Value& self, Args args) {
  if (args.size() != 1) return Errorf(ctx.Pos(), "array.map bir fonksiyon bekler");
  if (!ArrayFits(Items(self).Items.size())) return MemoryBudgetError(ctx.Pos());
  std::vector<Value> out;
  // No callback has run yet, so this is also the number of items EachItem will copy, and `out`
  // needs no second allocation.
  out.reserve(Items(self).Items.size());
  base::Status st = EachItem(ctx, self, args[0],
                             [&](const Value&, Value result) { out.push_back(std::move(result)); });
  if (!st) return st.error();
  return Made(ctx, NewArray(std::move(out)));
}

base::Result<Value> Filter(const Context& ctx, const Value& self, Args args) {
  if (args.size() != 1) return Errorf(ctx.Pos(), "array.filter bir fonksiyon bekler");
  std::vector<Value> out;
  base::Status st = EachItem(ctx, self, args[0], [&](const Value& item, const Value& keep) {
    // Keeps the item itself, not the callback's answer, which need not be a bool: any truthy value
    // will do.
    if (keep.Truthy()) out.push_back(item);
  });
  if (!st) return st.error();
  return Made(ctx, NewArray(std::move(out)));
}

// The "less" of one sort: the comparator's answer or the natural order. The first failure is
// kept, and from then on every comparison answers false without calling anything.
class SortOrder {
 public:
  // Borrows both the context and the comparator, so it must not outlive the call. A null
  // comparator means the natural order.
  SortOrder(const Context& ctx, const Value* comparator) : ctx_(ctx), comparator_(comparator) {}

  bool operator()(const Value& a, const Value& b) {
    // MergeSort cannot be stopped halfway. It runs on with these cheap answers, and Sort then
    // reads failure() and drops the copy.
    if (failure_) return false;
    // Calls the private member below, which hides the runtime::Compare named at the top.
    base::Result<bool> less = Compare(a, b);
    if (!less) {
      failure_ = less.error();
      return false;
    }
    return *less;
  }
  const base::Error& failure() const { return failure_; }

 private:
  base::Result<bool> Compare(const Value& a, const Value& b) const {
    if (!comparator_) return NaturalLess(ctx_.Pos(), a, b);
    const Value pair[2] = {a, b};
    base::Result<Value> r = ctx_.CallTrimmed(*comparator_, pair);
    if (!r) return r.error();
    return r->Truthy();
  }

  const Context& ctx_;
  const Value* comparator_;
  base::Error failure_;
};

// A stable merge sort that stays well-defined whatever `less` answers (an inconsistent or
// failing comparator only gives some order), which std::sort and std::stable_sort do not promise.
template <class T, class Less>
void MergeSort(T* items, T* scratch, size_t n, Less& less) {
  constexpr size_t kInsertionRun = 8;
  if (n <= kInsertionRun) {
    for (size_t i = 1; i < n; ++i) {
      T x = std::move(items[i]);
      size_t j = i;
      // The test j > 0 alone bounds the walk, so a comparator that says true to everything cannot
      // run off the front. Equal items are not passed, which keeps the sort stable.
      for (; j > 0 && less(x, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
      items[j] = std::move(x);
    }
    return;
  }
  // Just the left half is ever moved to `scratch`, so n / 2 slots are enough; both recursive calls
  // can share them because they run one after the other.
  const size_t mid = n / 2;
  MergeSort(items, scratch, mid, less);
  MergeSort(items + mid, scratch, n - mid, less);
  if (!less(items[mid], items[mid - 1])) return;  // the halves are already in order
  std::move(items, items + mid, scratch);
  // i reads the left half in `scratch`, j the right half in place, and k writes. As k equals i + j
  // - mid, it stays below j while left items remain, so no unread item is overwritten.
  size_t i = 0, j = mid, k = 0;
  while (i < mid && j < n) {
    // The right item is taken when it is strictly less; on a tie the left one goes first, as
    // stability demands.
    items[k++] = less(items[j], scratch[i]) ? std::move(items[j++]) : std::move(scratch[i++]);
  }
  // If the left half ran out first this moves nothing, and the rest of the right half is already
  // in place.
  std::move(scratch + i, scratch + mid, items + k);
}

// The natural order of an array of numbers only, or of texts only, sorted on keys taken once:
// the same merge sort making the same comparisons (NaturalLess compares numbers as doubles and
// texts by bytes), so the same order, NaNs included; no comparison can fail. Nothing when the
// items are of neither kind alone (NaturalLess then decides, and may fail).
template <class Key>
struct Keyed {
  Key key;
  // The item's position before sorting, in 32 bits; SortedNaturally turns away arrays too long for
  // it.
  uint32_t index;
};

template <class Key>
std::vector<Value> SortedByKeys(const std::vector<Value>& items, std::vector<Keyed<Key>>& keys) {
  std::vector<Keyed<Key>> scratch(keys.size() / 2);
  auto less = [](const Keyed<Key>& a, const Keyed<Key>& b) { return a.key < b.key; };
  MergeSort(keys.data(), scratch.data(), keys.size(), less);
  std::vector<Value> out;
  out.reserve(items.size());
  // The sort moved small key records about; each Value is copied once, into its final place.
  for (const Keyed<Key>& k : keys) out.push_back(items[k.index]);
  return out;
}

std::optional<std::vector<Value>> SortedNaturally(const std::vector<Value>& items) {
  // An empty array has no front() to look at, so it is left to the general path.
  if (items.empty() || items.size() > UINT32_MAX) return std::nullopt;
  if (NumericOf(items.front())) {
    std::vector<Keyed<double>> keys;
    keys.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const auto n = NumericOf(items[i]);
      // One item of another kind gives up the whole attempt: [1, "a"] goes to the general path,
      // which reports the error.
      if (!n) return std::nullopt;
      keys.push_back({n->value, static_cast<uint32_t>(i)});
    }
    return SortedByKeys(items, keys);
  }
  // These keys point into the items' own text. That holds because no script code runs during this
  // sort.
  std::vector<Keyed<std::string_view>> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto t = TextOf(items[i]);
    if (!t) return std::nullopt;
    keys.push_back({*t, static_cast<uint32_t>(i)});
  }
  return SortedByKeys(items, keys);
}

base::Result<Value> Sort(const Context& ctx, const Value& self, Args args) {
  if (args.size() > 1) return Errorf(ctx.Pos(), "array.sort en fazla bir fonksiyon alir");
  if (!ArrayFits(Items(self).Items.size())) return MemoryBudgetError(ctx.Pos());
  if (args.empty() && FastPathsOn()) {
    if (auto sorted = SortedNaturally(Items(self).Items)) return Value(NewArray(std::move(*sorted)));
  }
  // Sorting a copy leaves the receiver untouched on failure, and keeps it out of reach of a
  // comparator that changes the array.
  std::vector<Value> items = Items(self).Items;
  std::vector<Value> scratch(items.size() / 2);
  // Passed on by reference, so the failure it records is still here after the sort.
  SortOrder less(ctx, args.empty() ? nullptr : &args[0]);
  MergeSort(items.data(), scratch.data(), items.size(), less);
  if (less.failure()) return less.failure();
  return Value(NewArray(std::move(items)));
}

base::Result<Value> Reverse(const Context& ctx, const Value& self, Args) {
  const std::vector<Value>& items = Items(self).Items;
  if (!ArrayFits(items.size())) return MemoryBudgetError(ctx.Pos());
  return Value(NewArray(std::vector<Value>(items.rbegin(), items.rend())));
}

// Both lookups below read this table, so a bound method and a direct call run the same body. A new
// method needs its body and one line here.
constexpr internal::MethodEntry kMethods[] = {
    internal::Entry<Add>("add", "array.add"),
    internal::Entry<Get>("get", "array.get"),
    internal::Entry<Contains>("contains", "array.contains"),
    internal::Entry<IndexOfMember>("index_of", "array.index_of"),
    internal::Entry<Join>("join", "array.join"),
    internal::Entry<Remove>("remove", "array.remove"),
    internal::Entry<Slice>("slice", "array.slice"),
    internal::Entry<Map>("map", "array.map"),
    internal::Entry<Filter>("filter", "array.filter"),
    internal::Entry<Sort>("sort", "array.sort"),
    internal::Entry<Reverse>("reverse", "array.reverse"),
};

}  // namespace

std::optional<Value> ArrayMember(const Value& array, std::string_view name) {
  const std::vector<Value>& items = Items(array).Items;
  if (name == "length") return NewInt(static_cast<int64_t>(items.size()));
  // A found member that is null differs from no member: `first` of an empty array gives a null
  // Value, an unknown name an empty optional.
  if (name == "first") return items.empty() ? Value::Null() : items.front();
  if (name == "last") return items.empty() ? Value::Null() : items.back();
  return internal::FindMethod(kMethods, array, name);
}

MethodBody ArrayMethodBody(std::string_view name) { return internal::FindBody(kMethods, name); }

}  // namespace tavik::members
