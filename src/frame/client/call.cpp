#include "frame/client/call.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include "frame/client/redirect.h"
#include "frame/client/request_writer.h"
#include "frame/client/reserve_within.h"
#include "frame/core/masking.h"
#include "frame/core/text.h"

namespace frame::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Answer = Result<ClientResponse>;

namespace {

constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t PIECE_SIZE = 64 * 1024;
constexpr std::size_t READ_SIZE = 64 * 1024;
// Most answers are small: their first bytes are read into a buffer of this
// size, so that a call allocates no more than it needs; longer bodies go on
// in reads of READ_SIZE.
constexpr std::size_t FIRST_READ_SIZE = 16 * 1024;
// A redirect's own body is read and dropped up to this much; a longer one
// costs its connection.
constexpr std::size_t REDIRECT_BODY_KEPT = 64 * 1024;
// Without a limit, a peer's announced length alone reserves no more than this.
constexpr std::size_t UNLIMITED_RESERVE_CAP = std::size_t{64} << 20;

std::size_t readSize(std::size_t answerBytes) { return answerBytes < FIRST_READ_SIZE ? FIRST_READ_SIZE : READ_SIZE; }

template <class Headers>
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return &v;
  return nullptr;
}

bool hasBodyByDefault(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

bool isGzip(const std::string* coding) {
  return coding && (EqualFold(*coding, "gzip") || EqualFold(*coding, "x-gzip"));
}

std::string readFailure(const error_code& ec, std::size_t answerBytes) {
  if (ec == asio::error::eof) return answerBytes ? "unexpected EOF" : "EOF";
  return "read: " + ec.message();
}

asio::awaitable<Result<std::size_t>> guardedRead(BodyReader reader, asio::mutable_buffer buf) {
  // A cancellation that finds no operation pending is seen by the reader's
  // next wait, not thrown at it.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_return co_await reader(buf);
  } catch (const std::exception& e) {
    co_return Result<std::size_t>::Failure(e.what());
  }
}

}  // namespace

Call::Call(std::shared_ptr<const ClientShared> shared, std::shared_ptr<LoopState> loop, ClientRequest request,
           asio::any_io_executor caller, bool streamsAnswer)
    : shared_(std::move(shared)),
      loop_(std::move(loop)),
      request_(std::move(request)),
      caller_(std::move(caller)),
      streamsAnswer_(streamsAnswer),
      readerReturned_(loop_->ex),
      uploadEnded_(loop_->ex),
      overall_(loop_->ex),
      headerTimer_(loop_->ex) {}

Call::~Call() {
  if (registered_) loop_->active.erase(this);
}

// Built only when a call fails: most never do.
std::string Call::Fail(std::string_view reason) const {
  const std::string& method = callerMethod_.empty() ? request_.method : callerMethod_;
  const std::string& url = callerUrl_.empty() ? request_.url : callerUrl_;
  return OperationName(method) + " \"" + MaskUri(url) + "\": " + std::string(reason);
}

std::string Call::OverLimit() const {
  return Fail("answer body exceeds " + std::to_string(shared_->options.maxBodyBytes) + " bytes");
}

void Call::Abort(std::string reason) {
  if (finished_ && !streamsAnswer_) return;
  if (!aborted_) aborted_ = std::move(reason);
  if (conn_) conn_->Close();
  if (readerInFlight_) cancelRead_.emit(asio::cancellation_type::terminal);
}

void Call::Abandon() {
  if (finished_) return;
  Abort("answer abandoned");
  closeConnection();
  finish();
}

void Call::finish() {
  finished_ = true;
  ++overallGeneration_;
  overall_.cancel();
  disarmHeaderTimer();
  if (registered_) loop_->active.erase(this);
  registered_ = false;
  // The reader may refer to the caller's request, which ends with the call.
  if (!uploading_) request_.bodyReader = nullptr;
}

// ---- Clocks ----------------------------------------------------------------

void Call::startClock() {
  if (budget_ <= std::chrono::steady_clock::duration::zero()) return;
  const unsigned generation = ++overallGeneration_;
  clockStarted_ = std::chrono::steady_clock::now();
  deadline_ = clockStarted_ + budget_;
  overall_.expires_at(deadline_);
  overall_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (ec || generation != self->overallGeneration_) return;
    self->budget_ = {};
    self->Abort("Timeout was reached: no whole answer after " +
                std::to_string(self->shared_->options.overallTimeout.count()) + " ms");
  });
}

