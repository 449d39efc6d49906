#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::diag {

// Every scanner and parser error of one file, carried as one error.
struct Errors : base::ErrorDetail {
  std::string file;
  std::vector<base::Error> list;

  size_t Len() const { return list.size(); }
  // "%s: %d hata bulundu", then "\n  - " and each entry's text; no final line feed.
  std::string Text() const;
};

// No error when `list` is empty, else an error whose message is the Errors text and whose
// detail is the Errors value.
base::Error New(std::string file, std::vector<base::Error> list);

}  // namespace tavik::diag
