#pragma once
// Feeds an HTTP answer to the outbound client's AnswerParser from memory in
// pieces of a fixed size, as a connection's reads would deliver it: first
// until the head is in, then the body into a buffer of the caller's size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/client/answer_parser.h"
#include "frame/core/result.h"

namespace testsupport {

class AnswerFeed {
 public:
  // step > 0; parser and answer must outlive the feed.
  AnswerFeed(frame::client::AnswerParser& parser, std::string_view answer, std::size_t step)
      : parser_(parser), answer_(answer), step_(step) {}

  // True once the final head is in, false when the answer ended before;
  // fails where the parser does.
  frame::Result<bool> Head() {
    for (;;) {
      std::string_view in(pending_);
      auto r = parser_.PutHead(in);
      pending_.erase(0, pending_.size() - in.size());
      if (!r.Ok() || r.value) return r;
      if (!more()) return r;
    }
  }

  // Hands the body to take(std::string_view) in pieces of at most cap bytes
  // (as the parser counts them) until the parser is done or the answer
  // ends; at the end, tells the parser of the close when eofAfter. The
  // parser's failure, if any.
  template <class Take>
  frame::Error Body(std::size_t cap, Take&& take, bool eofAfter = true) {
    std::vector<char> buf(cap);
    // Bytes that made no progress wait for more.
    bool stalled = false;
    while (!parser_.Done()) {
      if ((pending_.empty() || stalled) && !more()) return eofAfter ? parser_.PutEof() : frame::Error{};
      std::string_view in(pending_);
      auto got = parser_.PutBody(in, buf.data(), buf.size());
      if (!got.Ok()) return got.error;
      stalled = in.size() == pending_.size() && got.value == 0;
      pending_.erase(0, pending_.size() - in.size());
      take(std::string_view(buf.data(), got.value));
    }
    return {};
  }

 private:
  bool more() {
    if (pos_ >= answer_.size()) return false;
    pending_ += answer_.substr(pos_, step_);
    pos_ += step_;
    return true;
  }

  frame::client::AnswerParser& parser_;
  std::string_view answer_;
  std::size_t step_;
  std::string pending_;
  std::size_t pos_ = 0;
};

}  // namespace testsupport