void Call::stopClock() {
  if (budget_ <= std::chrono::steady_clock::duration::zero()) return;
  ++overallGeneration_;
  overall_.cancel();
  deadline_ = std::chrono::steady_clock::time_point::max();
  budget_ -= std::chrono::steady_clock::now() - clockStarted_;
  // Spent: the next wait for the backend ends at once.
  if (budget_ <= std::chrono::steady_clock::duration::zero()) budget_ = std::chrono::nanoseconds(1);
}

void Call::armHeaderTimer() {
  const auto limit = shared_->options.responseHeaderTimeout;
  if (limit.count() <= 0 || headIn_ || headerTimerArmed_ || aborted_) return;
  const auto at = std::chrono::steady_clock::now() + limit;
  // The overall limit started before this wait: when it is no later, it
  // always ends the call first.
  if (at >= deadline_) return;
  headerTimerArmed_ = true;
  const unsigned generation = ++headerGeneration_;
  headerTimer_.expires_at(at);
  headerTimer_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (ec || generation != self->headerGeneration_) return;
    self->Abort("timeout awaiting response headers");
  });
}

void Call::disarmHeaderTimer() {
  if (!headerTimerArmed_) return;
  headerTimerArmed_ = false;
  ++headerGeneration_;
  headerTimer_.cancel();
}

// ---- Connections -----------------------------------------------------------

void Call::releaseConnection() {
  if (!conn_) return;
  // Bytes past the answer, an upload cut short or a peer that will close:
  // the connection carries nothing more.
  if (aborted_ || in_.size() > 0 || !parser_ || !parser_->Done() || !parser_->KeepAlive() ||
      (request_.bodyReader && !uploadComplete_) || uploading_) {
    closeConnection();
    return;
  }
  pool_->Put(std::move(conn_));
  conn_.reset();
}

void Call::closeConnection() {
  if (!conn_) return;
  conn_->Close();
  conn_.reset();
}

// ---- The caller's body -----------------------------------------------------

// One piece of the caller's body, read on the caller's executor; Abort and
// an early answer call it off.
asio::awaitable<Result<std::size_t>> Call::readBodyPiece() {
  readerInFlight_ = true;
  auto self = shared_from_this();
  auto launch = [self](auto handler) {
    auto done = [handler = std::move(handler)](std::exception_ptr, Result<std::size_t> piece) mutable {
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [handler = std::move(handler), piece = std::move(piece)]() mutable {
        std::move(handler)(std::move(piece));
      });
    };
    asio::co_spawn(self->caller_, guardedRead(self->request_.bodyReader, asio::buffer(self->piece_)),
                   asio::bind_cancellation_slot(self->cancelRead_.slot(), std::move(done)));
  };
  auto piece = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::size_t>)>(
      std::move(launch), asio::use_awaitable);
  readerInFlight_ = false;
  readerReturned_.cancel();
  if (piece.Ok()) piece.value = std::min(piece.value, piece_.size());
  co_return piece;
}

// Read before anything is sent: a body that turns out empty goes out like
// an absent one, not as an empty chunked body.
asio::awaitable<Error> Call::readFirstPiece() {
  piece_.resize(PIECE_SIZE);
  auto piece = co_await readBodyPiece();
  if (aborted_) co_return *aborted_;
  if (!piece.Ok()) co_return *piece.error;
  if (piece.value == 0) {
    request_.bodyReader = nullptr;
    piece_.clear();
    piece_.shrink_to_fit();
    if (hasBodyByDefault(request_.method)) request_.body = std::string();
  } else {
    pieceLen_ = piece.value;
  }
  co_return std::nullopt;
}

