/*
 * Builds the errors a script can see and finds them again inside a base::Error. Each factory ends
 * in one of the two builders, which keep the bare message in a ScriptError detail and put the
 * position only in the outer text. The two lookups differ in reach: one searches the causes, the
 * other looks at the error itself.
 */
#include "runtime/error.h"

#include <memory>

namespace tavik::runtime {

base::Error NewScriptError(const token::Position& pos, std::string msg, std::string kind,
                           base::Error cause) {
  std::string text = pos.line == 0 ? msg : pos.String() + ": " + msg;
  auto detail = std::make_shared<ScriptError>();
  detail->pos = pos;
  detail->msg = std::move(msg);
  detail->kind = std::move(kind);
  return base::Error(std::move(text), std::move(detail), std::move(cause));
}

base::Error NewHintedScriptError(const token::Position& pos, std::string msg, std::string hint) {
  std::string text = pos.line == 0 ? msg : pos.String() + ": " + msg;
  auto detail = std::make_shared<ScriptError>();
  detail->pos = pos;
  detail->msg = std::move(msg);
  detail->hint = std::move(hint);
  return base::Error(std::move(text), std::move(detail));
}

std::string_view HintOf(const base::Error& err) {
  const ScriptError* se = err.As<ScriptError>();
  // The view points into the detail, so it holds only while that detail lives.
  return se ? std::string_view(se->hint) : std::string_view();
}

const ScriptError* AsScriptError(const base::Error& err) {
  if (!err) return nullptr;
  return dynamic_cast<const ScriptError*>(err.Detail().get());
}

base::Error FrozenError(const token::Position& pos) {
  return NewScriptError(pos, std::string(kFrozenMessage));
}

base::Error StopError(const token::Position& pos) {
  return NewScriptError(pos, std::string(kStopMessage));
}

base::Error TextTooLarge(const token::Position& pos) {
  return Errorf(pos, "metin cok buyuk (en fazla %d bayt)", kMaxTextBytes);
}

base::Error ArrayTooLarge(const token::Position& pos) {
  return Errorf(pos, "dizi cok buyuk (en fazla %d eleman)", kMaxArrayItems);
}

base::Error OutOfMemory() {
  return NewScriptError(token::Position{}, "bellek yetmedi: calisma durduruldu");
}

}  // namespace tavik::runtime
