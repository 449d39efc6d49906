#include "kovra/kovql/parser.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>

#include "base/depth_guard.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "kovra/kovql/literal.h"
#include "kovra/kovql/tokenizer.h"

namespace kovra::kovql {

namespace base = tavik::base;

namespace {

// Values nest at most this deep, so that a hostile script cannot exhaust the stack.
constexpr int kMaxDepth = 256;

// Reads tokens as it goes, two at most ahead, so a long script is never a list of tokens. A
// token error anywhere in the script is reported before any syntax error, as if the whole
// script had been split into tokens first.
class Parser {
 public:
  explicit Parser(std::string_view text, Pos start = {}) : text_(text), stream_(text, start) {}

  // values: [ value { ',' value } [ ',' ] ] EOF -- a lazy list's text, each value to `fn`.
  base::Status Each(const std::function<base::Status(Value&)>& fn) {
    for (;;) {
      if (Cur().kind == TokKind::kEOF) break;
      base::Result<Value> v = ParseValue();
      if (!v.ok()) return v.error();
      if (base::Status s = fn(v.value()); !s.ok()) return s;
      if (IsPunct(",")) {
        Take();
        continue;
      }
      if (Cur().kind != TokKind::kEOF) {
        return Errorf(Cur().pos, "expected ',' or %q, found %s", "]", DescribeTok(Cur()));
      }
    }
    if (token_error_) return token_error_;
    return {};
  }

  // script: { ';' | statement }
  base::Result<std::vector<Statement>> Script() {
    std::vector<Statement> out;
    for (;;) {
      if (Cur().kind == TokKind::kEOF) break;
      if (IsPunct(";")) {
        Take();
        continue;
      }
      base::Result<Statement> st = ParseStatement();
      if (!st.ok()) {
        // The rest of the script may hold a token error, which comes first.
        while (!token_error_ && Cur().kind != TokKind::kEOF) Take();
        if (token_error_) return token_error_;
        return st.error();
      }
      out.push_back(std::move(st.value()));
    }
    if (token_error_) return token_error_;
    return out;
  }

 private:
  // The token `k` places ahead of the current one; the end-of-input token past the end (also
  // after a token error, which Script reports).
  Token& Ahead(size_t k) {
    while (ahead_count_ <= k) {
      Token& slot = ahead_[(ahead_at_ + ahead_count_) % ahead_.size()];
      ++ahead_count_;
      if (token_error_) {
        slot = Token{TokKind::kEOF, {}, {}, text_.size()};
        continue;
      }
      base::Result<Token> t = stream_.Next();
      if (!t.ok()) {
        token_error_ = t.error();
        slot = Token{TokKind::kEOF, {}, {}, text_.size()};
        continue;
      }
      slot = std::move(t.value());
    }
    return ahead_[(ahead_at_ + k) % ahead_.size()];
  }
  Token& Cur() { return Ahead(0); }
  void Take() {
    Cur();
    ahead_at_ = (ahead_at_ + 1) % ahead_.size();
    --ahead_count_;
  }

  // Lists are gathered in a scratch list of their nesting level and moved into a list of their
  // exact size, so that a node grows no list and keeps no spare room.
  template <class T>
  struct Scratch {
    std::deque<std::vector<T>> levels;  // growing keeps the outer levels' lists in place
    std::vector<T>& At(size_t level) {
      if (levels.size() <= level) levels.resize(level + 1);
      levels[level].clear();
      return levels[level];
    }
  };
  template <class T>
  static void Keep(std::vector<T>& from, std::vector<T>& to) {
    to.reserve(to.size() + from.size());
    for (T& x : from) to.push_back(std::move(x));
    from.clear();
  }
  struct Level {
    explicit Level(size_t& n) : n(n) { ++n; }
    ~Level() { --n; }
    size_t& n;
  };
  bool IsPunct(std::string_view p) { return Cur().kind == TokKind::kPunct && Cur().text == p; }

  std::string DescribeTok(const Token& t) const {
    switch (t.kind) {
      case TokKind::kEOF:
        return "end of input";
      case TokKind::kIdent:
        return "'" + t.text + "'";
      case TokKind::kString:
        return "string '" + t.text + "'";
      default:
        return base::Quote(t.text);
    }
  }

