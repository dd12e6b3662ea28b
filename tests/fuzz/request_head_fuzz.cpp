// A request's header block as the server receives it: the framing checks,
// then Beast's parser set up as the server sets it up, then the path.
// The checks and the parser must agree on where the head ends and on how the
// body is framed, or one request could hide another.

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "frame/http/http_server.h"
#include "frame/http/request_head.h"
#include "fuzz_check.h"

namespace http = boost::beast::http;
using fuzzcheck::Expect;

namespace {

// End of the header block as the server's reader finds it: just past the
// first empty line (LF LF or LF CR LF).
std::size_t headEnd(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

void checkPath(const http::request_parser<http::buffer_body>& parser) {
  const auto& req = parser.get();
  std::string_view target(req.target().data(), req.target().size());
  bool connect = req.method() == http::verb::connect;
  auto path = frame::DecodedPath(target, connect);
  if (!path) return;
  if (!target.empty() && target.front() == '/') {
    Expect(!path->empty() && path->front() == '/', "an origin-form path stays rooted", target);
    Expect(path->size() <= target.size(), "decoding never lengthens the path", target);
  }
  // A decoded NUL would cut the file name short at open(); such a target is
  // refused with the other bad targets.
  Expect(path->find('\0') == std::string::npos, "no NUL in a decoded path", target);
}

void checkBody(http::request_parser<http::buffer_body>& parser, std::string_view rest) {
  // The rest of the input as the body, read through small buffers.
  char chunk[64];
  std::size_t read = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    read += sizeof chunk - parser.get().body().size;
    if (ec == http::error::need_buffer) continue;
    if (ec || used == 0) break;
  }
  if (auto length = parser.content_length(); length && parser.is_done() && !parser.chunked())
    Expect(read == *length, "a Content-Length body is exactly that long");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzzcheck::View(data, size);
  // Empty lines before a request line are skipped.
  while (!input.empty() && (input.front() == '\r' || input.front() == '\n')) input.remove_prefix(1);
  std::size_t end = headEnd(input);
  if (end == std::string_view::npos) return 0;
  std::string_view block = input.substr(0, end);

  auto refusal = frame::CheckFraming(block);
  if (refusal) {
    Expect(refusal->status == 400 || refusal->status == 431 || refusal->status == 501, "refusal status",
           std::to_string(refusal->status));
    return 0;
  }

  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(frame::HEADER_LIMIT + 4));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  boost::beast::error_code ec;
  std::size_t used = 0;
  try {
    used = parser.put(boost::asio::buffer(block.data(), block.size()), ec);
  } catch (const std::length_error&) {
    return 0;  // refused as 431 by the server
  }
  if ((ec && ec != http::error::need_more) || !parser.is_header_done()) return 0;

  Expect(used == block.size(), "the parser ends the head where the server's reader does", block);
  const auto& req = parser.get();
  bool hasLength = req.count(http::field::content_length) > 0;
  bool hasEncoding = req.count(http::field::transfer_encoding) > 0;
  Expect(!(hasLength && hasEncoding), "never both Content-Length and Transfer-Encoding", block);
  Expect(parser.chunked() == hasEncoding, "a Transfer-Encoding that passed is chunked, and only then", block);
  if (req.version() == 11) Expect(req.count(http::field::host) == 1, "HTTP/1.1 has one Host", block);
  if (req.version() == 10) Expect(!hasEncoding, "no Transfer-Encoding on HTTP/1.0", block);

  checkPath(parser);
  checkBody(parser, input.substr(end));
  return 0;
}
