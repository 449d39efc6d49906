/*
 * Turns one javascript block into a self-running script that registers the block's functions with
 * `window.tavik`. One Compiler translates the functions in order, their texts are indented into a
 * fixed wrapper, and a closing call lists them under their source names. A stack of scopes maps
 * each source variable to its JavaScript name, the innermost scope last. The first construct that
 * cannot be translated ends the work with a Refuse error, which carries the position in its text
 * and as a separate detail.
 */
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "jscompile/compiler.h"
#include "jscompile/jscompile.h"
#include "jscompile/names.h"
#include "jscompile/quote.h"

namespace tavik::jscompile {
namespace {

constexpr std::string_view kWrapperHead =
    "(function () {\n"
    "  'use strict';\n"
    "  var __tavik = window.tavik;\n"
    "  var doc = __tavik.document;\n"
    "  var out = __tavik.out;\n"
    "  var raw = __tavik.raw;\n"
    "  var json = __tavik.json;\n"
    "  var http = __tavik.http;\n"
    "  var clipboard = __tavik.clipboard;\n"
    "  var canvas = __tavik.canvas;\n\n";

// Puts `prefix` before every non-empty line; the result ends with exactly one line feed.
std::string Indent(std::string_view text, std::string_view prefix) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Trailing line feeds are gone by now and the loop puts one back; empty lines inside the text
  // get no prefix.
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty()) {
      out += prefix;
      out += line;
    }
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The first function name defined twice, refused at its second definition.
base::Status CheckDuplicateNames(const ast::JavaScriptDecl& decl) {
  std::unordered_map<ast::Symbol, token::Position> first;
  for (const ast::FuncDecl* f : decl.funcs) {
    // An existing entry is left alone, so `it->second` is the first definition's position, which
    // the message quotes.
    const auto [it, added] = first.emplace(f->name, f->pos);
    if (!added) {
      return Refuse(f->pos, base::Sprintf("%s fonksiyonu bu blokta zaten tanimli (%s)",
                                          QuoteForMessage(f->name.text()), it->second.String()));
    }
  }
  return {};
}

}  // namespace

std::string Error::Text() const {
  if (pos.line == 0) return msg;
  return base::Sprintf("%s: %s", pos.String(), msg);
}

base::Error Refuse(const token::Position& pos, std::string msg) {
  auto detail = std::make_shared<Error>();
  detail->pos = pos;
  detail->msg = std::move(msg);
  std::string text = detail->Text();
  return base::Error(std::move(text), std::move(detail));
}

base::Result<Result> Compile(const ast::JavaScriptDecl* decl) {
  if (decl == nullptr) return Refuse(token::Position{}, "derlenecek javascript blogu yok");
  Compiler compiler(*decl);
  Result result;
  result.name = std::string(decl->name.text());
  std::string body;
  for (const ast::FuncDecl* f : decl->funcs) {
    JSC_ASSIGN_OR_RETURN(const std::string text, compiler.Function(*f));
    body += text;
    body.push_back('\n');
    result.functions.emplace_back(f->name.text());
  }
  // Runs after the bodies, so an error inside a function is reported ahead of a duplicate name.
  if (base::Status dup = CheckDuplicateNames(*decl); !dup.ok()) return dup.error();

  std::string& src = result.source;
  src = kWrapperHead;
  src += Indent(body, "  ");
  src += "\n  __tavik.register({\n";
  for (const std::string& name : result.functions) {
    // Source name as key, JavaScript name as value: `"delete": delete_`.
    src += "    \"" + name + "\": " + JsName(name) + ",\n";
  }
  src += "  });\n})();\n";
  return result;
}

Compiler::Compiler(const ast::JavaScriptDecl& decl) : scopes_(1) {
  for (const ast::FuncDecl* f : decl.funcs) function_names_.insert(f->name);
}

const std::string* Compiler::Lookup(ast::Symbol name) const {
  // Innermost scope first, so a shadowing declaration wins.
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (const auto found = it->find(name); found != it->end()) return &found->second.js;
  }
  return nullptr;
}

const std::string* Compiler::BoundInBlock(ast::Symbol name) const {
  // Looks at the innermost scope alone, unlike Lookup: a name from an outer block can be shadowed
  // by a new `let`, one bound in this block cannot.
  const auto found = scopes_.back().find(name);
  if (found == scopes_.back().end() || found->second.binds != Binds::kInBlock) return nullptr;
  return &found->second.js;
}

std::string Compiler::Declare(ast::Symbol name, Binds binds) {
  std::string js = JsName(name.text());
  scopes_.back()[name] = Name{js, binds};
  return js;
}

Text Compiler::DeclareChecked(ast::Symbol name, const token::Position& pos, Binds binds) {
  // `doc` is the wrapper's local for the document. Declare makes no such test, so the caller's
  // choice between the two decides whether the name is refused.
  if (name.text() == "doc") {
    return Refuse(pos, base::Sprintf("$%s javascript blogunda belgeyi gosterir; ayni adda bir "
                                     "degisken tanimlanamaz",
                                     "doc"));
  }
  return Declare(name, binds);
}

Text Compiler::Function(const ast::FuncDecl& decl) {
  ScopeGuard scope(*this);
  std::string params;
  std::string defaults;
  for (const ast::Param& p : decl.params) {
    // Declared before its default is compiled, so a default can name earlier parameters but not
    // later ones.
    JSC_ASSIGN_OR_RETURN(const std::string name, DeclareChecked(p.name, p.pos));
    if (!params.empty()) params += ", ";
    params += name;
    if (p.default_value != nullptr) {
      JSC_ASSIGN_OR_RETURN(const std::string value, Expr(*p.default_value));
      // A null argument takes the default just as a missing one does, in parameter order ahead of
      // the body.
      defaults += "  if (" + name + " === null || " + name + " === undefined) { " + name + " = " +
                  value + "; }\n";
    }
  }
  JSC_ASSIGN_OR_RETURN(const std::string body, Block(decl.body, "  "));
  return "function " + JsName(decl.name.text()) + "(" + params + ") {\n" + defaults + body + "}\n";
}

}  // namespace tavik::jscompile
