#pragma once

#include <string>
#include <string_view>

namespace tavik::runtime {

// The run mode: "production" or "development"; an empty text reads as development.
class Mode {
 public:
  Mode() = default;
  explicit Mode(std::string text) : text_(std::move(text)) {}

  bool IsProduction() const { return text_ == "production"; }
  std::string String() const { return text_.empty() ? "development" : text_; }

 private:
  std::string text_;
};

}  // namespace tavik::runtime
