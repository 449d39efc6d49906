// kovra serve: the database server over the containers of a data directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "kovra/cli/commands.h"
#include "kovra/kovra/db.h"
#include "kovra/server/certs.h"
#include "kovra/server/data_dir.h"
#include "kovra/server/server.h"

namespace kovra::cli {

using tavik::base::Errorf;
using tavik::base::Sprintf;

// Runs the database server's command from its arguments to a clean stop. Settings from flags,
// environment and config file are parsed into one map of name to value list, and RunServe reads
// that map through One and Number, so a setting's name is the key that ties the parsers to the
// code using it. RunServe then fixes the limits, the log, the listen addresses and the certificate
// before it opens the data directory and starts the server. The main thread then only waits for a
// stop signal. Shutdown runs the other way: servers first, then the databases they use.
const std::string_view kServeUsage = R"(usage: kovra serve [flags]

Serves the databases of a data directory over the network: the container <data>/<name>.kovc
is the database <name>, reached as kovra://user@host:7070/<name>. TLS 1.3 only. The first run
makes a CA and a server certificate in the Kovra home ($KOVRA_HOME or ~/.kovra, certs/); app
servers trust the CA by copying certs/ca.crt into their own Kovra home. Each database is also
served on an owner-only socket inside its container (kovra.sock), for the kovra tools.

Every setting is a flag, an environment variable or a line "name = value" of the config file;
a flag wins over the environment, which wins over the file.

  --config FILE            KOVRA_CONFIG              the config file (none by default)
  --data DIR               KOVRA_DATA                the data directory (default: data)
  --listen HOST[:PORT]     KOVRA_LISTEN              where to listen, repeatable or
                                                     comma-separated (default: 127.0.0.1)
  --port N                 KOVRA_PORT                the port of a listen address without
                                                     one (default: 7070)
  --hostname NAME          KOVRA_HOSTNAME            a name or address the certificate must
                                                     carry, repeatable (localhost, 127.0.0.1,
                                                     ::1 and the listen hosts always are)
  --cert FILE, --key FILE  KOVRA_CERT, KOVRA_KEY     serve this certificate instead
  --log FILE               KOVRA_LOG                 append the log there (default: stderr)
  --no-sockets             KOVRA_NO_SOCKETS=1        no per-container sockets
  --session-ttl SECONDS    KOVRA_SESSION_TTL         a login's life (default: 3600)
  --max-sessions N         KOVRA_MAX_SESSIONS        live logins (default: 10000)
  --max-message-bytes N    KOVRA_MAX_MESSAGE_BYTES   a request's size (default: 4194304)
  --max-rows N             KOVRA_MAX_ROWS            rows of one answer (default: 1000000)
  --max-concurrent N       KOVRA_MAX_CONCURRENT      statements at once (default: 64)
  --statement-timeout SECONDS  KOVRA_STATEMENT_TIMEOUT  a script's time (default: 60)
  --send-timeout SECONDS   KOVRA_SEND_TIMEOUT        drop a client that stops reading after
                                                     this (default: 30)
  --max-login-failures N   KOVRA_MAX_LOGIN_FAILURES  per address and per user (default: 5)
  --login-window SECONDS   KOVRA_LOGIN_WINDOW        how long they then wait (default: 60)

Encrypted containers take their key from the system keychain, or from the passphrase in
KOVRA_PASSPHRASE (never a flag). Logins are the databases' own users; a database without
users refuses every login until its root user is made (connect to it once embedded with user
root). SIGTERM or SIGINT stops the server: calls in flight finish (10 seconds at most) and
the databases are closed cleanly.
)";

