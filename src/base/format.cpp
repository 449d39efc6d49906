/*
 * Expands printf-like formats over a list of tagged arguments and finds the error that a %w wraps.
 * FormatArgs reads each directive into flags, width, precision and verb, takes arguments left to
 * right, turns each into a body of text and lets Pad fit it to the width. Mistakes in the verbs or
 * the argument count leave a "%!" marker in the output instead of failing. WrappedArg repeats the
 * same scan without output, so a change to the directive syntax must be made in both.
 */
#include "base/format.h"

#include <cstdio>

#include "base/floattext.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace tavik::base {

namespace {

struct Directive {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  // -1 means not given, which differs from an explicit 0.
  int width = -1;
  int precision = -1;
};

void Pad(std::string& out, std::string_view body, const Directive& dir, bool numeric) {
  // Width counts characters, not bytes, so UTF-8 text lines up by code point.
  const int len = static_cast<int>(RuneCount(body));
  if (dir.width <= len) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(dir.width - len);
  if (dir.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (dir.zero && numeric) {
    // Zeros go between sign and digits: "-42" at width 6 becomes "-00042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Hex(const FmtArg& a, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  switch (a.tag()) {
    case FmtArg::Tag::kText:
    case FmtArg::Tag::kError: {
      std::string_view t = a.tag() == FmtArg::Tag::kText ? a.text() : a.error().Message();
      for (unsigned char c : t) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
      }
      return s;
    }
    case FmtArg::Tag::kSigned:
    case FmtArg::Tag::kUnsigned: {
      bool neg = a.tag() == FmtArg::Tag::kSigned && a.signed_value() < 0;
      // Negating as unsigned is defined even for the smallest int64_t, whose positive value does
      // not fit in int64_t.
      uint64_t v = a.tag() == FmtArg::Tag::kSigned
                       ? (neg ? 0 - static_cast<uint64_t>(a.signed_value())
                              : static_cast<uint64_t>(a.signed_value()))
                       : a.unsigned_value();
      // The loop runs at least once so that 0 gives "0".
      do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
      } while (v);
      if (neg) s.insert(s.begin(), '-');
      return s;
    }
    default:
      return "?";
  }
}

