/*
 * Carries an update from its arguments to a replaced executable. Update parses the target, fetches
 * the release manifest and compares its version with the built-in one; Install then downloads,
 * hashes, unpacks and replaces. Each step returns at its first error, and the replacement comes
 * last, so nothing is handed over for installing until the digest has matched. Address, platform,
 * client and limits travel in UpdateEnv, which lets a caller run the same path with other values.
 */
#include "cli/update.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "cli/flags.h"
#include "cli/update_archive.h"
#include "cli/update_install.h"
#include "cli/update_manifest.h"
#include "cli/update_version.h"
#include "crypto/digest.h"
#include "version/version.h"

namespace tavik::cli {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;

namespace {

// Words that ParseUpdateTarget takes as a channel rather than as a version number.
constexpr std::string_view kChannels[] = {"stable", "rc", "beta", "alpha"};

std::string_view HostOf(std::string_view address) {
  const size_t scheme = address.find("://");
  if (scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  return address.substr(0, address.find('/'));
}

// The flags and the single target, in any order.
struct UpdateArgs {
  std::string target;
  bool check = false;
  bool force = false;
};

Result<UpdateArgs> ParseUpdateArgs(std::ostream& err, std::span<const std::string> args) {
  FlagSet set("update", err);
  const bool* check = set.Bool("check", false, "yalnizca yeni surum olup olmadigini soyler");
  const bool* force =
      set.Bool("force", false, "ayni surumu yeniden kurar; gelistirme bagini da degistirir");
  UpdateArgs out;
  if (Status s = set.Parse(args); !s.ok()) return s.error();
  // Parsing stops at the first word that is not a flag, so the rest is parsed again after each
  // target. This is how both "--check tavik@beta" and "tavik@beta --check" work; a second target
  // is refused.
  while (!set.Args().empty()) {
    if (!out.target.empty()) return Error("update tek hedef alir: tavik update tavik@latest");
    out.target = set.Args().front();
    // Copied out first, because the next Parse works on the same set that these arguments come
    // from.
    const std::vector<std::string> rest(set.Args().begin() + 1, set.Args().end());
    if (Status s = set.Parse(rest); !s.ok()) return s.error();
  }
  // Read after the loop, since a flag may follow the target.
  out.check = *check;
  out.force = *force;
  return out;
}

// The last artifact for this build's platform ("darwin" and "macos" are one).
const ReleaseFile* PickArtifact(const ReleaseManifest& m, std::string_view os,
                                std::string_view arch) {
  // The result points into m.artifacts, so the manifest must outlive it; null means no package for
  // this platform.
  const ReleaseFile* found = nullptr;
  for (const ReleaseFile& f : m.artifacts) {
    if (ApiOS(f.os) == ApiOS(os) && f.arch == arch) found = &f;
  }
  return found;
}

bool SameDigest(std::string_view expected, std::string_view found) {
  // An empty expected digest never matches, so a release published without one is not installed.
  if (expected.empty() || expected.size() != found.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Hex digits may come in either case: 'A' is 65, and 65 + 32 is 'a'.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(expected[i]) != lower(found[i])) return false;
  }
  return true;
}

Status Install(std::ostream& out, const UpdateEnv& env, const ReleaseManifest& m, bool force) {
  const std::string version = Printable(m.version);
  const ReleaseFile* file = PickArtifact(m, env.os, env.arch);
  if (file == nullptr) {
    return Errorf("tavik %s icin %s/%s paketi yayinlanmamis", version, env.os, env.arch);
  }
  // A size of zero or less skips this early test, and the sign check keeps a negative from
  // becoming huge in the cast. Download applies the same limit to the bytes received.
  if (file->size > 0 && static_cast<uint64_t>(file->size) > env.limits.archive) {
    return Errorf("paket beklenenden buyuk (%d bayt), indirilmedi", file->size);
  }
  // Resolved before the download, so a target that is refused costs no transfer.
  Result<std::string> path = UpdateTarget(env.executable, force);
  if (!path.ok()) return path.error();

  // The manifest's own address comes first; one is built only when it is empty. The request uses
  // the raw text, and Printable is applied just for display.
  const std::string address =
      file->url.empty() ? DownloadAddress(env.api_base, m.version, env.os, env.arch) : file->url;
  out << base::Sprintf("indiriliyor: %s\n", Printable(address)) << std::flush;
  Result<std::string> archive = Download(env.client, address, env.limits.archive);
  if (!archive.ok()) return archive.error();

  const std::string digest = crypto::Sha256Hex(*archive);
  // Compared over the whole archive before ExtractBinary parses a byte of it.
  if (!SameDigest(file->sha256, digest)) {
    return Errorf("SHA-256 eslesmedi, hicbir sey degistirilmedi\n  beklenen: %s\n  bulunan:  %s",
                  Printable(file->sha256), digest);
  }
  out << "SHA-256 dogrulandi\n" << std::flush;

  Result<std::string> binary = ExtractBinary(file->name, *archive, env.limits.binary);
  if (!binary.ok()) return binary.error();
  // An error here returns before the success message is printed.
  if (Status s = ReplaceExecutable(*path, *binary, BaseVersion(m.version)); !s.ok()) return s;

  out << base::Sprintf("guncellendi: tavik %s -> %s (%s)\n", version::kVersion, version, *path)
      << "not: calisan 'tavik serve' surecleri eski surumle calismaya devam eder; yeniden "
         "baslatin (tavik status).\n";
  return {};
}

}  // namespace

std::string UpdateLongHelp() {
  return base::Sprintf(
      "hedef:\n"
      "  tavik@latest   son kararli yayin (varsayilan)\n"
      "  tavik@beta     beta kanalindaki son yayin (rc ve stable dahil; rc, alpha da olur)\n"
      "  tavik@0.2.0    belirli bir surum (geri donmek icin de); 0.2.0.15 gibi yapi da olur\n"
      "\n"
      "bayraklar:\n"
      "  --check   yalnizca yeni surum olup olmadigini soyler\n"
      "  --force   ayni surumu yeniden kurar; sembolik bagin (make tavik-enabled)\n"
      "            hedefini de degistirir\n"
      "\n"
      "surumler %s'dan okunur (TAVIK_UPDATE_API ile degistirilebilir).\n"
      "Arsivin SHA-256 ozeti surum ayrintisiyla karsilastirilir, yeni ikili\n"
      "calistirilip surumu sorulur ve ancak ondan sonra eskisinin yerine tasinir.\n"
      "Calisan sunucular eski ikiliyle devam eder.\n",
      HostOf(kDefaultReleaseAPI));
}

UpdateEnv DefaultUpdateEnv() {
  UpdateEnv env;
  const char* api = std::getenv("TAVIK_UPDATE_API");
  // A variable set to nothing counts as unset.
  env.api_base = api != nullptr && *api != '\0' ? api : std::string(kDefaultReleaseAPI);
  while (!env.api_base.empty() && env.api_base.back() == '/') env.api_base.pop_back();
  env.os = std::string(version::kOS);
  env.arch = std::string(version::kArch);
  return env;
}

Result<UpdateRequest> ParseUpdateTarget(std::string_view text) {
  if (text.empty()) return UpdateRequest{"latest", ""};
  std::string_view name = text;
  std::string_view version = "latest";
  if (const size_t at = text.find('@'); at != std::string_view::npos) {
    name = text.substr(0, at);
    version = text.substr(at + 1);
  }
  if (name != "tavik") {
    return Errorf("%q guncellenemez: simdilik yalnizca tavik (tavik update tavik@latest)", name);
  }
  // Removed before the comparisons below, so the prefix is accepted before a channel name too.
  if (version.starts_with('v')) version.remove_prefix(1);
  if (version == "latest") return UpdateRequest{"latest", ""};
  for (const std::string_view channel : kChannels) {
    // The version stays "latest" for a channel, so Update keeps its guard against going back to an
    // older release.
    if (version == channel) return UpdateRequest{"latest", std::string(channel)};
  }
  if (!ParseVersionParts(version).ok) {
    return Errorf("gecersiz surum %q: tavik@latest, tavik@beta ya da tavik@0.2.0", version);
  }
  return UpdateRequest{std::string(version), ""};
}

Result<std::string> Download(const HttpClient& client, std::string_view address, size_t limit) {
  const std::string shown = Printable(address);
  // The extra byte tells a body of exactly limit bytes, which is accepted, from a longer one.
  Result<HttpResponse> resp = client.Get(address, limit + 1);
  if (!resp.ok()) return Errorf("%s: %v", shown, resp.error());
  if (resp->status != 200) return Errorf("%s: HTTP %d", shown, resp->status);
  if (resp->body.size() > limit) return Errorf("%s: dosya beklenenden buyuk", shown);
  // Moved rather than copied, as an archive may be hundreds of megabytes.
  return std::move(resp->body);
}

Status Update(std::ostream& out, std::ostream& err, std::span<const std::string> args,
              const UpdateEnv& env) {
  Result<UpdateArgs> parsed = ParseUpdateArgs(err, args);
  if (!parsed.ok()) return parsed.error();
  Result<UpdateRequest> request = ParseUpdateTarget(parsed->target);
  if (!request.ok()) return request.error();
  Result<ReleaseManifest> manifest =
      FetchManifest(env.client, env.api_base, request->version, request->channel, env.os, env.arch,
                    env.limits.manifest);
  if (!manifest.ok()) return manifest.error();
  const ReleaseManifest& m = *manifest;
  const std::string version = Printable(m.version);

  out << base::Sprintf("kurulu:  tavik %s\n", version::kVersion)
      << base::Sprintf("yayinda: tavik %s (%s, %s)\n", version, Printable(m.channel),
                       Printable(DateOf(m.released_at)))
      << std::flush;

  // Positive when the published version is newer, negative when the installed one is.
  const int cmp = CompareVersions(m.version, version::kVersion);
  // Returns before Install in either case, even together with --force.
  if (parsed->check) {
    if (cmp <= 0) {
      out << "guncel.\n";
    } else {
      out << base::Sprintf("yeni surum var: tavik update tavik@%s\n", version);
    }
    return {};
  }
  if (cmp == 0 && !parsed->force) {
    out << "zaten guncel. (yeniden kurmak icin --force)\n";
    return {};
  }
  if (cmp < 0 && request->version == "latest" && !parsed->force) {
    out << base::Sprintf(
        "kurulu surum yayindakinden yeni; dokunulmadi. (tavik@%s ile acikca isteyebilirsiniz)\n",
        version);
    return {};
  }
  return Install(out, env, m, parsed->force);
}

Status RunUpdate(std::ostream& out, std::ostream& err, std::span<const std::string> args) {
  return Update(out, err, args, DefaultUpdateEnv());
}

}  // namespace tavik::cli
