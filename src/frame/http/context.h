#pragma once
// One request on its way through a handler chain: what was asked, what is
// being answered, and the chain position. A middleware awaits Next() to run
// the rest of the chain and regains control afterwards; returning without
// awaiting it stops the chain.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "frame/core/url_text.h"

namespace frame {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class Context;
using Handler = std::function<asio::awaitable<void>(Context&)>;

// A handler with the name shown in debug lines.
struct NamedHandler {
  std::string name;
  Handler fn;
};
using Chain = std::vector<NamedHandler>;

// The connection as a request sees it. The HTTP connection implements it;
// tests implement it in memory.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Next piece of the request body; 0 at its end. Errors are set in ec; a
  // terminal cancellation ends the read with operation_aborted and leaves
  // the rest of the body readable. One read at a time.
  virtual asio::awaitable<std::size_t> ReadBody(asio::mutable_buffer buf, beast::error_code& ec) = 0;
  // True while the client holds back the rest of the body until it is
  // asked for it ("Expect: 100-continue"); the next read asks.
  virtual bool BodyAwaitsGoAhead() const { return false; }
  // Writes bytes to the client as they stand.
  virtual asio::awaitable<void> WriteRaw(std::vector<asio::const_buffer> bufs, beast::error_code& ec) = 0;
  virtual asio::any_io_executor Executor() = 0;
  // Hands the connection over (WebSocket upgrade): the socket and any bytes
  // already read past the request header. Empty when it cannot be taken over.
  struct Taken {
    std::optional<asio::ip::tcp::socket> socket;
    beast::flat_buffer buffered;
  };
  virtual Taken Hijack() = 0;
};

class Context {
 public:
  Context(Exchange& exchange, const http::request_header<>& request, std::string path, std::string clientIp);

  // --- the request ---
  const http::request_header<>& Request() const { return request_; }
  std::string_view Method() const { return request_.method_string(); }
  std::string_view Target() const { return request_.target(); }
  // Decoded path used for routing and static files.
  const std::string& Path() const { return path_; }
  // Path part of the target as received (escaped), and the raw query.
  std::string_view RawPath() const;
  std::string_view RawQuery() const;
  std::string_view Proto() const;  // "HTTP/1.1"
  std::string_view Header(std::string_view name) const;
  const std::string& ClientIP() const { return clientIp_; }
  // First value of a query parameter, decoded.
  std::optional<std::string> Query(std::string_view key) const;
  // All query parameters in order, decoded.
  FormValues QueryValues() const;
  // First cookie of that name, raw value.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The pattern of the matched route, set by the dispatcher.
  const std::string& FullPath() const { return fullPath_; }
  void SetFullPath(std::string fullPath) { fullPath_ = std::move(fullPath); }

  // --- the request body ---
  // Next piece of the body; 0 at the end or on a read failure (BodyError()).
  asio::awaitable<std::size_t> ReadBody(asio::mutable_buffer buf);
  // The whole remaining body; stops at maxBytes.
  asio::awaitable<std::string> ReadBodyAll(std::size_t maxBytes = SIZE_MAX);
  bool BodyTouched() const { return bodyTouched_; }
  // The client sends the body only when a read asks for it; once the answer
  // is out it is never asked for, and the connection closes after it.
  bool BodyAwaitsGoAhead() const { return exchange_.BodyAwaitsGoAhead(); }
  const beast::error_code& BodyError() const { return bodyError_; }
  // The body broke its framing (a bad chunk): the request is bad, not cut off.
  bool BodyMalformed() const;
  // The form fields parsed from the body, when a handler parsed them.
  std::optional<FormValues>& PostForm() { return postForm_; }

  // --- the answer ---
  int Status() const { return status_; }
  // Records the status; ignored once the headers are out.
  void SetStatus(int status);
  http::fields& ResponseHeaders() { return responseHeaders_; }
  bool Written() const { return headersSent_; }
  // The writes below return false once a write has failed: the failure is
  // recorded (WriteFailure), the connection closes after the chain, and
  // every later write does nothing. A handler that streams stops at the
  // first false; fault recovery reports the failure once the chain is back.
  //
  // Sends the status line and headers once. Without a length the body goes
  // chunked (HTTP/1.1) or until the connection closes (HTTP/1.0). Body bytes
  // given here go out in the same write, as Write would send them.
  asio::awaitable<bool> WriteHeader(std::optional<std::uint64_t> contentLength, std::string_view body = {});
  // Sends body bytes, the headers first if they are not out yet. Nothing of
  // the body goes out for HEAD.
  asio::awaitable<bool> Write(std::string_view data);
  // A whole answer: status, Content-Length and body.
  asio::awaitable<bool> Send(int status, std::string_view body);
  // Ends a chunked body; called by the connection after the chain.
  asio::awaitable<bool> Finish();
  // The socket's error of the first failed write; empty while none failed.
  const beast::error_code& WriteFailure() const { return writeFailure_; }
  bool MustClose() const { return mustClose_; }
  void SetMustClose() { mustClose_ = true; }
  // Cuts an answer whose headers are out off where it stands: its end is
  // never written (no last chunk, fewer bytes than announced) and the
  // connection closes, so the client cannot take it for the whole answer.
  void Abort() { aborted_ = mustClose_ = true; }

  // --- the chain ---
  void SetChain(const Chain* chain) {
    chain_ = chain;
    index_ = 0;
  }
  asio::awaitable<void> Next();

  // --- request-scoped values and recorded errors ---
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;
  std::vector<std::string>& Errors() { return errors_; }

  // Warning hook for a status change after the headers went out.
  void SetStatusWarning(std::function<void(int from, int to)> warn) { statusWarn_ = std::move(warn); }

  asio::any_io_executor Executor() { return exchange_.Executor(); }
  // Hands the connection over (see Exchange::Hijack); once it is taken the
  // chain's caller neither finishes the answer nor touches the connection.
  Exchange::Taken Hijack();
  bool Hijacked() const { return hijacked_; }

 private:
  // Cached parse of the query string.
  const FormValues& queryCache() const;
  asio::awaitable<bool> writeBuffers(std::vector<asio::const_buffer> bufs);
  // One write: the head (when given) and the body bytes as the answer frames them.
  asio::awaitable<bool> writeOut(std::string_view head, std::string_view data);

  Exchange& exchange_;
  const http::request_header<>& request_;
  std::string path_;
  std::string clientIp_;
  std::string fullPath_;

  bool bodyTouched_ = false;
  bool bodyDone_ = false;
  beast::error_code bodyError_;
  std::optional<FormValues> postForm_;
  mutable std::optional<FormValues> query_;

  int status_ = 200;
  http::fields responseHeaders_;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool mustClose_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
  beast::error_code writeFailure_;
  std::optional<std::uint64_t> contentLength_;
  std::uint64_t bodyBytes_ = 0;

  const Chain* chain_ = nullptr;
  std::size_t index_ = 0;
  std::map<std::string, std::any> values_;
  std::vector<std::string> errors_;
  std::function<void(int, int)> statusWarn_;
};

// Standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view ReasonPhrase(int status);

}  // namespace frame