std::string Plain(const FmtArg& a) {
  switch (a.tag()) {
    case FmtArg::Tag::kText:
      return std::string(a.text());
    case FmtArg::Tag::kSigned:
      return std::to_string(a.signed_value());
    case FmtArg::Tag::kUnsigned:
      return std::to_string(a.unsigned_value());
    case FmtArg::Tag::kFloat:
      return FloatText(a.float_value());
    case FmtArg::Tag::kBool:
      return a.bool_value() ? "true" : "false";
    case FmtArg::Tag::kError:
      return a.error().IsError() ? a.error().Message() : "<nil>";
  }
  return {};
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  // Returns null once the arguments run out and then leaves next alone, so next never passes
  // args.size().
  auto take = [&]() -> const FmtArg* { return next < args.size() ? &args[next++] : nullptr; };
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive dir;
    // A 0 here is a flag: "%05d" sets zero, and the width then starts at 5.
    for (; i < fmt.size(); ++i) {
      if (fmt[i] == '-')
        dir.minus = true;
      else if (fmt[i] == '0')
        dir.zero = true;
      else if (fmt[i] == '+')
        dir.plus = true;
      else if (fmt[i] == ' ' || fmt[i] == '#')
        continue;
      else
        break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      const FmtArg* w = take();
      if (w && w->tag() == FmtArg::Tag::kSigned) dir.width = static_cast<int>(w->signed_value());
      if (w && w->tag() == FmtArg::Tag::kUnsigned)
        dir.width = static_cast<int>(w->unsigned_value());
      // A negative "*" width means left alignment: -8 acts as "-" with width 8.
      if (dir.width < 0) {
        dir.minus = true;
        dir.width = -dir.width;
      }
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        dir.width = (dir.width < 0 ? 0 : dir.width * 10) + (fmt[i] - '0');
        ++i;
      }
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0.
      dir.precision = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        const FmtArg* p = take();
        if (p && p->tag() == FmtArg::Tag::kSigned)
          dir.precision = static_cast<int>(p->signed_value());
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
          dir.precision = dir.precision * 10 + (fmt[i] - '0');
          ++i;
        }
      }
    }
    if (i >= fmt.size()) {
      // The format ended inside a directive. Leaving the loop still reports unused arguments
      // below.
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    const FmtArg* a = take();
    if (!a) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    switch (verb) {
      case 's':
      case 'v':
      case 'w':
      case 't': {
        std::string body = Plain(*a);
        // Only text is cut; numbers, booleans and errors ignore the precision with these verbs.
        if (dir.precision >= 0 && a->tag() == FmtArg::Tag::kText) {
          // precision cuts a text to that many characters
          size_t pos = 0;
          for (int n = 0; n < dir.precision && pos < body.size(); ++n)
            pos += DecodeRune(body, pos).size;
          body.resize(pos);
        }
        if (dir.plus && a->tag() != FmtArg::Tag::kText && !body.empty() && body[0] != '-' &&
            (a->tag() == FmtArg::Tag::kSigned || a->tag() == FmtArg::Tag::kFloat)) {
          body.insert(body.begin(), '+');
        }
        // numeric is false, so the 0 flag pads with spaces here, even for a number under %v.
        Pad(out, body, dir, false);
        break;
      }
      case 'd': {
        std::string body = Plain(*a);
        if (dir.plus && !body.empty() && body[0] != '-') body.insert(body.begin(), '+');
        Pad(out, body, dir, true);
        break;
      }
      case 'q':
        Pad(out, Quote(Plain(*a)), dir, false);
        break;
      case 'x':
      case 'X':
        Pad(out, Hex(*a, verb == 'X'), dir, true);
        break;
      case 'c': {
        std::string body;
        if (a->tag() == FmtArg::Tag::kSigned)
          AppendRune(body, static_cast<char32_t>(a->signed_value()));
        else if (a->tag() == FmtArg::Tag::kUnsigned)
          AppendRune(body, static_cast<char32_t>(a->unsigned_value()));
        else
          body = Plain(*a);
        Pad(out, body, dir, false);
        break;
      }
      case 'f':
      case 'e':
      case 'g': {
        // Integers are converted; a tag that is not a number leaves v at 0.
        double v = 0;
        if (a->tag() == FmtArg::Tag::kFloat)
          v = a->float_value();
        else if (a->tag() == FmtArg::Tag::kSigned)
          v = static_cast<double>(a->signed_value());
        else if (a->tag() == FmtArg::Tag::kUnsigned)
          v = static_cast<double>(a->unsigned_value());
        char buf[512];
        // The verb is put into a small "%.*" format, so snprintf writes the digits while the plus
        // sign and width are handled here.
        char f[8] = {'%', '.', '*', verb, 0};
        std::snprintf(buf, sizeof buf, f, dir.precision < 0 ? 6 : dir.precision, v);
        std::string body = buf;
        if (dir.plus && body[0] != '-') body.insert(body.begin(), '+');
        Pad(out, body, dir, true);
        break;
      }
      default:
        out += "%!";
        out.push_back(verb);
        out += "(";
        out += Plain(*a);
        out += ")";
    }
  }
  // Arguments that no directive took are listed after the text: Sprintf("a", 1) gives "a%!(EXTRA
  // 1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += Plain(args[k]);
    }
    out += ")";
  }
  return out;
}

// Returns the first %w argument that carries an error; Errorf makes it the cause. A %w given
// another kind of argument is counted and passed over.
Error WrappedArg(std::string_view fmt, std::span<const FmtArg> args) {
  // Walk the verbs the same way FormatArgs does, counting arguments, until %w.
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    ++i;
    while (i < fmt.size() &&
           (fmt[i] == '-' || fmt[i] == '0' || fmt[i] == '+' || fmt[i] == ' ' || fmt[i] == '#'))
      ++i;
    if (i < fmt.size() && fmt[i] == '*') {
      // A "*" uses up an argument too: in "%*d: %w" the error is args[2].
      ++next;
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        ++next;
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
      }
    }
    // %% takes no argument, so next must stay.
    if (i >= fmt.size() || fmt[i] == '%') continue;
    if (fmt[i] == 'w' && next < args.size() && args[next].tag() == FmtArg::Tag::kError) {
      return args[next].error();
    }
    ++next;
  }
  return Error();
}

}  // namespace tavik::base
