/*
 * Pins how ParseDestination splits a URL into an origin and a request target. The first test
 * compares the parsed parts with a table; the second only asks that unusable URLs give a result
 * whose Ok() is false. Neither keeps state between URLs, so a new case is one more row.
 */
#include "frame/client/origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frame::client {
namespace {

TEST(OriginTest, DestinationsAsWritten) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    int port;
    std::string key;
    std::string hostHeader;
    // Dot segments stay unresolved, and an empty path gains a slash: ?q=1#frag becomes /?q=1#frag.
    std::string target;
  };
  const std::vector<Case> cases = {
      {"http://198.18.1.1:58080/pelix/api/v1/x?page=1", false, "198.18.1.1", 58080, "http://198.18.1.1:58080",
       "198.18.1.1:58080", "/pelix/api/v1/x?page=1"},
      {"HTTPS://Host.Example/a/../b", true, "host.example", 443, "https://host.example:443", "Host.Example", "/a/../b"},
      {"http://user:pw@127.0.0.1:80", false, "127.0.0.1", 80, "http://127.0.0.1:80", "127.0.0.1:80", "/"},
      {"http://127.0.0.1:9?q=1#frag", false, "127.0.0.1", 9, "http://127.0.0.1:9", "127.0.0.1:9", "/?q=1#frag"},
      {"http://[::1]:8080/v6", false, "::1", 8080, "http://[::1]:8080", "[::1]:8080", "/v6"},
      {"http://127.0.0.1/caf\xc3\xa9%20x", false, "127.0.0.1", 80, "http://127.0.0.1:80", "127.0.0.1",
       "/caf\xc3\xa9%20x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = ParseDestination(c.url);
    // Stops here on failure, so value is read only after a successful parse.
    ASSERT_TRUE(d.Ok()) << *d.error;
    EXPECT_EQ(d.value.origin.tls, c.tls);
    EXPECT_EQ(d.value.origin.host, c.host);
    EXPECT_EQ(d.value.origin.port, c.port);
    EXPECT_EQ(d.value.origin.key, c.key);
    EXPECT_EQ(d.value.origin.hostHeader, c.hostHeader);
    EXPECT_EQ(d.value.target, c.target);
  }
}

TEST(OriginTest, UnusableUrlsAreRefused) {
  // Ports 0 and 99999 lie outside the usable range, and 8x must not pass as 8.
  for (std::string url : {"not a url", "ftp://127.0.0.1/f", "http:///path", "http://127.0.0.1:99999/",
                          "http://127.0.0.1:0/", "http://127.0.0.1:1http://127.0.0.1/x", "http://[::1/x",
                          "http://127.0.0.1/a b", "http://127.0.0.1/a\r\nX: 1", "http://h:8x/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(ParseDestination(url).Ok());
  }
}

}  // namespace
}  // namespace frame::client
