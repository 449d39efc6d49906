// The shell's commands and the gathering of query text into statements.
#include "kovra/tools/shell.h"

#include <cctype>
#include <charconv>
#include <map>
#include <utility>

#include "base/format.h"

namespace kovra::tools {
namespace {

using tavik::base::Errorf;

// Turns input lines into shell commands or query scripts and prints what the connection answers.
// Line is the entry: while buffer_ is empty it asks CommandOf whether the line opens with a
// command, and if so splits it with CommandWords and passes the words to Command. Other text
// gathers in buffer_ until EndsStatement accepts it, then Script runs it. RunAll feeds a whole
// text through Line and closes with Finish, which runs an unterminated rest. Errors from the
// helpers come back as Outcome values and end in Fail, which prints them and yields kFailed.
struct CommandInfo {
  const char* name;
  const char* usage;
  const char* summary;
};

// CommandOf recognizes a line through this table, but Command dispatches by its own comparisons. A
// new command needs both: without an entry here its line is taken as query text, without a branch
// there it ends as an unknown command. Help keeps this order and skips entries whose usage is
// empty.
constexpr CommandInfo kCommands[] = {
    {"schemas", "schemas", "the schemas you may read"},
    {"describe", "describe <schema>", "a schema's fields, indexes and partitions (or privileges)"},
    {"users", "users", "the users, when each was made, and their grants"},
    {"create_user", "create_user -n <name> [--password-file <file>]",
     "makes a user; the password is asked twice, without echo"},
    {"set_password", "set_password -n <name> [--password-file <file>]",
     "changes a user's password"},
    {"drop_user", "drop_user -n <name>", "removes a user and its grants"},
    {"grant", "grant -n <user> -s <schema|*> -p <read|write|admin>",
     "gives a user a permission on a schema (or on every schema, *)"},
    {"revoke", "revoke -n <user> -s <schema|*>", "takes a user's grant on a schema away"},
    {"pool", "pool", "the pool limits"},
    {"set_pool",
     "set_pool [--max-connections N] [--max-concurrent-queries N] [--query-timeout-seconds N]",
     "changes the pool limits that are given"},
    {"format", "format <table|json|csv>", "how results are written"},
    {"help", "help", "this list"},
    {"quit", "quit (or exit)", "leaves the shell"},
    {"exit", "", ""},
};

bool IsCommand(std::string_view w) {
  for (const auto& c : kCommands) {
    if (w == c.name) return true;
  }
  return false;
}

// Flags of one command: `-n value` and `--name value` (or `--name=value`), nothing else.
Outcome<std::map<std::string, std::string>> Flags(const std::vector<std::string>& words,
                                                  std::initializer_list<std::string_view> known,
                                                  std::vector<std::string>* positional) {
  std::map<std::string, std::string> out;
  // Word 0 is the command's own name, used below only to prefix messages.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.starts_with("-")) {
      if (positional == nullptr) return Errorf("%s: unexpected argument %q", words[0], w);
      positional->push_back(w);
      continue;
    }
    std::string name = w, value;
    bool has_value = false;
    // Only the two-dash form is split, at the first '=': "--password-file=a=b" gives the value
    // "a=b", while "-n=ann" stays whole and is refused as an unknown flag.
    if (const size_t eq = w.find('='); w.starts_with("--") && eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      has_value = true;
    }
    bool ok = false;
    for (std::string_view k : known) ok = ok || k == name;
    if (!ok) return Errorf("%s: unknown flag %s", words[0], name);
    if (!has_value) {
      if (i + 1 >= words.size()) return Errorf("%s: %s needs a value", words[0], name);
      // The next word is the value whatever it looks like, even one starting with '-'. Advancing i
      // here keeps the loop from reading it again as a flag.
      value = words[++i];
    }
    // A flag given twice keeps its last value.
    out[name] = value;
  }
  return out;
}

