#pragma once
// Outbound HTTP/1.1 client: pooled connections, per-client time-outs and
// transparent gzip, usable from any number of coroutines at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/core/result.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace frame {

namespace client {
class Connection;
struct ClientShared;
struct LoopState;

// Makes a call's connection, not yet connected, on the call's loop; `tls`
// is the loop's TLS context for https and nullptr for http.
using Connector =
    std::function<std::shared_ptr<Connection>(const boost::asio::any_io_executor& ex, boost::asio::ssl::context* tls)>;
}  // namespace client

struct ClientOptions {
  // Whole request, connecting and reading the body included; 0 = none.
  std::chrono::milliseconds overallTimeout{0};
  // The TCP connection alone, and the TLS handshake after it; 0 = none.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  // TCP keep-alive idle time and probe interval; 0 turns keep-alive off.
  std::chrono::seconds keepAlive{0};
  // From the moment the request is written until the status line; 0 = none.
  std::chrono::milliseconds responseHeaderTimeout{0};
  bool verifyTls = false;
  // Redirects followed while they stay on the scheme, host and port of the
  // request; any other redirect, and every one when 0, is the answer itself.
  int maxRedirects = 0;
  // Asks for gzip when the caller set no Accept-Encoding, then decompresses.
  bool gzip = true;
  // Idle connections kept for reuse, per scheme, host and port, on each
  // of the client's loops; 0: a few.
  long maxIdlePerHost = 0;
  // A connection idle this long is closed; 0 keeps it for as long as the
  // peer does.
  std::chrono::milliseconds idleConnectionTimeout{0};
  // Most bytes of an answer body, after decoding, that Do holds (and that
  // ClientStream::ReadAll collects); a longer body fails the call, so that a
  // compressed bomb or an endless body cannot exhaust memory. 0 = no limit.
  std::size_t maxBodyBytes = 0;
  // Most bytes of one answer head (status line and header fields).
  std::size_t maxHeaderBytes = 64 * 1024;
};

// Reads the next piece of a streamed request body: 0 at its end, a failure
// ends the transfer without ending the body, so the peer never sees a
// complete request. When the transfer ends first (an early answer, a
// time-out) the read in flight gets a terminal cancellation (also seen as
// the cancellation state when no operation is pending) and the transfer
// completes only once the read has returned; nothing is read after that.
using BodyReader = std::function<boost::asio::awaitable<Result<std::size_t>>(boost::asio::mutable_buffer)>;

struct ClientRequest {
  std::string method;  // GET, POST, PUT, PATCH, DELETE (HEAD and others pass too)
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // whole body, sent with Content-Length
  BodyReader bodyReader;            // or a streamed body, sent chunked
};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  // A transfer that fails once the final headers are in keeps what arrived
  // and is marked truncated rather than reported as a failure.
  std::string body;
  bool bodyTruncated = false;
};

// An answer whose body is read as it arrives (NetClient::Open). At most a
// bounded amount waits unread: the transfer pauses until the reader catches
// up, and the overall time-out does not run while it waits for the reader.
// Letting the stream go before the end of its body ends the transfer.
// It must go before the client's io_context.
class ClientStream {
 public:
  class Source;  // the transfer's end, inside the client

  ClientStream() = default;
  ClientStream(ClientResponse head, std::shared_ptr<Source> source);
  ~ClientStream();
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;

  int Status() const { return head_.status; }
  // Of the final answer; without Content-Encoding and Content-Length when
  // the client decodes the body.
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return head_.headers; }

  // The body bytes that arrived since the last call, once there are some:
  // empty at the end of the body, a failure when the body broke off before
  // its end (cut off, timed out, client closed). One read at a time; resumes
  // the caller on its own executor.
  boost::asio::awaitable<Result<std::string>> Read();
  // The rest of the body as Do answers it: a body that breaks off keeps what
  // arrived (bodyTruncated), one beyond maxBodyBytes fails.
  boost::asio::awaitable<Result<ClientResponse>> ReadAll();

 private:
  ClientResponse head_;
  std::shared_ptr<Source> source_;
};

class NetClient {
 public:
  // A transfer runs on its caller's io_context when that is one of `loops`,
  // on `ioc` otherwise. One thread runs each of them, `ioc` included: a
  // call made on a loop never hands work to another thread. Connections
  // are TCP (TLS for https) unless `connector` makes them.
  NetClient(boost::asio::io_context& ioc, ClientOptions options, std::vector<boost::asio::io_context*> loops = {},
            client::Connector connector = {});
  // Transfers still running end with a failure. Must go before its
  // io_context and the loops.
  ~NetClient();
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  // Safe to call concurrently from any executor; resumes the caller on its
  // own executor. A failure carries no answer at all; its text starts with
  // the method and the URL, its query masked: Get "http://host/path?token=*": <reason>.
  boost::asio::awaitable<Result<ClientResponse>> Do(ClientRequest request);
  // The same request, handed back as soon as the final answer's headers are
  // in, its body to be read from the stream. Failures as for Do.
  boost::asio::awaitable<Result<ClientStream>> Open(ClientRequest request);

 private:
  boost::asio::io_context& ioc_;
  ClientOptions options_;
  const std::vector<boost::asio::io_context*> loops_;
  // The loop a caller is on: the state built for it, or the client's own.
  std::shared_ptr<client::LoopState> stateFor(const boost::asio::any_io_executor& caller) const;

  std::shared_ptr<const client::ClientShared> shared_;
  std::vector<std::shared_ptr<client::LoopState>> states_;  // one per loop
  std::shared_ptr<client::LoopState> own_;                  // of ioc
};

}  // namespace frame