// Sends the pieces of the caller's body in chunked coding beside the
// reading of the answer.
asio::awaitable<void> Call::upload(std::shared_ptr<Call> self) {
  // Held here: the call may let go of its connection while a write waits.
  const std::shared_ptr<Connection> conn = self->conn_;
  for (;;) {
    if (self->pieceLen_ > 0) {
      // Named: g++ 12 mishandles braced temporaries inside a co_await.
      const auto framed = http::make_chunk(asio::buffer(self->piece_.data(), self->pieceLen_));
      std::vector<asio::const_buffer> chunk;
      for (const auto b : beast::buffers_range_ref(framed)) chunk.push_back(b);
      auto ec = co_await conn->Write(chunk);
      self->pieceLen_ = 0;
      if (ec) {
        self->uploadBroke(conn, ec);
        break;
      }
    }
    if (self->uploadStop_ || self->aborted_ || self->conn_ != conn) break;
    auto piece = co_await self->readBodyPiece();
    if (self->uploadStop_ || self->aborted_ || self->conn_ != conn) break;
    if (!piece.Ok()) {
      // The body stays unended: the peer never sees a complete request.
      self->Abort(*piece.error);
      break;
    }
    if (piece.value == 0) {
      const auto framed = http::make_chunk_last();
      std::vector<asio::const_buffer> last;
      for (const auto b : beast::buffers_range_ref(framed)) last.push_back(b);
      auto ec = co_await conn->Write(last);
      if (ec) {
        self->uploadBroke(conn, ec);
      } else {
        self->uploadComplete_ = true;
        self->armHeaderTimer();
      }
      break;
    }
    self->pieceLen_ = piece.value;
  }
  self->uploading_ = false;
  self->uploadEnded_.cancel();
  if (self->finished_) self->request_.bodyReader = nullptr;
}

// The rest of the body cannot go out, so the peer may wait for it as long
// as the call waits for an answer: unless one has begun to arrive, the
// call ends here. One that has begun tells what happened.
void Call::uploadBroke(const std::shared_ptr<Connection>& conn, const error_code& ec) {
  if (conn_ == conn && answerBytes_ == 0) Abort("write: " + ec.message());
}

asio::awaitable<void> Call::waitUpload() {
  while (uploading_) {
    uploadEnded_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await uploadEnded_.async_wait(tupled);
  }
}

// The final answer came while the body was still being sent: the read of
// the caller's body in flight is called off, and the call goes on only once
// it has returned. A write in flight ends with the connection.
asio::awaitable<void> Call::stopUpload() {
  if (!uploading_) co_return;
  uploadStop_ = true;
  if (!readerInFlight_) co_return;
  cancelRead_.emit(asio::cancellation_type::terminal);
  while (readerInFlight_) {
    readerReturned_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await readerReturned_.async_wait(tupled);
  }
}

// ---- The exchange ----------------------------------------------------------

asio::awaitable<Error> Call::readMore() {
  auto [ec, n] = co_await conn_->ReadSome(in_.prepare(readSize(answerBytes_)));
  in_.commit(n);
  answerBytes_ += n;
  if (aborted_) co_return *aborted_;
  if (n > 0) co_return std::nullopt;
  if (!ec) ec = asio::error::eof;
  co_return readFailure(ec, answerBytes_);
}

// More of the body: at the peer's close, a body that runs until the close
// is done (the parser says so), one cut short fails.
asio::awaitable<Error> Call::readBodyBytes() {
  auto [ec, n] = co_await conn_->ReadSome(in_.prepare(readSize(answerBytes_)));
  in_.commit(n);
  answerBytes_ += n;
  if (n > 0) co_return std::nullopt;
  if (aborted_) co_return *aborted_;
  if (ec && ec != asio::error::eof) co_return ec.message();
  co_return parser_->PutEof();
}

// Body bytes out of those at hand into out[0, cap). `stalled`: the bytes at
// hand are only part of a chunk's framing, the rest is still to come.
Result<std::size_t> Call::takeBody(char* out, std::size_t cap, bool& stalled) {
  std::string_view bytes(static_cast<const char*>(in_.data().data()), in_.size());
  const std::size_t had = bytes.size();
  auto got = parser_->PutBody(bytes, out, cap);
  in_.consume(had - bytes.size());
  stalled = got.Ok() && had == bytes.size() && got.value == 0;
  return got;
}

