/*
 * Pins down the exact output of FormatText, FormatJson, FormatTerminal and FormatDuration by
 * comparing it with literal strings, so a change in quoting, key order, escaping or padding fails
 * here. The times shown depend on TZ, which belongs to the whole process, so a ScopedTz has to be
 * in force before localTime turns a calendar time into a time point and until the line has been
 * formatted. The fixture sets up both in that order, and its tests then change the entry's level,
 * msg and fields and format it again.
 */
#include "frame/log/log_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frame/core/duration.h"

namespace frame {
namespace {

using namespace std::chrono_literals;

// Runs a test in a fixed local zone and restores the previous one.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied because the setenv call below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // An unset TZ and an empty TZ are different settings, so a variable that was absent is removed
    // again instead of being set to "". The tzset call then makes the C library read the restored
    // value.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Reads the fields as local time under the TZ in force at the call, so the same arguments give
// different instants in different zones. The tm structure counts years from 1900 and months from
// 0, so 2024 and 1 are stored as 124 and 0.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Below one second a single unit is used with a decimal fraction, so 1001ns gives 1.001µs. From
// one minute up the smaller units stay even when they are zero, so 60s gives 1m0s and 1h gives
// 1h0m0s. Trailing zeros of a fraction are dropped, and a sign goes in front of the whole.
TEST(FormatDuration, GoLikeUnits) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {1001ns, "1.001\u00b5s"},
      {850us, "850\u00b5s"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {65s, "1m5s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1s + 1ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
      {-850ns, "-850ns"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

class LogFormatTest : public ::testing::Test {
 protected:
  // Must stay declared before entry_: members are built in this order, and localTime needs the
  // zone to be set already. In a POSIX TZ string a minus sign means east of Greenwich, hence
  // +08:00.
  ScopedTz tz_{"XYZ-8"};  // +08:00, no daylight saving
  // The extra 123ms appear in no expected line, which shows that both formats give whole seconds.
  Entry entry_{localTime(2024, 1, 31, 13, 45, 9) + 123ms, Level::Info, "hello world", {}};
};

TEST_F(LogFormatTest, TextAndJsonOfRequestEntry) {
  // An empty message is left out of the text line but stays in the JSON as "msg":"".
  entry_.msg = "";
  entry_.fields = {
      {"request_method", std::string("GET")},      {"request_uri", std::string("/pelix/api/v1/clients?page=1")},
      {"request_proto", std::string("HTTP/1.1")},  {"request_referer", std::string("")},
      {"request_post_data", std::string("")},      {"request_client_ip", std::string("192.168.1.20")},
      {"response_status_code", std::int64_t{200}}, {"latency_time", std::chrono::nanoseconds(850us)},
  };
  // Text starts with time and level, followed by the fields sorted by name whatever order they
  // were given in. The duration is quoted because µ is outside the set of plain characters.
  EXPECT_EQ(FormatText(entry_),
            "time=\"2024-01-31T13:45:09+08:00\" level=info latency_time=\"850\u00b5s\" "
            "request_client_ip=192.168.1.20 request_method=GET request_post_data= request_proto=HTTP/1.1 "
            "request_referer= request_uri=\"/pelix/api/v1/clients?page=1\" response_status_code=200\n");
  // JSON sorts time, level and msg in among the fields, and writes a duration as a nanosecond
  // count: 850µs becomes 850000.
  EXPECT_EQ(FormatJson(entry_),
            "{\"latency_time\":850000,\"level\":\"info\",\"msg\":\"\",\"request_client_ip\":\"192.168.1.20\","
            "\"request_method\":\"GET\",\"request_post_data\":\"\",\"request_proto\":\"HTTP/1.1\","
            "\"request_referer\":\"\",\"request_uri\":\"/pelix/api/v1/clients?page=1\","
            "\"response_status_code\":200,\"time\":\"2024-01-31 13:45:09\"}\n");
}

TEST_F(LogFormatTest, MessageAndErrorValues) {
  entry_.level = Level::Error;
  entry_.fields = {
      {"err", ErrorValue{"dial tcp: refused"}}, {"n", std::int64_t{-3}}, {"d", std::chrono::nanoseconds(65s)}};
  EXPECT_EQ(FormatText(entry_),
            "time=\"2024-01-31T13:45:09+08:00\" level=error msg=\"hello world\" d=1m5s "
            "err=\"dial tcp: refused\" n=-3\n");
  EXPECT_EQ(FormatJson(entry_),
            "{\"d\":65000000000,\"err\":\"dial tcp: refused\",\"level\":\"error\",\"msg\":\"hello world\","
            "\"n\":-3,\"time\":\"2024-01-31 13:45:09\"}\n");
}

// Fields called time, msg or level get the prefix "fields." so that they cannot replace the
// entry's own values. Sorting uses the new name, which is why fields.time comes after a and before
// z.
TEST_F(LogFormatTest, ClashingFieldNamesAreRenamed) {
  entry_.msg = "m";
  entry_.fields = {{"time", std::string("t")},
                   {"msg", std::string("x y")},
                   {"level", std::string("l")},
                   {"a", std::int64_t{1}},
                   {"z", std::string("z")}};
  EXPECT_EQ(FormatText(entry_),
            "time=\"2024-01-31T13:45:09+08:00\" level=info msg=m a=1 fields.level=l fields.msg=\"x y\" "
            "fields.time=t z=z\n");
  EXPECT_EQ(FormatJson(entry_),
            "{\"a\":1,\"fields.level\":\"l\",\"fields.msg\":\"x y\",\"fields.time\":\"t\",\"level\":\"info\","
            "\"msg\":\"m\",\"time\":\"2024-01-31 13:45:09\",\"z\":\"z\"}\n");
}

TEST_F(LogFormatTest, JsonEscapesHtmlCharacters) {
  entry_.msg = "<a href=\"x\">&</a>";
  entry_.fields = {{"k<>&", std::string("\n\\")}};
  EXPECT_EQ(FormatJson(entry_),
            "{\"k\\u003c\\u003e\\u0026\":\"\\n\\\\\",\"level\":\"info\","
            "\"msg\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"time\":\"2024-01-31 13:45:09\"}\n");
}

TEST(LogFormatZone, Rfc3339Offset) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UTC0", "2024-01-31T13:45:09Z"},
      {"XYZ-8", "2024-01-31T13:45:09+08:00"},
      {"ABC+3:30", "2024-01-31T13:45:09-03:30"},
      {"IST-5:30", "2024-01-31T13:45:09+05:30"},
  };
  for (const auto& [tz, want] : cases) {
    // Built anew on each pass and before the entry, so that the same wall clock time is read in
    // the zone under test. Each line then shows 13:45:09 and differs only in its offset, with Z
    // standing for zero.
    ScopedTz scoped(tz);
    Entry e{localTime(2024, 1, 31, 13, 45, 9), Level::Debug, "", {}};
    EXPECT_EQ(FormatText(e), "time=\"" + want + "\" level=debug\n") << tz;
  }
}

// Letters, digits and the characters -./@^_+ stay bare, and so does an empty value. Anything else
// puts the value in quotes. Printable characters such as µ keep their bytes inside the quotes,
// while control characters, the no-break space, U+2028 and invalid UTF-8 bytes are escaped.
TEST_F(LogFormatTest, QuotingOfValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc", "abc"},
      {"AZaz09-./@^_+", "AZaz09-./@^_+"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"a:b", "\"a:b\""},
      {"a,b", "\"a,b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\u00b5s", "\"\u00b5s\""},
      {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u2028", "\"\\u2028\""},
      {"\xff", "\"\\xff\""},
      // Plain runs around escapes and multi-byte characters keep their bytes.
      {"ab \"cd\" \u00b5\xff\nend", "\"ab \\\"cd\\\" \u00b5\\xff\\nend\""},
  };
  for (const auto& [value, want] : cases) {
    entry_.msg = "";
    entry_.fields = {{"v", value}};
    std::string line = FormatText(entry_);
    std::string prefix = "time=\"2024-01-31T13:45:09+08:00\" level=info v=";
    // Stops the test if the prefix differs, since the comparison of the rest would then mean
    // nothing.
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.substr(prefix.size()), want + "\n") << value;
  }
  entry_.fields.clear();
  entry_.msg = "GET /a?b=c";
  EXPECT_EQ(FormatText(entry_), "time=\"2024-01-31T13:45:09+08:00\" level=info msg=\"GET /a?b=c\"\n");
}

TEST_F(LogFormatTest, TerminalLine) {
  entry_.level = Level::Warning;
  entry_.msg = "hello\n";
  entry_.fields = {{"k", std::string("a b")}, {"time", std::int64_t{5}}};
  // The message loses its final newline and is padded to 44 columns: "hello" has 5 characters, so
  // 39 spaces follow. The number is filled with zeros to four digits, and fields are sorted after
  // renaming, so fields.time comes before k.
  EXPECT_EQ(FormatTerminal(entry_, 3), "\x1b[33mWARN\x1b[0m[0003] hello" + std::string(39, ' ') + " " +
                                           " \x1b[33mfields.time\x1b[0m=5 \x1b[33mk\x1b[0m=\"a b\"\n");

  // Padding counts characters, not bytes; a long message is not cut.
  entry_.fields.clear();
  entry_.msg = "\u00b5";
  EXPECT_EQ(FormatTerminal(entry_, 12345), "\x1b[33mWARN\x1b[0m[12345] \u00b5" + std::string(43, ' ') + " \n");
  entry_.msg = std::string(50, 'x');
  EXPECT_EQ(FormatTerminal(entry_, 0), "\x1b[33mWARN\x1b[0m[0000] " + std::string(50, 'x') + " \n");

  // A line break or escape inside a logged value cannot start a forged line.
  entry_.msg = "body : a\nERRO[0000] forged\r\x1b[2J\n";
  // Padding is measured after escaping: the escaped message has 36 characters, so 8 spaces bring
  // it to 44. Only the newline at the very end is dropped; the inner one is shown as \n.
  EXPECT_EQ(FormatTerminal(entry_, 0),
            "\x1b[33mWARN\x1b[0m[0000] body : a\\nERRO[0000] forged\\r\\x1b[2J" + std::string(8, ' ') + " \n");
}

TEST_F(LogFormatTest, TerminalLevelLabelsAndColours) {
  const std::vector<std::tuple<Level, std::string, int>> cases = {
      {Level::Panic, "PANI", 31}, {Level::Fatal, "FATA", 31}, {Level::Error, "ERRO", 31}, {Level::Warning, "WARN", 33},
      {Level::Info, "INFO", 36},  {Level::Debug, "DEBU", 37}, {Level::Trace, "TRAC", 37},
  };
  // Exactly 44 characters, so no padding gets in the way of comparing labels and colours.
  entry_.msg = std::string(44, 'm');
  for (const auto& [level, label, colour] : cases) {
    entry_.level = level;
    EXPECT_EQ(FormatTerminal(entry_, 7),
              "\x1b[" + std::to_string(colour) + "m" + label + "\x1b[0m[0007] " + entry_.msg + " \n");
  }
}

}  // namespace
}  // namespace frame