  // statement: call { step } ( ';' | EOF )
  base::Result<Statement> ParseStatement() {
    const Token& first = Cur();
    if (first.kind != TokKind::kIdent) {
      return Errorf(first.pos,
                    "a statement must start with a call such as from(...) or create_schema(...), "
                    "found %s",
                    DescribeTok(first));
    }
    const Token head_tok = first;  // a copy: Primary moves the token's text away
    statement_at_ = head_tok.offset;
    base::Result<Value> head = Primary();
    if (!head.ok()) return head.error();
    if (head->kind != Kind::kCall) {
      return Errorf(head_tok.pos, "'%s' must be called: %s(...)", head_tok.text, head_tok.text);
    }
    Statement st;
    st.head = std::move(head.value());
    if (base::Status s = Steps(st.steps); !s.ok()) return s.error();
    const Token& end = Cur();
    if (end.kind != TokKind::kEOF && !IsPunct(";")) {
      const std::string last = st.steps.empty() ? st.head.text : "." + st.steps.back().name;
      return Errorf(end.pos, "expected '.' or ';' after %s(...), found %s", last, DescribeTok(end));
    }
    if (end.offset >= head_tok.offset && end.offset <= text_.size()) {
      st.source = base::TrimSpace(text_.substr(head_tok.offset, end.offset - head_tok.offset));
    }
    if (end.kind != TokKind::kEOF) Take();
    return st;
  }

  // steps: { '.' ident ( '(' values ')' | '[' values ']' ) }
  base::Status Steps(std::vector<Step>& out) {
    while (IsPunct(".")) {
      Take();
      if (Cur().kind != TokKind::kIdent) {
        return Errorf(Cur().pos, "expected a step name after '.', found %s", DescribeTok(Cur()));
      }
      Step step;
      step.pos = Cur().pos;
      step.name = std::move(Cur().text);
      Take();
      std::string_view close;
      if (IsPunct("(")) {
        close = ")";
      } else if (IsPunct("[")) {
        close = "]";
        step.bracket = true;
      } else {
        return Errorf(Cur().pos, "expected '(' after .%s", step.name);
      }
      Take();
      if (step.name == "insert_many" && !step.bracket && IsPunct("[")) {
        if (base::Status s = LazyArgs(step); !s.ok()) return s;
      } else if (base::Status s = Values(close, step.args); !s.ok()) {
        return s;
      }
      out.push_back(std::move(step));
    }
    return {};
  }

  // values: [ value { ',' value } [ ',' ] ] close
  base::Status Values(std::string_view close, std::vector<Value>& out) {
    const Level level(level_);
    std::vector<Value>& got = values_.At(level_);
    for (;;) {
      if (IsPunct(close)) {
        Take();
        Keep(got, out);
        return {};
      }
      base::Result<Value> v = ParseValue();
      if (!v.ok()) return v.error();
      got.push_back(std::move(v.value()));
      if (IsPunct(",")) {
        Take();
        continue;
      }
      if (!IsPunct(close)) {
        return Errorf(Cur().pos, "expected ',' or %q, found %s", close, DescribeTok(Cur()));
      }
    }
  }