asio::awaitable<Error> Call::sendAndReadHead(const std::string& head) {
  std::vector<asio::const_buffer> out;
  out.push_back(asio::buffer(head));
  if (request_.body && !request_.body->empty()) out.push_back(asio::buffer(*request_.body));
  error_code wrote = co_await conn_->Write(out);
  if (aborted_) co_return *aborted_;
  if (request_.bodyReader && !wrote) {
    uploading_ = true;
    uploadComplete_ = false;
    uploadStop_ = false;
    asio::co_spawn(loop_->ex, upload(shared_from_this()), asio::detached);
  } else if (!wrote) {
    armHeaderTimer();
  }
  // Even after a failed write the peer may have answered (and closed).
  for (;;) {
    std::string_view bytes(static_cast<const char*>(in_.data().data()), in_.size());
    const std::size_t had = bytes.size();
    auto done = parser_->PutHead(bytes);
    in_.consume(had - bytes.size());
    if (!done.Ok()) co_return *done.error;
    if (done.value) break;
    if (auto err = co_await readMore()) {
      if (wrote && answerBytes_ == 0 && !aborted_) co_return "write: " + wrote.message();
      co_return err;
    }
  }
  headIn_ = true;
  disarmHeaderTimer();
  // A 2xx that comes first lets the body finish (the backend reads on);
  // any other final answer ends the upload, as the backend wants no more.
  if (parser_->Status() >= 300) co_await stopUpload();
  if (aborted_) co_return *aborted_;
  co_return std::nullopt;
}

asio::awaitable<Error> Call::exchangeHead(const Destination& dest) {
  const bool streamsBody = static_cast<bool>(request_.bodyReader);
  const bool askGzip = shared_->options.gzip && request_.method != "HEAD" &&
                       !findHeader(request_.headers, "Accept-Encoding") && !findHeader(request_.headers, "Range");
  std::optional<std::size_t> length;
  if (request_.body) length = request_.body->size();
  auto head = WriteHead(
      {request_.method, dest.target, dest.origin.hostHeader, &request_.headers, askGzip, length, streamsBody});
  if (!head.Ok()) co_return *head.error;
  pool_ = loop_->PoolFor(dest.origin.key, shared_->options);
  const auto& o = shared_->options;
  const ConnectLimits limits{o.connectTimeout, o.tlsHandshakeTimeout, o.keepAlive};
  for (int attempt = 0;; ++attempt) {
    conn_ = attempt == 0 ? pool_->Take() : nullptr;
    const bool reused = conn_ != nullptr;
    if (!conn_) {
      conn_ = shared_->connect(loop_->ex, dest.origin.tls ? &loop_->Tls(shared_->options.verifyTls) : nullptr);
      auto err = co_await conn_->Connect(dest.origin, limits);
      if (aborted_) co_return *aborted_;
      if (err) co_return *err;
    }
    in_.clear();
    answerBytes_ = 0;
    headIn_ = false;
    parser_.emplace(o.maxHeaderBytes, request_.method == "HEAD");
    auto err = co_await sendAndReadHead(head.value);
    if (!err) co_return std::nullopt;
    closeConnection();
    if (aborted_) co_return *aborted_;
    // A kept connection that the peer had closed (or was closing) while the
    // request went out: nothing of an answer came, so nothing was done, and
    // a request without effects may go again on a new connection.
    if (reused && attempt == 0 && answerBytes_ == 0 && !streamsBody &&
        (request_.method == "GET" || request_.method == "HEAD"))
      continue;
    co_return err;
  }
}

ClientResponse Call::finalHead() {
  ClientResponse head;
  head.status = parser_->Status();
  head.headers = parser_->HeadersOf();
  const std::string* coding = findHeader(head.headers, "Content-Encoding");
  const bool asked = shared_->options.gzip && request_.method != "HEAD" &&
                     !findHeader(request_.headers, "Accept-Encoding") && !findHeader(request_.headers, "Range");
  if (asked && isGzip(coding) && !parser_->Done()) {
    gzip_.emplace();
    // The body is decoded here: the coding and the length no longer describe it.
    std::erase_if(head.headers, [](const auto& h) {
      return EqualFold(h.first, "Content-Encoding") || EqualFold(h.first, "Content-Length");
    });
  } else if (asked && isGzip(coding)) {
    std::erase_if(head.headers, [](const auto& h) {
      return EqualFold(h.first, "Content-Encoding") || EqualFold(h.first, "Content-Length");
    });
  }
  return head;
}

