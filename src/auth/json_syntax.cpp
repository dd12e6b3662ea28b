#include "auth/json_syntax.h"

#include <cstdio>
#include <string>
#include <vector>

namespace auth {
namespace {

enum class State {
  BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
  InString, InStringEsc, InStringEscU, InStringEscU1, InStringEscU12, InStringEscU123,
  Neg, One, Zero, Dot, Dot0, E, ESign, E0,
  T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul,
};

enum class Nest { ObjectKey, ObjectValue, ArrayValue };

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte as a quoted character: 'x', '\n', '\x01', '\u0085', or the
// Latin-1 character it stands for when that one is printable.
std::string quoteChar(unsigned char c) {
  char buf[16];
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0xa1 || c == 0xad) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  // U+00A1..U+00FF in UTF-8.
  std::string out = "'";
  out.push_back(static_cast<char>(0xc0 | (c >> 6)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  out += "'";
  return out;
}

class Scanner {
 public:
  // Feeds one byte; false once the text is faulty (Fault() then holds why).
  bool Step(unsigned char c) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return true;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginValue: return beginValue(c);
      case State::BeginStringOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          nest_.back() = Nest::ObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case State::BeginString: return beginString(c);
      case State::EndValue: return endValue(c);
      case State::EndTop:
        if (!isSpace(c)) return fail(c, "after top-level value");
        return true;
      case State::InString:
        if (c == '"') return to(State::EndValue);
        if (c == '\\') return to(State::InStringEsc);
        if (c < 0x20) return fail(c, "in string literal");
        return true;
      case State::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"': return to(State::InString);
          case 'u': return to(State::InStringEscU);
          default: return fail(c, "in string escape code");
        }
      case State::InStringEscU: return hex(c, State::InStringEscU1);
      case State::InStringEscU1: return hex(c, State::InStringEscU12);
      case State::InStringEscU12: return hex(c, State::InStringEscU123);
      case State::InStringEscU123: return hex(c, State::InString);
      case State::Neg:
        if (c == '0') return to(State::Zero);
        if (c >= '1' && c <= '9') return to(State::One);
        return fail(c, "in numeric literal");
      case State::One:
        if (isDigit(c)) return true;
        return zero(c);
      case State::Zero: return zero(c);
      case State::Dot:
        if (isDigit(c)) return to(State::Dot0);
        return fail(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') return to(State::E);
        return endValue(c);
      case State::E:
        if (c == '+' || c == '-') return to(State::ESign);
        return eSign(c);
      case State::ESign: return eSign(c);
      case State::E0:
        if (isDigit(c)) return true;
        return endValue(c);
      case State::T: return literal(c, 'r', State::Tr, "in literal true (expecting 'r')");
      case State::Tr: return literal(c, 'u', State::Tru, "in literal true (expecting 'u')");
      case State::Tru: return literal(c, 'e', State::EndValue, "in literal true (expecting 'e')");
      case State::F: return literal(c, 'a', State::Fa, "in literal false (expecting 'a')");
      case State::Fa: return literal(c, 'l', State::Fal, "in literal false (expecting 'l')");
      case State::Fal: return literal(c, 's', State::Fals, "in literal false (expecting 's')");
      case State::Fals: return literal(c, 'e', State::EndValue, "in literal false (expecting 'e')");
      case State::N: return literal(c, 'u', State::Nu, "in literal null (expecting 'u')");
      case State::Nu: return literal(c, 'l', State::Nul, "in literal null (expecting 'l')");
      case State::Nul: return literal(c, 'l', State::EndValue, "in literal null (expecting 'l')");
    }
    return true;
  }

  // At the end of the text: a value must be complete.
  bool Finish() {
    if (endTop_) return true;
    if (!Step(' ')) return false;
    if (endTop_) return true;
    fault_ = "unexpected end of JSON input";
    return false;
  }

  std::string& Fault() { return fault_; }
  // The outermost value is complete.
  bool Ended() const { return endTop_; }
  // It ended with its own closing bracket rather than with the byte after it.
  bool EndedByBracket() const { return endedByBracket_; }

