#pragma once
// In-memory connection for handler tests: a request header and body in,
// the raw answer bytes out, parsed back with Beast.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

#include "frame/http/context.h"
#include "frame/http/engine.h"

namespace frametest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class FakeExchange : public frame::Exchange {
 public:
  explicit FakeExchange(asio::io_context& ioc, std::string body = {}) : ioc_(ioc), body_(std::move(body)) {}

  asio::awaitable<std::size_t> ReadBody(asio::mutable_buffer buf, beast::error_code&) override {
    ++bodyReads;
    std::size_t n = std::min(buf.size(), body_.size() - pos_);
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // A client that sent "Expect: 100-continue" holds its body back until the
  // first read asks for it.
  bool BodyAwaitsGoAhead() const override { return holdsBody && bodyReads == 0; }
  asio::awaitable<void> WriteRaw(std::vector<asio::const_buffer> bufs, beast::error_code& ec) override {
    ++attempts;
    if (failWrites) {
      ec = failWith;
      co_return;
    }
    ++writes;
    for (auto b : bufs) out.append(static_cast<const char*>(b.data()), b.size());
  }
  asio::any_io_executor Executor() override { return ioc_.get_executor(); }
  Taken Hijack() override { return {}; }

  // The answer as written, parsed (the body of HEAD answers is never read).
  http::response<http::string_body> Response(bool head = false) const {
    http::response_parser<http::string_body> p;
    p.skip(head);
    p.eager(true);
    beast::error_code ec;
    p.put(asio::buffer(out), ec);
    if (!p.is_done()) p.put_eof(ec);
    return p.release();
  }

  std::string out;
  int writes = 0;    // WriteRaw calls that went out: each is a send on a real connection
  int attempts = 0;  // WriteRaw calls, failed ones included
  bool failWrites = false;
  beast::error_code failWith = asio::error::broken_pipe;
  bool holdsBody = false;
  int bodyReads = 0;  // ReadBody calls

 private:
  asio::io_context& ioc_;
  std::string body_;
  std::size_t pos_ = 0;
};

// Builds a request header from the start line and header lines.
inline http::request_header<> MakeRequest(http::verb method, std::string target,
                                          std::vector<std::pair<std::string, std::string>> headers = {},
                                          unsigned version = 11) {
  http::request_header<> h;
  h.method(method);
  h.target(target);
  h.version(version);
  for (auto& [k, v] : headers) h.insert(k, v);
  return h;
}

// Runs fn(ctx) to completion on a fresh io_context and finishes the answer.
template <class Fn>
void RunContext(frame::Context& ctx, asio::io_context& ioc, Fn fn) {
  auto fut = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await fn(ctx);
        co_await ctx.Finish();
      },
      asio::use_future);
  ioc.run();
  ioc.restart();
  fut.get();
}

}  // namespace frametest