bool Call::followRedirect(const ClientResponse& head) {
  const int s = head.status;
  if (shared_->options.maxRedirects == 0 || !IsRedirect(s)) return false;
  const std::string* location = findHeader(head.headers, "Location");
  if (!location || location->empty()) return false;
  // 307 and 308 ask for the same body again; a streamed one is gone, so the
  // redirect itself is the answer.
  if ((s == 307 || s == 308) && request_.bodyReader) return false;
  auto target = SameOriginLocation(request_.url, *location);
  if (!target) return false;
  if (callerUrl_.empty()) {
    callerUrl_ = request_.url;
    callerMethod_ = request_.method;
  }
  if (!KeepsMethod(s, request_.method)) {
    request_.method = "GET";
    request_.body.reset();
    request_.bodyReader = nullptr;
    std::erase_if(request_.headers, [](const auto& h) { return EqualFold(h.first, "Content-Type"); });
  }
  request_.url = std::move(*target);
  return true;
}

asio::awaitable<void> Call::drainRedirect() {
  std::string sink(FIRST_READ_SIZE, '\0');
  std::size_t dropped = 0;
  bool stalled = false;
  while (!parser_->Done() && dropped <= REDIRECT_BODY_KEPT) {
    if (in_.size() == 0 || stalled) {
      if (co_await readMore()) break;
    }
    auto got = takeBody(sink.data(), sink.size(), stalled);
    if (!got.Ok()) break;
    dropped += got.value;
  }
  gzip_.reset();
  releaseConnection();
}

asio::awaitable<Result<ClientResponse>> Call::Run() {
  if (loop_->closed) co_return Answer::Failure(Fail("client closed"));
  loop_->active.insert(this);
  registered_ = true;
  budget_ = shared_->options.overallTimeout;
  startClock();
  if (request_.bodyReader) {
    if (auto err = co_await readFirstPiece()) {
      finish();
      co_return Answer::Failure(Fail(*err));
    }
  }
  if (!request_.body && !request_.bodyReader && hasBodyByDefault(request_.method)) request_.body = std::string();
  ClientResponse head;
  for (;;) {
    auto dest = ParseDestination(request_.url);
    if (!dest.Ok()) {
      finish();
      co_return Answer::Failure(Fail(*dest.error));
    }
    if (auto err = co_await exchangeHead(dest.value)) {
      closeConnection();
      // The call returns only once no read of the caller's body is in flight.
      co_await stopUpload();
      finish();
      co_return Answer::Failure(Fail(*err));
    }
    head = finalHead();
    if (!followRedirect(head)) break;
    if (redirects_ == shared_->options.maxRedirects) {
      closeConnection();
      finish();
      co_return Answer::Failure(Fail("stopped after " + std::to_string(redirects_) + " redirects"));
    }
    ++redirects_;
    co_await drainRedirect();
    if (aborted_) {
      finish();
      co_return Answer::Failure(Fail(*aborted_));
    }
  }
  if (streamsAnswer_) {
    stopClock();
    if (parser_->Done()) {
      releaseConnection();
      finish();
    }
    co_return Answer::Success(std::move(head));
  }
  auto answer = co_await readWhole(std::move(head));
  finish();
  co_return answer;
}

