/*
 * Accepts TCP connections and runs each one as a detached coroutine on an io_context chosen in
 * turn. Listen has to succeed before Serve, because it places the acceptor in the shared State
 * that Serve reads; ListenWhenReady repeats Listen on a timer until that happens. Serve then
 * loops: it accepts a socket on the next executor, wraps it in a connection with the engine and
 * spawns its Run there, without waiting for it to end.
 */
#include "frame/http/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace frame {

using asio::ip::tcp;

struct HttpServer::State {
  asio::io_context& ioc;
  const Engine& engine;
  ServerOptions options;
  std::optional<tcp::acceptor> acceptor;
  std::vector<asio::io_context*> loops;
  std::size_t nextLoop = 0;  // only the accepting coroutine touches it

  // A connection's executor: the next loop's, or the server's io_context's
  // when it has no loops; one thread runs each.
  asio::any_io_executor takeExecutor() {
    if (loops.empty()) return ioc.get_executor();
    // With three loops the turns go 0, 1, 2, 0; a failed accept uses up a turn too.
    return loops[nextLoop++ % loops.size()]->get_executor();
  }
};

namespace {

constexpr auto use_awaitable = asio::use_awaitable;

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, const Engine& engine, ServerOptions options,
                       std::vector<asio::io_context*> loops)
    : state_(std::make_shared<State>(State{ioc, engine, std::move(options), std::nullopt, std::move(loops)})) {}

Error HttpServer::Listen() {
  auto& o = state_->options;
  std::string where = "listen tcp " + o.host + ":" + o.port + ": ";
  beast::error_code ec;
  auto addr = asio::ip::make_address(o.host, ec);
  if (ec) return where + "lookup " + o.host + ": " + ec.message();
  unsigned port = 0;
  auto [p, e] = std::from_chars(o.port.data(), o.port.data() + o.port.size(), port);
  // The whole text must be digits: an empty port, "80x" and "70000" are refused, while "0" passes
  // and lets the system pick a port.
  if (e != std::errc() || p != o.port.data() + o.port.size() || port > 65535) return where + "invalid port";
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  // Kept local until it is listening, so a failed attempt closes its socket on return and Listen
  // can be called again.
  tcp::acceptor acc(state_->ioc);
  if (acc.open(ep.protocol(), ec); ec) return where + "socket: " + ec.message();
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) return where + "bind: " + ec.message();
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return where + "listen: " + ec.message();
  state_->acceptor.emplace(std::move(acc));
  return std::nullopt;
}

asio::awaitable<Error> HttpServer::ListenWhenReady(std::function<void(const std::string&)> failed) {
  auto err = Listen();
  if (!err) co_return std::nullopt;
  failed(*err);
  if (state_->options.listenRetry.count() <= 0) co_return err;
  asio::steady_timer timer(state_->ioc);
  for (;;) {
    timer.expires_after(state_->options.listenRetry);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!Listen()) co_return std::nullopt;
  }
}

unsigned short HttpServer::Port() const {
  beast::error_code ec;
  return state_->acceptor ? state_->acceptor->local_endpoint(ec).port() : 0;
}

asio::awaitable<Error> HttpServer::Serve() {
  if (!state_->acceptor) co_return Error("server not listening");
  // The coroutine's own reference keeps the acceptor and options alive across its waits; engine
  // and the io_contexts are merely referred to and must outlive it.
  auto state = state_;
  std::chrono::milliseconds backoff{5};
  for (;;) {
    beast::error_code ec;
    tcp::socket socket =
        co_await state->acceptor->async_accept(state->takeExecutor(), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // A cancelled or closed acceptor cannot recover, so these two errors end the loop.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return Error("accept: " + ec.message());
      // Temporary failures (out of descriptors and the like): wait and retry.
      asio::steady_timer t(state->ioc, backoff);
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      // Waits run 5, 10, 20 and so on to 640, then stay at 1000 ms until an accept succeeds.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    auto conn = std::make_shared<HttpConnection<tcp::socket>>(std::move(socket), state->engine);
    auto ex = conn->Executor();
    // The closure's shared_ptr keeps the connection alive until Run ends; detached discards an
    // exception that escapes it.
    asio::co_spawn(
        ex, [conn]() -> asio::awaitable<void> { co_await conn->Run(); }, asio::detached);
  }
}

}  // namespace frame
