#pragma once

#include <any>
#include <array>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "httpserver/header.h"

namespace tavik::httpserver {

// Values that travel with one request from its first hook to its last, keyed by a key type
// of the caller's (an empty struct), so two packages never collide.
class RequestContext {
 public:
  template <class Key>
  void Set(std::any value) {
    Slot(typeid(Key)) = std::move(value);
  }
  // The value under Key, or nullptr.
  template <class Key>
  const std::any* Find() const {
    return FindType(typeid(Key));
  }
  template <class Key>
  std::any* Find() {
    return const_cast<std::any*>(FindType(typeid(Key)));
  }

 private:
  struct Entry {
    const std::type_info* type = nullptr;
    std::any value;
  };
  const std::any* FindType(const std::type_info& type) const {
    for (size_t i = 0; i < used_; ++i) {
      if (*inline_[i].type == type) return &inline_[i].value;
    }
    for (const Entry& e : more_) {
      if (*e.type == type) return &e.value;
    }
    return nullptr;
  }
  std::any& Slot(const std::type_info& type) {
    if (const std::any* found = FindType(type)) return const_cast<std::any&>(*found);
    Entry& e = used_ < inline_.size() ? inline_[used_++] : more_.emplace_back();
    e.type = &type;
    return e.value;
  }

  // A request carries a handful of values: they sit in place, with no allocation of their own.
  std::array<Entry, 6> inline_;
  size_t used_ = 0;
  std::vector<Entry> more_;
};

// The time limit of one render, as the server keeps it.
class RenderLimit {
 public:
  virtual ~RenderLimit() = default;
  virtual std::chrono::milliseconds After() const = 0;
  // Whether the limit (rather than a shutdown) asked the render to stop.
  virtual bool Overran() const = 0;
};

// One HTTP request as the handler sees it, read whole before the handler runs.
struct Request {
  std::string method;       // exactly as received
  std::string target;       // the request target as sent, e.g. /a%20b?x=1
  int version = 11;         // 10 or 11
  Header header;            // canonical names; the Host line is kept out (see host)
  std::string host;         // of an absolute-form target, else the Host line; with its port if sent
  std::string body;         // at most the server's body limit (a longer one is refused)
  std::string remote_addr;  // the peer: "1.2.3.4:5678" or "[::1]:5678"
  RequestContext context;
  // Requested when the server gives up on the request (its render ran past the time limit,
  // or the shutdown deadline passed); long renders should end soon after.
  std::stop_token stop;
  // The render's time limit while the server renders it, else null.
  const RenderLimit* limit = nullptr;

  // The path of the target, still percent-escaped, without the query ("/" when empty).
  std::string_view Path() const;
  // The query of the target without its "?", or "".
  std::string_view RawQuery() const;
};

// Whether `host` can name this server in a Host line or an absolute-form target: a name or an
// IPv4 address of letters, digits and "-._~!$&'()*+;=%", or an IP literal in brackets, then
// ":" and a port of digits, optionally. Empty text, blanks, "@", ",", control bytes and bytes
// past ASCII are refused: no two readers could agree on which host such a value names.
bool ValidHost(std::string_view host);

// The authority of an absolute-form target ("http://h:8080/x?y" gives "h:8080"); nullopt when
// the target is not an absolute http or https URI.
std::optional<std::string_view> TargetAuthority(std::string_view target);

}  // namespace tavik::httpserver
