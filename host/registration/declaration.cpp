/*
 * Turns the text of a method declaration into a Declaration and prints one back in a canonical
 * spelling. Lexer cuts tokens on demand, and Parser descends through name, parameters, types and
 * defaults with one token of lookahead, which each step leaves just past what it accepted. Errors
 * in the text are not thrown: a malformed token travels as Tok::Bad, the first failure is kept
 * with its offset, and false passes up to run(), which answers with either a declaration or an
 * error. Printing mirrors the lexer's rules for quotes and floats, so a change to one side needs
 * the other.
 */
#include "host/registration/declaration.h"

#include "host/words/hex.h"
#include "host/types.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace zkthost {

namespace {

// Plain comparisons depend on no locale and accept a negative char, so a byte above 127 is neither
// space, digit nor letter and ends up as an unexpected character outside a string.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentStart(char c) { return isLetter(c) || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }

constexpr std::array<std::string_view, 6> kKeywords{"as", "byref", "byval", "true", "false", "nil"};

bool isKeyword(std::string_view word) {
  // Every name of every declaration is asked about: most are longer than any keyword.
  if (word.size() < 2 || word.size() > 5) return false;
  for (std::string_view k : kKeywords)
    if (equalsIgnoreCase(word, k)) return true;
  return false;
}

enum class Tok { End, Ident, LParen, RParen, Comma, Equals, Integer, Hex, Float, String, Bad };

// Only the value field that matches `kind` is meaningful; integer, hex and real may still hold
// what an earlier token left there. `text` is a view into the declaration, so it stays usable
// after the token is overwritten.
struct Token {
  Tok kind = Tok::End;
  std::size_t offset = 0;
  std::string_view text;  // as written, quotes included
  int64_t integer = 0;
  // Kept apart from `integer` because the sign of a bit pattern is known only once the parameter's
  // type, and so its width, is.
  uint64_t hex = 0;
  double real = 0;
  std::string string;    // a string literal's contents
  const char *problem = "";  // why a Bad token is bad
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token, read into `t` in place: the parser reads one for every word of every
  // declaration the plug-in registers.
  void next(Token &t) {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    // The token object is reused, so whatever could leak from the last one is reset here. The
    // string must be emptied because stringLiteral appends to it.
    t.kind = Tok::End;
    t.offset = pos_;
    t.text = {};
    t.string.clear();
    t.problem = "";
    // At the end the position no longer moves, so asking again yields End again, with the text's
    // size as its offset.
    if (pos_ >= text_.size()) return;
    char c = text_[pos_];
    switch (c) {
      case '(': return single(t, Tok::LParen);
      case ')': return single(t, Tok::RParen);
      case ',': return single(t, Tok::Comma);
      case '=': return single(t, Tok::Equals);
      case '"': return stringLiteral(t);
      case '&': return hexLiteral(t);
      default: break;
    }
    if (isIdentStart(c)) {
      std::size_t end = pos_ + 1;
      while (end < text_.size() && isIdentChar(text_[end])) ++end;
      t.kind = Tok::Ident;
      return finish(t, end);
    }
    // A minus belongs to a number only when a digit follows directly; "- 5" gives a bad token for
    // the minus.
    if (isDigit(c) || (c == '-' && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1])))
      return number(t);
    t.problem = "unexpected character";
    return bad(t, pos_ + 1);
  }

 private:
  void single(Token &t, Tok kind) {
    t.kind = kind;
    finish(t, pos_ + 1);
  }

  // Cuts the token out before moving the position, because the text starts at the old one. Each
  // token but End passes through here, bad ones included, so the lexer always moves forward.
  void finish(Token &t, std::size_t end) {
    t.text = text_.substr(pos_, end - pos_);
    pos_ = end;
  }

  void bad(Token &t, std::size_t end) {
    t.kind = Tok::Bad;
    return finish(t, end);
  }

  // A number must end at a token boundary; "12abc" or "1.2.3" is one malformed token rather
  // than a number followed by something the parser would misreport.
  std::size_t runEnd(std::size_t from) const {
    while (from < text_.size() && (isIdentChar(text_[from]) || text_[from] == '.')) ++from;
    return from;
  }

  // Finds the extent of the number first and converts afterwards, so that the shape of the text
  // alone decides between Integer and Float: "2" is an integer, "2.0" and "2e3" are floats.
  void number(Token &t) {
    std::size_t p = pos_;
    if (text_[p] == '-') ++p;
    while (p < text_.size() && isDigit(text_[p])) ++p;
    bool isFloat = false;
    if (p < text_.size() && text_[p] == '.') {
      isFloat = true;
      std::size_t digits = ++p;
      while (p < text_.size() && isDigit(text_[p])) ++p;
      // At least one digit must follow the point: "1." and "1.e5" are malformed.
      if (p == digits) {
        t.problem = "malformed number";
        return bad(t, runEnd(p));
      }
    }
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
      std::size_t digits = q;
      while (q < text_.size() && isDigit(text_[q])) ++q;
      // The exponent is taken only when it has digits. For "2e+" p stays on the 'e', which the
      // boundary check below then reports as malformed.
      if (q > digits) {
        isFloat = true;
        p = q;
      }
    }
    if (p < text_.size() && (isIdentChar(text_[p]) || text_[p] == '.')) {
      t.problem = "malformed number";
      return bad(t, runEnd(p));
    }
    const char *first = text_.data() + pos_;
    const char *last = text_.data() + p;
    std::from_chars_result r;
    if (isFloat) {
      t.kind = Tok::Float;
      r = std::from_chars(first, last, t.real);
      if (r.ec == std::errc() && !std::isfinite(t.real)) r.ec = std::errc::result_out_of_range;
    } else {
      t.kind = Tok::Integer;
      r = std::from_chars(first, last, t.integer);
    }
    // The characters are known to form a number by now, so a failed conversion means that the
    // value does not fit, as with 9223372036854775808 for int64_t.
    if (r.ec != std::errc() || r.ptr != last) {
      t.problem = "number out of range";
      return bad(t, p);
    }
    return finish(t, p);
  }

  // Reads &h and the digits after it as an unsigned 64-bit pattern; defaultValue() later fits it
  // to the type.
  void hexLiteral(Token &t) {
    std::size_t p = pos_ + 1;
    if (p >= text_.size() || foldCase(text_[p]) != 'h') {
      t.problem = "expected 'h' after '&'";
      return bad(t, p);
    }
    std::size_t digits = ++p;
    uint64_t value = 0;
    bool overflow = false;
    for (; p < text_.size() && hexDigitValue(text_[p]) >= 0; ++p) {
      // A value above max >> 4 has bits in its top four, which the next shift would push out.
      // Leading zeros therefore do no harm, however many there are. The loop still runs on, so
      // that the bad token covers all the digits.
      if (value > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
      value = (value << 4) | uint64_t(hexDigitValue(text_[p]));
    }
    if (p == digits || (p < text_.size() && (isIdentChar(text_[p]) || text_[p] == '.'))) {
      t.problem = "malformed hexadecimal number";
      return bad(t, runEnd(p));
    }
    if (overflow) {
      t.problem = "number out of range";
      return bad(t, p);
    }
    t.kind = Tok::Hex;
    t.hex = value;
    return finish(t, p);
  }

  // Collects the contents without the outer quotes, while the token's text keeps them for
  // messages. Line breaks are taken as they are; only the end of the text makes a string
  // unterminated.
  void stringLiteral(Token &t) {
    std::size_t p = pos_ + 1;
    for (;;) {
      if (p >= text_.size()) {
        t.problem = "unterminated string";
        return bad(t, p);
      }
      char c = text_[p++];
      if (c == '"') {
        // Two quotes in a row stand for one and the string goes on: "a""b" holds a"b. A quote
        // followed by anything else closes it.
        if (p < text_.size() && text_[p] == '"') {
          t.string += '"';
          ++p;
          continue;
        }
        break;
      }
      t.string += c;
    }
    t.kind = Tok::String;
    return finish(t, p);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The reverse of stringLiteral: each inner quote is doubled, so the lexer reads the same contents
// back.
std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, which
// fits the buffer easily. 3.0 comes out as "3" and gets its ".0" below.
std::string formatDouble(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Without a point or exponent the text would read back as an integer, which a variant
  // parameter would keep as one.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string formatDefault(const DefaultValue &v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "nil"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return formatDouble(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string &s) const { return quoteString(s); }
  };
  return std::visit(Visitor{}, v.value);
}

// Recursive descent over one declaration. Methods returning bool give false only after fail() or
// failAt() has recorded why, and callers return at once, so a Parser serves for a single run().
class Parser {
 public:
  // Loads the first token, since the other methods expect tok_ to hold the next unread one.
  explicit Parser(std::string_view text) : lexer_(text) { advance(); }

  ParseResult run() {
    Declaration d;
    if (!name(d.name, "a method name")) return failure();
    if (tok_.kind == Tok::LParen) {
      advance();
      if (!parameters(d.params)) return failure();
    }
    if (isWord("as")) {
      advance();
      TypeRef result;
      if (!type(result)) return failure();
      d.result = std::move(result);
    }
    if (tok_.kind != Tok::End) {
      // The message lists only what could still follow here: after a result nothing, after
      // parentheses no second '('.
      fail(d.result     ? "expected end of text after the result type"
           : sawParens_ ? "expected 'as' or end of text"
                        : "expected '(', 'as' or end of text");
      return failure();
    }
    ParseResult r;
    r.declaration = std::move(d);
    return r;
  }

 private:
  void advance() { lexer_.next(tok_); }

  bool isWord(std::string_view word) const {
    return tok_.kind == Tok::Ident && equalsIgnoreCase(tok_.text, word);
  }

  bool fail(std::string_view message) {
    return failAt(tok_.offset, message);
  }

  // Always returns false, so callers can return its result directly. The first error wins, and the
  // column counts bytes from 1: offset 0 is column 1.
  bool failAt(std::size_t offset, std::string_view message) {
    if (!error_.empty()) return false;
    errorOffset_ = offset;
    error_ = "column " + std::to_string(offset + 1) + ": " + std::string(message);
    // What was found is added only when the error lies at the current token. For a duplicate name
    // the parser has already moved past it, and tok_ would describe the wrong word.
    if (offset == tok_.offset) {
      if (tok_.kind == Tok::End) {
        error_ += ", found end of text";
      } else if (tok_.kind == Tok::Bad) {
        error_ += " (";
        error_ += tok_.problem;
        error_ += ")";
      } else {
        constexpr std::size_t kShown = 24;
        std::string_view shown = tok_.text.substr(0, kShown);
        error_ += ", found '" + std::string(shown) + (tok_.text.size() > kShown ? "...'" : "'");
      }
    }
    return false;
  }

  ParseResult failure() {
    ParseResult r;
    r.error = error_;
    r.errorOffset = errorOffset_;
    return r;
  }

  bool name(std::string &out, std::string_view what) {
    // Keywords are refused as names, so that "Foo(as integer)" is reported as lacking a parameter
    // name. The text is copied before advance() replaces the token.
    if (tok_.kind != Tok::Ident || isKeyword(tok_.text)) return fail("expected " + std::string(what));
    out = tok_.text;
    advance();
    return true;
  }

  bool parameters(std::vector<Parameter> &params) {
    sawParens_ = true;
    if (tok_.kind == Tok::RParen) {
      advance();
      return true;
    }
    for (;;) {
      Parameter p;
      if (!parameter(p)) return false;
      params.push_back(std::move(p));
      // A comma must be followed by another parameter, so "(a as integer,)" fails on the ')' as a
      // missing name. Only the first position, checked above, allows an empty list.
      if (tok_.kind == Tok::Comma) {
        advance();
        continue;
      }
      if (tok_.kind == Tok::RParen) {
        advance();
        return true;
      }
      return fail("expected ',' or ')'");
    }
  }

  bool parameter(Parameter &p) {
    if (isWord("byref")) {
      p.byRef = true;
      advance();
    } else if (isWord("byval")) {
      advance();
    }
    std::size_t nameOffset = tok_.offset;
    const std::string_view nameText = tok_.text;
    if (!name(p.name, "a parameter name")) return false;
    // Names are compared without case, so `Count` and `count` clash. The offset was saved
    // beforehand because name() has already moved on.
    for (std::string_view earlier : seenNames_) {
      if (equalsIgnoreCase(earlier, p.name))
        return failAt(nameOffset, "duplicate parameter name '" + p.name + "'");
    }
    bool arrayName = false;
    if (tok_.kind == Tok::LParen) {
      advance();
      if (tok_.kind != Tok::RParen) return fail("expected ')' after '(' of an array parameter");
      advance();
      arrayName = true;
    }
    if (!isWord("as")) return fail("expected 'as'");
    advance();
    std::size_t typeOffset = tok_.offset;
    if (!type(p.type)) return false;
    if (arrayName) {
      // `a() as integer()` would mark the array twice; either spelling alone sets the same flag.
      if (p.type.isArray) return failAt(typeOffset, "arrays have one dimension only");
      p.type.isArray = true;
    }
    if (tok_.kind == Tok::Equals) {
      if (p.byRef) return fail("a byref parameter cannot have a default");
      advance();
      DefaultValue v;
      if (!defaultValue(p.type, v)) return false;
      p.defaultValue = std::move(v);
    }
    seenNames_.push_back(nameText);
    return true;
  }

  bool type(TypeRef &out) {
    if (tok_.kind != Tok::Ident || isKeyword(tok_.text)) return fail("expected a type");
    out = TypeRef{};
    // A word that names no built-in type is taken as a class name without asking whether such a
    // class exists.
    out.base = builtInTypeNamed(tok_.text).value_or(BaseType::Class);
    if (out.base == BaseType::Class) out.className = tok_.text;
    advance();
    if (tok_.kind == Tok::LParen) {
      advance();
      if (tok_.kind != Tok::RParen) return fail("expected ')' after '(' of an array type");
      advance();
      out.isArray = true;
    }
    return true;
  }

  // First sorts the token into a kind of literal, then lets the parameter's type decide which
  // kinds it takes and how the value is stored. The token stays current until the end, because the
  // helpers read its value and their errors point at it.
  bool defaultValue(const TypeRef &type, DefaultValue &out) {
    enum class Lit { Integer, Hex, Float, String, Bool, Nil, None } lit = Lit::None;
    switch (tok_.kind) {
      case Tok::Integer: lit = Lit::Integer; break;
      case Tok::Hex: lit = Lit::Hex; break;
      case Tok::Float: lit = Lit::Float; break;
      case Tok::String: lit = Lit::String; break;
      case Tok::Ident:
        if (isWord("true") || isWord("false")) lit = Lit::Bool;
        else if (isWord("nil")) lit = Lit::Nil;
        break;
      default: break;
    }
    if (lit == Lit::None) return fail("expected a default value");

    const std::string typeText = typeName(type);
    auto mismatch = [&](std::string_view wanted) {
      return fail("a default for " + typeText + " must be " + std::string(wanted));
    };
    auto outOfRange = [&] { return fail("default out of range for " + typeText); };
    // Integer literals in the type's range. Hexadecimal is a bit pattern of the type's width, as
    // the host language reads it: &hFFFFFFFF is -1 for a 32-bit signed integer.
    auto wholeNumber = [&](const TypeFacts &f) {
      if (lit == Lit::Integer) {
        if (!fitsWholeNumber(f.type, tok_.integer)) return outOfRange();
        out.value = tok_.integer;
        return true;
      }
      if (lit == Lit::Hex) {
        const unsigned bits = unsigned(f.width * 8);
        // Bits beyond the type's width must be zero. The test for 64 comes first because shifting
        // a 64-bit value by 64 is undefined.
        if (bits < 64 && tok_.hex >> bits) return outOfRange();
        int64_t v = int64_t(tok_.hex);
        // With the top bit of a narrower signed type set, 2 to the power of its width is taken
        // off: for 32 bits &h80000000 is 2147483648 - 4294967296 = -2147483648. An unsigned type
        // keeps the positive value, and for 64 bits the cast above has already given the sign.
        if (f.min < 0 && bits < 64 && (tok_.hex >> (bits - 1)) != 0) v -= int64_t(uint64_t(1) << bits);
        out.value = v;
        return true;
      }
      return mismatch("an integer");
    };
    auto realNumber = [&](const TypeFacts &f) {
      double d;
      if (lit == Lit::Integer) d = double(tok_.integer);
      else if (lit == Lit::Hex) d = double(tok_.hex);
      else if (lit == Lit::Float) d = tok_.real;
      else return mismatch("a number");
      if (!fitsRealNumber(f.type, d)) return outOfRange();
      // Stored as the callee will see it, so describe() prints what is actually passed.
      if (f.width == sizeof(float)) d = double(float(d));
      out.value = d;
      return true;
    };
    auto nilOnly = [&] {
      if (lit != Lit::Nil) return mismatch("nil");
      out.value = std::monostate{};
      return true;
    };

    bool ok = false;
    const TypeFacts &facts = typeFacts(type.base);
    // Arrays come before the switch, since the base type's rules hold for a single element: `a()
    // as integer = 5` is refused, `= nil` accepted.
    if (type.isArray) {
      ok = nilOnly();
    } else {
      switch (facts.kind) {
        case TypeKind::WholeNumber:
          // A pointer's default can only be nil.
          ok = type.base == BaseType::Ptr ? nilOnly() : wholeNumber(facts);
          break;
        case TypeKind::RealNumber: ok = realNumber(facts); break;
        case TypeKind::Boolean:
          if (lit == Lit::Bool) {
            // The literal is known to be true or false here, so not being "true" means false.
            out.value = isWord("true");
            ok = true;
          } else {
            ok = mismatch("true or false");
          }
          break;
        case TypeKind::String:
          if (lit == Lit::String) {
            out.value = tok_.string;
            ok = true;
          } else if (lit == Lit::Nil) {
            out.value = std::monostate{};
            ok = true;
          } else {
            ok = mismatch("a string or nil");
          }
          break;
        case TypeKind::Variant:
          ok = true;
          switch (lit) {
            case Lit::Integer: out.value = tok_.integer; break;
            // A variant has no narrower width to apply, so all 64 bits count: &hFFFFFFFF stays
            // 4294967295 and only a set 64th bit makes the value negative.
            case Lit::Hex: out.value = int64_t(tok_.hex); break;
            case Lit::Float: out.value = tok_.real; break;
            case Lit::String: out.value = tok_.string; break;
            case Lit::Bool: out.value = isWord("true"); break;
            case Lit::Nil:
            case Lit::None: out.value = std::monostate{}; break;
          }
          break;
        case TypeKind::Object:
        case TypeKind::MemoryBlock: ok = nilOnly(); break;
      }
    }
    // Only an accepted literal is consumed; after a failure the token remains the one the error
    // describes.
    if (ok) advance();
    return ok;
  }

  Lexer lexer_;
  Token tok_;
  // Views of the declaration's text, which outlives the parser.
  std::vector<std::string_view> seenNames_;
  bool sawParens_ = false;
  std::string error_;
  std::size_t errorOffset_ = 0;
};

}  // namespace

