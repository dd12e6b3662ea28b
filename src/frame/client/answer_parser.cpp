/*
 * Turns raw connection bytes into a status, headers and unframed body by feeding a Beast response
 * parser. PutHead must return true before PutBody runs; PutEof is for a peer that closes before
 * the answer is done. Both Put methods advance the caller's view past what they used, so leftovers
 * must be offered again with later bytes behind them.
 */
#include "frame/client/answer_parser.h"

#include <boost/beast/http/error.hpp>

#include "frame/core/text.h"

namespace frame::client {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {
// An announced length beyond this is no length any answer has.
constexpr std::uint64_t LENGTH_LIMIT = std::uint64_t{1} << 62;
}  // namespace

AnswerParser::AnswerParser(std::size_t headerLimit, bool headRequest)
    : headerLimit_(headerLimit), headRequest_(headRequest) {
  fresh();
}

// Replacing the parser loses its settings, so the limits and the HEAD skip are set again for each
// head.
void AnswerParser::fresh() {
  parser_.emplace();
  // Beast takes 32 bits here: without the clamp, a limit of 4 GiB would wrap to 0.
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit_, UINT32_MAX)));
  parser_->body_limit(LENGTH_LIMIT);
  if (headRequest_) parser_->skip(true);
}

// The head as the parser takes it: the blank after a bare status code put
// back, a length beside chunked coding left out.
Error AnswerParser::putWholeHead(std::string_view head) {
  std::string fixed;
  std::string_view line = head.substr(0, head.find("\r\n"));
  fixed.reserve(head.size() + 1);
  fixed.append(line);
  // "HTTP/1.1 200" is 12 characters with a blank at index 8; Beast wants another blank after the
  // code.
  if (line.size() == 12 && line.starts_with("HTTP/1.") && line[8] == ' ') fixed += ' ';
  bool chunked = false, length = false;
  for (std::size_t at = line.size() + 2; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    std::string_view field = head.substr(at, end - at);
    const std::string_view name = Trim(field.substr(0, field.find(':')));
    if (EqualFold(name, "Content-Length")) length = true;
    if (EqualFold(name, "Transfer-Encoding") && ToLower(field).find("chunked") != std::string::npos) chunked = true;
    at = end + 2;
  }
  if (chunked && length) {
    framingRepaired_ = true;
    for (std::size_t at = line.size() + 2; at < head.size();) {
      std::size_t end = head.find("\r\n", at);
      std::string_view field = head.substr(at, end - at);
      if (!EqualFold(Trim(field.substr(0, field.find(':'))), "Content-Length")) fixed.append("\r\n").append(field);
      at = end + 2;
    }
    // The loop's last field is the empty line, which added one line break; this second one ends
    // the head.
    fixed.append("\r\n");
  } else {
    fixed.append(head.substr(line.size()));
  }
  beast::error_code ec;
  std::size_t n = parser_->put(boost::asio::buffer(fixed.data(), fixed.size()), ec);
  // `fixed` dies with this call, so a head taken only in part must fail here.
  if (!ec && n != fixed.size()) ec = http::error::bad_value;
  if (ec) return "malformed HTTP response: " + ec.message();
  return std::nullopt;
}

Result<bool> AnswerParser::PutHead(std::string_view& in) {
  for (;;) {
    if (in.empty()) return Result<bool>::Success(false);
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (in.size() > headerLimit_) return Result<bool>::Failure("malformed HTTP response: header limit exceeded");
      // Not even a status line's start: no HTTP answer.
      const std::string_view start = in.substr(0, 5);
      // Compares only what has arrived: "HTT" waits for more, "SSH" fails at once.
      if (start != std::string_view("HTTP/").substr(0, start.size()))
        return Result<bool>::Failure("malformed HTTP response");
      return Result<bool>::Success(false);
    }
    if (auto err = putWholeHead(in.substr(0, end + 4))) return Result<bool>::Failure(*err);
    in.remove_prefix(end + 4);
    if (!parser_->is_header_done()) return Result<bool>::Failure("malformed HTTP response");
    const int status = parser_->get().result_int();
    if (status >= 100 && status < 200) {
      ++interim_;
      // A Beast parser handles one message, so the head after a 1xx needs a new one.
      fresh();
      continue;
    }
    status_ = status;
    headers_.reserve(16);
    for (const auto& field : parser_->get())
      headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    parser_->eager(true);
    return Result<bool>::Success(true);
  }
}

Result<std::size_t> AnswerParser::PutBody(std::string_view& in, char* out, std::size_t cap) {
  auto& body = parser_->get().body();
  body.data = out;
  body.size = cap;
  body.more = true;
  while (!in.empty() && body.size > 0 && !parser_->is_done()) {
    beast::error_code ec;
    const std::size_t n = parser_->put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(n);
    if (ec == http::error::need_buffer || ec == http::error::need_more) {
      // No progress, as with half a chunk-size line: the bytes stay in `in` until more arrive.
      if (n == 0) break;
      continue;
    }
    if (ec) return Result<std::size_t>::Failure("malformed HTTP response body: " + ec.message());
  }
  // Beast shrinks body.size as it writes: cap 100 with 60 left means 40 written.
  const std::size_t got = cap - body.size;
  // Leaves no pointer into the caller's buffer between calls.
  body.data = nullptr;
  body.size = 0;
  return Result<std::size_t>::Success(got);
}

Error AnswerParser::PutEof() {
  beast::error_code ec;
  parser_->put_eof(ec);
  if (ec) return std::string("unexpected EOF");
  return std::nullopt;
}

}  // namespace frame::client
