#include "frame/core/duration.h"

#include <cstdint>

namespace frame {
namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Work on the magnitude as unsigned so the most negative value does not overflow.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = ~u + 1;
  }
  constexpr std::uint64_t SECOND = 1'000'000'000;
  if (u < SECOND) {
    if (u < 1'000) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1'000'000) {
      appendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secs = u / SECOND;
  std::uint64_t hours = secs / 3600;
  std::uint64_t minutes = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (secs >= 60) out += std::to_string(minutes) + "m";
  appendFraction(out, u % (60 * SECOND), 9);
  out += "s";
  return out;
}

}  // namespace frame