  // The arguments of insert_many, the first a list: the list is parsed value by value (so every
  // error is found where the whole tree would have found it) and kept as its text; a list that
  // goes on as a chain is read again as a tree.
  base::Status LazyArgs(Step& step) {
    if (depth_ >= kMaxDepth) return Errorf(Cur().pos, "values nest too deeply");
    Value list_node;
    {
      base::DepthGuard guard(depth_);
      list_node.kind = Kind::kArray;
      list_node.pos = Cur().pos;
      Take();
      LazyList list;
      list.begin = Cur().offset - statement_at_;
      list.pos = Cur().pos;
      // Whether every value so far is a parameter object with the keys of the first.
      bool same = true;
      LazyList::ParamObjects objects;
      std::vector<std::string_view> keys;
      std::vector<uint32_t> nums;
      for (;;) {
        if (IsPunct("]")) {
          list.end = Cur().offset - statement_at_;
          Take();
          break;
        }
        if (ParamObject(keys, nums)) {
          list.kinds.push_back(Kind::kObject);
          if (same && list.kinds.size() == 1) {
            objects.keys.assign(keys.begin(), keys.end());
          } else if (same && !std::equal(keys.begin(), keys.end(), objects.keys.begin(),
                                         objects.keys.end())) {
            same = false;
            objects = {};
          }
          if (same) {
            objects.params.insert(objects.params.end(), nums.begin(), nums.end());
            for (uint32_t n : nums) objects.max_param = std::max(objects.max_param, n);
          }
        } else {
          if (same) objects = {};
          same = false;
          base::Result<Value> v = ParseValue();
          if (!v.ok()) return v.error();
          list.kinds.push_back(v->kind);
          if (!list.other && v->kind != Kind::kObject && v->kind != Kind::kArray) {
            list.other = v->pos;
          }
        }
        if (IsPunct(",")) {
          Take();
          continue;
        }
        if (!IsPunct("]")) {
          return Errorf(Cur().pos, "expected ',' or %q, found %s", "]", DescribeTok(Cur()));
        }
      }
      if (IsPunct(".")) {
        const std::string_view text =
            text_.substr(statement_at_ + list.begin, list.end - list.begin);
        base::Status st = Parser(text, list.pos).Each([&](Value& v) {
          list_node.elems.push_back(std::move(v));
          return base::Status();
        });
        if (!st.ok()) return st;
      } else {
        if (same && !list.kinds.empty()) list.param_objects = std::move(objects);
        step.list = std::move(list);
      }
    }
    if (IsPunct(".")) {
      Value chain;
      chain.kind = Kind::kChain;
      chain.pos = list_node.pos;
      chain.head = std::make_unique<Value>(std::move(list_node));
      if (base::Status s = Steps(chain.steps); !s.ok()) return s;
      step.args.push_back(std::move(chain));
    } else {
      step.args.push_back(std::move(list_node));
    }
    if (IsPunct(",")) {
      Take();
      return Values(")", step.args);
    }
    if (!IsPunct(")")) {
      return Errorf(Cur().pos, "expected ',' or %q, found %s", ")", DescribeTok(Cur()));
    }
    Take();
    return {};
  }

  // A value of the form '{' key ':' '$' N { ',' key ':' '$' N } [ ','] '}' at the current token,
  // its keys plain names or quoted texts without escapes, ASCII spaces between tokens: read
  // straight from the text, its keys and numbers given and the stream moved past it. Anything
  // else (and anything the full parser would refuse) is left to the full parser.
  bool ParamObject(std::vector<std::string_view>& keys, std::vector<uint32_t>& nums) {
    if (ahead_count_ != 1 || token_error_ || !IsPunct("{")) return false;
    const std::string_view s = text_;
    size_t i = Cur().offset + 1;
    Pos pos = Cur().pos;
    ++pos.col;
    auto space = [&] {
      for (; i < s.size(); ++i) {
        if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r') {
          ++pos.col;
        } else if (s[i] == '\n') {
          ++pos.line;
          pos.col = 1;
        } else {
          break;
        }
      }
    };
    auto at = [&](char c) { return i < s.size() && s[i] == c; };
    auto ascii_ident = [](char c, bool first) {
      return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' ||
             (!first && c >= '0' && c <= '9');
    };
    auto non_ascii = [&](size_t j) {
      return j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80;
    };
    keys.clear();
    nums.clear();
    space();
    for (;;) {
      if (i >= s.size()) return false;
      const char q = s[i];
      size_t j = i + 1;
      std::string_view key;
      if (q == '\'' || q == '"') {
        for (; j < s.size() && s[j] != q; ++j) {
          const auto b = static_cast<unsigned char>(s[j]);
          if (b < 0x20 || b > 0x7E || b == '\\') return false;
        }
        if (j >= s.size()) return false;
        key = s.substr(i + 1, j - i - 1);
        ++j;
      } else if (ascii_ident(q, true)) {
        while (j < s.size() && ascii_ident(s[j], false)) ++j;
        if (non_ascii(j)) return false;
        key = s.substr(i, j - i);
      } else {
        return false;
      }
      for (std::string_view k : keys) {
        if (k == key) return false;
      }
      pos.col += int64_t(j - i);
      i = j;
      space();
      if (!at(':')) return false;
      ++i, ++pos.col;
      space();
      if (!at('$')) return false;
      j = i + 1;
      uint32_t n = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (j - i > 9) return false;
        n = n * 10 + uint32_t(s[j] - '0');
      }
      if (n == 0 || s[i + 1] == '0' || non_ascii(j)) return false;
      keys.push_back(key);
      nums.push_back(n);
      pos.col += int64_t(j - i);
      i = j;
      space();
      if (at(',')) {
        ++i, ++pos.col;
        space();
        if (!at('}')) continue;
      }
      if (!at('}')) return false;
      ++i, ++pos.col;
      stream_.Seek(i, pos);
      ahead_count_ = 0;
      return true;
    }
  }

