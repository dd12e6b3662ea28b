/*
 * Checks that writing a number straight from its text gives the same characters as reading that
 * text into a double and writing the double. ByValue goes through ReadNumber and AppendDouble,
 * ByText through AppendNumberText, and both turn a refusal into the same marker, so one string
 * comparison covers output and failure alike. A fixed list holds the edge cases and a seeded
 * generator adds plain decimals.
 */
#include "relay/json_number.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace relay {
namespace {

// What the writer gives for the value of a number's text, the long way.
std::string ByValue(std::string_view text) {
  double d = 0;
  if (!ReadNumber(text, d)) return "<out of range>";
  std::string out;
  AppendDouble(out, d);
  return out;
}

std::string ByText(std::string_view text) {
  // The "x" stands in front so that a failed append can be told from one that left something
  // behind: only an untouched "x" counts as a clean refusal, and the other marker equals no result
  // of ByValue. For "7" the string becomes "x7" and "7" is returned.
  std::string out = "x";
  if (!AppendNumberText(out, text)) return out == "x" ? "<out of range>" : "<appended on failure>";
  return out.substr(1);
}

TEST(AppendNumberText, WritesWhatTheValueGives) {
  for (std::string_view text : {"0",
                                "-0",
                                "0.0",
                                "-0.000",
                                "7",
                                "-7",
                                "10",
                                "100.0",
                                "123456.000",
                                "-2.50",
                                "0.5",
                                "0.000001",
                                "0.0000015",
                                "0.0000001",
                                "-0.00000010",
                                "0.1",
                                "123456789012345",
                                "-123456789012345",
                                "1234567890123456",
                                "9007199254740993",
                                "12345678901234.5",
                                "1234567890123.45",
                                "0.123456789012345",
                                "0.1234567890123456",
                                "0.000012345678901234",
                                "0.0000123456789012345",
                                "999999999999999",
                                "99999999999999.99",
                                "1e5",
                                "1E+2",
                                "1.5e-7",
                                "5e-324",
                                "1e-400",
                                "1e21",
                                "2.2250738585072011e-308",
                                "1.7976931348623157e308",
                                "1e400",
                                "-1e999",
                                "18446744073709551616",
                                "0.30000000000000004"})
    EXPECT_EQ(ByText(text), ByValue(text)) << text;
}

TEST(AppendNumberText, RandomDecimalsWithoutExponent) {
  // The fixed seed gives the same texts on each run, so a mismatch can be repeated.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 200000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    const int intDigits = static_cast<int>(rng() % 18);
    if (intDigits == 0) {
      text += '0';
    } else {
      // The first digit is 1 to 9, since JSON allows no leading zero; zero integer digits become
      // the single '0' above.
      text += static_cast<char>('1' + rng() % 9);
      for (int k = 1; k < intDigits; ++k) text += static_cast<char>('0' + rng() % 10);
    }
    // With no fraction digits the point is left out too, as JSON wants a digit after it. A
    // fraction digit is zero with a chance of 1/3 + 2/3 * 1/10, or 0.4.
    if (const int frac = static_cast<int>(rng() % 20); frac > 0) {
      text += '.';
      // Runs of zeros put values near the writer's bounds and trailing zeros.
      for (int k = 0; k < frac; ++k) text += rng() % 3 ? static_cast<char>('0' + rng() % 10) : '0';
    }
    ASSERT_EQ(ByText(text), ByValue(text)) << text;
  }
}

}  // namespace
}  // namespace relay
