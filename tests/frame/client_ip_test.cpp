/*
 * Runs frame::ClientIP over a table of peer addresses and header lists and compares the address it
 * picks. Headers count only for a loopback peer. X-Forwarded-For is then read from its end,
 * passing over loopback entries, with X-Real-Ip next and the peer address as the last resort.
 */
#include "frame/client_ip.h"

#include <gtest/gtest.h>

namespace {

namespace http = boost::beast::http;

struct Case {
  const char* name;
  const char* peer;
  std::vector<std::pair<const char*, const char*>> headers;
  const char* want;
};

TEST(ClientIP, OnlyTheLoopbackFrontMaySpeakForAClient) {
  const Case cases[] = {
      {"peer address when not loopback", "198.18.1.1", {{"X-Forwarded-For", "127.0.0.1"}}, "198.18.1.1"},
      {"loopback without headers", "127.0.0.1", {}, "127.0.0.1"},
      {"last entry is the one the front appended",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.18.1.1, 10.0.0.7"}},
       "10.0.0.7"},
      {"spoofed loopback entries are skipped", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.7 , 127.0.0.1"}}, "10.0.0.7"},
      {"several header lines count as one list",
       "127.0.0.1",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
       "2.2.2.2"},
      {"only loopback entries: X-Real-Ip",
       "127.0.0.1",
       {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-Ip", " 10.1.1.1 "}},
       "10.1.1.1"},
      {"empty X-Real-Ip: loopback", "127.0.0.1", {{"X-Real-Ip", "  "}}, "127.0.0.1"},
      {"header names in any case", "127.0.0.1", {{"x-forwarded-for", "10.2.2.2"}}, "10.2.2.2"},
  };
  for (const auto& c : cases) {
    http::fields f;
    for (auto [k, v] : c.headers) f.insert(k, v);
    EXPECT_EQ(frame::ClientIP(c.peer, f), c.want) << c.name;
  }
}

}  // namespace
