/*
 * Checks the decisions behind following a redirect: whether a status is one, where its location
 * leads, and whether the method survives. SameOriginLocation resolves against the URL it is given
 * and yields nullopt for a target on another origin. IsRedirect and KeepsMethod need no URL, so
 * they are tested apart from it.
 */
#include "frame/client/redirect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace frame::client {
namespace {

TEST(RedirectTest, LocationsResolveOnTheSameOriginOnly) {
  // The path and query matter: "c" replaces b, "../up" climbs out of /a/, and "?page=2" keeps /a/b
  // but drops q=1.
  const std::string from = "http://127.0.0.1:8080/a/b?q=1";
  struct Case {
    std::string location;
    std::optional<std::string> to;
  };
  // Fragments are dropped and non-ASCII bytes percent-encoded, while an absolute URL keeps its
  // uppercase scheme.
  const std::vector<Case> cases = {
      {"/new", "http://127.0.0.1:8080/new"},
      {"c", "http://127.0.0.1:8080/a/c"},
      {"../up", "http://127.0.0.1:8080/up"},
      {"?page=2", "http://127.0.0.1:8080/a/b?page=2"},
      {"/with space", "http://127.0.0.1:8080/with%20space"},
      {"/caf\xc3\xa9", "http://127.0.0.1:8080/caf%C3%A9"},
      {"/frag#part", "http://127.0.0.1:8080/frag"},
      {"  /trimmed  ", "http://127.0.0.1:8080/trimmed"},
      {"HTTP://127.0.0.1:8080/upper", "HTTP://127.0.0.1:8080/upper"},
      {"http://127.0.0.1:8081/other-port", std::nullopt},
      {"https://127.0.0.1:8080/other-scheme", std::nullopt},
      {"http://localhost:8080/other-host", std::nullopt},
      {"//127.0.0.2:8080/protocol-relative", std::nullopt},
      {"ftp://127.0.0.1:8080/file", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(SameOriginLocation(from, c.location), c.to);
  }
  // The default port counts as written.
  EXPECT_EQ(SameOriginLocation("http://h/x", "http://h:80/y"), "http://h:80/y");
  EXPECT_EQ(SameOriginLocation("https://h/x", "https://h:443/y"), "https://h:443/y");
}

TEST(RedirectTest, WhichAnswersRedirectAndWhatMethodFollows) {
  for (int s : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsRedirect(s)) << s;
  // 300 and 304 show that a plain 3xx range check would not do.
  for (int s : {200, 300, 304, 305, 306, 309}) EXPECT_FALSE(IsRedirect(s)) << s;
  struct Case {
    int status;
    std::string method;
    // 307 and 308 keep POST and PATCH; GET survives 301 and HEAD survives even 303.
    bool keeps;
  };
  for (const auto& c : std::vector<Case>{{301, "POST", false},
                                         {302, "PUT", false},
                                         {303, "POST", false},
                                         {303, "HEAD", true},
                                         {301, "GET", true},
                                         {307, "POST", true},
                                         {308, "PATCH", true}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    EXPECT_EQ(KeepsMethod(c.status, c.method), c.keeps);
  }
}

}  // namespace
}  // namespace frame::client
