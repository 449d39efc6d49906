/*
 * Reads the small part of Markdown that the documentation tests need, line by line and without a
 * full parser. Blocks() cuts a page into fenced blocks, and Examples() groups these in page order
 * into programs with their files and expectations, collecting mistakes in `problems` instead of
 * stopping. HeadingNames(), Links() and Anchors() read headings and prose and pass over fenced
 * text, so a "#" or a link inside an example does not count.
 */
#include "markdown.h"

#include <algorithm>
#include <cctype>

namespace tavik::docs {

namespace {

// Splits at spaces alone; several in a row make no empty words.
std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

size_t Backticks(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '`') ++n;
  return n;
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$';
}

// The leading name of a code span, or empty.
std::string LeadingName(std::string_view span) {
  // The name ends at the first character that cannot belong to one: "new Foo(x)" gives "new Foo".
  // Dots at the end are dropped, so "crypto.*" gives "crypto".
  std::string prefix;
  for (std::string_view word : {"new ", "tavik "}) {
    if (span.starts_with(word)) {
      prefix = std::string(word);
      span.remove_prefix(word.size());
      break;
    }
  }
  size_t n = 0;
  while (n < span.size() && IsNameChar(span[n])) ++n;
  if (n == 0) return "";
  std::string name(span.substr(0, n));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return prefix + name;
}

}  // namespace

// Word 0 is the language, so the search starts at 1. It stops after norun, because the words
// behind it are the reason in free text and may happen to equal an option.
bool Block::Has(std::string_view word) const {
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == word) return true;
    if (words[i] == "norun" || words[i] == "norun:") break;
  }
  return false;
}

std::optional<std::string> Block::Value(std::string_view key) const {
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "norun" || words[i] == "norun:") break;
    // The size test comes first so that the index of "=" is inside the word. "name=" gives an
    // empty string, which differs from no value at all.
    if (words[i].size() > key.size() && words[i].starts_with(key) && words[i][key.size()] == '=') {
      return words[i].substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// No value means that the block runs; an empty string means norun without a reason, which the
// caller can report.
std::optional<std::string> Block::NoRun() const {
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "norun" && words[i] != "norun:") continue;
    std::string reason;
    for (size_t j = i + 1; j < words.size(); ++j) reason += (reason.empty() ? "" : " ") + words[j];
    return reason;
  }
  return std::nullopt;
}

std::vector<Block> Blocks(std::string_view file, std::string_view text) {
  std::vector<Block> out;
  std::optional<Block> open;
  size_t fence = 0;
  int line_no = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_no;
    const size_t ticks = Backticks(line);
    if (!open) {
      if (ticks >= 3) {
        // The stored number is that of the opening fence, counted from 1, so messages point there.
        open = Block{std::string(file), line_no, SplitWords(line.substr(ticks)), ""};
        fence = ticks;
      }
      continue;
    }
    // A closing fence is at least as long as the opening one and has nothing but backticks. A
    // block opened with four can therefore contain lines of three.
    if (ticks >= fence && line.find_first_not_of('`') == std::string_view::npos) {
      out.push_back(std::move(*open));
      open.reset();
      continue;
    }
    open->body.append(line);
    open->body.push_back('\n');
  }
  if (open) out.push_back(std::move(*open));  // an unclosed fence runs to the end
  return out;
}

std::vector<Example> Examples(const std::vector<Block>& blocks,
                              std::vector<std::string>& problems) {
  std::vector<Example> out;
  std::vector<Block> files;
  std::optional<Block> pending_request;
  bool attached = false;  // expectation blocks may follow the last program
  for (const Block& b : blocks) {
    const std::string lang = b.Lang();
    // Tested before the language: a ```tavik block with file= is a file for the next program, not
    // a program itself.
    if (b.Value("file")) {
      files.push_back(b);
      attached = false;
      continue;
    }
    if (lang == "tavik" || lang == "console") {
      Example e;
      e.code = b;
      e.files = std::move(files);
      // A moved-from vector has an unspecified content; clearing it makes sure that the next
      // program starts without files.
      files.clear();
      out.push_back(std::move(e));
      attached = true;
      continue;
    }
    const bool expectation =
        lang == "output" || lang == "error" || lang == "request" || lang == "response";
    if (!expectation) {
      // A block in any other language cuts the link to the program, so an ```output block after it
      // is reported instead of being joined to a distant example.
      attached = false;
      continue;
    }
    if (!attached) {
      problems.push_back(b.Where() + ": ```" + lang + " block without a program before it");
      continue;
    }
    Example& e = out.back();
    if (lang == "output") {
      e.output = b;
    } else if (lang == "error") {
      e.error = b;
    } else if (lang == "request") {
      if (pending_request) problems.push_back(b.Where() + ": two ```request blocks in a row");
      pending_request = b;
    } else {
      if (!pending_request) {
        problems.push_back(b.Where() + ": ```response without a ```request before it");
      } else {
        e.exchanges.emplace_back(*pending_request, b);
        pending_request.reset();
      }
    }
  }
  if (pending_request) {
    problems.push_back(pending_request->Where() + ": ```request without a ```response after it");
  }
  for (const Block& f : files) {
    problems.push_back(f.Where() + ": file block that no program after it uses");
  }
  return out;
}

