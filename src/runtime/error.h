#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "token/token.h"

namespace tavik::runtime {

// The facts of an error a script can see: where it happened, its message and its kind (empty
// for ordinary runtime errors; library modules set their own, such as "SessionError").
struct ScriptError : base::ErrorDetail {
  token::Position pos;
  std::string msg;
  std::string kind;
  // Advice printed beside the message (never part of it), or empty.
  std::string hint;

  // Kind, or "RuntimeError" when it is empty.
  std::string_view Type() const { return kind.empty() ? std::string_view("RuntimeError") : kind; }
};

// A script error; its text is the message alone when the position has no line, else
// "<position>: <message>". `cause` is kept reachable (the %w of a format).
base::Error NewScriptError(const token::Position& pos, std::string msg, std::string kind = {},
                           base::Error cause = {});

// The same, carrying `hint` beside the message.
base::Error NewHintedScriptError(const token::Position& pos, std::string msg, std::string hint);

// The hint of the script error along `err`'s causes, or empty.
std::string_view HintOf(const base::Error& err);

// The script error that `err` itself is, or null (an error that merely wraps one is not one).
const ScriptError* AsScriptError(const base::Error& err);

// A script error at `pos` with the formatted message and no kind.
template <class... A>
base::Error Errorf(const token::Position& pos, std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return NewScriptError(pos, base::FormatArgs(fmt, {}));
  } else {
    const base::FmtArg list[] = {base::FmtArg(args)...};
    return NewScriptError(pos, base::FormatArgs(fmt, list), {}, base::WrappedArg(fmt, list));
  }
}

// The same with a kind of the caller's choosing.
template <class... A>
base::Error KindErrorf(const token::Position& pos, std::string_view kind, std::string_view fmt,
                       const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return NewScriptError(pos, base::FormatArgs(fmt, {}), std::string(kind));
  } else {
    const base::FmtArg list[] = {base::FmtArg(args)...};
    return NewScriptError(pos, base::FormatArgs(fmt, list), std::string(kind),
                          base::WrappedArg(fmt, list));
  }
}

inline constexpr std::string_view kFrozenMessage =
    "paylasilan deger degistirilemez: services.once ile kurulan nesneler butun isteklerce ayni "
    "anda gorulur. Degisen durum icin $app.globals kullanin";

// The refusal of a change to a frozen array or object.
base::Error FrozenError(const token::Position& pos);

inline constexpr std::string_view kStopMessage = "calisma durduruldu: durdurma istegi geldi";

// The error a run ends with once its stop signal has fired; no `catch` takes it. Library code
// whose wait the signal cut short returns it, so nothing after the call runs.
base::Error StopError(const token::Position& pos);

// The most one text or one array of a run may hold: a script that keeps doubling a value gets
// an error naming the limit instead of taking the machine's memory.
inline constexpr size_t kMaxTextBytes = size_t{1} << 30;   // 1 GiB
inline constexpr size_t kMaxArrayItems = size_t{1} << 26;  // 1 GiB of item slots
base::Error TextTooLarge(const token::Position& pos);
base::Error ArrayTooLarge(const token::Position& pos);
// The error that ends a run whose memory ran out.
base::Error OutOfMemory();

}  // namespace tavik::runtime
