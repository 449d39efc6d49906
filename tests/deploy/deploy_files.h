#pragma once

// The guide's deployment files as the tests use them: the systemd unit's command line and
// environment, and the nginx site configuration, with the guide's paths and ports replaced.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavik::deploy {

// Text replacements, applied in order: (what the guide's file says, what the test uses).
using Substitutions = std::vector<std::pair<std::string, std::string>>;

// The lines of a systemd service unit that decide how its process runs.
class ServerUnit {
 public:
  // Reads ExecStart= and Environment= of the [Service] section; `error` names what is missing.
  static ServerUnit Read(const std::filesystem::path& file);

  // ExecStart= split at blanks, each word with the substitutions made.
  std::vector<std::string> Command(const Substitutions& subs) const;
  // The Environment= assignments, values with the substitutions made.
  std::vector<std::pair<std::string, std::string>> Environment(const Substitutions& subs) const;

  std::string error;

 private:
  std::vector<std::string> exec_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// An nginx site file.
class SiteConfig {
 public:
  static SiteConfig Read(const std::filesystem::path& file);

  // The text without its IPv6 listen lines, with every substitution made; a substitution
  // whose text does not occur sets `why`, so the test follows the guide's file.
  std::string Templated(const Substitutions& subs, std::string* why) const;

 private:
  std::string text_;
  std::string name_;
};

// The sanitizer settings of this process (ASAN_OPTIONS...), for the programs it starts, so a
// sanitizer build's servers report where the run asked.
std::vector<std::pair<std::string, std::string>> SanitizerSettings();

// `text` with every occurrence of `from` replaced; false when there was none.
bool ReplaceAll(std::string& text, const std::string& from, const std::string& to);

}  // namespace tavik::deploy
