#include "relay/json_codec.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "frame/json_text.h"

namespace relay {
namespace {

namespace json = boost::json;

// ---------------------------------------------------------------- UTF-8

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Index of the first invalid UTF-8 byte, or npos.
std::size_t firstInvalidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Replaces every byte that starts no valid sequence by U+FFFD, one per byte
// (a truncated three-byte sequence gives two), copying valid sequences.
void replaceInvalidUtf8(std::string_view s, std::size_t from, std::string& out) {
  out.assign(s.substr(0, from));
  std::size_t i = from;
  while (i < s.size()) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// ---------------------------------------------------------------- numbers

enum class NumberStatus { Ok, Overflow };

// Correctly rounded; underflow gives zero or a subnormal, overflow fails.
NumberStatus parseDouble(std::string_view text, double& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc{} && ptr == text.data() + text.size()) return NumberStatus::Ok;
  // from_chars reports underflow and overflow alike; strtod tells them apart.
  std::string copy(text);
  double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return NumberStatus::Overflow;
  out = d;
  return NumberStatus::Ok;
}

// Shortest round-trip digits of a finite, non-zero |d| and the decimal
// exponent of the first one: |d| = D.IGITS * 10^exp10.
struct Digits {
  char buf[32];
  std::size_t count = 0;
  int exp10 = 0;
};

Digits shortestDigits(double d) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(d), std::chars_format::scientific);
  Digits out;
  const char* p = tmp;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.buf[out.count++] = *p;
  }
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, out.exp10);
  while (out.count > 1 && out.buf[out.count - 1] == '0') --out.count;
  return out;
}

