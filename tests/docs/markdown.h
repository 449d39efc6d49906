#pragma once

// Reads the examples of the manual: fenced blocks of docs/*.md and what each one expects.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::docs {

// One fenced block: where it opens, its info string split at blanks, and its text.
struct Block {
  std::string file;  // path as shown in messages, relative to the repository
  int line = 0;      // line of the opening fence, 1-based
  std::vector<std::string> words;
  std::string body;  // every line followed by a line feed

  std::string Where() const { return file + ":" + std::to_string(line); }
  std::string Lang() const { return words.empty() ? "" : words[0]; }
  bool Has(std::string_view word) const;
  // The value of a `key=value` word, or nullopt.
  std::optional<std::string> Value(std::string_view key) const;
  // The text after the word `norun` (the reason), or nullopt when the block is run.
  std::optional<std::string> NoRun() const;
};

// A program with what it expects: a `tavik` block (or a `console` block) with the files that
// come before it and the expectation blocks that follow it.
struct Example {
  Block code;
  std::vector<Block> files;                        // blocks with a file=NAME word
  std::optional<Block> output;                     // ```output
  std::optional<Block> error;                      // ```error
  std::vector<std::pair<Block, Block>> exchanges;  // ```request then ```response
};

// Every fenced block of `text`, in order; fences open at column 0 with ``` or more.
std::vector<Block> Blocks(std::string_view file, std::string_view text);

// Groups blocks into examples; a problem with the layout of the blocks (an expectation block
// without a program, a file block that no program uses) is reported in `problems`.
std::vector<Example> Examples(const std::vector<Block>& blocks, std::vector<std::string>& problems);

// The names that a Markdown text gives its headings: every code span of a heading line, cut
// to its leading name (`math.round(x)` names math.round, `new redis(opts)` names "new redis",
// `tavik serve <dosya>` names "tavik serve").
std::vector<std::string> HeadingNames(std::string_view text);

// A relative link of a page: its line and its target as written (`other.md#anchor`).
struct Link {
  int line = 0;
  std::string target;
};

// The relative links of a Markdown text, outside code; absolute ones (http:, mailto:) are left
// out.
std::vector<Link> Links(std::string_view text);

// The anchors that the headings of a Markdown text get, as the usual renderers make them:
// lower case, punctuation dropped, blanks as "-", repeated ones numbered "-1", "-2".
std::vector<std::string> Anchors(std::string_view text);

}  // namespace tavik::docs
