#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>

namespace routersim {

namespace net = boost::asio;
namespace beast = boost::beast;

// One protocol type for TCP and Unix-domain connections alike, so that the
// control socket is served by the very same session code.
using Protocol = net::generic::stream_protocol;
using Stream = beast::basic_stream<Protocol, net::any_io_executor, beast::unlimited_rate_policy>;

// Awaited operations hand back their error_code instead of throwing.
inline constexpr auto USE_TUPLE = net::as_tuple(net::use_awaitable);

}  // namespace routersim
