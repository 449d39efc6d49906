/*
 * Turns deployment files into the pieces a test needs to start the same programs elsewhere.
 * Reading parses or stores the text once; paths and ports are replaced later, on copies, so one
 * object can serve several servers with different substitutions. Failures are reported as text, in
 * `error` or through `why`, and not thrown.
 */
#include "deploy_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavik::deploy {

namespace {

// A file that cannot be opened gives an empty string, which the callers notice as a missing
// ExecStart= or missing text.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Substituted(std::string text, const Substitutions& subs) {
  // Later pairs also see what earlier ones inserted, so their order matters.
  for (const auto& [from, to] : subs) ReplaceAll(text, from, to);
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SanitizerSettings() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) out.emplace_back(name, v);
  }
  return out;
}

bool ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  bool found = false;
  // The search resumes behind the inserted text, so a `to` containing `from` still ends: "/a" to
  // "/tmp/a" at 0 continues at 6.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    found = true;
  }
  return found;
}

ServerUnit ServerUnit::Read(const std::filesystem::path& file) {
  ServerUnit u;
  std::istringstream lines(ReadFile(file));
  bool service = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) service = line == "[Service]";
    if (!service) continue;
    if (line.starts_with("ExecStart=")) {
      std::istringstream words(line.substr(10));
      for (std::string w; words >> w;) u.exec_.push_back(w);
    } else if (line.starts_with("Environment=")) {
      const std::string assignment = line.substr(12);
      // Only the first '=' splits: "A=b=c" gives "A" and "b=c".
      const size_t eq = assignment.find('=');
      if (eq != std::string::npos)
        u.env_.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
    }
  }
  if (u.exec_.empty()) u.error = file.string() + ": no ExecStart= in [Service]";
  return u;
}

std::vector<std::string> ServerUnit::Command(const Substitutions& subs) const {
  std::vector<std::string> out;
  for (const auto& w : exec_) out.push_back(Substituted(w, subs));
  return out;
}

std::vector<std::pair<std::string, std::string>> ServerUnit::Environment(
    const Substitutions& subs) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : env_) out.emplace_back(k, Substituted(v, subs));
  return out;
}

SiteConfig SiteConfig::Read(const std::filesystem::path& file) {
  SiteConfig c;
  c.text_ = ReadFile(file);
  c.name_ = file.string();
  return c;
}

std::string SiteConfig::Templated(const Substitutions& subs, std::string* why) const {
  std::string out;
  std::istringstream lines(text_);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("listen [::]") == std::string::npos) out += line + "\n";
  }
  for (const auto& [from, to] : subs) {
    // ReplaceAll stands first so that it runs even when `why` is already set; only the first
    // missing text is kept.
    if (!ReplaceAll(out, from, to) && why->empty()) *why = name_ + " no longer says " + from;
  }
  return out;
}

}  // namespace tavik::deploy
