/*
 * Compiles the connection template for TCP sockets in one place.
 */
#include "frame/http/http_connection.h"

namespace frame {

template class HttpConnection<asio::ip::tcp::socket>;

}  // namespace frame
