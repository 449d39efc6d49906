/*
 * Builds the request addresses of the release API and turns its JSON answers into ReleaseManifest
 * or ReleaseApiError. FetchManifest runs the whole path: ManifestAddress, then the client's Get,
 * then DecodeManifest for status 200 or DecodeApiError for another status. Both decoders parse the
 * complete body first and walk its objects through ForFields, whose callback fills a local struct,
 * so a failed decode returns an error and no half-filled result. The address, message and code
 * that FetchManifest puts into its own errors pass through Printable.
 */
#include "cli/update_manifest.h"

#include <boost/json.hpp>
#include <functional>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::cli {

using base::Error;
using base::Errorf;
using base::Result;

namespace json = boost::json;

namespace {

constexpr std::string_view kProduct = "tavikdil";

Error TypeError(std::string_view key) { return Errorf("%q icin yanlis tur", key); }

// A missing or null value leaves the field as it is; another type fails.
bool ReadText(const json::value& v, std::string& out) {
  // Because null counts as success without a write, {"version":"1","version":null} still yields
  // "1".
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool ReadInt(const json::value& v, int64_t& out) {
  if (v.is_null()) return true;
  // Boost.JSON holds 5 as int64, 5.0 as a double and a number above the int64 range as uint64, so
  // of these only 5 is accepted. Negative numbers pass.
  if (!v.is_int64()) return false;
  out = v.get_int64();
  return true;
}

// Calls `field(key, value)` for every member whose key folds to one of the wanted names; the
// members are visited in document order, so a later duplicate wins.
using FieldFn = std::function<bool(std::string_view wanted, const json::value&)>;
Result<bool> ForFields(const json::value& v, std::initializer_list<std::string_view> wanted,
                       const FieldFn& field) {
  // A null stands for an object without members: the body `null` decodes to an empty manifest,
  // which FetchManifest then refuses for its empty version.
  if (v.is_null()) return true;
  if (!v.is_object()) return Error("nesne bekleniyordu");
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    for (const std::string_view w : wanted) {
      if (base::EqualFold(key, w)) {
        // The callback gets the wanted spelling, so it can compare with ==: "Version" arrives as
        // "version". The error names the key as the document wrote it.
        if (!field(w, member.value())) return TypeError(key);
        break;
      }
    }
  }
  return true;
}

Result<ReleaseFile> DecodeFile(const json::value& v) {
  ReleaseFile f;
  Result<bool> r = ForFields(v, {"os", "arch", "file", "size", "sha256", "url"},
                             [&f](std::string_view k, const json::value& x) {
                               if (k == "os") return ReadText(x, f.os);
                               if (k == "arch") return ReadText(x, f.arch);
                               if (k == "file") return ReadText(x, f.name);
                               if (k == "size") return ReadInt(x, f.size);
                               if (k == "sha256") return ReadText(x, f.sha256);
                               // Only "url" is left here, since ForFields passes nothing outside
                               // the list above. A name added to that list without its own branch
                               // would be stored in url.
                               return ReadText(x, f.url);
                             });
  if (!r.ok()) return r.error();
  return f;
}

Result<json::value> ParseJSON(std::string_view body) {
  boost::system::error_code ec;
  // The whole text must be one JSON value; a body that was cut short or has trailing text sets ec.
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return Error(ec.message());
  return v;
}

}  // namespace

Result<ReleaseManifest> DecodeManifest(std::string_view body) {
  Result<json::value> doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  ReleaseManifest m;
  // The callback can only answer true or false, so the precise error of a broken artifact leaves
  // through this variable.
  Error nested;
  Result<bool> r = ForFields(*doc, {"version", "channel", "released_at", "artifacts"},
                             [&](std::string_view k, const json::value& x) {
                               if (k == "version") return ReadText(x, m.version);
                               if (k == "channel") return ReadText(x, m.channel);
                               if (k == "released_at") return ReadText(x, m.released_at);
                               // Only "artifacts" gets this far. Unlike the text fields, a null
                               // here empties what an earlier duplicate stored.
                               if (x.is_null()) {
                                 m.artifacts.clear();
                                 return true;
                               }
                               if (!x.is_array()) return false;
                               // Clearing first makes a repeated "artifacts" member replace the
                               // earlier list; otherwise the two would be joined.
                               m.artifacts.clear();
                               for (const json::value& item : x.get_array()) {
                                 Result<ReleaseFile> f = DecodeFile(item);
                                 if (!f.ok()) {
                                   nested = f.error();
                                   return false;
                                 }
                                 m.artifacts.push_back(std::move(*f));
                               }
                               return true;
                             });
  // Must be tested before r: r has failed too in this case, but would only say that "artifacts"
  // has the wrong type.
  if (nested) return nested;
  if (!r.ok()) return r.error();
  return m;
}

