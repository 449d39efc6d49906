// Every example of the manual runs: each ```tavik block of docs/ is written to a fresh directory
// and served with the built program, and what it prints (or answers) is compared with the
// blocks that follow it. docs/README.md tells the conventions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "connect/test_servers.h"
#include "markdown.h"
#include "parser/parser.h"
#include "process.h"
#include "redisclient/test_server.h"

namespace tavik::docs {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Makes one test of each Markdown page and runs the page's examples against the built programs.
// ExamplesRun cuts the page into examples, starts the servers they name, and lets up to four
// threads call Runner::Run, which picks a parse check, a console session, a served program with
// HTTP exchanges, or a plain run. Each run works in a Sandbox of its own and returns its failures
// as text, empty for success; the test reports them once the threads have been joined. The threads
// share the Servers without a lock, so these must all be started before the first thread.
const fs::path kDocs = fs::path(TAVIK_SOURCE_DIR) / "docs";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Strips line breaks at the end but not spaces or tabs, so trailing blanks still count when
// outputs are compared.
std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // An empty `from` would be found at every position, and the loop would not end.
  if (from.empty()) return;
  // The search goes on behind the inserted text, so a replacement may contain what it replaces:
  // for "\n" to "\r\n" the position moves on by two, and the new "\n" is not found again.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
}

// The example's directory is left out of paths, so messages read main.tavik:3:5.
std::string Normalize(std::string text, const std::string& dir) {
  // The form with the slash goes first. The other way round, the directory in "<dir>/main.tavik"
  // would become "." and leave "./main.tavik".
  ReplaceAll(text, dir + "/", "");
  ReplaceAll(text, dir, ".");
  return TrimEnd(text);
}

std::string Mismatch(const std::string& where, const std::string& what, const std::string& want,
                     const std::string& got, const std::string& extra = "") {
  std::string m = where + ": " + what + "\n--- expected\n" + want + "\n--- actual\n" + got;
  if (!extra.empty()) m += "\n--- " + extra;
  return m;
}

// Servers that examples ask for by a word of their info string, started once per docs page.
struct Servers {
  std::unique_ptr<redisclient::testing::RedisTestServer> redis;
  std::unique_ptr<connect::testing::PgServer> postgres;
  std::unique_ptr<connect::testing::MariaServer> mysql;

  // Starts what `words` name; a failure text, or empty.
  std::string Need(const std::vector<std::string>& words) {
    std::string why;
    for (const std::string& w : words) {
      // The words come from all examples of a page and may repeat; a server that is already
      // running is kept.
      if (w == "redis" && !redis) {
        redis = redisclient::testing::RedisTestServer::Start();
        if (!redis) return "redis-server did not start (scripts/install-deps.sh installs it)";
      } else if (w == "postgres" && !postgres) {
        postgres = connect::testing::PgServer::Start(why);
        if (!postgres) return why;
      } else if (w == "mysql" && !mysql) {
        mysql = connect::testing::MariaServer::Start(why);
        if (!mysql) return why;
      }
    }
    return "";
  }

  // The default port of each server an example names is its test server's port.
  void Point(const Block& code, std::string& text) const {
    // The digits are replaced wherever they stand in the text, not just where a port is meant, so
    // an example that names a server should not use its default port number for anything else.
    if (redis && code.Has("redis")) ReplaceAll(text, "6379", std::to_string(redis->port()));
    if (postgres && code.Has("postgres")) {
      ReplaceAll(text, "5432", std::to_string(postgres->port()));
    }
    if (mysql && code.Has("mysql")) ReplaceAll(text, "3306", std::to_string(mysql->port()));
  }
};

