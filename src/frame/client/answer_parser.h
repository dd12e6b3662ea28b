#pragma once
// Reads an HTTP/1.x answer out of the bytes a connection delivers: interim
// (1xx) heads are skipped, the final head is kept, and the body is handed
// out in pieces of the caller's size, its framing (length, chunked, until
// close) removed. No I/O: the exchange feeds it, and so can a test.
//
// Two heads that HTTP/1.1 frowns upon are taken as widely deployed clients
// take them: a status line without the blank after its code, and a length
// beside chunked coding, where the chunked coding counts (RFC 9112 6.3).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "frame/core/result.h"

namespace frame::client {

class AnswerParser {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // headerLimit bounds each head; an answer to HEAD has no body whatever
  // its head says.
  AnswerParser(std::size_t headerLimit, bool headRequest);

  // Takes bytes from the front of `in`: true once the final head is in,
  // false when more bytes are needed (what was not taken stays in `in`).
  // Fails on bytes that are no HTTP/1.x answer head.
  Result<bool> PutHead(std::string_view& in);
  int Status() const { return status_; }
  const Headers& HeadersOf() const { return headers_; }
  int Interim() const { return interim_; }
  // The connection may carry another request once this answer is done.
  bool KeepAlive() const { return parser_->keep_alive() && !framingRepaired_; }

  // Body bytes from `in` into out[0, cap): how many were written. Fails on
  // broken framing.
  Result<std::size_t> PutBody(std::string_view& in, char* out, std::size_t cap);
  // The peer closed: ends a body that runs until the close, fails one that
  // was cut short.
  Error PutEof();
  bool Done() const { return parser_->is_done(); }

 private:
  void fresh();
  Error putWholeHead(std::string_view head);

  std::size_t headerLimit_;
  bool headRequest_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  int status_ = 0;
  int interim_ = 0;
  Headers headers_;
  // A length beside chunked coding was dropped: the peer's framing is in
  // doubt, so its connection carries nothing more.
  bool framingRepaired_ = false;
};

}  // namespace frame::client
