#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tavik::base {

// One argument of a message format: a text, an integer, a float, a boolean or an error.
class FmtArg {
 public:
  enum class Tag { kText, kSigned, kUnsigned, kFloat, kBool, kError };

  FmtArg(std::string_view s) : tag_(Tag::kText), text_(s) {}    // NOLINT
  FmtArg(const std::string& s) : tag_(Tag::kText), text_(s) {}  // NOLINT
  FmtArg(const char* s) : tag_(Tag::kText), text_(s) {}         // NOLINT
  FmtArg(bool b) : tag_(Tag::kBool), b_(b) {}                   // NOLINT
  template <class I,
            std::enable_if_t<
                std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  FmtArg(I i) : tag_(Tag::kSigned), i_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          std::is_unsigned_v<I>,
                                      int> = 0>
  FmtArg(I u) : tag_(Tag::kUnsigned), u_(static_cast<uint64_t>(u)) {}  // NOLINT
  FmtArg(double d) : tag_(Tag::kFloat), d_(d) {}                       // NOLINT
  FmtArg(const Error& e) : tag_(Tag::kError), err_(&e) {}              // NOLINT

  Tag tag() const { return tag_; }
  std::string_view text() const { return text_; }
  int64_t signed_value() const { return i_; }
  uint64_t unsigned_value() const { return u_; }
  double float_value() const { return d_; }
  bool bool_value() const { return b_; }
  const Error& error() const { return *err_; }

 private:
  Tag tag_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  const Error* err_ = nullptr;
};

// Formats `fmt` with the verbs %s %d %v %q %w %x %X %f %c %t %% and the flags "-", "0", "+",
// width (digits or "*") and precision. %v writes floats in the language's float text and errors
// as their message; %q quotes texts (see Quote); %w writes an error's message.
std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return FormatArgs(fmt, list);
  }
}

// The error given to the first %w of `fmt`, or an empty Error.
Error WrappedArg(std::string_view fmt, std::span<const FmtArg> args);

// An Error with the formatted message; the %w argument (if any) becomes its cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Error(FormatArgs(fmt, {}));
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return Error(FormatArgs(fmt, list), WrappedArg(fmt, list));
  }
}

}  // namespace tavik::base