// A flag given with an empty value (-n '') counts as missing, so callers get a non-empty string or
// an error.
Outcome<std::string> Need(const std::map<std::string, std::string>& flags, const char* flag,
                          std::string_view cmd) {
  auto it = flags.find(flag);
  if (it == flags.end() || it->second.empty()) return Errorf("%s: %s is required", cmd, flag);
  return it->second;
}

Outcome<int64_t> Number(const std::string& text, std::string_view flag) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so "12x" parses 12 but leaves p before
  // the 'x'; the end check refuses it. Empty text and values beyond int64_t are reported through
  // ec.
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Errorf("%s must be a whole number (got %q)", flag, text);
  }
  return v;
}

}  // namespace

// Scans from the start on each call, remembering whether the last significant character was ';'.
// Blanks and comments leave that memory alone, so "a; // done" is complete, while a quoted text
// clears it, so the ';' in "x;y" doesn't count.
bool EndsStatement(std::string_view text) {
  bool last_semi = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      // A text ends at its closing quote or at the end of its line.
      size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      // The text is still open, so more input is needed. A backslash skips the character after it,
      // a line end included, which carries the text on to the next line.
      if (j >= text.size()) return false;
      last_semi = false;
      i = j + 1;
    } else if (text.substr(i, 3) == "###") {
      // Tested before the single '#', which would otherwise take the opening "###" for a comment
      // of one line and read the block's inside as code.
      const size_t end = text.find("###", i + 3);
      if (end == std::string_view::npos) return false;
      i = end + 3;
    } else if (c == '#' || text.substr(i, 2) == "//") {
      const size_t nl = text.find('\n', i);
      // Stops on the line end itself; the next round passes it as a blank.
      i = nl == std::string_view::npos ? text.size() : nl;
    } else {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') last_semi = c == ';';
      ++i;
    }
  }
  return last_semi;
}

// Quotes may open in the middle of a word and join what touches them: ab'c d' is the one word "abc
// d". A backslash has no special meaning, and the other kind of quote inside a quoted part is kept
// as it is.
Outcome<std::vector<std::string>> CommandWords(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool any = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Set at the opening quote, so that '' yields an empty word instead of none.
      any = true;
    } else if (c == ' ' || c == '\t') {
      if (any) out.push_back(std::move(cur));
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (quote != 0) return Error("unterminated quote");
  if (any) out.push_back(std::move(cur));
  return out;
}

// The name must match exactly, and what follows decides: "describe books" and "help;" are
// commands, "users (1)" and "format.x" are query text, and so is "users-x", because the word must
// end at a blank, a ';' or the line's end.
std::string CommandOf(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return "";
  size_t j = i;
  while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) {
    ++j;
  }
  const std::string word(line.substr(i, j - i));
  if (!IsCommand(word)) return "";
  const size_t next = line.find_first_not_of(" \t", j);
  if (next != std::string_view::npos && (line[next] == '(' || line[next] == '.')) return "";
  if (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != ';') return "";
  return word;
}

std::string Shell::Help() {
  std::string out = "Query text runs when a statement ends with ';' (or the input ends).\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : kCommands) {
    if (*c.usage != '\0') rows.push_back({c.usage, c.summary});
  }
  return out + Table({"command", "does"}, rows);
}

Shell::Step Shell::Fail(const Error& err) {
  err_ << "error: " << err.Message() << "\n";
  err_.flush();
  return Step::kFailed;
}

void Shell::Print(const StatementResult& r) {
  out_ << Render(r, format_);
  if (format_ == Format::kTable && !r.Columns.empty()) out_ << "\n";
}

void Shell::PrintAll(const std::vector<StatementResult>& rs) {
  for (const StatementResult& r : rs) Print(r);
  out_.flush();
}

