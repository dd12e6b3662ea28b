#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include "login_service.h"
#include "request_recorder.h"

namespace loginsim {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

/// Answers one HTTP request: records it, then serves the login path and
/// refuses everything else.
class CgiHandler {
 public:
  static constexpr std::string_view LOGIN_PATH = "/cgi-bin/authLogin.cgi";

  CgiHandler(LoginService& service, const RequestRecorder& recorder);

  boost::asio::awaitable<HttpResponse> Handle(const HttpRequest& request, std::string scheme, std::string peer);

 private:
  LoginService& service_;
  const RequestRecorder& recorder_;
};

}  // namespace loginsim
