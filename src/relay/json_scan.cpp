/*
 * Finds where JSON values end by moving an offset over the raw text. Scanner does the work behind
 * ScanValue, whose result CheckText, ValueEnd and IsWellFormed turn into a fault, an offset or a
 * yes or no. ChildWalk asks ValueEnd for the end of each key and value, so a nested container is
 * scanned again when a caller walks into it. Unquote and NameIs take key tokens as ChildWalk
 * yields them and decode only those that hold a backslash.
 */
#include "relay/json_scan.h"

#include "relay/json_codec.h"

namespace relay {
namespace {

constexpr std::size_t NPOS = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr std::string_view IN_NUMBER = "in numeric literal";
constexpr std::string_view AFTER_POINT = "after decimal point in numeric literal";
constexpr std::string_view IN_EXPONENT = "in exponent of numeric literal";
constexpr std::string_view IN_ESCAPE = "in string escape code";
constexpr std::string_view IN_HEX = "in \\u hexadecimal character escape";

// A literal and, per byte after its first, the fault when that byte differs.
struct Literal {
  std::string_view word;
  // Indexed like word, so entry 0 stays empty: scalar() has already matched the first byte. Five
  // entries fit "false", the longest.
  std::string_view faults[5];
};
constexpr Literal TRUE_LITERAL{
    "true",
    {"", "in literal true (expecting 'r')", "in literal true (expecting 'u')", "in literal true (expecting 'e')"}};
constexpr Literal NULL_LITERAL{
    "null",
    {"", "in literal null (expecting 'u')", "in literal null (expecting 'l')", "in literal null (expecting 'l')"}};
constexpr Literal FALSE_LITERAL{"false",
                                {"", "in literal false (expecting 'a')", "in literal false (expecting 'l')",
                                 "in literal false (expecting 's')", "in literal false (expecting 'e')"}};

// Iterative, so that deep nesting cannot exhaust the stack: open_ holds the
// bracket of each open level.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t maxDepth) : t_(text), maxDepth_(maxDepth) {}

  // A failed scan leaves brackets in open_, so a Scanner serves one call; ScanValue builds a new
  // one each time.
  ScanResult Value(std::size_t pos) {
    ScanResult r;
    if (value(pos))
      r.end = end_;
    else
      r.fault = fault_;
    return r;
  }

 private:
  // Returns false so that a caller can record the fault and leave in one statement.
  bool fail(std::size_t at, std::string_view context) {
    fault_ = ScanFault{at, context};
    return false;
  }
  bool truncated() { return fail(t_.size(), {}); }
  bool more(std::size_t i) const { return i < t_.size(); }

  // The outer loop reads the start of a value, the inner one what follows it. In [1,{}] the
  // bracket is pushed, 1 ends at 2, the comma leads back to the outer loop, {} completes at 5
  // without being pushed, and ] empties open_, giving end 6.
  bool value(std::size_t i) {
    i = SkipSpace(t_, i);
    for (;;) {
      // At the start of a value.
      if (!more(i)) return truncated();
      const char c = t_[i];
      if (c == '{' || c == '[') {
        // Tested before the container is known to be empty, so with maxDepth 1 the text [[]]
        // faults at offset 1.
        if (open_.size() >= maxDepth_) return fail(i, "exceeded max depth");
        const char close = c == '{' ? '}' : ']';
        i = SkipSpace(t_, i + 1);
        if (!more(i)) return truncated();
        if (t_[i] != close) {
          open_.push_back(c);
          // key() also takes the colon, so the outer loop always resumes where a value must start.
          if (c == '{' && !key(i)) return false;
          continue;
        }
        ++i;
      } else if (!scalar(i)) {
        return false;
      }
      // After a complete value: close what ends here, then on to the next
      // member or element.
      for (;;) {
        // Tested before white space is skipped, so the end lies directly after the value.
        if (open_.empty()) {
          end_ = i;
          return true;
        }
        i = SkipSpace(t_, i);
        if (!more(i)) return truncated();
        const bool object = open_.back() == '{';
        if (t_[i] == (object ? '}' : ']')) {
          open_.pop_back();
          ++i;
          continue;
        }
        if (t_[i] != ',') return fail(i, object ? "after object key:value pair" : "after array element");
        // A closing bracket is not accepted after a comma: [1,] faults at offset 3, where a value
        // is expected, and an object faults in key().
        i = SkipSpace(t_, i + 1);
        if (object && !key(i)) return false;
        break;
      }
    }
  }

  // From the start of a key to the start of its value.
  bool key(std::size_t& i) {
    if (!more(i)) return truncated();
    if (t_[i] != '"') return fail(i, "looking for beginning of object key string");
    if (!string(i)) return false;
    i = SkipSpace(t_, i);
    if (!more(i)) return truncated();
    if (t_[i] != ':') return fail(i, "after object key");
    i = SkipSpace(t_, i + 1);
    return true;
  }

  bool scalar(std::size_t& i) {
    switch (t_[i]) {
      case '"': return string(i);
      case 't': return literal(i, TRUE_LITERAL);
      case 'f': return literal(i, FALSE_LITERAL);
      case 'n': return literal(i, NULL_LITERAL);
      case '-': return number(i);
      default: break;
    }
    if (isDigit(t_[i])) return number(i);
    return fail(i, "looking for beginning of value");
  }