 private:
  bool to(State s) {
    state_ = s;
    return true;
  }
  bool fail(unsigned char c, std::string_view context) {
    fault_ = "invalid character " + quoteChar(c) + " " + std::string(context);
    return false;
  }
  bool push(unsigned char c, Nest n) {
    if (nest_.size() >= static_cast<std::size_t>(MAX_JSON_NESTING)) return fail(c, "exceeded max depth");
    nest_.push_back(n);
    return true;
  }
  bool pop() {
    nest_.pop_back();
    if (nest_.empty()) {
      endTop_ = true;
      endedByBracket_ = true;
      return to(State::EndTop);
    }
    return to(State::EndValue);
  }

  bool beginValue(unsigned char c) {
    if (isSpace(c)) return to(State::BeginValue);
    switch (c) {
      case '{': return push(c, Nest::ObjectKey) && to(State::BeginStringOrEmpty);
      case '[': return push(c, Nest::ArrayValue) && to(State::BeginValueOrEmpty);
      case '"': return to(State::InString);
      case '-': return to(State::Neg);
      case '0': return to(State::Zero);
      case 't': return to(State::T);
      case 'f': return to(State::F);
      case 'n': return to(State::N);
      default: break;
    }
    if (c >= '1' && c <= '9') return to(State::One);
    return fail(c, "looking for beginning of value");
  }

  bool beginString(unsigned char c) {
    if (isSpace(c)) return to(State::BeginString);
    if (c == '"') return to(State::InString);
    return fail(c, "looking for beginning of object key string");
  }

  bool endValue(unsigned char c) {
    if (nest_.empty()) {
      endTop_ = true;
      state_ = State::EndTop;
      return Step(c);
    }
    if (isSpace(c)) return to(State::EndValue);
    switch (nest_.back()) {
      case Nest::ObjectKey:
        if (c == ':') {
          nest_.back() = Nest::ObjectValue;
          return to(State::BeginValue);
        }
        return fail(c, "after object key");
      case Nest::ObjectValue:
        if (c == ',') {
          nest_.back() = Nest::ObjectKey;
          return to(State::BeginString);
        }
        if (c == '}') return pop();
        return fail(c, "after object key:value pair");
      case Nest::ArrayValue:
        if (c == ',') return to(State::BeginValue);
        if (c == ']') return pop();
        return fail(c, "after array element");
    }
    return true;
  }

  bool zero(unsigned char c) {
    if (c == '.') return to(State::Dot);
    if (c == 'e' || c == 'E') return to(State::E);
    return endValue(c);
  }

  bool eSign(unsigned char c) {
    if (isDigit(c)) return to(State::E0);
    return fail(c, "in exponent of numeric literal");
  }

  bool hex(unsigned char c, State next) {
    if (isHex(c)) return to(next);
    return fail(c, "in \\u hexadecimal character escape");
  }

  bool literal(unsigned char c, char want, State next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) return to(next);
    return fail(c, context);
  }

  State state_ = State::BeginValue;
  std::vector<Nest> nest_;
  bool endTop_ = false;
  bool endedByBracket_ = false;
  std::string fault_;
};

}  // namespace

frame::Error CheckJsonSyntax(std::string_view text) {
  Scanner s;
  for (char c : text)
    if (!s.Step(static_cast<unsigned char>(c))) return std::move(s.Fault());
  if (!s.Finish()) return std::move(s.Fault());
  return std::nullopt;
}

frame::Result<std::size_t> FirstJsonValue(std::string_view text) {
  using R = frame::Result<std::size_t>;
  Scanner s;
  bool seen = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    seen = seen || !isSpace(c);
    bool ok = s.Step(c);
    // A fault right after the value belongs to the next read, not this one.
    if (s.Ended()) return R::Success(s.EndedByBracket() ? i + 1 : i);
    if (!ok) return R::Failure(std::move(s.Fault()));
  }
  if (!seen) return R::Failure("EOF");
  if (!s.Finish()) return R::Failure("unexpected EOF");
  return R::Success(text.size());
}

}  // namespace auth
