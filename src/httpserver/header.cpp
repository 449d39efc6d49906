#include "httpserver/header.h"

#include <array>
#include <cstdint>

namespace tavik::httpserver {

namespace {

// One look-up per byte: header names and cookie names are checked on every request.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// What a byte is to the canonical form; one look-up per byte, as every answer's names pass.
enum Class : uint8_t { kNotToken, kLower, kUpper, kHyphen, kOtherToken };
constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    t[c] = c >= 'a' && c <= 'z'   ? kLower
           : c >= 'A' && c <= 'Z' ? kUpper
           : c == '-'             ? kHyphen
                                  : kOtherToken;
  }
  return t;
}();

// True when CanonicalHeaderKey would return `name` unchanged.
bool IsCanonical(std::string_view name) {
  // The class a letter must not have here: lower case first and after a hyphen, else upper.
  uint8_t wrong = kLower;
  for (const char c : name) {
    const uint8_t k = kClasses[static_cast<unsigned char>(c)];
    if (k == kNotToken) return true;
    if (k == wrong) return false;
    wrong = k == kHyphen ? kLower : kUpper;
  }
  return true;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view Header::Get(std::string_view name) const {
  const std::vector<std::string>* v = Values(name);
  return v == nullptr || v->empty() ? std::string_view() : std::string_view(v->front());
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  // Stored names are canonical, so a hit under the name as given is the answer; callers
  // mostly pass canonical names, and this spares them a copy.
  auto it = fields_.find(name);
  if (it != fields_.end()) return &it->second;
  if (IsCanonical(name)) return nullptr;
  it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

Header::Map::iterator Header::Slot(std::string_view name) {
  std::string canonical;
  // Names mostly come canonical (the server's own, a script's "Content-Type"): used as they
  // are, they cost no copy unless they are new.
  const std::string_view key = IsCanonical(name) ? name : (canonical = CanonicalHeaderKey(name));
  auto it = fields_.lower_bound(key);
  if (it != fields_.end() && it->first == key) return it;
  return fields_.emplace_hint(it, canonical.empty() ? std::string(key) : std::move(canonical),
                              std::vector<std::string>());
}

void Header::Set(std::string_view name, std::string value) {
  std::vector<std::string>& v = Slot(name)->second;
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  Slot(name)->second.push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  auto it = IsCanonical(name) ? fields_.find(name) : fields_.find(CanonicalHeaderKey(name));
  if (it != fields_.end()) fields_.erase(it);
}

}  // namespace tavik::httpserver
