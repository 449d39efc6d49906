/*
 * Attaches a code to an error while keeping its text and cause, and finds that code again from the
 * error or its causes.
 */
#include "kovra/catalog/errcode.h"

#include <memory>

namespace kovra::errcode {

tavik::base::Error Wrap(std::string_view code, const tavik::base::Error& cause) {
  if (!cause) return {};
  auto detail = std::make_shared<Coded>();
  detail->code = code;
  return tavik::base::Error(cause.Message(), std::move(detail), cause);
}

std::string Of(const tavik::base::Error& err) {
  const Coded* c = err.As<Coded>();
  return c ? c->code : std::string();
}

}  // namespace kovra::errcode
