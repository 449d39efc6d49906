/*
 * Converts cache entries to the text of index.json and back. Writing builds the text by hand,
 * which fixes key order and layout; reading goes through Boost.JSON and accepts any layout. The
 * parsed tree takes no part in either direction, so decoded entries have a null program.
 */
#include "cache/entry.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/format.h"
#include "base/jsonstring.h"

namespace tavik::cache {

namespace json = boost::json;

std::string EncodeIndex(const std::vector<Entry>& entries) {
  if (entries.empty()) return "[]";
  std::string s = "[\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    s += "  {\n";
    s += "    \"path\": " + base::JSONString(e.path) + ",\n";
    s += "    \"mod_time\": " + base::JSONString(base::FormatRFC3339Nano(e.mod_time)) + ",\n";
    s += base::Sprintf("    \"size\": %d,\n", e.size);
    s += "    \"hash\": " + base::JSONString(e.hash) + ",\n";
    s += "    \"parsed_at\": " + base::JSONString(base::FormatRFC3339Nano(e.parsed_at)) + "\n";
    // JSON allows no comma after the last element: with two entries, i = 0 ends in "}," and i = 1
    // in "}".
    s += i + 1 < entries.size() ? "  },\n" : "  }\n";
  }
  s += "]";
  return s;
}

namespace {

// A JSON null counts as an empty string; another type is an error that names the key.
base::Result<std::string> Text(const json::value& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::Errorf("json: %s alani metin olmali", key);
  return std::string(v.get_string().data(), v.get_string().size());
}

base::Status ReadTime(const json::value& v, std::string_view key, base::ZonedTime& out) {
  // Null leaves out untouched, so the field keeps its default.
  if (v.is_null()) return {};
  auto text = Text(v, key);
  if (!text.ok()) return text.error();
  auto t = base::ParseRFC3339(*text);
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

// Missing keys keep the defaults of Entry, as does a null in place of the whole entry. The first
// bad field ends the reading.
base::Result<Entry> ReadEntry(const json::value& v) {
  Entry e;
  if (v.is_null()) return e;
  if (!v.is_object()) return base::Error("json: kayit bir nesne olmali");
  for (const auto& kv : v.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    const json::value& val = kv.value();
    if (key == "path" || key == "hash") {
      auto text = Text(val, key);
      if (!text.ok()) return text.error();
      (key == "path" ? e.path : e.hash) = std::move(*text);
    } else if (key == "mod_time" || key == "parsed_at") {
      if (auto st = ReadTime(val, key, key == "mod_time" ? e.mod_time : e.parsed_at); !st.ok()) {
        return st.error();
      }
    } else if (key == "size") {
      // Boost.JSON stores 20 as int64 but 20.0 as a double and numbers above the int64 range as
      // another kind, so those are rejected, not rounded or wrapped.
      if (val.is_int64()) {
        e.size = val.get_int64();
      } else if (!val.is_null()) {
        return base::Error("json: size alani tamsayi olmali");
      }
    }
  }
  return e;
}

}  // namespace

base::Result<std::vector<Entry>> DecodeIndex(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports malformed text through ec instead of throwing.
  const json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Error(ec.message());
  std::vector<Entry> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return base::Error("json: indeks bir dizi olmali");
  for (const json::value& v : doc.get_array()) {
    auto e = ReadEntry(v);
    // One bad entry rejects the whole index; no partial list is returned.
    if (!e.ok()) return e.error();
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace tavik::cache