namespace {

// One setting: its flag name (also its config-file name) and environment variable.
struct Setting {
  // Doubles as the key in Values, so lookups by One and Number must spell it exactly as here.
  std::string_view name;
  std::string_view env;
  // Values are split at commas and added up, where other settings keep just the last one.
  bool repeated = false;
  bool flag_only = false;  // a switch without a value
};

// FindSetting accepts these names alone, so a new setting needs a row here before a flag or config
// line can carry it. The third member is repeated and the fourth flag_only.
constexpr Setting kSettings[] = {
    {"config", "KOVRA_CONFIG"},
    {"data", "KOVRA_DATA"},
    {"listen", "KOVRA_LISTEN", true},
    {"port", "KOVRA_PORT"},
    {"hostname", "KOVRA_HOSTNAME", true},
    {"cert", "KOVRA_CERT"},
    {"key", "KOVRA_KEY"},
    {"log", "KOVRA_LOG"},
    {"no-sockets", "KOVRA_NO_SOCKETS", false, true},
    {"session-ttl", "KOVRA_SESSION_TTL"},
    {"max-sessions", "KOVRA_MAX_SESSIONS"},
    {"max-message-bytes", "KOVRA_MAX_MESSAGE_BYTES"},
    {"max-rows", "KOVRA_MAX_ROWS"},
    {"max-concurrent", "KOVRA_MAX_CONCURRENT"},
    {"statement-timeout", "KOVRA_STATEMENT_TIMEOUT"},
    {"send-timeout", "KOVRA_SEND_TIMEOUT"},
    {"max-login-failures", "KOVRA_MAX_LOGIN_FAILURES"},
    {"login-window", "KOVRA_LOGIN_WINDOW"},
};

// Returns a pointer into the static table, or null for an unknown name, which both parsers report
// as an error.
const Setting* FindSetting(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Cuts at commas, trims spaces and drops empty parts: " a, ,b " gives "a" and "b", and "," gives
// nothing. The parts are copied, so the result does not depend on the text behind v.
std::vector<std::string> SplitList(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty()) {
    const size_t comma = v.find(',');
    // When there is no comma, substr takes npos as its length and so yields the whole rest.
    std::string_view part = v.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// Within one source, a repeated setting grows its list while another is overwritten, so of "--port
// 1 --port 2" only "2" stays. The slot is made even if the split gives no parts, which is why
// readers also test for an empty list.
void Put(Values& vals, const Setting& s, std::string_view value) {
  auto& slot = vals[std::string(s.name)];
  if (s.repeated) {
    for (auto& part : SplitList(value)) slot.push_back(part);
  } else {
    slot = {std::string(value)};
  }
}

// --name value, --name=value; switches take no value.
tavik::base::Result<Values> ParseFlags(std::span<const std::string> args) {
  Values vals;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("--")) return Errorf("unexpected argument %q (kovra help serve)", args[i]);
    a.remove_prefix(2);
    std::optional<std::string_view> value;
    // Only the first = splits, so --config=a=b gives the value "a=b".
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    const Setting* s = FindSetting(a);
    if (!s) return Errorf("unknown flag --%s (kovra help serve)", std::string(a));
    // A switch never takes the next argument, but --no-sockets=0 does store "0" in place of the
    // "1" of the bare form.
    if (s->flag_only) {
      Put(vals, *s, value.value_or("1"));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Errorf("flag --%s needs a value", std::string(a));
      // The next argument is taken whatever it looks like, even when it starts with "--", and ++i
      // keeps the loop from parsing it again as a flag.
      value = args[++i];
    }
    Put(vals, *s, *value);
  }
  return vals;
}

// Reads line by line and stops at the first bad one, naming it by its number counted from 1. Blank
// lines and lines with nothing but a comment are skipped, yet still counted.
tavik::base::Result<Values> ParseConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("config file %s: %s", path, std::strerror(errno));
  Values vals;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::string_view l = line;
    // The comment is cut before the trimming, so the blanks between a value and its # go too.
    if (const size_t hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (l.empty()) continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) {
      return Errorf("config file %s:%d: expected name = value", path, static_cast<int64_t>(n));
    }
    std::string_view name = l.substr(0, eq), value = l.substr(eq + 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // One outer pair of quotes is removed, which keeps blanks at the ends of a value. The size
    // test leaves a lone quote character as it is; nothing inside is unescaped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    const Setting* s = FindSetting(name);
    // The file cannot name another config file: by now the choice of file has been made.
    if (!s || s->name == "config") {
      return Errorf("config file %s:%d: unknown setting %q", path, static_cast<int64_t>(n),
                    std::string(name));
    }
    Put(vals, *s, value);
  }
  return vals;
}