asio::awaitable<Result<ClientResponse>> Call::readWhole(ClientResponse head) {
  const std::size_t limit = shared_->options.maxBodyBytes;
  std::string& body = head.body;
  if (!gzip_) {
    // A body read whole takes the room its announced length asks for at
    // once, within the limit, instead of growing its way there.
    if (const std::string* length = findHeader(head.headers, "Content-Length")) {
      std::size_t announced = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (ec == std::errc() && end == length->data() + length->size())
        body.reserve(std::min(announced, limit ? limit : UNLIMITED_RESERVE_CAP));
    }
  }
  std::string raw;
  bool overLimit = false;
  std::optional<std::string> broke;
  bool stalled = false;
  while (!parser_->Done()) {
    if (in_.size() == 0 || stalled) {
      if (auto err = co_await readBodyBytes()) {
        broke = *err;
        break;
      }
      if (parser_->Done()) continue;  // the close ended it
    }
    // One byte past the limit shows a body that exceeds it.
    const std::size_t room = limit ? limit - std::min(limit, body.size()) + 1 : READ_SIZE;
    Result<std::size_t> got;
    // Room for no more than the bytes at hand: the body is what is left of
    // them once the framing is gone, and room beyond them is only zeroed.
    const std::size_t atHand = std::min(in_.size(), READ_SIZE);
    if (gzip_) {
      raw.resize(atHand);
      got = takeBody(raw.data(), raw.size(), stalled);
      if (!got.Ok()) {
        broke = *got.error;
        break;
      }
      std::string_view coded(raw.data(), got.value);
      while (!coded.empty() && !overLimit) {
        const std::size_t space = limit ? limit - std::min(limit, body.size()) + 1 : SIZE_MAX;
        if (auto err = gzip_->Decode(coded, body, space)) {
          broke = *err;
          break;
        }
        overLimit = limit && body.size() > limit;
      }
      if (broke) break;
    } else {
      const std::size_t step = std::min(room, atHand);
      const std::size_t at = body.size();
      ReserveWithin(body, at + step, limit ? limit + 1 : std::string::npos);
      body.resize(at + step);
      got = takeBody(body.data() + at, step, stalled);
      body.resize(at + (got.Ok() ? got.value : 0));
      if (!got.Ok()) {
        broke = *got.error;
        break;
      }
      overLimit = limit && body.size() > limit;
    }
    if (overLimit) break;
  }
  if (overLimit) {
    closeConnection();
    co_return Answer::Failure(OverLimit());
  }
  if (gzip_ && !broke && parser_->Done() && !gzip_->Ended()) broke = "gzip: unexpected end of data";
  // The answer came while the body was still going out: it finishes first.
  if (!broke) co_await waitUpload();
  if (broke) {
    // A transfer that fails once the final head is in keeps what arrived.
    closeConnection();
    head.bodyTruncated = true;
    co_return Answer::Success(std::move(head));
  }
  releaseConnection();
  co_return Answer::Success(std::move(head));
}

asio::awaitable<Result<std::string>> Call::ReadPiece() {
  using Piece = Result<std::string>;
  if (bodyFailure_) co_return Piece::Failure(*bodyFailure_);
  if (finished_ && !conn_) {
    if (aborted_ && !parser_->Done()) co_return Piece::Failure(Fail(*aborted_));
    co_return Piece::Success(std::string());
  }
  startClock();
  std::string out;
  std::optional<std::string> broke;
  bool ended = false;
  bool stalled = false;
  for (;;) {
    if (gzip_ && rawPos_ < raw_.size()) {
      std::string_view coded(raw_.data() + rawPos_, raw_.size() - rawPos_);
      if (auto err = gzip_->Decode(coded, out, PIECE_SIZE)) {
        broke = *err;
        break;
      }
      rawPos_ = raw_.size() - coded.size();
      if (!out.empty()) break;
      continue;
    }
    if (parser_->Done()) {
      if (gzip_ && !gzip_->Ended()) broke = "gzip: unexpected end of data";
      ended = true;
      break;
    }
    if (in_.size() == 0 || stalled) {
      if (auto err = co_await readBodyBytes()) {
        broke = *err;
        break;
      }
      if (parser_->Done()) continue;  // the close ended it
    }
    std::string& into = gzip_ ? raw_ : out;
    if (gzip_) rawPos_ = 0;
    // As above: no more room than the bytes at hand.
    into.resize(std::min(in_.size(), PIECE_SIZE));
    auto got = takeBody(into.data(), into.size(), stalled);
    into.resize(got.Ok() ? got.value : 0);
    if (!got.Ok()) {
      broke = *got.error;
      break;
    }
    if (!gzip_ && !out.empty()) break;
  }
  stopClock();
  if (broke) {
    closeConnection();
    bodyFailure_ = Fail(*broke);
    finish();
    co_return Piece::Failure(*bodyFailure_);
  }
  if (ended) {
    releaseConnection();
    finish();
  }
  co_return Piece::Success(std::move(out));
}

}  // namespace frame::client