  // value: primary [ steps ]
  base::Result<Value> ParseValue() {
    base::Result<Value> v = Primary();
    if (!v.ok() || !IsPunct(".")) return v;
    Value chain;
    chain.kind = Kind::kChain;
    chain.pos = v->pos;
    chain.head = std::make_unique<Value>(std::move(v.value()));
    if (base::Status s = Steps(chain.steps); !s.ok()) return s.error();
    return chain;
  }

  // primary: null | true | false | ident [ '(' values ')' ] | string | number | duration | param
  //        | '(' values ')' | '[' values ']' | object
  base::Result<Value> Primary() {
    if (depth_ >= kMaxDepth) return Errorf(Cur().pos, "values nest too deeply");
    base::DepthGuard guard(depth_);
    // Consumed tokens are not looked at again, so their texts move into the nodes.
    Token t = std::move(Cur());
    Value v;
    v.pos = t.pos;
    switch (t.kind) {
      case TokKind::kIdent:
        Take();
        if (t.text == "null") return v;
        if (t.text == "true" || t.text == "false") {
          v.kind = Kind::kBool;
          v.b = t.text == "true";
          return v;
        }
        v.text = std::move(t.text);
        if (IsPunct("(")) {
          Take();
          v.kind = Kind::kCall;
          if (base::Status s = Values(")", v.elems); !s.ok()) return s.error();
          return v;
        }
        v.kind = Kind::kIdent;
        return v;
      case TokKind::kString:
        Take();
        v.kind = Kind::kString;
        v.text = std::move(t.text);
        return v;
      case TokKind::kNumber:
        Take();
        return ParseNumber(t);
      case TokKind::kDuration:
        Take();
        return ParseDuration(t);
      case TokKind::kParam: {
        Take();
        std::optional<int64_t> n = ParseInt64(t.text);
        if (!n || *n < 1) return Errorf(t.pos, "parameters start at $1");
        v.kind = Kind::kParam;
        v.i = *n;
        return v;
      }
      case TokKind::kPunct:
        if (t.text == "(" || t.text == "[") {
          v.kind = t.text == "(" ? Kind::kTuple : Kind::kArray;
          Take();
          if (base::Status s = Values(t.text == "(" ? ")" : "]", v.elems); !s.ok()) {
            return s.error();
          }
          return v;
        }
        if (t.text == "{") {
          Cur() = std::move(t);
          return Object();
        }
        break;
      case TokKind::kEOF:
        break;
    }
    return Errorf(t.pos, "expected a value, found %s", DescribeTok(t));
  }

  static bool IsKeyToken(const Token& t) {
    return t.kind == TokKind::kIdent || t.kind == TokKind::kString || t.kind == TokKind::kNumber;
  }