// Walks back over the trailing defaults to the last parameter without one: (a, b = 1) needs 1
// argument, (a = 1, b) needs 2, and a list with defaults throughout needs 0.
std::size_t Declaration::requiredCount() const {
  for (std::size_t n = params.size(); n > 0; --n)
    if (!params[n - 1].defaultValue) return n;
  return 0;
}

ParseResult parseDeclaration(std::string_view text) { return Parser(text).run(); }

bool isName(std::string_view text) {
  // The emptiness test must come first, as the next one reads text[0]. Only whole words count as
  // keywords: "as" is refused, "as2" is a name.
  if (text.empty() || !isIdentStart(text[0]) || isKeyword(text)) return false;
  for (char c : text)
    if (!isIdentChar(c)) return false;
  return true;
}

std::string typeName(const TypeRef &type) {
  std::string out;
  if (type.base == BaseType::Class) {
    out = type.className;
  } else {
    out = foldCase(typeFacts(type.base).name);
  }
  if (type.isArray) out += "()";
  return out;
}

// Leaves out what the parser would not record: empty parentheses and byval. An array is marked on
// its type even if it was declared as `name()`, so equal declarations whose names are spelled
// alike print alike.
std::string describe(const Declaration &d) {
  std::string out = d.name;
  if (!d.params.empty()) {
    out += '(';
    for (std::size_t i = 0; i < d.params.size(); ++i) {
      const Parameter &p = d.params[i];
      if (i) out += ", ";
      if (p.byRef) out += "byref ";
      out += p.name;
      out += " as ";
      out += typeName(p.type);
      if (p.defaultValue) {
        out += " = ";
        out += formatDefault(*p.defaultValue);
      }
    }
    out += ')';
  }
  if (d.result) {
    out += " as ";
    out += typeName(*d.result);
  }
  return out;
}

}  // namespace zkthost
