/*
 * Turns a container's settings into lines of "key = value" text and back, and stores that text on
 * disk. ParseInfo first collects the lines into a map, then fills an Info from it and checks the
 * result, so line order does not matter. ReadInfo feeds it the file's bytes, while WriteInfo takes
 * its text from InfoText and replaces the file through a temporary one. The remaining helpers
 * supply a random container id and a timestamp.
 */
#include "kovra/storage/info.h"

#include <charconv>
#include <ctime>
#include <map>

#include "base/quote.h"
#include "crypto/random.h"
#include "kovra/storage/cipher.h"

namespace kovra::storage {

namespace {

// The carriage return is included so that lines ending in CRLF parse like those ending in LF.
constexpr std::string_view kSpace = " \t\r";

// A blank input must return early, because substr would throw on a start of npos.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Returns 0 for a missing key, for text that is not wholly a number and for overflow alike: "12"
// gives 12, "12x" gives 0. Callers therefore cannot tell a damaged number from an absent one.
int64_t Number(const std::map<std::string, std::string, std::less<>>& kv, std::string_view key) {
  auto it = kv.find(key);
  if (it == kv.end()) return 0;
  int64_t v = 0;
  const char* end = it->second.data() + it->second.size();
  auto [ptr, ec] = std::from_chars(it->second.data(), end, v);
  if (ec != std::errc() || ptr != end) return 0;
  return v;
}

void Line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(" = ").append(value).push_back('\n');
}

}  // namespace

std::string InfoText(const Info& in) {
  std::string out =
      "# Kovra kapsayicisi. Bu dosya gizli bilgi icermez:\n"
      "# wrapped_key, ana anahtar olmadan acilamayan sarili veri anahtaridir.\n";
  using tavik::base::Quote;
  Line(out, "format", std::to_string(in.Format));
  Line(out, "page_size", std::to_string(in.PageSize));
  Line(out, "container_id", Quote(in.ContainerID));
  Line(out, "created", Quote(in.Created));
  // A plain container gets none of these lines; on reading, the absent encryption key leaves
  // Encryption empty, so Encrypted() stays false.
  if (in.Encrypted()) {
    out += "\n";
    Line(out, "encryption", Quote(in.Encryption));
    Line(out, "key_source", Quote(in.KeySource));
    Line(out, "wrapped_key", Quote(in.WrappedKey));
    if (!in.KeyRef.empty()) Line(out, "key_ref", Quote(in.KeyRef));
    if (in.KeySource == "passphrase") {
      Line(out, "kdf", Quote("argon2id"));
      Line(out, "kdf_salt", Quote(in.KDFSalt));
      Line(out, "kdf_memory", std::to_string(in.KDFMemory));
      Line(out, "kdf_time", std::to_string(in.KDFTime));
      Line(out, "kdf_threads", std::to_string(in.KDFThreads));
    }
  }
  return out;
}

Result<Info> ParseInfo(std::string_view text) {
  std::map<std::string, std::string, std::less<>> kv;
  while (!text.empty()) {
    // A last line without a newline still counts: substr up to npos takes the rest, and text then
    // becomes empty, which ends the loop.
    const size_t nl = text.find('\n');
    const std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    // The split is at the first '=', so a value may itself contain that sign: key_ref = "a=b"
    // gives the value a=b.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Errorf("%w: %s: bad line %q", ErrCorrupt, kInfoFile, line);
    }
    std::string_view value = Trim(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // A repeated key keeps its last value, and a key that nothing below asks for is ignored.
    kv[std::string(Trim(line.substr(0, eq)))] = std::string(value);
  }
  auto text_of = [&](std::string_view key) {
    auto it = kv.find(key);
    return it == kv.end() ? std::string() : it->second;
  };
  Info in;
  in.Format = Number(kv, "format");
  in.PageSize = Number(kv, "page_size");
  in.ContainerID = text_of("container_id");
  in.Created = text_of("created");
  in.Encryption = text_of("encryption");
  in.KeySource = text_of("key_source");
  in.KeyRef = text_of("key_ref");
  in.WrappedKey = text_of("wrapped_key");
  in.KDFSalt = text_of("kdf_salt");
  in.KDFMemory = Number(kv, "kdf_memory");
  in.KDFTime = Number(kv, "kdf_time");
  in.KDFThreads = Number(kv, "kdf_threads");
  if (in.Format == 0) return Errorf("%w: %s has no format", ErrCorrupt, kInfoFile);
  // The version is checked before the other fields, so a container of another format is reported
  // as unsupported and not as corrupt.
  if (in.Format != 2) {
    return Errorf("%w: container format %d, supported %d", ErrUnsupportedVersion, in.Format, 2);
  }
  // The cast turns a negative size into a huge unsigned one; the signed test refuses it whatever
  // ValidPageSize says.
  if (!ValidPageSize(uint64_t(in.PageSize)) || in.PageSize < 0) {
    return Errorf("%w: %s has an invalid page_size", ErrCorrupt, kInfoFile);
  }
  if (in.Encrypted() && (in.ContainerID.empty() || in.WrappedKey.empty())) {
    return Errorf("%w: %s is encrypted but has no container_id or wrapped_key", ErrCorrupt,
                  kInfoFile);
  }
  // The key-derivation numbers steer an allocation and a loop: out of range means damaged.
  if (in.KDFMemory < 0 || in.KDFMemory > 4194304 || in.KDFTime < 0 || in.KDFTime > 100 ||
      in.KDFThreads < 0 || in.KDFThreads > 255) {
    return Errorf("%w: %s has out-of-range kdf parameters", ErrCorrupt, kInfoFile);
  }
  return in;
}

Result<Info> ReadInfo(Env& env, const std::string& dir) {
  auto bytes = ReadWholeFile(env, dir + "/" + kInfoFile);
  if (!bytes.ok()) return bytes.error();
  return ParseInfo({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

Result<Info> ReadInfo(const std::string& dir) { return ReadInfo(PosixEnv(), dir); }

Status WriteInfo(Env& env, const std::string& dir, const Info& info) {
  const std::string path = dir + "/" + kInfoFile;
  const std::string tmp = path + ".tmp";
  const std::string text = InfoText(info);
  {
    // Truncating discards what an interrupted earlier write may have left under the temporary
    // name.
    auto f = env.Open(tmp, {.create = true, .truncate = true, .mode = 0600});
    if (!f.ok()) return f.error();
    if (auto st = (*f)->WriteAt(0, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        !st.ok()) {
      return st;
    }
    // The contents must be flushed before the rename; otherwise a crash could leave the final name
    // on a file with missing data.
    if (auto st = (*f)->Sync(); !st.ok()) return st;
  }
  if (auto st = env.Rename(tmp, path); !st.ok()) return st;
  // The rename changes the directory, so it survives a power loss for certain only once the
  // directory is flushed too.
  return env.SyncDir(dir);
}

std::string NewContainerID() {
  uint8_t raw[16];
  tavik::crypto::MustFillRandom(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // The high half of the byte goes first: 0xA7 becomes "a7".
  for (uint8_t b : raw) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

std::string NowUTC() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace kovra::storage