// A fresh directory for one example, with a home of its own; removed afterwards.
struct Sandbox {
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "tavik-docs-XXXXXX").string();
    // Normalize() removes this path by plain text comparison. The canonical form matches what a
    // program prints after it has resolved symbolic links in its working directory.
    if (mkdtemp(tmpl.data()) != nullptr) dir = fs::canonical(tmpl).string();
    fs::create_directories(dir + "/.home");
  }
  ~Sandbox() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Environment Env() const {
    // Time zone and locale are fixed so that printed times and texts do not depend on the machine.
    // PGPASSWORD and MYSQL_PWD are the variables from which the PostgreSQL and MySQL clients take
    // a password, so examples need not show one.
    Environment env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"HOME", dir + "/.home"},
                       {"TZ", "UTC"},
                       {"LANG", "C.UTF-8"},
                       {"PGPASSWORD", connect::testing::PgServer::kPassword},
                       {"MYSQL_PWD", connect::testing::MariaServer::kPassword}};
    // A sanitizer build's tavik reads its options from these (ThreadSanitizer's suppressions).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    return env;
  }
  std::string dir;
};

// The bytes of a base64 text; characters outside the alphabet (line ends) are skipped.
std::string FromBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    // The padding sign "=" is outside the alphabet too. The bits left over at the end, fewer than
    // eight, are dropped.
    if (v == std::string::npos) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each character adds six bits, and a byte leaves from the top once eight are there. For
    // "TWFu", T (19) and W (22) make 12 bits, 1238; shifted right by 4 that is 77, "M", and four
    // bits wait for the next character. Older bits stay in acc, and the mask cuts them off.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Splits a command at spaces outside double quotes and drops the quotes. `any` records that a word
