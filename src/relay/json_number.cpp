#include "relay/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace relay {
namespace {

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
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
  return true;
}

// Every decimal of at most this many significant digits reads as a double
// that gives those digits back, and no shorter ones do.
constexpr std::size_t EXACT_DIGITS = 15;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The writer's form of a number without exponent and with at most
// EXACT_DIGITS significant digits is its own text, trailing fraction zeros
// (and a point left bare) removed. False when the text is of another kind.
bool appendExactDecimal(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  if (p < end && *p == '-') ++p;
  const char* intBegin = p;
  while (p < end && isDigit(*p)) ++p;
  const char* intEnd = p;
  const char* fracBegin = p;
  if (p < end && *p == '.') {
    fracBegin = ++p;
    while (p < end && isDigit(*p)) ++p;
  }
  if (p != end || intBegin == intEnd) return false;
  const char* fracEnd = p;
  while (fracEnd > fracBegin && fracEnd[-1] == '0') --fracEnd;
  std::size_t significant = static_cast<std::size_t>(intEnd - intBegin) + static_cast<std::size_t>(fracEnd - fracBegin);
  if (intEnd - intBegin == 1 && *intBegin == '0' && fracEnd > fracBegin) {
    const char* first = fracBegin;
    while (*first == '0') ++first;
    // Below 1e-6 the writer turns to exponent form.
    if (first - fracBegin > 5) return false;
    significant = static_cast<std::size_t>(fracEnd - first);
  }
  if (significant > EXACT_DIGITS) return false;
  out.append(text.data(), static_cast<std::size_t>(intEnd - text.data()));
  if (fracEnd > fracBegin) {
    out.push_back('.');
    out.append(fracBegin, static_cast<std::size_t>(fracEnd - fracBegin));
  }
  return true;
}

}  // namespace

bool ReadNumber(std::string_view text, double& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc{} && ptr == text.data() + text.size()) return true;
  // from_chars reports underflow and overflow alike; strtod tells them apart.
  std::string copy(text);
  double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return false;
  out = d;
  return true;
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
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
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

bool AppendNumberText(std::string& out, std::string_view text) {
  if (appendExactDecimal(out, text)) return true;
  double d = 0;
  if (!ReadNumber(text, d)) return false;
  AppendDouble(out, d);
  return true;
}

}  // namespace relay
