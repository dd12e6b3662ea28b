/*
 * Checks the exact text that FormatAccessLine builds from a time, status, latency, client, method,
 * path, error list and colour flag. The fixture supplies one fixed instant and sets the time zone
 * to UTC, so the expected text does not depend on the machine. Some tests compare whole lines,
 * others cut out or search for the part they are about.
 */
#include "frame/http/access_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "frame/log/logger.h"

namespace {

using namespace std::chrono;

class AccessLine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library has to reread TZ after the change. The setting stays in force for the rest of
    // the process.
    tzset();
  }
  system_clock::time_point when = system_clock::from_time_t(1706708709);  // 2024-01-31 13:45:09 UTC
};

TEST_F(AccessLine, FixedColumns) {
  EXPECT_EQ(
      frame::FormatAccessLine(when, 200, microseconds(1234), "127.0.0.1", "GET", "/pelix/api/v1/laninfo", {}, false),
      "[PELIX] 2024/01/31 - 13:45:09 | 200 |       1.234ms |       127.0.0.1 | GET      \"/pelix/api/v1/laninfo\"\n");
}

// The path is quoted by the text log's rule: blanks and format characters
// that would hide in a terminal are escaped, letters are not.
TEST_F(AccessLine, PathIsQuotedByTheLogsRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a b", "\"/a b\""},         {"/\"q\"\\", "\"/\\\"q\\\"\\\\\""}, {"/caf\u00e9", "\"/caf\u00e9\""},
      {"/\u00a0", "\"/\\u00a0\""},  {"/\u2000x", "\"/\\u2000x\""},      {"/\u061c", "\"/\\u061c\""},
      {"/\xff\n", "\"/\\xff\\n\""},
  };
  for (const auto& [path, quoted] : cases) {
    std::string line = frame::FormatAccessLine(when, 200, microseconds(1), "127.0.0.1", "GET", path, {}, false);
    // The first quotation mark in the line opens the path, since no column before it contains one;
    // the rest of the line is the quoted path and the newline.
    EXPECT_EQ(line.substr(line.find('"')), quoted + "\n") << path;
  }
}

TEST_F(AccessLine, LatencyIsRightAlignedInThirteenCharacters) {
  // µ is one character though two bytes: every latency ends in the same column.
  struct Case {
    // 12345ns is shown as 12.345µs: eight characters, so five blanks precede it.
    nanoseconds latency;
    std::string column;
  };
  const Case cases[] = {
      {nanoseconds(850), "        850ns"},   {nanoseconds(850000), "        850µs"},
      {nanoseconds(12345), "     12.345µs"}, {microseconds(1234), "      1.234ms"},
      {seconds(2), "           2s"},
  };
  for (const auto& c : cases) {
    auto line = frame::FormatAccessLine(when, 200, c.latency, "127.0.0.1", "GET", "/", {}, false);
    EXPECT_EQ(line, "[PELIX] 2024/01/31 - 13:45:09 | 200 | " + c.column + " |       127.0.0.1 | GET      \"/\"\n");
  }
}

TEST_F(AccessLine, LongValuesAreCut) {
  std::string path = "/" + std::string(200000, 'p');
  auto line = frame::FormatAccessLine(when, 200, nanoseconds(1), std::string(100000, '1'), "GET", path,
                                      {std::string(100000, 'e')}, false);
  // Three values are cut: client, path and error. That leaves about one further limit's worth of
  // room for the fixed columns and the size notes. The path counts 200001 bytes because of its
  // leading slash, and its note stands inside the quotes.
  EXPECT_LT(line.size(), 4 * frame::MAX_LOGGED_VALUE_BYTES);
  EXPECT_NE(line.find("\u2026(200001 bytes)\"\n"), std::string::npos);
  EXPECT_NE(line.find("\u2026(100000 bytes) | GET"), std::string::npos);
  EXPECT_TRUE(line.ends_with("\u2026(100000 bytes)\n"));
}

TEST_F(AccessLine, EachLineCarriesItsOwnSecond) {
  // The time text is reused within a second and never beyond it.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {when, "2024/01/31 - 13:45:09"},
      {when + milliseconds(999), "2024/01/31 - 13:45:09"},
      {when + seconds(1), "2024/01/31 - 13:45:10"},
      {when + hours(24), "2024/02/01 - 13:45:09"},
      {when, "2024/01/31 - 13:45:09"},
  };
  // "[PELIX] " takes 8 characters and the time text 21. The last case goes back to an earlier
  // second, so reuse must depend on the second being equal, not on time moving forward.
  for (const auto& [at, text] : cases)
    EXPECT_EQ(frame::FormatAccessLine(at, 200, microseconds(1), "127.0.0.1", "GET", "/", {}, false).substr(8, 21),
              text);
}

TEST_F(AccessLine, LongLatencyIsCutToSecondsAndErrorsFollow) {
  // 1min plus 5.5s is 65.5s, shown as 1m5s with the fraction dropped. Errors follow on lines of
  // their own, numbered from 1.
  auto line = frame::FormatAccessLine(when, 500, minutes(1) + milliseconds(5500), "198.18.1.1", "OPTIONS", "/a b?\"q\"",
                                      {"write: Broken pipe", "second"}, false);
  EXPECT_EQ(line,
            "[PELIX] 2024/01/31 - 13:45:09 | 500 |          1m5s |      198.18.1.1 | OPTIONS  \"/a b?\\\"q\\\"\"\n"
            "Error #01: write: Broken pipe\nError #02: second\n");
}

TEST_F(AccessLine, ColoursOnlyOnATerminal) {
  auto line = frame::FormatAccessLine(when, 404, nanoseconds(850), "127.0.0.1", "GET", "/", {}, true);
  // The padding lies inside the colour codes, so the coloured block fills the whole column.
  EXPECT_NE(line.find("\x1b[90;43m 404 \x1b[0m"), std::string::npos) << line;
  EXPECT_NE(line.find("\x1b[97;44m GET     \x1b[0m"), std::string::npos) << line;
}

}  // namespace