// has begun even if it has no characters, so "" gives an empty argument, while several spaces in a
// row give none. There are no escapes, and a single quote is an ordinary character.
std::vector<std::string> SplitArgs(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

// Whether `got` has the lines of `want`, where a line of `want` that ends with "..." matches
// any line that begins with the text before it (a time, an id).
bool LinesMatch(const std::string& want, const std::string& got) {
  std::istringstream w(want), g(got);
  std::string wl, gl;
  for (;;) {
    // Both texts are read before either result is tested, so an extra line on either side is a
    // difference: the answer is true if both end in the same round.
    const bool more_w = static_cast<bool>(std::getline(w, wl));
    const bool more_g = static_cast<bool>(std::getline(g, gl));
    if (!more_w || !more_g) return more_w == more_g;
    // A line of "..." alone leaves an empty beginning and so matches any line, but one line must
    // be there.
    if (wl.ends_with("...")) {
      if (!gl.starts_with(wl.substr(0, wl.size() - 3))) return false;
    } else if (wl != gl) {
      return false;
    }
  }
}

// One parsed HTTP answer.
struct Answer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Joins the parts of a chunked HTTP body. In "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, so
// the data starts at 3 and the next size line at 1 + 2 + 5 + 2 = 10; the size 0 there ends the
// loop. stoul reads hexadecimal and stops at the first other character, so a chunk extension after
// ";" is ignored.
std::string Dechunk(const std::string& raw) {
  std::string out;
  size_t at = 0;
  while (at < raw.size()) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) break;
    const size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    out += raw.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

std::optional<Answer> ParseAnswer(const std::string& raw) {
  const size_t head_end = raw.find("\r\n\r\n");
  // Without the blank line that ends the headers there is no answer to compare; an empty reply
  // ends here as well.
  if (head_end == std::string::npos) return std::nullopt;
  Answer a;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  a.status_line = TrimEnd(line);
  if (!a.status_line.empty() && a.status_line.back() == '\r') a.status_line.pop_back();
  bool chunked = false;
  while (std::getline(head, line)) {
    // getline splits at "\n", so the "\r" of each header line is still there and would spoil the
    // comparison of values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces the search gives npos, and erase then clears the
    // whole string.
    value.erase(0, value.find_first_not_of(' '));
    a.headers.emplace_back(Lower(line.substr(0, colon)), value);
    if (Lower(line.substr(0, colon)) == "transfer-encoding" && Lower(value) == "chunked") {
      chunked = true;
    }
  }
  a.body = raw.substr(head_end + 4);
  if (chunked) a.body = Dechunk(a.body);
  return a;
}

// Cookies that answers set, sent back with later requests as a browser would.
using CookieJar = std::map<std::string, std::string>;

// Turns a ```request block into the bytes to send: the request line, headers up to the first empty
// line, then the body. Host, Cookie and Content-Length are added when the block does not give them
// itself, so an example can still show its own.
std::string BuildRequest(const std::string& block, int port, const CookieJar& jar) {
  std::istringstream in(block);
  std::string first, line, headers;
  std::getline(in, first);
  // A request line with a version has two spaces. "GET /" has one and gets the version added.
  if (std::count(first.begin(), first.end(), ' ') < 2) first += " HTTP/1.1";
  bool host = false, cookie = false, length = false;
  while (std::getline(in, line) && !line.empty()) {
    const std::string name = Lower(line.substr(0, line.find(':')));
    host |= name == "host";
    cookie |= name == "cookie";
    length |= name == "content-length";
    headers += line + "\r\n";
  }
  // The loop above has consumed the empty line, so the rest of the stream is the body. If the
  // block has no empty line, the stream is at its end and the body is empty.
  std::string body((std::istreambuf_iterator<char>(in)), {});
  body = TrimEnd(body);
  // Multipart bodies are written with plain line ends in the manual; the wire needs CRLF.
  if (Lower(headers).find("content-type: multipart/") != std::string::npos) {
    // This has to come before Content-Length is worked out, since each line end grows by one byte.
    // TrimEnd() took the line end after the closing boundary, and the next line puts it back.
    ReplaceAll(body, "\n", "\r\n");
    body += "\r\n";
  }
  if (!host) headers += "Host: localhost:" + std::to_string(port) + "\r\n";
  if (!cookie && !jar.empty()) {
    std::string c;
    for (const auto& [k, v] : jar) c += (c.empty() ? "" : "; ") + k + "=" + v;
    headers += "Cookie: " + c + "\r\n";
  }
  if (!length && !body.empty())
    headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return first + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

// Keeps the name and value before the first ";" and ignores attributes such as Path. "sid=abc;
// Path=/" stores abc under sid; an empty value or Max-Age=0 removes the cookie, which is how a
// server deletes one.
void Remember(CookieJar& jar, const Answer& a) {
  for (const auto& [name, value] : a.headers) {
    if (name != "set-cookie") continue;
    const std::string pair = value.substr(0, value.find(';'));
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = pair.substr(0, eq);
    if (Lower(value).find("max-age=0") != std::string::npos || pair.size() == eq + 1) {
      jar.erase(key);
    } else {
      jar[key] = pair.substr(eq + 1);
    }
  }
}

// What differs between an answer and a ```response block, or empty.
std::string CompareAnswer(const Block& want, Answer got, std::string raw, const std::string& dir) {
  // The sandbox path differs from run to run, so it is taken out of everything compared or shown.
  // `got` is a copy, and the caller's answer stays as it was received.
  raw = Normalize(raw, dir);
  got.body = Normalize(got.body, dir);
  for (auto& h : got.headers) h.second = Normalize(h.second, dir);
  std::istringstream in(want.body);
  std::string status, line;
  std::getline(in, status);
  std::string problems;
  if (TrimEnd(status) != got.status_line) {
    problems += "status line: expected " + status + ", got " + got.status_line + "\n";
  }
  bool body_follows = false;
  // The block lists the headers that matter; others in the answer are not reported. A block
  // without an empty line says nothing about the body, which is then not compared.
  while (std::getline(in, line)) {
    if (line.empty()) {
      body_follows = true;
      break;
    }
    const size_t colon = line.find(':');
    const std::string name = Lower(line.substr(0, colon));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // "Date: ..." leaves an empty beginning, so the header has to be present but may have any
    // value.
    const bool prefix = value.ends_with("...");
    if (prefix) value.resize(value.size() - 3);
    // A header name may occur several times, as Set-Cookie does; one matching occurrence is
    // enough.
    const bool found = std::any_of(got.headers.begin(), got.headers.end(), [&](const auto& h) {
      return h.first == name && (prefix ? h.second.starts_with(value) : h.second == value);
    });
    if (!found) problems += "header missing or different: " + line + "\n";
  }
  if (body_follows) {
    std::string body = TrimEnd(std::string((std::istreambuf_iterator<char>(in)), {}));
    // A last line "..." compares the beginning of the body only.
    const bool prefix = body == "..." || body.ends_with("\n...");
    // The line break before "..." stays in the expected text. For "a\n..." the answer must begin
    // with "a\n", so its first line is exactly "a" and something follows it.
    if (prefix) body.resize(body.size() - 3);
    if (prefix ? !TrimEnd(got.body).starts_with(body) : body != TrimEnd(got.body)) {
      problems += "body differs\n--- expected\n" + TrimEnd(body) + "\n--- actual\n" +
                  TrimEnd(got.body) + "\n";
    }
  }
  if (problems.empty()) return "";
  return want.Where() + ": answer differs\n" + problems + "--- whole answer\n" + raw;
}

// A norun example is not executed but must still be valid source. The name serves for the parser's
// messages; no file is written.
std::string CheckParses(const Example& e) {
  const std::string name = e.code.Value("name").value_or("main.tavik");
  parser::ParseResult r = parser::Parse(name, e.code.body);
  if (r.errors.empty()) return "";
  std::string m = e.code.Where() + ": a norun example does not parse:";
  for (const auto& err : r.errors) m += "\n  " + err.Message();
  return m;
}

// Runs single examples for the threads of one page. The object holds nothing but a reference to
// the servers, which must outlive it; everything else is local to a call, so several threads can
// use the same Runner.
class Runner {
 public:
  explicit Runner(Servers& servers) : servers_(servers) {}

  // The failures of one example, or empty.
  std::string Run(const Example& e) {
    // A norun block in another language, such as a console session, has nothing to parse and
    // passes.
    if (e.code.NoRun()) return e.code.Lang() == "tavik" ? CheckParses(e) : "";
    Sandbox box;
    for (const Block& f : e.files) {
      std::string text = f.Has("base64") ? FromBase64(f.body) : f.body;
      // The server words are taken from the program's block, not from the file's own, so a
      // configuration file gets the ports of the servers that its program names.
      servers_.Point(e.code, text);
      // Examples() puts a block into `files` only if it has a file= value, so the optional is
      // filled here.
      WriteText(fs::path(box.dir) / *f.Value("file"), text);
    }
    if (e.code.Lang() == "console") return Console(e, box);
    const std::string name = e.code.Value("name").value_or("main.tavik");
    std::string text = e.code.body;
    servers_.Point(e.code, text);
    WriteText(fs::path(box.dir) / name, text);
    if (e.code.Has("serve")) return Serve(e, box, name);
    // The file is named relative to the working directory, the sandbox, as a reader of the manual
    // would type it.
    Finished f = RunProgram({TAVIK_EXE, "serve", name}, box.dir, box.Env(), seconds(60));
    const std::string out = Normalize(f.out, box.dir), err = Normalize(f.err, box.dir);
    if (f.timed_out) return e.code.Where() + ": did not end within 60 s\n" + out + "\n" + err;
    std::string failures;
    // With an ```error block the program must fail and its error stream must match in full.
    // Without one, status 0 is required, and the error stream is shown only when something else
    // fails.
    if (e.error) {
      if (f.status == 0) failures += e.code.Where() + ": ran without error, ```error expected\n";
      if (err != TrimEnd(e.error->body)) {
        failures +=
            Mismatch(e.error->Where(), "error stream differs", TrimEnd(e.error->body), err) + "\n";
      }
    } else if (f.status != 0) {
      failures +=
          e.code.Where() + ": failed (status " + std::to_string(f.status) + ")\n" + err + "\n";
    }
    // An example without an ```output block must print nothing, so unexpected output is a failure
    // too.
    const std::string want_out = e.output ? TrimEnd(e.output->body) : "";
    if (out != want_out) {
      failures += Mismatch(e.output ? e.output->Where() : e.code.Where(), "output differs",
                           want_out, out, "error stream\n" + err) +
                  "\n";
    }
    return failures;
  }

 private:
  // Runs the "$ " lines of a console block one after another in the same sandbox, so a later
  // command sees the files an earlier one left. The lines up to the next "$ " are the output
  // expected of a command; lines before the first are ignored.
  std::string Console(const Example& e, const Sandbox& box) {
    std::istringstream in(e.code.body);
    std::string line, failures;
    std::vector<std::pair<std::string, std::string>> steps;  // command, expected output
    while (std::getline(in, line)) {
      if (line.starts_with("$ ")) {
        steps.emplace_back(line.substr(2), "");
      } else if (!steps.empty()) {
        steps.back().second += line + "\n";
      }
    }
    for (const auto& [command, want] : steps) {
      std::vector<std::string> argv = SplitArgs(command);
      // NAME=value words before the program set its environment; "< file" at the end is its
      // input, from the example's directory.
      Environment env = box.Env();
      // Assignments are taken from the front until a word is not one, so an argument with "="
      // after the program name is left alone. A word that begins with "=" has no name and is not
      // an assignment. Each command starts from a new copy of the environment.
      while (!argv.empty() && argv[0].find('=') != std::string::npos &&
             argv[0].find('=') > 0) {
        const size_t eq = argv[0].find('=');
        env[argv[0].substr(0, eq)] = argv[0].substr(eq + 1);
        argv.erase(argv.begin());
      }
      std::string input = "/dev/null";
      // The "<" must be a word of its own, second from the end; anywhere else it is passed to the
      // program as an argument.
      if (argv.size() >= 2 && argv[argv.size() - 2] == "<") {
        input = box.dir + "/" + argv.back();
        argv.resize(argv.size() - 2);
      }
      if (argv.empty() || (argv[0] != "tavik" && argv[0] != "kovra")) {
        return e.code.Where() + ": console examples run tavik and kovra only: " + command;
      }
      argv[0] = argv[0] == "tavik" ? TAVIK_EXE : KOVRA_EXE;
      // Both streams are merged, as a terminal shows them, so the block lists messages and output
      // together.
      Finished f = RunProgram(argv, box.dir, env, seconds(60), /*merge=*/true, input);
      const std::string got = Normalize(f.out, box.dir);
      if (!LinesMatch(TrimEnd(want), got)) {
        failures +=
            Mismatch(e.code.Where(), "output of `" + command + "` differs", TrimEnd(want), got) +
            "\n";
      }
    }
    return failures;
  }

  // Starts the program as a server on a free port, sends its requests in order, and then compares
  // what the server printed. A wrong answer does not stop the later exchanges; the log is added to
  // the text if anything failed.
  std::string Serve(const Example& e, const Sandbox& box, const std::string& name) {
    if (e.exchanges.empty()) return e.code.Where() + ": a serve example needs ```request blocks";
    const std::string log = box.dir + "/.serve.log";
    std::string failures;
    {
      // A port found free can be taken by another test before the server binds it: such a
      // start is tried again on another port.
      int port = 0;
      // Belongs to the inner block, so the server object is destroyed before the log is read for
      // the ```output comparison.
      std::unique_ptr<Background> server;
      // The loop goes on only while `server` is empty, which after a start means that the inner
      // loop has reset it for another try.
      for (int attempt = 0; attempt < 3 && !server; ++attempt) {
        port = FreePort();
        server = std::make_unique<Background>(
            std::vector<std::string>{TAVIK_EXE, "serve", name, "--port", std::to_string(port)},
            box.dir, box.Env(), log);
        const auto until = std::chrono::steady_clock::now() + seconds(30);
        while (!Accepts(port)) {
          const bool bind_failed =
              !server->Running() && ReadText(log).find("sunucu baslatilamadi") != std::string::npos;
          // On the third try (attempt 2) a failed bind is not retried; it falls through to the
          // check below, which returns the log.
          if (bind_failed && attempt < 2) {
            server.reset();
            break;
          }
          // A server that has exited will not accept any more, so its exit is reported at once
          // instead of after the 30 seconds.
          if (!server->Running() || std::chrono::steady_clock::now() > until) {
            return e.code.Where() + ": the server did not start\n" +
                   Normalize(ReadText(log), box.dir);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      CookieJar jar;
      // All exchanges share one cookie jar, so a session opened by one request holds for those
      // after it.
      for (const auto& [request, response] : e.exchanges) {
        const std::string raw = Exchange(port, BuildRequest(request.body, port, jar), seconds(30));
        std::optional<Answer> a = ParseAnswer(raw);
        if (!a) {
          failures += request.Where() + ": no answer\n" + raw + "\n";
          continue;
        }
        Remember(jar, *a);
        if (std::string d = CompareAnswer(response, *a, raw, box.dir); !d.empty())
          failures += d + "\n";
      }
    }
    if (e.output) {
      // The server's own output, apart from its notices on the error stream.
      std::string got;
      std::istringstream in(ReadText(log));
      for (std::string line; std::getline(in, line);) {
        // Lines that begin with "[tavik]" are left out, so an ```output block need not list the
        // notices.
        if (!line.starts_with("[tavik]")) got += line + "\n";
      }
      if (Normalize(got, box.dir) != TrimEnd(e.output->body)) {
        failures += Mismatch(e.output->Where(), "server output differs", TrimEnd(e.output->body),
                             Normalize(got, box.dir)) +
                    "\n";
      }
    }
    if (!failures.empty())
      failures += "--- server log\n" + Normalize(ReadText(log), box.dir) + "\n";
    return failures;
  }

  Servers& servers_;
};

// Paths are relative to docs/ and sorted, because a directory is walked in no fixed order. Without
// a docs directory the list is empty, and no test is made from it.
std::vector<std::string> Pages() {
  std::vector<std::string> out;
  if (!fs::exists(kDocs)) return out;
  for (const auto& e : fs::recursive_directory_iterator(kDocs)) {
    if (e.is_regular_file() && e.path().extension() == ".md") {
      out.push_back(fs::relative(e.path(), kDocs).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DocsPage : public ::testing::TestWithParam<std::string> {};

// Checks the form of the whole page first and then runs its examples. Form problems are reported
// without ending the test, so the examples still run; a server that does not start ends it before
// any example does.
TEST_P(DocsPage, ExamplesRun) {
  const std::string rel = "docs/" + GetParam();
  std::vector<std::string> problems;
  const std::vector<Example> examples =
      Examples(Blocks(rel, ReadText(kDocs / GetParam())), problems);
  std::vector<std::string> need;
  for (const Example& e : examples) {
    const Block& c = e.code;
    // Passing over norun examples here also keeps their server words out of `need`, so no server
    // is started for them.
    if (c.NoRun()) {
      if (c.NoRun()->empty()) problems.push_back(c.Where() + ": norun needs a reason after it");
      continue;
    }
    // Without an expectation block a run would check little. A serve example is excused because
    // its ```response blocks are the expectation.
    if (c.Lang() == "tavik" && !c.Value("file") && !e.output && !e.error && !c.Has("serve")) {
      problems.push_back(c.Where() + ": example without ```output or ```error (or norun: reason)");
    }
    if (!e.exchanges.empty() && !c.Has("serve")) {
      problems.push_back(c.Where() + ": ```request blocks need a `tavik serve` example");
    }
    for (const char* w : {"redis", "postgres", "mysql"}) {
      if (c.Has(w)) need.emplace_back(w);
    }
  }
  for (const std::string& p : problems) ADD_FAILURE() << p;
  // Declared before the runner and the threads, so the servers live until the last example has
  // ended.
  Servers servers;
  if (std::string why = servers.Need(need); !why.empty()) FAIL() << rel << ": " << why;

  Runner runner(servers);
  // One slot per example, sized before the threads start. Each thread writes to the slots of the
  // indexes it took, so the vector needs no lock.
  std::vector<std::string> failures(examples.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::min<size_t>(4, examples.size()); ++t) {
    pool.emplace_back([&] {
      // The atomic increment gives each index to one thread. A long example holds up its own
      // thread while the others take the rest; a thread ends when its index reaches the size.
      for (size_t i; (i = next++) < examples.size();) failures[i] = runner.Run(examples[i]);
    });
  }
  for (std::thread& t : pool) t.join();
  // Reported in the order of the page, whichever example finished first.
  for (const std::string& f : failures) {
    if (!f.empty()) ADD_FAILURE() << f;
  }
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  // Cuts off ".md", three characters. GoogleTest accepts letters, digits and underscores in a
  // name, so "guide/http-server.md" becomes guide_http_server. Names must be unique: pages a-b.md
  // and a_b.md would clash.
  std::string name = info.param.substr(0, info.param.size() - 3);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Docs, DocsPage, ::testing::ValuesIn(Pages()), TestName);
// Keeps an empty page list from being reported as a test suite that was never instantiated.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DocsPage);

}  // namespace
}  // namespace tavik::docs