Result<ReleaseApiError> DecodeApiError(std::string_view body) {
  Result<json::value> doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  // A body without an "error" member is no failure; code and message stay empty, so the caller has
  // to look at the message.
  ReleaseApiError e;
  Error nested;
  Result<bool> r = ForFields(*doc, {"error"}, [&](std::string_view, const json::value& x) {
    Result<bool> inner =
        ForFields(x, {"code", "message"}, [&e](std::string_view k, const json::value& y) {
          return k == "code" ? ReadText(y, e.code) : ReadText(y, e.message);
        });
    if (!inner.ok()) nested = inner.error();
    return inner.ok();
  });
  if (nested) return nested;
  if (!r.ok()) return r.error();
  return e;
}

std::string ApiOS(std::string_view os) { return os == "darwin" ? "macos" : std::string(os); }

std::string ManifestAddress(std::string_view api_base, std::string_view version,
                            std::string_view channel, std::string_view os, std::string_view arch) {
  // api_base goes in unescaped and must not end in a slash, since the format adds one. For
  // "darwin" and "arm64" the query becomes ?os=macos&arch=arm64.
  std::string url =
      base::Sprintf("%s/v1/products/%s/versions/%s?os=%s&arch=%s", api_base, kProduct,
                    EscapeComponent(version), EscapeComponent(ApiOS(os)), EscapeComponent(arch));
  if (!channel.empty()) url += "&channel=" + EscapeComponent(channel);
  return url;
}

std::string DownloadAddress(std::string_view api_base, std::string_view version,
                            std::string_view os, std::string_view arch) {
  return base::Sprintf("%s/v1/download/%s/%s/%s-%s", api_base, kProduct, EscapeComponent(version),
                       EscapeComponent(ApiOS(os)), EscapeComponent(arch));
}

Result<ReleaseManifest> FetchManifest(const HttpClient& client, std::string_view api_base,
                                      std::string_view version, std::string_view channel,
                                      std::string_view os, std::string_view arch, size_t max_body) {
  const std::string url = ManifestAddress(api_base, version, channel, os, arch);
  Result<HttpResponse> resp = client.Get(url, max_body);
  // Tested first because the general branch below would also catch it: here an answer had begun
  // and its body could not be read.
  if (!resp.ok() && resp.error().As<BodyReadFailure>() != nullptr) {
    return Errorf("surum bilgisi okunamadi: %v", resp.error());
  }
  if (!resp.ok()) {
    return Errorf("surum bilgisi alinamadi (%s): %v", Printable(api_base), resp.error());
  }
  if (resp->status == 200) {
    Result<ReleaseManifest> m = DecodeManifest(resp->body);
    // The decoder's own reason is dropped; the user sees the address only. The version test also
    // catches bodies such as {} that decode without an error.
    if (!m.ok() || m->version.empty()) {
      return Errorf("%s: gecersiz surum bilgisi", Printable(url));
    }
    return m;
  }
  Result<ReleaseApiError> e = DecodeApiError(resp->body);
  // Error bodies need not be JSON, for instance a proxy's HTML page, so the bare status is the
  // fallback.
  if (!e.ok() || e->message.empty()) {
    return Errorf("%s: HTTP %d", Printable(url), resp->status);
  }
  return Errorf("%s (%s)", Printable(e->message), Printable(e->code));
}

std::string Printable(std::string_view text) {
  // Repairing the text first lets the loop step over whole characters by d.size.
  const std::string valid = base::ToValidUTF8(text);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    const base::DecodedRune d = base::DecodeRune(valid, i);
    // Only the control character itself goes: ESC followed by "[2J" leaves "[2J", which a terminal
    // shows as plain text.
    if (!base::IsControl(d.rune)) out.append(valid, i, static_cast<size_t>(d.size));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

}  // namespace tavik::cli
