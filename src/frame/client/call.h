#pragma once
// One call of the client: a connection from the origin's pool (or a new
// one), the request written (a streamed body beside the answer's reading),
// interim and final answers read, redirects followed on the same origin,
// the body collected (Do) or handed out piece by piece (Open). Runs on its
// loop; the caller's body reader runs on the caller's executor.
//
// A request is sent again, once and on a new connection, only when a kept
// connection failed before any byte of an answer arrived and the method is
// GET or HEAD; nothing else is ever sent twice.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "frame/client/answer_parser.h"
#include "frame/client/connection.h"
#include "frame/client/gzip_decoder.h"
#include "frame/client/loop_state.h"
#include "frame/client/net_client.h"
#include "frame/client/origin.h"

namespace frame::client {

class Call : public std::enable_shared_from_this<Call> {
 public:
  // streamsAnswer: Open; the overall limit then runs only while the call
  // waits for the backend.
  Call(std::shared_ptr<const ClientShared> shared, std::shared_ptr<LoopState> loop, ClientRequest request,
       boost::asio::any_io_executor caller, bool streamsAnswer);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Do: the whole answer. Open: the final head, its body left to ReadPiece.
  boost::asio::awaitable<Result<ClientResponse>> Run();
  // Open: the body bytes that arrive next; empty at the end of the body.
  boost::asio::awaitable<Result<std::string>> ReadPiece();
  // Ends the call with the reason (a time-out, the client's end): its
  // connection closes and a read of the caller's body is called off.
  void Abort(std::string reason);
  // The stream was let go.
  void Abandon();

  std::string Fail(std::string_view reason) const;
  std::size_t BodyLimit() const { return shared_->options.maxBodyBytes; }
  std::string OverLimit() const;

 private:
  boost::asio::awaitable<Error> readFirstPiece();
  boost::asio::awaitable<Error> exchangeHead(const Destination& dest);
  boost::asio::awaitable<Error> sendAndReadHead(const std::string& head);
  boost::asio::awaitable<Error> readMore();
  boost::asio::awaitable<Error> readBodyBytes();
  Result<std::size_t> takeBody(char* out, std::size_t cap, bool& stalled);
  boost::asio::awaitable<Result<std::size_t>> readBodyPiece();
  static boost::asio::awaitable<void> upload(std::shared_ptr<Call> self);
  boost::asio::awaitable<void> stopUpload();
  void uploadBroke(const std::shared_ptr<Connection>& conn, const boost::system::error_code& ec);
  boost::asio::awaitable<void> waitUpload();
  boost::asio::awaitable<void> drainRedirect();
  boost::asio::awaitable<Result<ClientResponse>> readWhole(ClientResponse head);
  ClientResponse finalHead();
  bool followRedirect(const ClientResponse& head);
  void releaseConnection();
  void closeConnection();
  void startClock();
  void stopClock();
  void armHeaderTimer();
  void disarmHeaderTimer();
  void finish();

  std::shared_ptr<const ClientShared> shared_;
  std::shared_ptr<LoopState> loop_;
  ClientRequest request_;
  boost::asio::any_io_executor caller_;
  const bool streamsAnswer_;
  // The request as the caller made it, kept once a redirect changes it: a
  // failure names it.
  std::string callerMethod_;
  std::string callerUrl_;

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Connection> conn_;
  boost::beast::flat_buffer in_;
  std::optional<AnswerParser> parser_;
  std::optional<GzipDecoder> gzip_;
  std::string raw_;  // Open: coded bytes not yet decoded
  std::size_t rawPos_ = 0;
  std::size_t answerBytes_ = 0;
  int redirects_ = 0;

  // The caller's streamed body.
  std::string piece_;
  std::size_t pieceLen_ = 0;
  bool uploading_ = false;
  bool uploadComplete_ = false;
  bool uploadStop_ = false;
  bool readerInFlight_ = false;
  boost::asio::cancellation_signal cancelRead_;
  boost::asio::steady_timer readerReturned_;
  boost::asio::steady_timer uploadEnded_;

  std::optional<std::string> aborted_;
  boost::asio::steady_timer overall_;
  unsigned overallGeneration_ = 0;
  std::chrono::steady_clock::duration budget_{};
  std::chrono::steady_clock::time_point clockStarted_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  boost::asio::steady_timer headerTimer_;
  unsigned headerGeneration_ = 0;
  bool headerTimerArmed_ = false;
  bool headIn_ = false;

  std::optional<std::string> bodyFailure_;  // Open: why the body broke off
  bool finished_ = false;
  bool registered_ = false;  // in the loop's calls in flight
};

}  // namespace frame::client