  bool string(std::size_t& i) {
    // Enters on the opening quote and leaves i just past the closing one.
    for (++i; more(i);) {
      // Unsigned, so that bytes from 0x80 up do not compare as control characters below.
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return fail(i, "in string literal");
      if (c != '\\') {
        ++i;
        continue;
      }
      if (!more(++i)) return fail(i, IN_ESCAPE);
      switch (t_[i]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': ++i; continue;
        case 'u': break;
        default: return fail(i, IN_ESCAPE);
      }
      // Each round steps before it tests, so i starts on the u and ends on the fourth digit.
      for (int k = 0; k < 4; ++k) {
        if (!more(++i)) return fail(i, IN_HEX);
        if (!isHex(t_[i])) return fail(i, IN_HEX);
      }
      ++i;
    }
    return truncated();
  }

  // A run of one or more digits, or the fault named by context.
  bool digits(std::size_t& i, std::string_view context) {
    if (!more(i) || !isDigit(t_[i])) return fail(i, context);
    while (more(i) && isDigit(t_[i])) ++i;
    return true;
  }

  bool number(std::size_t& i) {
    if (t_[i] == '-') ++i;
    // A leading zero is a whole integer part: what follows it ends the number.
    if (more(i) && t_[i] == '0')
      ++i;
    else if (!digits(i, IN_NUMBER))
      return false;
    // The point is stepped over only when present, and a digit must follow: "1." faults at offset
    // 2.
    if (more(i) && t_[i] == '.' && !digits(++i, AFTER_POINT)) return false;
    if (more(i) && (t_[i] == 'e' || t_[i] == 'E')) {
      ++i;
      if (more(i) && (t_[i] == '+' || t_[i] == '-')) ++i;
      if (!digits(i, IN_EXPONENT)) return false;
    }
    // The byte after the number is left to the caller: "01" ends at 1, and CheckText then faults
    // there.
    return true;
  }

  bool literal(std::size_t& i, const Literal& lit) {
    for (std::size_t k = 1; k < lit.word.size(); ++k) {
      const std::size_t at = i + k;
      // Running out of text counts as a mismatch: "nul" faults at offset 3 with the entry for the
      // last 'l'.
      if (!more(at) || t_[at] != lit.word[k]) return fail(at, lit.faults[k]);
    }
    i += lit.word.size();
    return true;
  }

  std::string_view t_;
  std::size_t maxDepth_;
  std::string open_;
  // Set only when the outermost value is complete.
  std::size_t end_ = 0;
  ScanFault fault_;
};

}  // namespace

ScanResult ScanValue(std::string_view text, std::size_t pos, std::size_t maxDepth) {
  return Scanner(text, maxDepth).Value(pos);
}

std::optional<ScanFault> CheckText(std::string_view text, std::size_t maxDepth) {
  ScanResult r = ScanValue(text, 0, maxDepth);
  if (r.fault) return r.fault;
  std::size_t rest = SkipSpace(text, r.end);
  if (rest != text.size()) return ScanFault{rest, "after top-level value"};
  return std::nullopt;
}

std::size_t SkipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  // A pos at or past the end comes back unchanged, so callers may pass one without a test.
  return pos;
}

std::size_t ValueEnd(std::string_view text, std::size_t pos) {
  ScanResult r = ScanValue(text, pos);
  return r.fault ? NPOS : r.end;
}

bool IsWellFormed(std::string_view text) { return !CheckText(text); }

std::string Unquote(std::string_view token) {
  // The token must hold both quotes; with fewer than two bytes the subtraction would wrap.
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == NPOS) return std::string(inner);
  // The quotes stay on, since a quoted string is a JSON text by itself.
  auto decoded = Decode(token);
  // A token that does not decode gives an empty string.
  if (!decoded.Ok() || !decoded.value.is_string()) return {};
  const auto& s = decoded.value.get_string();
  return std::string(s.data(), s.size());
}

bool NameIs(std::string_view token, std::string_view name) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == NPOS) return inner == name;
  return Unquote(token) == name;
}

// Leaves pos_ on the first key or element, or on the closing bracket of an empty container.
ChildWalk::ChildWalk(std::string_view text, std::size_t open)
    : text_(text), close_(text[open] == '{' ? '}' : ']'), pos_(SkipSpace(text, open + 1)) {}

std::optional<JsonChild> ChildWalk::Next() {
  // pos_ does not move here, so further calls also return nullopt and Close() keeps its answer.
  if (pos_ >= text_.size() || text_[pos_] == close_) return std::nullopt;
  JsonChild child;
  if (close_ == '}') {
    std::size_t keyEnd = ValueEnd(text_, pos_);
    if (keyEnd == NPOS) return stop();
    child.key = text_.substr(pos_, keyEnd - pos_);
    // For {"a" : 1} the key ends at 4, the colon is at 5, and pos_ becomes 7.
    pos_ = SkipSpace(text_, SkipSpace(text_, keyEnd) + 1);  // past the colon
  }
  child.begin = pos_;
  child.end = ValueEnd(text_, pos_);
  if (child.end == NPOS) return stop();
  pos_ = SkipSpace(text_, child.end);
  // Taking the comma now puts the next call directly on a child; without one, pos_ rests on the
  // closing bracket.
  if (pos_ < text_.size() && text_[pos_] == ',') pos_ = SkipSpace(text_, pos_ + 1);
  return child;
}

std::nullopt_t ChildWalk::stop() {
  // At the end of the text Next() finds nothing more, so a loop over the children stops.
  pos_ = text_.size();
  return std::nullopt;
}

}  // namespace relay
