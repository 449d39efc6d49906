/*
 * Bundles the errors of one file into a single error that carries both the joined text and the
 * list.
 */
#include "diag/diag.h"

#include <memory>

#include "base/format.h"

namespace tavik::diag {

std::string Errors::Text() const {
  std::string s = base::Sprintf("%s: %d hata bulundu", file, list.size());
  for (const auto& e : list) {
    s += "\n  - ";
    s += e.Message();
  }
  return s;
}

base::Error New(std::string file, std::vector<base::Error> list) {
  if (list.empty()) return base::Error();
  auto errs = std::make_shared<Errors>();
  errs->file = std::move(file);
  errs->list = std::move(list);
  // Built before the return, which moves errs away.
  std::string text = errs->Text();
  return base::Error(std::move(text), std::move(errs));
}

}  // namespace tavik::diag