// Flags over the environment over the config file.
tavik::base::Result<Values> Gather(std::span<const std::string> args) {
  auto flags = ParseFlags(args);
  if (!flags) return flags.error();
  Values env;
  for (const Setting& s : kSettings) {
    // A variable that is set but empty counts as not set, so it does not hide a value from the
    // file.
    if (const char* v = std::getenv(std::string(s.env).c_str()); v && *v) Put(env, s, v);
  }
  Values file;
  std::string config;
  if (auto it = flags->find("config"); it != flags->end()) {
    // config is not repeated, so its list holds exactly one value. An empty one, as in --config=,
    // also masks KOVRA_CONFIG and no file is read.
    config = it->second.back();
  } else if (auto it = env.find("config"); it != env.end()) {
    config = it->second.back();
  }
  if (!config.empty()) {
    auto f = ParseConfig(config);
    if (!f) return f.error();
    file = std::move(*f);
  }
  // Start from the weakest source and let each stronger one replace its entries.
  Values out = std::move(file);
  for (auto& [k, v] : env) out[k] = v;
  for (auto& [k, v] : *flags) out[k] = v;
  return out;
}

// The last value of a setting, or def when it is absent or its list is empty. A value given as
// empty text is returned as such, not replaced by def.
std::string One(const Values& v, std::string_view name, std::string def) {
  auto it = v.find(name);
  return it == v.end() || it->second.empty() ? def : it->second.back();
}

// Absent or empty gives def, which is not checked against the range. Both bounds are inclusive.
tavik::base::Result<int64_t> Number(const Values& v, std::string_view name, int64_t def,
                                    int64_t min, int64_t max) {
  const std::string s = One(v, name, "");
  if (s.empty()) return def;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that is no digit, so "10x" would pass as 10 without
  // the end check. Text too large for int64_t is caught through ec.
  if (ec != std::errc() || p != s.data() + s.size() || n < min || n > max) {
    return Errorf("%s must be a whole number from %d to %d, got %q", std::string(name), min, max,
                  s);
  }
  return n;
}

// "host", "host:port", "[v6]:port", "v6" -> host and port.
tavik::base::Result<std::pair<std::string, int64_t>> SplitHostPort(const std::string& a,
                                                                  int64_t port) {
  std::string host = a;
  std::string p;
  if (a.starts_with('[')) {
    const size_t end = a.find(']');
    if (end == std::string::npos) return Errorf("listen address %q: missing ]", a);
    host = a.substr(1, end - 1);
    if (end + 1 < a.size()) {
      if (a[end + 1] != ':') return Errorf("listen address %q: expected :port after ]", a);
      p = a.substr(end + 2);
    }
  } else if (std::count(a.begin(), a.end(), ':') == 1) {
    host = a.substr(0, a.find(':'));
    p = a.substr(a.find(':') + 1);
  }
  if (!p.empty()) {
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // from_chars accepts a minus sign for a signed type, hence the lower bound.
    if (ec != std::errc() || ptr != p.data() + p.size() || port < 0 || port > 65535) {
      return Errorf("listen address %q: bad port", a);
    }
  }
  if (host.empty()) return Errorf("listen address %q: no host (0.0.0.0 listens on every one)", a);
  return std::pair{host, port};
}

