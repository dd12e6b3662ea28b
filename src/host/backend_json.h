#pragma once
// The backend's JSON answer to a GET, as the host routes and the monitor read
// it: status 200 and a valid JSON body, or an error text that names the
// asking operation.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frame/client/net_client.h"
#include "frame/core/result.h"
#include "frame/log/logger.h"

namespace host {

// GETs url through client. The body of a 200 answer is logged at info level
// as "<op>: Success API Response : <body>" and returned when it is valid
// JSON. Errors: "<op>: httpErr <client's text>" when no answer arrived,
// "<op>: <statusFailure> <body>" for another status, and "<op>: Failed to
// Unmarshal body" (logged at error level too) for a body that is not JSON. A
// truncated body is used as far as it arrived. op and statusFailure must
// outlive the call (constants).
boost::asio::awaitable<frame::Result<std::string>> GetBackendJson(frame::NetClient& client, std::string url,
                                                                  std::string_view op, std::string_view statusFailure,
                                                                  frame::Logger& log);

}  // namespace host
