/*
 * Wraps the login service in HTTP: each request is parsed into a record, appended to the recorder
 * and then answered. A request with the wrong path gets 404, one with the wrong method gets 405,
 * and the rest go to LoginService::Handle, whose reply may ask for a delay before it is sent.
 */
#include "cgi_handler.h"

#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace loginsim {
namespace asio = boost::asio;

namespace {

HttpResponse makeResponse(const HttpRequest& request, http::status status, std::string_view contentType,
                          std::string body) {
  HttpResponse response{status, request.version()};
  response.set(http::field::server, "login-cgi-sim");
  response.set(http::field::content_type, contentType);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Derives Content-Length from the body, so it has to run after the body is set.
  response.prepare_payload();
  return response;
}

}  // namespace

CgiHandler::CgiHandler(LoginService& service, const RequestRecorder& recorder)
    : service_(service), recorder_(recorder) {}

asio::awaitable<HttpResponse> CgiHandler::Handle(const HttpRequest& request, std::string scheme, std::string peer) {
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));

  // Built before the path and method checks so that refused requests are recorded too. The form
  // parsed here is the one the login service gets below.
  RecordedRequest record{std::move(scheme),
                         std::move(peer),
                         std::string(request.method_string()),
                         std::string(target),
                         std::string(request[http::field::content_type]),
                         request.body(),
                         Form::Parse(request.body())};
  // A failed append is only logged; the client still gets its answer.
  if (auto err = recorder_.Append(record); !err.empty()) std::cerr << err << std::endl;

  if (path != LOGIN_PATH) {
    co_return makeResponse(request, http::status::not_found, "text/plain", "not found\n");
  }
  if (request.method() != http::verb::post) {
    auto response = makeResponse(request, http::status::method_not_allowed, "text/plain", "POST only\n");
    response.set(http::field::allow, "POST");
    co_return response;
  }

  LoginReply reply = service_.Handle(record.form);
  if (reply.delay.count() > 0) {
    // Waiting on a timer suspends just this coroutine, so other connections on the same thread
    // keep being served.
    asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return makeResponse(request, http::status::ok, "text/xml", std::move(reply.body));
}

}  // namespace loginsim
