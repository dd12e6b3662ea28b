/*
 * Runs HTTP answers, written out as strings, through an AnswerParser and checks what it makes of
 * them. Feed cuts one answer into pieces, drives the head and then the body, and gathers the
 * outcome in a Parsed. The table tests share it: framings that must not depend on the cuts,
 * irregular heads still accepted, and answers that must fail at a known stage. Each Feed call
 * builds its own parser, so cases share no state.
 */
#include "frame/client/answer_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/answer_feed.h"

namespace frame::client {
namespace {

// What the parser made of an answer fed in pieces of `step` bytes.
struct Parsed {
  // False beside a failure means the head was refused; false without one, that the feed ended with
  // no head. Either way the later fields keep their defaults.
  bool headIn = false;
  std::optional<std::string> failure;
  int status = 0;
  int interim = 0;
  std::string body;
  bool done = false;
  bool keepAlive = false;
};

// `head` marks the answer as one to a HEAD request. `eofAfter` stays true in these tests, so the
// end of the string stands for the peer's close: it completes a body without a length and cuts
// short one still owed bytes.
Parsed Feed(const std::string& answer, std::size_t step, bool head = false, bool eofAfter = true) {
  Parsed out;
  // The head limit is 8192 bytes, which the 9000-byte X-Big field in BrokenAnswersFail exceeds.
  AnswerParser parser(8 * 1024, head);
  testsupport::AnswerFeed feed(parser, answer, step);
  auto headIn = feed.Head();
  if (!headIn.Ok()) {
    out.failure = headIn.error;
    return out;
  }
  out.headIn = headIn.value;
  if (!out.headIn) return out;
  out.status = parser.Status();
  out.interim = parser.Interim();
  // A small buffer, so that bodies come out in several pieces.
  out.failure = feed.Body(
      7, [&](std::string_view piece) { out.body += piece; }, eofAfter);
  out.done = parser.Done();
  out.keepAlive = parser.KeepAlive();
  return out;
}

TEST(AnswerParserTest, FramingsInAnyPieces) {
  struct Case {
    std::string name;
    std::string answer;
    bool head;
    int status;
    int interim;
    std::string body;
    bool keepAlive;
  };
  // The chunked case joins 5 and 6 bytes into the 11 of "hello world"; the extension and the
  // trailer must not reach the body. For 304 and HEAD, 99 bytes are announced but none follow, so
  // waiting for them would fail.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, 200, 0, "hello world", true},
      {"chunked with extension and trailer",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n",
       false, 201, 0, "hello world", true},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", false, 200, 0, "all of it", false},
      {"HTTP/1.0 until close", "HTTP/1.0 200 OK\r\n\r\nold", false, 200, 0, "old", false},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "2\r\n\r\nok",
       false, 200, 2, "ok", true},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, 0, "", true},
      {"no body for 304 despite a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", false, 304, 0, "",
       true},
      {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nContent-Encoding: gzip\r\n\r\n", true, 200, 0, "",
       true},
  };
  // One-byte pieces split every line end and chunk size line across calls; the full size splits
  // nothing. The results must agree.
  for (const auto& c : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.answer.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      auto got = Feed(c.answer, step, c.head);
      ASSERT_FALSE(got.failure) << *got.failure;
      ASSERT_TRUE(got.headIn);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.interim, c.interim);
      EXPECT_EQ(got.body, c.body);
      EXPECT_TRUE(got.done);
      EXPECT_EQ(got.keepAlive, c.keepAlive);
    }
}

// Heads HTTP/1.1 frowns upon, taken as widely deployed clients take them;
// a length beside chunked coding leaves the framing in doubt, so the
// connection is not kept.
TEST(AnswerParserTest, FrownedUponHeadsAreTaken) {
  struct Case {
    std::string name;
    std::string answer;
    std::string body;
    bool keepAlive;
  };
  // Going by the length of 3 would give "hel"; the expected "hello" means chunked coding wins in
  // either field order.
  const std::vector<Case> cases = {
      {"length and chunked, chunked first",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\nX-After: 1\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello", false},
      {"length and chunked, length first",
       "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello", false},
      {"no blank after the status code", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok", true},
  };
  for (const auto& c : cases)
    for (std::size_t step : {std::size_t{1}, c.answer.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      auto got = Feed(c.answer, step);
      ASSERT_FALSE(got.failure) << *got.failure;
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.keepAlive, c.keepAlive);
    }
}

// Answers that cannot be taken as they stand.
TEST(AnswerParserTest, BrokenAnswersFail) {
  struct Case {
    std::string name;
    std::string answer;
    bool headFails;  // else the body does
  };
  // "hello!" has bytes enough for either length, so only the conflict can fail that case.
  // 18446744073709551615 is 2^64 - 1.
  const std::vector<Case> cases = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", true},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", true},
      {"length beyond any body", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nx", true},
      {"status code not three digits", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", true},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false},
      {"cut short by the close", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly this", false},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Feed(c.answer, 5);
    ASSERT_TRUE(got.failure) << "taken: status " << got.status << ", body " << got.body;
    // A body failure must come after the head was taken, which pins the stage that broke.
    EXPECT_EQ(got.headIn, !c.headFails);
  }
}

}  // namespace
}  // namespace frame::client
