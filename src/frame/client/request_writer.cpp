/*
 * Builds a request without a body in memory and lets the serializer turn it into the bytes of the
 * head. The caller's fields are gone through twice: first they are checked and a Host is looked
 * for, then they are copied, so that the default Host can go in ahead of them and a bad field
 * fails before any is inserted. The body's length or chunking is declared last.
 */
#include "frame/client/request_writer.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "frame/core/text.h"

namespace frame::client {

namespace http = boost::beast::http;

namespace {

// A name or method must be non-empty visible ASCII without separators; a space or colon would end
// it early on the wire.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

bool isFraming(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding");
}

}  // namespace

Result<std::string> WriteHead(const HeadParts& p) {
  // The serializer writes what it is given: names and values that would
  // end a line or the head early are refused here.
  if (!isToken(p.method)) return Result<std::string>::Failure("invalid method " + std::string(p.method));
  http::request<http::empty_body> req;
  req.method_string(p.method);
  req.target(p.target);
  req.version(11);
  bool callerHost = false;
  if (p.headers) {
    for (const auto& [name, value] : *p.headers) {
      if (!isToken(name) || value.find_first_of("\r\n") != std::string::npos)
        return Result<std::string>::Failure("invalid header field " + name);
      if (EqualFold(name, "Host")) callerHost = true;
    }
  }
  if (!callerHost) req.insert(http::field::host, p.host);
  if (p.headers) {
    // insert keeps repeated names as separate fields, where set would leave only the last.
    for (const auto& [name, value] : *p.headers)
      if (!isFraming(name)) req.insert(name, Trim(value));
  }
  if (p.askGzip) req.insert(http::field::accept_encoding, "gzip");
  // Chunked wins over a length, as a request must not carry both.
  if (p.chunked)
    req.insert(http::field::transfer_encoding, "chunked");
  else if (p.contentLength)
    req.insert(http::field::content_length, std::to_string(*p.contentLength));

  http::request_serializer<http::empty_body> sr(req);
  sr.split(true);
  std::string head;
  boost::beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // Tells the serializer these bytes are taken; without it next would offer them again and the
      // loop would not end.
      sr.consume(n);
    });
  }
  if (ec) return Result<std::string>::Failure("request head: " + ec.message());
  return Result<std::string>::Success(std::move(head));
}

}  // namespace frame::client
