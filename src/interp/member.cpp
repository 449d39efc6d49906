// Member access, indexing and the stores into members and indexes.

#include "base/utf8.h"
#include "interp/interp.h"
#include "interp/interp_internal.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/freeze.h"
#include "runtime/object.h"

namespace tavik::interp {

using runtime::Args;
using runtime::Array;
using runtime::Class;
using runtime::Context;
using runtime::Errorf;
using runtime::FrozenError;
using runtime::Instance;
using runtime::MemoryBudgetError;
using runtime::Module;
using runtime::Native;
using runtime::NewBoundNative;
using runtime::NewStr;
using runtime::Object;
using runtime::Ref;
using runtime::ShareInto;
using runtime::Value;
using runtime::ValueKind;
using members::ArrayMember;
using members::ObjectMember;

using members::StringMember;

namespace {

// A separator goes in only once `out` holds text, so {"a", "b"} gives "a, b", no parts give an
// empty string, and empty parts at the front leave no stray comma.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

// Gives values a `to_string` even when their kind defines none. MemberOf is asked first, so a
// `to_string` of the value's own wins; only when that lookup fails, and only for this one name,
// does ToStringNative supply a substitute. The name is interned once, so the check compares
// symbols, not texts.
bool Interp::Member(const Value& v, ast::Symbol name, const token::Position& pos, Value& out) {
  if (MemberOf(v, name, pos, out)) return true;
  static const ast::Symbol to_string = ast::Symbol::Intern("to_string");
  if (name != to_string) return false;
  // The failed lookup above has already recorded its error. It must be dropped here, or a
  // successful fallback would leave a stale one behind.
  err_ = {};
  return ToStringNative(v, pos, out);
}

// Searches three places in a fixed order: the instance's own method table, the methods of its
// class, then its fields. A method therefore hides a field of the same name. When all three miss,
// the error names the class and the key.
bool Interp::InstanceMember(Instance* inst, ast::Symbol name, const token::Position& pos,
                            Value& out) {
  const std::string_view key = name.text();
  // Looked for first without find, which gives a table still reading its class's shared
  // methods a copy of its own even when the name is a field's.
  if (!inst->Methods.empty() && inst->Methods.contains(key)) {
    if (auto it = inst->Methods.find(key); it != inst->Methods.end()) {
      out = it->second;
      // The table keeps such a native unbound, and each access binds it afresh to this instance;
      // `out` is replaced while the table entry stays as it was.
      if (const Native* n = out.AsNative(); n && n->BindsOnAccess()) {
        out = Value(n->BindTo(Value(Ref<Instance>(inst))));
      }
      return true;
    }
  }
  if (Class* cls = inst->ClassDef()) {
    if (const ast::FuncDecl* method = cls->Method(name)) {
      // Bound methods are made when first reached and kept on the instance, unless other
      // threads may be reading it: a shared instance is never changed.
      out = BoundMethod(cls, Value(Ref<Instance>(inst)), method);
      if (!inst->Shared()) inst->Methods.emplace(std::string(key), out);
      return true;
    }
  }
  // Fields come last, so this line is reached only for names that are no method.
  if (const Value* field = inst->Fields->Get(key)) {
    out = *field;
    return true;
  }
  return Fail(Errorf(pos, "%s nesnesinde %q yok", inst->ClassName, key));
}

// Dispatches on the kind of value. The built-in lookups answer in two parts: a false return means
// the lookup itself failed and is passed on as it is, while true with `found` unset means there is
// no such member. In the second case `found || Fail(...)` records the error and yields false.
bool Interp::MemberOf(const Value& v, ast::Symbol name, const token::Position& pos, Value& out) {
  const std::string_view key = name.text();
  bool found = false;
  switch (v.kind()) {
    case ValueKind::Array:
      if (!ArrayMember(v, name, pos, found, out)) return false;
      return found || Fail(Errorf(pos, "dizide %q yok", key));
    case ValueKind::Str:
      if (!StringMember(v, name, pos, found, out)) return false;
      return found || Fail(Errorf(pos, "string uzerinde %q yok", key));
    case ValueKind::Raw:
      if (!StringMember(v, name, pos, found, out)) return false;
      return found || Fail(Errorf(pos, "html parcasi uzerinde %q yok", key));
    case ValueKind::Module: {
      Module* m = v.AsModule();
      // A remembered result of an earlier lookup, held by reference so that the assignment further
      // down refills it. Both the name and the module must match before it is used, since the note
      // may have been filled for another pair.
      ModuleMemberNote& note = ModuleMemberNoteOf(m, name);
      if (note.name == name && note.module.AsModule() == m) {
        out = note.member;
        return true;
      }
      // Getters run at every access and their results are never noted, because each call may give
      // a different value. They also come before plain members, so a getter hides a member of the
      // same name.
      if (auto it = m->Getters.find(key); it != m->Getters.end()) {
        auto r = it->second(At(pos));
        if (!r.ok()) return Fail(r.error());
        out = std::move(*r);
        return true;
      }
      if (auto it = m->Members.find(key); it != m->Members.end()) {
        out = it->second;
        // Only plain members are noted, which lets the next access to this name on this module
        // skip both table searches.
        note = ModuleMemberNote{v, name, out, &it->second};
        return true;
      }
      // Reached only after every lookup missed, so whatever such a module does provide still
      // works; other names get the module's note instead of the list of members.
      if (!m->Note.empty()) {
        return Fail(Errorf(pos, "%s modulu henuz uygulanmadi (%s); %q kullanilamiyor", m->Name,
                           m->Note, key));
      }
      return Fail(
          Errorf(pos, "%s modulunde %q yok (mevcut: %s)", m->Name, key, Join(m->MemberNames())));
    }
    case ValueKind::Class: {
      Class* cls = v.AsClass();
      // A class with a single instance stands for that instance, so its members are read there.
      // Without one there are two errors: a class that is not static must be created with `new`,
      // and a static one is still waiting for its constructor's arguments.
      if (Instance* single = cls->Singleton()) return InstanceMember(single, name, pos, out);
      if (!cls->IsStatic()) {
        return Fail(Errorf(pos,
                           "%s bir dynamic class; uyelerine ulasmak icin once 'new %s(...)' yazin",
                           cls->Name(), cls->Name()));
      }
      return Fail(Errorf(pos, "%s kurucusu parametre istiyor; once ornek olusturun: %s(...)",
                         cls->Name(), cls->Name()));
    }
    case ValueKind::Object: {
      const Object* o = v.AsObject();
      // The object's own keys come before the built-in members: for {set: 1}, `.set` reads 1 and
      // not the built-in.
      if (const Value* own = o->Get(key)) {
        out = *own;
        return true;
      }
      if (!ObjectMember(v, name, pos, found, out)) return false;
      return found || Fail(Errorf(pos, "nesnede %q alani yok (mevcut: %s)", key, Join(o->Keys())));
    }
    case ValueKind::Instance:
      return InstanceMember(v.AsInstance(), name, pos, out);
    case ValueKind::Namespace:
      return NamespaceMember(v.AsNamespace(), name, pos, out);
    case ValueKind::Null:
      return Fail(Errorf(pos, "null degeri uzerinde %q erisilemez", key));
    default:
      return Fail(Errorf(pos, "%s tipinde %q erisilemez", v.Type().String(), key));
  }
}

// Instances are refused, since the text of an object is for its class to define. For other kinds
// the result is a native bound to `v`; the text is made when that native is called, not when the
// member is read.
bool Interp::ToStringNative(const Value& v, const token::Position& pos, Value& out) {
  if (const Instance* inst = v.AsInstance()) {
    return Fail(Errorf(pos, "%s nesnesinin to_string'i yok; metne cevrilemez", inst->ClassName));
  }
  out = Value(NewBoundNative(
      "to_string", v, [](const Context& ctx, const Value& self, Args args) -> base::Result<Value> {
        if (!args.empty()) return ctx.Errorf("to_string parametre almaz");
        return NewStr(self.Display());
      }));
  return true;
}

bool Interp::Index(const Value& v, const Value& index, const token::Position& pos, Value& out) {
  switch (v.kind()) {
    case ValueKind::Array: {
      const auto& items = v.AsArray()->Items;
      if (!index.is(ValueKind::Int)) {
        return Fail(
            Errorf(pos, "dizi indeksi tamsayi olmalidir, %s bulundu", index.Type().String()));
      }
      const int64_t i = index.int_value();
      // The sign is tested before the cast, because -1 as an unsigned number would be huge. With
      // three items, 0 to 2 pass, while -1 and 3 fail.
      if (i < 0 || static_cast<uint64_t>(i) >= items.size()) {
        return Fail(Errorf(pos, "dizi indeksi sinir disi: %d (uzunluk %d)", i, items.size()));
      }
      out = items[static_cast<size_t>(i)];
      return true;
    }
    case ValueKind::Str: {
      if (!index.is(ValueKind::Int)) {
        return Fail(
            Errorf(pos, "metin indeksi tamsayi olmalidir, %s bulundu", index.Type().String()));
      }
      const std::string_view text = v.text();
      const int64_t want = index.int_value();
      int64_t n = 0;
      // Texts are indexed by code point, so the walk starts at the front and takes longer for
      // later indexes. `n` counts code points and `at` counts bytes: in "aé", index 1 is found at
      // byte 1. Index 2 runs off the end with `n` at 2, which is then the length the error
      // reports. A negative index never matches and ends the same way.
      for (size_t at = 0; at < text.size(); ++n) {
        const base::DecodedRune r = base::DecodeRune(text, at);
        if (n == want) {
          std::string one;
          base::AppendRune(one, r.rune);
          out = Value::Str(std::move(one));
          return true;
        }
        at += static_cast<size_t>(r.size);
      }
      return Fail(Errorf(pos, "metin indeksi sinir disi: %d (uzunluk %d)", want, n));
    }
    case ValueKind::Instance:
    case ValueKind::Object: {
      if (!index.is(ValueKind::Str) && !index.is(ValueKind::Raw)) {
        return Fail(
            Errorf(pos, "nesne anahtari metin olmalidir, %s bulundu", index.Type().String()));
      }
      const Object* fields = v.is(ValueKind::Object) ? v.AsObject() : v.AsInstance()->Fields.get();
      // A missing key reads as null here, whereas member access fails on it. Only stored fields
      // are searched, so methods and built-in members cannot be reached by index.
      const Value* found = fields->Get(index.text());
      out = found ? *found : Value::Null();
      return true;
    }
    default:
      return Fail(Errorf(pos, "%s tipi indekslenemez", v.Type().String()));
  }
}

// Stores are checked before they are made: a refused one returns false with the error recorded and
// the target unchanged. Modules accept only names that have a setter.
bool Interp::SetMember(const Value& target, ast::Symbol name, Value value,
                       const token::Position& pos) {
  const std::string_view key = name.text();
  switch (target.kind()) {
    case ValueKind::Module: {
      Module* m = target.AsModule();
      if (auto it = m->Setters.find(key); it != m->Setters.end()) {
        auto st = it->second(At(pos), value);
        return st.ok() || Fail(st.error());
      }
      if (m->Setters.empty()) {
        return Fail(Errorf(pos, "%s modulu salt okunurdur; %q alani degistirilemez", m->Name, key));
      }
      return Fail(Errorf(pos, "%s modulunde %q alani degistirilemez (yazilabilir alanlar: %s)",
                         m->Name, key, Join(m->SetterNames())));
    }
    case ValueKind::Instance: {
      Instance* inst = target.AsInstance();
      if (!inst->Fields->CanSet(key)) return Fail(MemoryBudgetError(pos));
      // ShareInto has to see the value before std::move hands it to the fields. The store goes to
      // the fields even when a method has the same name; InstanceMember would still find the
      // method first.
      ShareInto(*inst, value);
      inst->Fields->Set(key, std::move(value));
      return true;
    }
    case ValueKind::Object: {
      Object* o = target.AsObject();
      if (o->Frozen()) return Fail(FrozenError(pos));
      if (!o->CanSet(key)) return Fail(MemoryBudgetError(pos));
      ShareInto(*o, value);
      o->Set(key, std::move(value));
      return true;
    }
    case ValueKind::Null:
      return Fail(Errorf(pos, "null degeri uzerinde %q alani ayarlanamaz", key));
    default:
      return Fail(Errorf(pos, "%s tipinde %q alani ayarlanamaz", target.Type().String(), key));
  }
}

bool Interp::SetIndex(const Value& target, const Value& index, Value value,
                      const token::Position& pos) {
  switch (target.kind()) {
    case ValueKind::Array: {
      Array* a = target.AsArray();
      if (!index.is(ValueKind::Int)) {
        return Fail(
            Errorf(pos, "dizi indeksi tamsayi olmalidir, %s bulundu", index.Type().String()));
      }
      const int64_t i = index.int_value();
      // An index equal to the size is refused too, so assignment replaces items but never grows
      // the array. That is why this branch has no CanSet check.
      if (i < 0 || static_cast<uint64_t>(i) >= a->Items.size()) {
        return Fail(Errorf(pos, "dizi indeksi sinir disi: %d (uzunluk %d)", i, a->Items.size()));
      }
      // The frozen check follows the range check, so a bad index on a frozen array is reported as
      // out of range.
      if (a->Frozen()) return Fail(FrozenError(pos));
      ShareInto(*a, value);
      a->Items[static_cast<size_t>(i)] = std::move(value);
      return true;
    }
    case ValueKind::Instance:
    case ValueKind::Object: {
      if (!index.is(ValueKind::Str) && !index.is(ValueKind::Raw)) {
        return Fail(
            Errorf(pos, "nesne anahtari metin olmalidir, %s bulundu", index.Type().String()));
      }
      // AsInstance gives null for a plain object, which then goes on to the frozen check below.
      if (Instance* inst = target.AsInstance()) {
        if (!inst->Fields->CanSet(index.text())) return Fail(MemoryBudgetError(pos));
        ShareInto(*inst, value);
        inst->Fields->Set(index.text(), std::move(value));
        return true;
      }
      Object* o = target.AsObject();
      if (o->Frozen()) return Fail(FrozenError(pos));
      if (!o->CanSet(index.text())) return Fail(MemoryBudgetError(pos));
      ShareInto(*o, value);
      o->Set(index.text(), std::move(value));
      return true;
    }
    default:
      return Fail(Errorf(pos, "%s tipinde indeksle atama yapilamaz", target.Type().String()));
  }
}

}  // namespace tavik::interp