void appendFixed(std::string& out, const Digits& dg) {
  long point = static_cast<long>(dg.exp10) + 1;  // digits before the point
  std::string_view digits(dg.buf, dg.count);
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

constexpr double EXACT_INTEGER_LIMIT = 9007199254740992.0;  // 2^53

// Integral doubles below 2^53 print as plain integers without the digit work.
bool appendSmallInteger(std::string& out, double d) {
  if (!(std::fabs(d) < EXACT_INTEGER_LIMIT) || d != std::trunc(d)) return false;
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
  out.append(buf, res.ptr);
  return true;
}

// ---------------------------------------------------------------- decoding

// Builds the value from basic_parser events; numbers are converted from their
// own text because the library's conversion is not correctly rounded.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Builder(json::storage_ptr sp) { stack_.reset(std::move(sp)); }

  json::value Release() { return stack_.release(); }
  bool NumberOverflow() const { return overflow_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    stack_.push_object(n);  // keeps the last of duplicate keys
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_string(finishText(s));
    text_.clear();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_key(finishText(s));
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return finishNumber(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return finishNumber(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return finishNumber(s, ec); }
  bool on_bool(bool b, json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The whole text of a string or key, invalid UTF-8 replaced. The view may
  // point into text_, so the caller clears text_ only after using it.
  json::string_view finishText(json::string_view last) {
    std::string_view whole(last.data(), last.size());
    if (!text_.empty()) {
      text_.append(last.data(), last.size());
      whole = text_;
    }
    std::size_t bad = firstInvalidUtf8(whole);
    if (bad != std::string_view::npos) {
      replaceInvalidUtf8(whole, bad, fixed_);
      whole = fixed_;
    }
    return json::string_view(whole.data(), whole.size());
  }

  bool finishNumber(json::string_view last, json::error_code& ec) {
    std::string_view whole(last.data(), last.size());
    if (!number_.empty()) {
      number_.append(last.data(), last.size());
      whole = number_;
    }
    double d = 0;
    NumberStatus st = parseDouble(whole, d);
    number_.clear();
    if (st != NumberStatus::Ok) {
      overflow_ = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    stack_.push_double(d);
    return true;
  }

  json::value_stack stack_;
  std::string text_;
  std::string fixed_;
  std::string number_;
  bool overflow_ = false;
};

frame::Result<json::value> decodeOnce(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = MAX_DEPTH;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = true;  // replaced by Builder, byte by byte
  json::basic_parser<Builder> parser(opt, json::make_shared_resource<json::monotonic_resource>());
  json::error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (parser.handler().NumberOverflow()) return frame::Result<json::value>::Failure("Decode: number out of range");
    return frame::Result<json::value>::Failure("Decode: " + ec.message());
  }
  if (n != text.size()) return frame::Result<json::value>::Failure("Decode: invalid character after top-level value");
  return frame::Result<json::value>::Success(parser.handler().Release());
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool readHex4(std::string_view t, std::size_t i, unsigned& cp) {
  if (i + 4 > t.size()) return false;
  cp = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    if (!isHex(t[k])) return false;
    char c = t[k];
    cp = cp * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return true;
}

// Lone UTF-16 surrogate escapes are valid JSON and decode to U+FFFD, but the
// parser rejects them, so they are rewritten as \ufffd (same length) first.
// A high surrogate followed by an escape that is no low surrogate is replaced
// alone; that escape is then judged on its own.
void rewriteLoneSurrogates(std::string& t) {
  bool inString = false;
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    unsigned cp = 0;
    if (i + 1 < t.size() && t[i + 1] == 'u' && readHex4(t, i + 2, cp)) {
      unsigned lo = 0;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' &&
          readHex4(t, i + 8, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
      } else {
        if (cp >= 0xD800 && cp <= 0xDFFF) t.replace(i + 2, 4, "fffd");
        i += 6;
      }
    } else {
      i += 2;
    }
  }
}

// ---------------------------------------------------------------- encoding

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Write(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null: out_ += "null"; break;
      case json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case json::kind::int64: appendInteger(v.get_int64()); break;
      case json::kind::uint64: appendInteger(v.get_uint64()); break;
      case json::kind::double_: AppendDouble(out_, v.get_double()); break;
      case json::kind::string: {
        const json::string& s = v.get_string();
        frame::AppendJsonString(out_, std::string_view(s.data(), s.size()));
        break;
      }
      case json::kind::array: writeArray(v.get_array()); break;
      case json::kind::object: writeObject(v.get_object()); break;
    }
  }

 private:
  template <class I>
  void appendInteger(I i) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, res.ptr);
  }

  void writeArray(const json::array& a) {
    out_.push_back('[');
    bool first = true;
    for (const json::value& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      Write(e);
    }
    out_.push_back(']');
  }

  // Sorting works on one shared vector of member pointers: each object uses
  // the range above its caller's, so nesting allocates nothing new.
  void writeObject(const json::object& o) {
    const std::size_t base = order_.size();
    for (const json::key_value_pair& kv : o) order_.push_back(&kv);
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(),
              [](const json::key_value_pair* a, const json::key_value_pair* b) {
                json::string_view ka = a->key(), kb = b->key();
                return std::string_view(ka.data(), ka.size()) < std::string_view(kb.data(), kb.size());
              });
    out_.push_back('{');
    const std::size_t end = base + o.size();
    for (std::size_t i = base; i < end; ++i) {
      const json::key_value_pair* kv = order_[i];  // order_ may grow below
      if (i != base) out_.push_back(',');
      json::string_view k = kv->key();
      frame::AppendJsonString(out_, std::string_view(k.data(), k.size()));
      out_.push_back(':');
      Write(kv->value());
    }
    out_.push_back('}');
    order_.resize(base);
  }

  std::string& out_;
  std::vector<const json::key_value_pair*> order_;
};

}  // namespace

frame::Result<json::value> Decode(std::string_view text) {
  auto res = decodeOnce(text);
  if (res.Ok() || text.find("\\u") == std::string_view::npos) return res;
  std::string rewritten(text);
  rewriteLoneSurrogates(rewritten);
  if (rewritten == text) return res;
  return decodeOnce(rewritten);
}

void Encode(std::string& out, const json::value& v) {
  Writer w(out);
  w.Write(v);
}

std::string Encode(const json::value& v, std::size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  Encode(out, v);
  return out;
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  double a = std::fabs(d);
  if (a < 1e21 && appendSmallInteger(out, d)) return;
  if (d < 0) out.push_back('-');
  Digits dg = shortestDigits(d);
  if (a >= 1e-6 && a < 1e21) {
    appendFixed(out, dg);
    return;
  }
  out.push_back(dg.buf[0]);
  if (dg.count > 1) {
    out.push_back('.');
    out.append(dg.buf + 1, dg.count - 1);
  }
  out.push_back('e');
  out.push_back(dg.exp10 < 0 ? '-' : '+');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, dg.exp10 < 0 ? -dg.exp10 : dg.exp10);
  out.append(buf, res.ptr);
}

void AppendPlainDecimal(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Inf" : "+Inf";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  if (appendSmallInteger(out, d)) return;
  if (d < 0) out.push_back('-');
  appendFixed(out, shortestDigits(d));
}

}  // namespace relay