Shell::Step Shell::Line(std::string_view line) {
  // Commands are looked for only between statements: within one, a line that starts with "users"
  // belongs to the query.
  if (buffer_.empty()) {
    const std::string cmd = CommandOf(line);
    if (!cmd.empty()) {
      std::string_view l = line;
      // Lets "quit;" work as "quit"; without this the ';' would stick to the last word. The
      // command's name is never stripped, so Command gets at least one word.
      while (!l.empty() && (l.back() == ';' || l.back() == ' ' || l.back() == '\t')) {
        l.remove_suffix(1);
      }
      auto words = CommandWords(l);
      if (!words) return Fail(words.error());
      return Command(*words);
    }
    // A blank line between statements isn't gathered, so Pending stays false.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return Step::kRan;
  }
  buffer_.append(line);
  // The line end that the caller removed is put back: it closes a '#' or "//" comment, which would
  // otherwise swallow the next line.
  buffer_ += '\n';
  if (!EndsStatement(buffer_)) return Step::kMore;
  // The buffer is emptied before the script runs, so a failed script isn't left in front of the
  // next line. Text such as "a; b;" goes out as one script.
  return Script(std::exchange(buffer_, ""));
}

Shell::Step Shell::Finish() {
  if (buffer_.find_first_not_of(" \t\r\n") == std::string::npos) {
    buffer_.clear();
    return Step::kRan;
  }
  return Script(std::exchange(buffer_, ""));
}

bool Shell::RunAll(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A line end at the very end of the text leaves nothing behind it, so no extra empty line is
    // fed.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const Step s = Line(line);
    if (s == Step::kFailed) return false;
    // Finish isn't needed here: quit is recognized only while buffer_ is empty.
    if (s == Step::kQuit) return true;
  }
  return Finish() != Step::kFailed;
}

Shell::Step Shell::Script(const std::string& text) {
  RunOutcome run = conn_.Exec(text, stop_);
  // Results come before the error, so what the script returned until it failed is still shown.
  PrintAll(run.results);
  // Once a stop is requested, whatever error the run gives is reported as the interruption.
  if (run.error && stop_.stop_requested()) {
    return Fail(Error("interrupted: statements that had not begun did not run"));
  }
  if (run.error) return Fail(run.error);
  return Step::kRan;
}