std::vector<std::string> HeadingNames(std::string_view text) {
  std::vector<std::string> out;
  bool in_fence = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (Backticks(line) >= 3) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence || !line.starts_with('#')) continue;
    // A heading may hold several code spans, and each can give a name. A backtick without a
    // partner ends the search.
    for (size_t open = line.find('`'); open != std::string_view::npos;) {
      const size_t close = line.find('`', open + 1);
      if (close == std::string_view::npos) break;
      if (std::string name = LeadingName(line.substr(open + 1, close - open - 1)); !name.empty()) {
        out.push_back(std::move(name));
      }
      open = line.find('`', close + 1);
    }
  }
  return out;
}

namespace {

// The lines of a text outside fenced blocks, with their numbers.
std::vector<std::pair<int, std::string_view>> ProseLines(std::string_view text) {
  std::vector<std::pair<int, std::string_view>> out;
  size_t fence = 0;
  int line_no = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_no;
    const size_t ticks = Backticks(line);
    if (fence == 0 && ticks >= 3) {
      fence = ticks;
      continue;
    }
    if (fence > 0) {
      if (ticks >= fence && line.find_first_not_of('`') == std::string_view::npos) fence = 0;
      continue;
    }
    out.emplace_back(line_no, line);
  }
  return out;
}

}  // namespace

std::vector<Link> Links(std::string_view text) {
  std::vector<Link> out;
  for (const auto& [line_no, line] : ProseLines(text)) {
    bool in_code = false;
    for (size_t i = 0; i < line.size(); ++i) {
      // Each backtick switches between code and prose, so a link shown inside a code span is not
      // taken. The state starts anew on every line.
      if (line[i] == '`') in_code = !in_code;
      if (in_code || line[i] != ']' || i + 1 >= line.size() || line[i + 1] != '(') continue;
      const size_t close = line.find(')', i + 2);
      if (close == std::string_view::npos) continue;
      std::string target(line.substr(i + 2, close - i - 2));
      // Web and mail addresses are left out; what remains are paths and anchors within the manual,
      // such as "page.md#name".
      if (target.find("://") == std::string::npos && !target.starts_with("mailto:")) {
        out.push_back({line_no, target});
      }
    }
  }
  return out;
}

// Builds the anchors of the headings: letters in lower case, spaces as "-", other punctuation
// dropped. "## The `new` call" gives "the-new-call"; the space after the "#" signs first becomes a
// leading "-", which is removed.
std::vector<std::string> Anchors(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& [line_no, line] : ProseLines(text)) {
    if (!line.starts_with('#')) continue;
    std::string_view title = line.substr(line.find_first_not_of('#'));
    std::string slug;
    for (size_t i = 0; i < title.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(title[i]);
      // Bytes from 0x80 up belong to UTF-8 sequences and are kept, so letters outside ASCII stay
      // whole.
      if (c >= 0x80 || std::isalnum(c) || c == '_' || c == '-') {
        slug.push_back(static_cast<char>(std::tolower(c)));
      } else if (c == ' ') {
        slug.push_back('-');
      }
    }
    while (slug.starts_with('-')) slug.erase(0, 1);
    // `seen` keeps the slugs without their numbers, so equal headings count on: setup, setup-1,
    // setup-2.
    const long n = std::count(seen.begin(), seen.end(), slug);
    seen.push_back(slug);
    out.push_back(n == 0 ? slug : slug + "-" + std::to_string(n));
  }
  return out;
}

}  // namespace tavik::docs
