/*
 * Turns a run record into JSON text and back. The encoder writes the lines itself, which fixes the
 * key order and layout, while the decoder parses with Boost.JSON and passes each member of the
 * top-level object to ReadField, which picks a reader by key. A null leaves the field at its
 * default just as a missing key does, and the first value of a wrong type ends the decoding with
 * an error.
 */
#include "procs/record.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/format.h"
#include "base/jsonstring.h"

namespace tavik::procs {

namespace json = boost::json;

std::string_view Record::Placement() const { return background ? "arkaplan" : "onplan"; }

std::string_view Record::Environment() const {
  return env.empty() ? std::string_view("development") : std::string_view(env);
}

std::chrono::seconds Record::Uptime(base::SysNanos now) const {
  // Both times are UTC instants, so the zone offset plays no part. The result is negative when
  // `now` lies before the start.
  return std::chrono::duration_cast<std::chrono::seconds>(now - started_at.at);
}

std::string EncodeRecord(const Record& r) {
  std::string s = "{\n";
  s += base::Sprintf("  \"pid\": %d,\n", r.pid);
  s += "  \"file\": " + base::JSONString(r.file) + ",\n";
  s += "  \"dir\": " + base::JSONString(r.dir) + ",\n";
  if (r.args.empty()) {
    s += "  \"args\": [],\n";
  } else {
    s += "  \"args\": [\n";
    for (size_t i = 0; i < r.args.size(); ++i) {
      // The comma goes only between elements: with two arguments, the first line gets one and the
      // second does not.
      s += "    " + base::JSONString(r.args[i]) + (i + 1 < r.args.size() ? ",\n" : "\n");
    }
    s += "  ],\n";
  }
  if (r.port != 0) s += base::Sprintf("  \"port\": %d,\n", r.port);
  if (r.watch) s += "  \"watch\": true,\n";
  s += "  \"log\": " + base::JSONString(r.log) + ",\n";
  if (r.background) s += "  \"background\": true,\n";
  if (!r.env.empty()) s += "  \"env\": " + base::JSONString(r.env) + ",\n";
  // This key is written unconditionally and last, so each line before it can end in a comma
  // whichever optional keys are left out.
  s += "  \"started_at\": " + base::JSONString(base::FormatRFC3339Nano(r.started_at)) + "\n}";
  return s;
}

namespace {

base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: %s alani %s olmali", key, want);
}

base::Status ReadInt(const json::value& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // Boost.JSON uses the unsigned kind for integers too large for int64_t; the range check keeps
  // the cast from overflowing. A number such as 3.0 is parsed as a double and refused.
  if (v.is_uint64() && v.get_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  return TypeError(key, "tamsayi");
}

base::Status ReadText(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(key, "metin");
  // Copied by length, so a zero character inside the string does not cut it short.
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

base::Status ReadBool(const json::value& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(key, "mantiksal");
  out = v.get_bool();
  return {};
}

base::Status ReadField(const json::value& v, std::string_view key, Record& r) {
  if (key == "pid") return ReadInt(v, key, r.pid);
  if (key == "file") return ReadText(v, key, r.file);
  if (key == "dir") return ReadText(v, key, r.dir);
  if (key == "port") return ReadInt(v, key, r.port);
  if (key == "watch") return ReadBool(v, key, r.watch);
  if (key == "log") return ReadText(v, key, r.log);
  if (key == "background") return ReadBool(v, key, r.background);
  if (key == "env") return ReadText(v, key, r.env);
  if (key == "args") {
    if (v.is_null()) return {};
    if (!v.is_array()) return TypeError(key, "dizi");
    r.args.clear();
    for (const json::value& a : v.get_array()) {
      // Elements read before a bad one are already in the record, but DecodeRecord drops the whole
      // record on an error.
      if (!a.is_string()) return TypeError(key, "metin dizisi");
      r.args.emplace_back(a.get_string().data(), a.get_string().size());
    }
    return {};
  }
  if (key == "started_at") {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(key, "metin");
    auto t = base::ParseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
    if (!t.ok()) return t.error();
    r.started_at = *t;
  }
  // Reached by unknown keys too, which is how they are ignored.
  return {};
}

}  // namespace

base::Result<Record> DecodeRecord(std::string_view text) {
  boost::system::error_code ec;
  // With an error code argument, parse reports bad syntax there instead of throwing, so `ec` has
  // to be checked before the value is used.
  const json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Error(ec.message());
  if (!doc.is_object()) return base::Error("json: kayit bir nesne degil");
  // Nothing checks that a key is present: "{}" decodes to a record with number 0.
  Record r;
  for (const auto& kv : doc.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    if (auto st = ReadField(kv.value(), key, r); !st.ok()) return st.error();
  }
  return r;
}

}  // namespace tavik::procs