// Puts back the brackets SplitHostPort removed, without which the port would read as part of an
// IPv6 address.
std::string JoinHostPort(const std::string& host, int64_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// These mean every interface and name no host a client would connect to, so RunServe keeps them
// out of the certificate's names.
bool Wildcard(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// The log: one line per event with its UTC time, whole across threads.
class Log {
 public:
  explicit Log(std::ostream& out) : out_(&out) {}
  // Sends later lines to the file instead of the stream given at construction. It changes the
  // process-wide umask and sets out_ without the lock, so it must run before other threads start
  // or log.
  tavik::base::Status OpenFile(const std::string& path) {
    // A newly created log gets no group or other permissions; an existing file keeps its mode.
    const mode_t old = ::umask(077);
    file_.open(path, std::ios::app);
    ::umask(old);
    if (!file_) return Errorf("log %s: %s", path, std::strerror(errno));
    out_ = &file_;
    return {};
  }
  // Flushes after each line, so a reader of the log sees an event at once. The time is taken
  // before the lock, so lines from competing threads can stand slightly out of time order.
  void Line(std::string_view text) {
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form is needed because several threads may be here at once, outside the lock.
    gmtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::lock_guard lock(mu_);
    *out_ << when << " kovra serve: " << text << "\n";
    out_->flush();
  }

 private:
  // Held for the write and the flush, so that lines do not mix.
  std::mutex mu_;
  std::ofstream file_;
  // Not owned: either the caller's stream, which must outlive the log, or file_ after OpenFile.
  std::ostream* out_;
};

// Binary mode keeps the bytes as they are. An empty file gives an empty string, not an error.
tavik::base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("%s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes to the command's error stream even when --log names a file, so a failed start shows where
// it was launched.
int Fail(const Io& io, const tavik::base::Error& err) {
  io.err << "kovra serve: " << err.Message() << "\n";
  return 1;
}

}  // namespace

// Returns 2 when the settings cannot be gathered or a limit is out of range, 1 when the start or
// the final closing of the databases fails, and 0 after a clean stop. The callbacks given to the
// server and the data directory hold references to locals, so the order of declarations matters:
// log comes early to outlive both.
int RunServe(const Io& io, std::span<const std::string> args) {
  auto vals = Gather(args);
  if (!vals) {
    io.err << "kovra serve: " << vals.error().Message() << "\n";
    return 2;
  }
  server::Limits lim;
  struct Num {
    std::string_view name;
    int64_t def, min, max;
    std::function<void(int64_t)> set;
  };
  // Each row is name, default, minimum, maximum and where the number goes. The defaults are
  // repeated in kServeUsage (4 << 20 is its 4194304), so change both together. The maxima of the
  // int fields keep their casts from cutting anything off.
  const Num nums[] = {
      {"session-ttl", 3600, 1, 7 * 86400, [&](int64_t n) { lim.session_ttl = std::chrono::seconds(n); }},
      {"max-sessions", 10000, 1, 10000000, [&](int64_t n) { lim.max_sessions = n; }},
      {"max-message-bytes", 4 << 20, 1024, 1 << 30, [&](int64_t n) { lim.max_message_bytes = n; }},
      {"max-rows", 1000000, 1, 1000000000, [&](int64_t n) { lim.max_rows = n; }},
      {"max-concurrent", 64, 1, 10000, [&](int64_t n) { lim.max_concurrent = static_cast<int>(n); }},
      {"statement-timeout", 60, 1, 86400, [&](int64_t n) { lim.statement_timeout = std::chrono::seconds(n); }},
      {"send-timeout", 30, 1, 86400, [&](int64_t n) { lim.send_timeout = std::chrono::seconds(n); }},
      {"max-login-failures", 5, 1, 1000000, [&](int64_t n) { lim.max_login_failures = static_cast<int>(n); }},
      {"login-window", 60, 1, 86400, [&](int64_t n) { lim.login_window = std::chrono::seconds(n); }},
  };
  for (const Num& n : nums) {
    auto v = Number(*vals, n.name, n.def, n.min, n.max);
    if (!v) {
      io.err << "kovra serve: " << v.error().Message() << "\n";
      return 2;
    }
    n.set(*v);
  }
  // Serves listen addresses that name no port. 0 is in range, which is why the addresses reported
  // after the start take their ports from the running server.
  auto port = Number(*vals, "port", 7070, 0, 65535);
  if (!port) return Fail(io, port.error());

  Log log(io.err);
  if (const std::string path = One(*vals, "log", ""); !path.empty()) {
    if (auto st = log.OpenFile(path); !st) return Fail(io, st.error());
  }

  // Listeners and the names their certificate carries.
  std::vector<std::string> listen;
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  auto add_host = [&](const std::string& h) {
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  };
  auto lit = vals->find("listen");
  // The list can be present yet empty, as after "--listen ,", and then the default applies too.
  const std::vector<std::string> listen_in =
      lit == vals->end() || lit->second.empty() ? std::vector<std::string>{"127.0.0.1"} : lit->second;
  for (const auto& a : listen_in) {
    auto hp = SplitHostPort(a, *port);
    if (!hp) return Fail(io, hp.error());
    // Each address is stored in one normal form with its port: "::1" becomes "[::1]:7070" under
    // the default port.
    listen.push_back(JoinHostPort(hp->first, hp->second));
    if (!Wildcard(hp->first)) add_host(hp->first);
  }
  if (auto it = vals->find("hostname"); it != vals->end()) {
    for (const auto& h : it->second) add_host(h);
  }

  server::Options opt;
  opt.limits = lim;
  opt.listen = listen;
  // Handed to the servers, which may call it from their own threads; Log::Line takes the lock.
  opt.log = [&log](std::string_view line) { log.Line(line); };
  opt.keys = server::SystemKeychain();
  std::string ca_file;
  const std::string cert_file = One(*vals, "cert", ""), key_file = One(*vals, "key", "");
  if (cert_file.empty() != key_file.empty()) {
    return Fail(io, Errorf("give both --cert and --key, or neither"));
  }
  // With a given certificate the hosts list goes unused, no CA is made or looked up, and ca_file
  // stays empty, which drops the hint about trusting the CA below.
  if (!cert_file.empty()) {
    auto c = ReadAll(cert_file);
    if (!c) return Fail(io, c.error());
    auto k = ReadAll(key_file);
    if (!k) return Fail(io, k.error());
    opt.cert_pem = std::move(*c);
    opt.key_pem = std::move(*k);
  } else {
    auto home = kovra::HomeDir();
    if (!home) return Fail(io, home.error());
    // Needs the full hosts list, so it comes after the listen and hostname settings are worked
    // through.
    auto files = server::EnsureCertificates(*home, hosts);
    if (!files) return Fail(io, files.error());
    if (files->made_ca) log.Line("made a new CA: " + files->ca_cert);
    if (files->made_cert) log.Line("made a new server certificate: " + files->cert);
    auto c = ReadAll(files->cert);
    if (!c) return Fail(io, c.error());
    auto k = ReadAll(files->key);
    if (!k) return Fail(io, k.error());
    opt.cert_pem = std::move(*c);
    opt.key_pem = std::move(*k);
    ca_file = files->ca_cert;
  }

  const std::string data = One(*vals, "data", "data");
  const char* pass = std::getenv("KOVRA_PASSPHRASE");
  // getenv returns null for an unset variable, and a string cannot be built from null.
  auto dir = server::DataDir::Open(data, pass ? pass : "");
  if (!dir) return Fail(io, dir.error());
  // The databases present at the start. Those that appear later are not in this list and get their
  // sockets through OnLateOpen.
  const std::vector<std::string> names = (*dir)->Names();
  // A container's socket path, when it may have one; else says why not on the log.
  auto socket_of = [&](const std::string& n) -> std::optional<std::string> {
    auto path = server::SocketPath((*dir)->PathOf(n));
    if (!path) {
      log.Line(path.error().Message() + "; the tools reach " + n + " over the network only");
      return std::nullopt;
    }
    // A container others may enter gets no socket (it would not be owner-only); the server
    // still serves it.
    struct stat st {};
    // The mask covers all group and other bits: 0750 & 077 is 050 and is refused, 0700 gives 0. A
    // container that cannot be examined or belongs to another user is refused as well.
    if (::stat((*dir)->PathOf(n).c_str(), &st) != 0 || (st.st_mode & 077) != 0 ||
        st.st_uid != ::geteuid()) {
      log.Line("no socket for " + n + ": its container must be this user's with mode 0700 (chmod 700 " +
               (*dir)->PathOf(n) + ")");
      return std::nullopt;
    }
    return *path;
  };
  // Only the exact value "1" turns the sockets off, which is what the bare flag stores.
  const bool sockets = One(*vals, "no-sockets", "") != "1";
  if (sockets) {
    for (const auto& n : names) {
      if (auto path = socket_of(n)) opt.sockets.push_back({*path, n});
    }
  }
  // A container that appears while serving is opened on its first login; its socket then comes
  // with it, without a restart.
  std::mutex late_mu;
  // Owns the socket servers of late containers. Declared after dir, so it is destroyed before the
  // directory whose databases those servers use.
  std::vector<std::unique_ptr<server::Server>> late;
  if (sockets) {
    (*dir)->OnLateOpen([&](const std::string& n, kovra::DB& db) {
      // Applies the same checks and log lines as at the start; the path itself is not needed, as
      // OfferContainer takes the container's path.
      if (!socket_of(n)) return;
      auto s = server::OfferContainer(db, (*dir)->PathOf(n), opt.limits, opt.log, opt.keys);
      if (!s) {
        log.Line("no socket for " + n + ": " + s.error().Message());
        return;
      }
      // Taken only for the push, so the lock is not held while a socket server is being set up.
      std::lock_guard lock(late_mu);
      late.push_back(std::move(*s));
    });
  }

  // The stop signals wait for the main thread alone: blocked before the RPC threads start, so
  // every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // From here on a stop signal stays pending instead of ending the process, so one that arrives
  // during the start is picked up by sigwait below and still leads to a clean close.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto srv = server::Server::Start(**dir, opt);
  if (!srv) {
    (void)(*dir)->Close();
    return Fail(io, srv.error());
  }
  std::string where;
  for (size_t i = 0; i < listen.size(); ++i) {
    // Ports() is read by the same index as listen. The requested port is dropped in favour of the
    // server's, which matters when 0 was asked for.
    auto hp = SplitHostPort(listen[i], 0);
    where += (i ? ", " : "") + JoinHostPort(hp->first, (*srv)->Ports()[i]);
  }
  std::string served;
  for (const auto& n : names) served += (served.empty() ? "" : ", ") + n;
  io.out << "kovra serve: serving " << (served.empty() ? "no databases yet" : served) << " from "
         << data << " on " << where << " (TLS 1.3)\n";
  if (!ca_file.empty()) {
    io.out << "kovra serve: app servers trust " << ca_file
           << " (copy it to certs/ca.crt in their Kovra home, or pass ca=)\n";
  }
  // Flushed before the "listening on" log line, so whoever waits for that line can already read
  // the output above.
  io.out.flush();
  log.Line("listening on " + where);

  int sig = 0;
  // Blocks until SIGTERM or SIGINT and takes the signal off the pending set; no signal handler is
  // involved.
  sigwait(&stop_signals, &sig);
  log.Line(Sprintf("stopping (%s): finishing calls in flight", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
  (*srv)->Stop(std::chrono::seconds(10));
  {
    std::lock_guard lock(late_mu);
    // These run on databases the directory owns, so they are stopped and destroyed before it
    // closes.
    for (auto& s : late) s->Stop(std::chrono::seconds(10));
    late.clear();
  }
  // A failed close is the one shutdown error that changes the exit status, so a caller can tell it
  // from a clean stop.
  if (auto st = (*dir)->Close(); !st) {
    log.Line("closing the databases: " + st.error().Message());
    return 1;
  }
  log.Line("stopped; databases closed");
  return 0;
}

}  // namespace kovra::cli
