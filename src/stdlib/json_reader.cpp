/*
 * Feeds the first JSON value of a text to a JSONSink through Boost.JSON's push parser, without
 * building a tree. ReadJSON makes a parser that holds a Handler; the parser calls the Handler for
 * each part, and the Handler passes whole parts on to the sink. Strings, keys and numbers may come
 * in pieces, and all three gather in the same buffer, so it must be empty again before the next
 * one begins. After each part handed over the sink is asked whether it is full, and a full sink
 * ends the parse with an error.
 */
#include "stdlib/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <string>

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::stdlib {

namespace {

namespace json = boost::json;

// Pure ASCII is always valid UTF-8, so Text can skip the full validation when this is false.
bool HasHighByte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Adapts Boost's push parser to a JSONSink, joining split strings and numbers.
class Handler {
 public:
  // Boost requires these four limits of a handler; the largest size_t switches them off, which
  // leaves nesting depth and the sink's Full as the bounds.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Handler(JSONSink& sink) : sink_(sink) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return sink_.BeginArray(), Go(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return sink_.EndArray(), Go(ec); }
  bool on_object_begin(json::error_code& ec) { return sink_.BeginObject(), Go(ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return sink_.EndObject(), Go(ec); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    return part_.append(s.data(), s.size()), true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    sink_.String(Text(s));
    // Only now may the buffer be emptied: the view given to the sink can point into it.
    part_.clear();
    return Go(ec);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    return part_.append(s.data(), s.size()), true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    sink_.Key(Text(s));
    part_.clear();
    return Go(ec);
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    return part_.append(s.data(), s.size()), true;
  }
  // The converted value is ignored in favour of the source text, so 1e400 reaches the sink
  // unrounded.
  bool on_int64(int64_t, json::string_view s, json::error_code& ec) { return Number(s), Go(ec); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) { return Number(s), Go(ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return Number(s), Go(ec); }
  bool on_bool(bool b, json::error_code& ec) { return sink_.Bool(b), Go(ec); }
  bool on_null(json::error_code& ec) { return sink_.Null(), Go(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Whether reading goes on; a full sink stops it.
  bool Go(json::error_code& ec) {
    if (!sink_.Full()) return true;
    // Boost expects an error code whenever a handler returns false. This one stands for a full
    // sink, even when the part was in an array.
    ec = json::error::object_too_large;
    return false;
  }

  // The whole text of a string or key whose last piece is `last`, with invalid bytes replaced.
  std::string_view Text(json::string_view last) {
    std::string_view whole(last.data(), last.size());
    if (!part_.empty()) {
      part_.append(last.data(), last.size());
      whole = part_;
    }
    if (HasHighByte(whole) && !base::IsValidUTF8(whole)) {
      fixed_ = base::ToValidUTF8(whole);
      return fixed_;
    }
    return whole;
  }

  bool Number(json::string_view last) {
    if (part_.empty()) {
      sink_.Number(std::string_view(last.data(), last.size()));
    } else {
      part_.append(last.data(), last.size());
      sink_.Number(part_);
      part_.clear();
    }
    return true;
  }

  JSONSink& sink_;
  std::string part_;
  std::string fixed_;
};

json::parse_options Options() {
  json::parse_options opt;
  opt.max_depth = kJSONMaxDepth;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD in Handler::Text
  return opt;
}

}  // namespace

base::Result<size_t> ReadJSON(std::string_view text, JSONSink& sink) {
  json::basic_parser<Handler> parser(Options(), sink);
  json::error_code ec;
  // The false says that no more input follows, so "[1," is an error instead of a wait for more,
  // and a number at the very end is complete.
  const size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return base::Errorf("%s (bayt %d)", ec.message(), n);
  return n;
}

}  // namespace tavik::stdlib