  // object: '{' [ key ':' value { ',' key ':' value } [ ',' ] ] '}'  |  '{' values '}'
  base::Result<Value> Object() {
    Value v;
    v.pos = Cur().pos;
    Take();
    const Token& second = Ahead(1);
    const Token& first = Cur();
    const bool close = first.kind == TokKind::kPunct && first.text == "}";
    const bool keyed = IsKeyToken(first) && second.kind == TokKind::kPunct && second.text == ":";
    if (!close && !keyed) {
      v.kind = Kind::kArray;
      if (base::Status s = Values("}", v.elems); !s.ok()) return s.error();
      return v;
    }
    v.kind = Kind::kObject;
    const Level level(level_);
    std::vector<std::string>& keys = keys_.At(level_);
    std::vector<Pos>& key_pos = key_pos_.At(level_);
    std::vector<Value>& elems = values_.At(level_);
    for (;;) {
      if (IsPunct("}")) {
        Take();
        Keep(keys, v.keys);
        Keep(key_pos, v.key_pos);
        Keep(elems, v.elems);
        return v;
      }
      Token key = std::move(Cur());
      if (!IsKeyToken(key)) return Errorf(key.pos, "expected a key, found %s", DescribeTok(key));
      Take();
      for (const std::string& k : keys) {
        if (k == key.text) return Errorf(key.pos, "duplicate key '%s'", key.text);
      }
      if (!IsPunct(":")) return Errorf(Cur().pos, "expected %q, found %s", ":", DescribeTok(Cur()));
      Take();
      base::Result<Value> val = ParseValue();
      if (!val.ok()) return val.error();
      keys.push_back(std::move(key.text));
      key_pos.push_back(key.pos);
      elems.push_back(std::move(val.value()));
      if (IsPunct(",")) {
        Take();
        continue;
      }
      if (!IsPunct("}")) {
        return Errorf(Cur().pos, "expected ',' or '}' after '%s', found %s", keys.back(),
                      DescribeTok(Cur()));
      }
    }
  }

  static base::Result<Value> ParseNumber(const Token& t) {
    Value v;
    v.kind = Kind::kNumber;
    v.pos = t.pos;
    v.text = t.text;
    std::string digits = WithoutUnderscores(t.text);
    if (std::optional<int64_t> n = ParseInt64(digits)) {
      v.is_int = true;
      v.i = *n;
      return v;
    }
    if (digits.find_first_of(".eE") == std::string::npos) {
      return Errorf(t.pos, "integer %s is out of range for int64", t.text);
    }
    errno = 0;
    char* end = nullptr;
    const double f = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size() || std::isinf(f)) {
      return Errorf(t.pos, "invalid number %s", t.text);
    }
    v.f = f;
    return v;
  }

  static base::Result<Value> ParseDuration(const Token& t) {
    size_t unit_at = t.text.size();
    while (unit_at > 0) {
      // Units are ASCII letters; any other trailing letter was refused by the tokenizer.
      const char c = t.text[unit_at - 1];
      if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) break;
      --unit_at;
    }
    const int64_t unit = DurationUnit(std::string_view(t.text).substr(unit_at));
    std::optional<int64_t> n = ParseInt64(WithoutUnderscores(t.text.substr(0, unit_at)));
    if (!n || *n < 1) return Errorf(t.pos, "duration %s must be a positive whole number", t.text);
    if (*n > std::numeric_limits<int64_t>::max() / unit) {
      return Errorf(t.pos, "duration %s is too long", t.text);
    }
    Value v;
    v.kind = Kind::kDuration;
    v.pos = t.pos;
    v.text = t.text;
    v.i = *n * unit;
    return v;
  }

  std::string_view text_;
  TokenStream stream_;
  std::array<Token, 4> ahead_;  // a ring of the tokens read ahead
  size_t ahead_at_ = 0, ahead_count_ = 0;
  base::Error token_error_;
  int depth_ = 0;
  size_t statement_at_ = 0;  // where the statement being read starts in the text
  size_t level_ = 0;         // lists being gathered, nested
  Scratch<Value> values_;
  Scratch<std::string> keys_;
  Scratch<Pos> key_pos_;
};

}  // namespace

base::Result<std::vector<Statement>> Parse(std::string_view text) {
  if (!base::IsValidUTF8(text)) return Errorf(Pos{}, "source is not valid UTF-8");
  return Parser(text).Script();
}

base::Status ForEachValue(std::string_view source, const LazyList& list,
                          const std::function<base::Status(Value&)>& fn) {
  if (list.begin > list.end || list.end > source.size()) {
    return base::Error("kovql: list outside its statement");
  }
  return Parser(source.substr(list.begin, list.end - list.begin), list.pos).Each(fn);
}

}  // namespace kovra::kovql
