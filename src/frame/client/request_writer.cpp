#include "frame/client/request_writer.h"

#include <cstdio>

#include "frame/text.h"

namespace frame::client {

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

Result<std::string> WriteHead(const HeadParts& p) {
  if (!isToken(p.method)) return Result<std::string>::Failure("invalid method " + std::string(p.method));
  std::string head;
  head.reserve(256);
  head.append(p.method).append(" ").append(p.target).append(" HTTP/1.1\r\n");
  bool callerHost = false;
  if (p.headers) {
    for (const auto& [name, value] : *p.headers) {
      if (!isToken(name) || value.find_first_of("\r\n") != std::string::npos)
        return Result<std::string>::Failure("invalid header field " + name);
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
      if (EqualFold(name, "Host")) callerHost = true;
    }
  }
  if (!callerHost) head.append("Host: ").append(p.host).append("\r\n");
  if (p.headers) {
    for (const auto& [name, value] : *p.headers) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
      head.append(name).append(": ").append(Trim(value)).append("\r\n");
    }
  }
  if (p.askGzip) head.append("Accept-Encoding: gzip\r\n");
  if (p.chunked)
    head.append("Transfer-Encoding: chunked\r\n");
  else if (p.contentLength)
    head.append("Content-Length: ").append(std::to_string(*p.contentLength)).append("\r\n");
  head.append("\r\n");
  return Result<std::string>::Success(std::move(head));
}

std::string ChunkPrefix(std::size_t size) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace frame::client
