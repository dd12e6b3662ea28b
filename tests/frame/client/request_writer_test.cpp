/*
 * Compares the request head built by WriteHead byte for byte, from the request line to the closing
 * blank line, so header order and spacing count. A second test feeds it malformed header fields
 * and methods, which must give an error instead of a head.
 */
#include "frame/client/request_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frame::client {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(RequestWriterTest, HeadsCarryOnlyWhatIsAskedFor) {
  struct Case {
    std::string name;
    Headers headers;
    bool gzip;
    // With nullopt no Content-Length is written; 7 yields "Content-Length: 7". In the chunked row
    // the caller's 99 is dropped, since two framings would disagree on where the body ends.
    std::optional<std::size_t> length;
    bool chunked;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"bare", {}, false, std::nullopt, false, "GET /t HTTP/1.1\r\nHost: h:1\r\n\r\n"},
      {"gzip asked", {}, true, std::nullopt, false, "GET /t HTTP/1.1\r\nHost: h:1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"whole body",
       {{"Content-Type", "application/json"}},
       false,
       7,
       false,
       "GET /t HTTP/1.1\r\nHost: h:1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"},
      {"streamed body, the caller's framing dropped",
       {{"Content-Length", "99"}, {"Transfer-Encoding", "gzip"}, {"X-Empty", ""}},
       false,
       std::nullopt,
       true,
       "GET /t HTTP/1.1\r\nHost: h:1\r\nX-Empty: \r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"the caller's Host", {{"host", "other"}}, false, std::nullopt, false, "GET /t HTTP/1.1\r\nhost: other\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Headers are passed by address, so they must outlive the call; the table row does.
    auto head = WriteHead({"GET", "/t", "h:1", &c.headers, c.gzip, c.length, c.chunked});
    ASSERT_TRUE(head.Ok()) << *head.error;
    EXPECT_EQ(head.value, c.head);
  }
}

TEST(RequestWriterTest, InjectionIsRefused) {
  // Written out unchanged, the first value would start a second header line; a bare \n is refused
  // as well.
  const std::vector<Headers> bad = {
      {{"X-Bad", "a\r\nX-Injected: 1"}}, {{"X-Bad", "a\nb"}}, {{"Bad Name", "v"}}, {{"", "v"}}, {{"A:B", "v"}}};
  for (const auto& headers : bad) {
    SCOPED_TRACE(headers.front().first);
    auto head = WriteHead({"GET", "/", "h", &headers, false, std::nullopt, false});
    ASSERT_FALSE(head.Ok());
    EXPECT_NE(head.error->find("invalid header field"), std::string::npos) << *head.error;
  }
  // A space ends the method in a request line, so "GET /x" would shift the target.
  for (std::string method : {"", "GET /x", "G\r\nET"})
    EXPECT_FALSE(WriteHead({method, "/", "h", nullptr, false, std::nullopt, false}).Ok()) << method;
}

}  // namespace
}  // namespace frame::client
