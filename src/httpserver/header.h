#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::httpserver {

// True when `s` is a non-empty HTTP token (the characters a header name may hold).
bool IsToken(std::string_view s);

// X-Request-Id form: the first letter and each letter after a hyphen upper case, the rest lower.
// A name holding a character outside the token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields keyed by canonical name, each with its values in order; names iterate sorted.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value under `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Every value under `name`, or nullptr.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }

  // Replaces every value under `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Appends `value` after the values already under `name`.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const Map& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  // The entry of `name`'s canonical form, added empty when missing.
  Map::iterator Slot(std::string_view name);

  Map fields_;
};

}  // namespace tavik::httpserver
