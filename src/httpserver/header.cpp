#include "httpserver/header.h"

namespace tavik::httpserver {

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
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
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view name, std::string value) {
  std::vector<std::string>& v = fields_[CanonicalHeaderKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  auto it = fields_.find(CanonicalHeaderKey(name));
  if (it != fields_.end()) fields_.erase(it);
}

}  // namespace tavik::httpserver