Shell::Step Shell::Command(const std::vector<std::string>& words) {
  const std::string& cmd = words[0];
  auto flags = [&](std::initializer_list<std::string_view> known,
                   std::vector<std::string>* pos = nullptr) { return Flags(words, known, pos); };
  if (cmd == "quit" || cmd == "exit") return Step::kQuit;
  if (cmd == "help") {
    out_ << Help();
    return Step::kRan;
  }
  if (cmd == "format") {
    if (words.size() != 2) return Fail(Error("usage: format <table|json|csv>"));
    if (words[1] == "table") {
      format_ = Format::kTable;
    } else if (words[1] == "json") {
      format_ = Format::kJSON;
    } else if (words[1] == "csv") {
      format_ = Format::kCSV;
    } else {
      return Fail(Errorf("format must be table, json or csv (got %q)", words[1]));
    }
    return Step::kRan;
  }
  if (cmd == "schemas") {
    auto names = conn_.SchemaNames();
    if (!names) return Fail(names.error());
    StatementResult r;
    r.Columns = {"schema"};
    for (const auto& n : *names) r.Rows.push_back({n});
    Print(r);
    return Step::kRan;
  }
  if (cmd == "describe") {
    std::vector<std::string> pos;
    auto f = flags({}, &pos);
    if (!f) return Fail(f.error());
    if (pos.size() != 1) return Fail(Error("usage: describe <schema>"));
    auto rs = conn_.Describe(pos[0]);
    if (!rs) return Fail(rs.error());
    PrintAll(*rs);
    return Step::kRan;
  }
  if (cmd == "users") {
    auto users = conn_.Users();
    if (!users) return Fail(users.error());
    StatementResult r;
    r.Columns = {"user", "created_at", "grants"};
    for (const UserRow& u : *users) {
      std::string grants;
      for (const auto& [schema, perm] : u.grants) {
        grants += (grants.empty() ? "" : ", ") + schema + ":" + perm;
      }
      r.Rows.push_back({u.name, u.created, grants.empty() ? "none" : grants});
    }
    Print(r);
    return Step::kRan;
  }
  if (cmd == "create_user" || cmd == "set_password") {
    auto f = flags({"-n", "--password-file"});
    if (!f) return Fail(f.error());
    auto name = Need(*f, "-n", cmd);
    if (!name) return Fail(name.error());
    SecretSource src;
    // A missing flag leaves an empty path here.
    src.file = (*f)["--password-file"];
    src.prompt = "password for " + *name + ": ";
    src.flag = "--password-file";
    src.confirm = true;
    auto pw = ReadSecret(src);
    if (!pw) return Fail(pw.error());
    const Status st = cmd == "create_user" ? conn_.CreateUser(*name, *pw)
                                           : conn_.SetPassword(*name, *pw);
    // Wiped before the status is looked at, so that the failing path wipes it too.
    Wipe(*pw);
    if (!st) return Fail(st.error());
    out_ << (cmd == "create_user" ? "user '" + *name + "' created\n"
                                  : "password of '" + *name + "' changed\n");
    return Step::kRan;
  }
  if (cmd == "drop_user") {
    auto f = flags({"-n"});
    if (!f) return Fail(f.error());
    auto name = Need(*f, "-n", cmd);
    if (!name) return Fail(name.error());
    if (auto st = conn_.DropUser(*name); !st) return Fail(st.error());
    out_ << "user '" << *name << "' dropped\n";
    return Step::kRan;
  }
  if (cmd == "grant" || cmd == "revoke") {
    auto f = cmd == "grant" ? flags({"-n", "-s", "-p"}) : flags({"-n", "-s"});
    if (!f) return Fail(f.error());
    auto name = Need(*f, "-n", cmd);
    if (!name) return Fail(name.error());
    auto schema = Need(*f, "-s", cmd);
    if (!schema) return Fail(schema.error());
    if (cmd == "grant") {
      auto perm = Need(*f, "-p", cmd);
      if (!perm) return Fail(perm.error());
      if (auto st = conn_.Grant(*name, *schema, *perm); !st) return Fail(st.error());
      out_ << "granted " << *perm << " on '" << *schema << "' to '" << *name << "'\n";
    } else {
      if (auto st = conn_.Revoke(*name, *schema); !st) return Fail(st.error());
      out_ << "revoked the grant on '" << *schema << "' of '" << *name << "'\n";
    }
    return Step::kRan;
  }
  if (cmd == "pool" || cmd == "set_pool") {
    auto f = cmd == "pool" ? flags({})
                           : flags({"--max-connections", "--max-concurrent-queries",
                                    "--query-timeout-seconds"});
    if (!f) return Fail(f.error());
    // set_pool starts from the current limits and sends the whole set back, so limits not given
    // keep the values just read.
    auto pool = conn_.Pool();
    if (!pool) return Fail(pool.error());
    if (cmd == "set_pool") {
      if (f->empty()) return Fail(Error("set_pool: give at least one limit to change"));
      for (const auto& [flag, text] : *f) {
        auto v = Number(text, flag);
        // A bad number returns before SetPool, so no limit changes even if others were valid.
        if (!v) return Fail(v.error());
        if (flag == "--max-connections") pool->max_connections = *v;
        if (flag == "--max-concurrent-queries") pool->max_concurrent_queries = *v;
        if (flag == "--query-timeout-seconds") pool->query_timeout_seconds = *v;
      }
      if (auto st = conn_.SetPool(*pool); !st) return Fail(st.error());
    }
    StatementResult r;
    r.Columns = {"limit", "value"};
    r.Rows = {{"max_connections", std::to_string(pool->max_connections)},
              {"max_concurrent_queries", std::to_string(pool->max_concurrent_queries)},
              {"query_timeout_seconds", std::to_string(pool->query_timeout_seconds)}};
    Print(r);
    return Step::kRan;
  }
  // Reached when the first word differs from what CommandOf saw: "help;x" is recognized as help,
  // but splits into the single word "help;x".
  return Fail(Errorf("unknown command %s", cmd));
}

}  // namespace kovra::tools
