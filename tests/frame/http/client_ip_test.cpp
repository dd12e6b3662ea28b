/*
 * Checks by table how frame::ClientIP chooses the client address from the peer address and the
 * forwarding headers. The headers count only if the peer is loopback. X-Forwarded-For is then
 * searched from its last entry backwards, passing over loopback entries and text that is no plain
 * address; X-Real-Ip comes next, and the peer address is the last resort.
 */
#include "frame/http/client_ip.h"

#include <gtest/gtest.h>

namespace {

namespace http = boost::beast::http;

struct Case {
  const char* name;
  const char* peer;
  std::vector<std::pair<const char*, std::string_view>> headers;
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
      {"IPv6 entry", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.7, 2001:db8::1"}}, "2001:db8::1"},
      {"IPv4 tail in IPv6", "127.0.0.1", {{"X-Forwarded-For", "::ffff:10.0.0.7"}}, "::ffff:10.0.0.7"},
      // Entries that are no address are passed over as if absent.
      {"raw bytes after an address", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.9\xff\xfe"}}, "127.0.0.1"},
      {"text faking log columns", "127.0.0.1", {{"X-Forwarded-For", "6.6.6.6 | 500 | 1s | 7.7.7.7"}}, "127.0.0.1"},
      {"bad last entry: the one before", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.7, evil"}}, "10.0.0.7"},
      {"host name", "127.0.0.1", {{"X-Forwarded-For", "router.local"}}, "127.0.0.1"},
      {"address with port", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.7:8080"}}, "127.0.0.1"},
      {"bracketed IPv6", "127.0.0.1", {{"X-Forwarded-For", "[2001:db8::1]"}}, "127.0.0.1"},
      {"IPv6 zone", "127.0.0.1", {{"X-Forwarded-For", "fe80::1%eth0"}}, "127.0.0.1"},
      {"IPv4 with leading zeros", "127.0.0.1", {{"X-Forwarded-For", "010.0.0.7"}}, "127.0.0.1"},
      {"IPv4 out of range", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.256"}}, "127.0.0.1"},
      {"short IPv4", "127.0.0.1", {{"X-Forwarded-For", "10.7"}}, "127.0.0.1"},
      {"no address in X-Forwarded-For: X-Real-Ip",
       "127.0.0.1",
       {{"X-Forwarded-For", "unknown"}, {"X-Real-Ip", "10.1.1.1"}},
       "10.1.1.1"},
      {"X-Real-Ip no address either: peer",
       "127.0.0.1",
       {{"X-Forwarded-For", "unknown"}, {"X-Real-Ip", "10.1.1.1 | 200"}},
       "127.0.0.1"},
      {"address with an embedded NUL", "127.0.0.1", {{"X-Real-Ip", std::string_view("10.1.1.1\0x", 10)}}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    http::fields f;
    // insert() adds another line under a name already present, where set() would replace it; the
    // case with two X-Forwarded-For lines depends on this.
    for (auto [k, v] : c.headers) f.insert(k, v);
    EXPECT_EQ(frame::ClientIP(c.peer, f), c.want) << c.name;
  }
}

}  // namespace
