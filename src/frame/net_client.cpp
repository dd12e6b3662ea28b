#include "frame/net_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>

#include <boost/url/parse.hpp>

#include "frame/curl_multi.h"
#include "frame/masking.h"
#include "frame/prefault.h"
#include "frame/text.h"

namespace frame {

namespace asio = boost::asio;

namespace {

// Header lines lose blanks and line ends at either end.
std::string_view trimLine(std::string_view s) { return Trim(s, " \t\r\n"); }

using Answer = Result<ClientResponse>;

constexpr std::size_t PIECE_SIZE = 64 * 1024;
// Body bytes of a streamed answer that may wait unread before the transfer
// pauses (plus at most one write of curl's).
constexpr std::size_t INBOX_LIMIT = 64 * 1024;
// How far ahead of its arrival a large body held whole is backed by memory.
constexpr std::size_t PREFAULT_STEP = std::size_t{1} << 20;
// With no idle limit, connections stay reusable for as long as the peer keeps them.
constexpr long CONNECTION_MAX_AGE_S = LONG_MAX / 2;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

template <class Headers>
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return &v;
  return nullptr;
}

bool hasBodyByDefault(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

bool isLoopbackHost(std::string_view host) {
  return EqualFold(host, "localhost") || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// Proxy for a URL taken from the environment. curl reads the variables
// itself, except the upper-case HTTP_PROXY; loopback targets never go
// through a proxy. nullopt leaves curl's own choice in place.
std::optional<std::string> environmentProxy(const std::string& url) {
  CURLU* parsed = curl_url();
  std::optional<std::string> proxy;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed, CURLUPART_HOST, &host, 0);
    if (host && isLoopbackHost(host)) {
      proxy = "";
    } else if (scheme && std::string_view(scheme) == "http" && !std::getenv("http_proxy")) {
      if (const char* upper = std::getenv("HTTP_PROXY"); upper && *upper) proxy = upper;
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return proxy;
}

// The path and query of an http(s) URL exactly as written, when it has an
// origin-form one: what follows the authority, which ends (as curl ends it)
// at the first "/", "?" or "#".
std::optional<std::string> writtenTarget(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto end = url.find_first_of("/?#", scheme + 3);
  if (end == std::string_view::npos || url[end] != '/') return std::nullopt;
  return std::string(url.substr(end));
}

// Where a Location header leads from url, resolved as RFC 3986 says and
// without a fragment; nullopt when it leads to no http(s) URL.
std::optional<std::string> resolveLocation(const std::string& url, const std::string& location) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
      out = full;
    curl_free(scheme);
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

// Whether a redirect target keeps the scheme, host and port of the URL it
// came from (default ports made explicit, host names without case).
bool sameOrigin(const std::string& from, const std::string& to) {
  struct Origin {
    std::string scheme, host, port;
  };
  auto origin = [](const std::string& url) -> std::optional<Origin> {
    CURLU* u = curl_url();
    std::optional<Origin> out;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = Origin{ToLower(scheme), ToLower(host), port};
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return out;
  };
  auto a = origin(from);
  auto b = origin(to);
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

}  // namespace

// Easy handles of ended transfers, reset and kept for the next ones: a fresh
// handle costs curl a large allocation and its whole set-up. Connections
// live in the multi handles, so nothing of a peer stays with a handle here.
class EasyPool {
 public:
  // keep: handles kept at most, enough for the transfers that usually run
  // at once; beyond that a burst costs fresh handles rather than memory
  // kept for good.
  explicit EasyPool(std::size_t keep) : keep_(keep) {}
  ~EasyPool() {
    for (CURL* easy : idle_) cleanup(easy);
  }
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;

  CURL* Take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }
  // Takes back a handle that is in no multi handle. The reset drops every
  // option (and with them the pointers into the transfer that set them).
  void Give(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < keep_) {
        idle_.push_back(easy);
        return;
      }
    }
    cleanup(easy);
  }

 private:
  // A reset handle would have curl set SIGPIPE aside and back around its
  // clean-up, two system calls per handle; like every transfer, the
  // clean-up needs no signal handling (curl sends with MSG_NOSIGNAL).
  static void cleanup(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_cleanup(easy);
  }

  const std::size_t keep_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

namespace {

struct EasyReturn {
  std::shared_ptr<EasyPool> pool;
  void operator()(CURL* easy) const { pool->Give(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using ReadHandler = asio::any_completion_handler<void(Result<std::string>)>;

// One request on its way: owns the easy handle and the state its callbacks
// fill. Callbacks and completion run on the multi handle's strand; the body
// reader runs on the caller's executor. A streamed answer (Open) completes
// the call with its head and then hands its body to ClientStream::Read
// through a bounded inbox.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(const ClientOptions& options, ClientRequest request, asio::any_io_executor caller,
           const std::shared_ptr<CurlMulti>& multi, std::shared_ptr<EasyPool> pool, bool streamsAnswer)
      : options_(options),
        request_(std::move(request)),
        caller_(std::move(caller)),
        multi_(multi),
        strand_(multi->GetStrand()),
        easy_(nullptr, EasyReturn{std::move(pool)}),
        streamsAnswer_(streamsAnswer),
        headerTimer_(strand_),
        deadline_(strand_) {}

  bool Streams() const { return static_cast<bool>(request_.bodyReader); }

  // Reads the first piece before anything is sent: a body that turns out
  // empty goes out like an absent one, not as an empty chunked body.
  asio::awaitable<Error> ReadFirstPiece() {
    piece_.resize(PIECE_SIZE);
    auto piece = co_await readFirstPiece();
    if (!piece.Ok()) co_return fail(*piece.error);
    const std::size_t n = piece.value;
    if (n == 0) {
      request_.bodyReader = nullptr;
      if (hasBodyByDefault(request_.method)) request_.body = std::string();
    } else {
      pieceLen_ = std::min(n, piece_.size());
    }
    co_return std::nullopt;
  }

  Error Prepare();

  // Signature: void(Answer) for Do, void(Result<ClientStream>) for Open.
  template <class Signature, class Handler>
  static void Launch(std::shared_ptr<Transfer> self, Handler&& handler) {
    self->work_ = asio::prefer(self->caller_, asio::execution::outstanding_work.tracked);
    // Swapped in: move assignment of any_completion_handler recurses in this Boost.
    if constexpr (std::is_same_v<Signature, void(Answer)>)
      asio::any_completion_handler<void(Answer)>(std::forward<Handler>(handler)).swap(self->handler_);
    else
      asio::any_completion_handler<void(Result<ClientStream>)>(std::forward<Handler>(handler))
          .swap(self->streamHandler_);
    auto strand = self->strand_;
    asio::post(strand, [self = std::move(self)] { self->start(); });
  }

  const CurlMulti::Strand& GetStrand() const { return strand_; }
  std::size_t BodyLimit() const { return options_.maxBodyBytes; }
  std::string OverLimit() const {
    return fail("answer body exceeds " + std::to_string(options_.maxBodyBytes) + " bytes");
  }
  // On the strand: the next piece of a streamed body for the handler, now
  // or once there is one; `work` keeps the reader's context running.
  void StartRead(ReadHandler handler, asio::any_io_executor work);
  // On the strand: the stream was let go; a transfer still running ends.
  void Abandon();

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* userp);
  static size_t onWrite(char* data, size_t size, size_t count, void* userp);
  static size_t onRead(char* data, size_t size, size_t count, void* userp);
  static int onPrereq(void* userp, char*, char*, int, int);

  // Failures name the request as the caller made it, whatever redirects did;
  // they end up in logs, so the URL's query is masked.
  // Named only when needed (most transfers never fail), and before a
  // redirect changes the request.
  const std::string& name() const {
    if (named_.empty()) named_ = OperationName(request_.method) + " \"" + MaskUri(request_.url) + "\": ";
    return named_;
  }
  std::string fail(std::string_view reason) const { return name() + std::string(reason); }
  std::string describe(CURLcode rc) const {
    std::string text = curl_easy_strerror(rc);
    if (errbuf_[0] != '\0' && text != errbuf_) text += std::string(": ") + errbuf_;
    return fail(text);
  }

  void start();
  void onDone(CURLcode rc);
  void complete(Answer answer);
  static asio::awaitable<Result<std::size_t>> readPiece(BodyReader reader, asio::mutable_buffer buf);
  void readNextPiece();
  void onPiece(Result<std::size_t> piece);
  void afterReader(std::function<void()> then);
  void stopUpload();
  void armHeaderTimer();
  void disarmHeaderTimer() {
    ++headerTimerGeneration_;
    headerTimer_.cancel();
  }
  void runDeadline();
  void holdDeadline();
  void finishHeaders();
  void reserveAnnouncedBody();
  std::optional<std::string> redirectTarget() const;
  void follow(std::string url);
  void deliverHead(ClientResponse head);
  void answerRead(ReadHandler handler, asio::any_io_executor work);
  void wakeReader();

  // What is left of the overall time-out; the call's budget runs from its
  // start, across the wait for the body's first piece and every redirect.
  std::chrono::steady_clock::duration remaining() const {
    return options_.overallTimeout - (std::chrono::steady_clock::now() - begun_);
  }
  long remainingMs() const {
    if (options_.overallTimeout.count() <= 0) return 0;  // none
    // 0 would mean none to curl: a spent budget still ends the transfer.
    return std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(remaining()).count()));
  }
  asio::awaitable<Result<std::size_t>> readFirstPiece();

  const ClientOptions options_;
  const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  mutable std::string named_;
  ClientRequest request_;
  asio::any_io_executor caller_;
  std::weak_ptr<CurlMulti> multi_;
  CurlMulti::Strand strand_;

  std::unique_ptr<CURL, EasyReturn> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headerList_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool askedGzip_ = false;

  ClientResponse response_;
  int blockStatus_ = 0;  // status of the header block being read
  bool headersComplete_ = false;
  std::optional<std::string> next_;  // where the answer being read redirects to
  int redirects_ = 0;

  std::vector<char> piece_;  // the body reader writes here only while readInFlight_
  std::size_t piecePos_ = 0;
  std::size_t pieceLen_ = 0;
  bool bodyEnded_ = false;
  bool readInFlight_ = false;
  bool uploadStopped_ = false;
  std::optional<std::string> readerError_;
  asio::cancellation_signal cancelRead_;  // emitted on the strand only
  std::function<void()> afterRead_;       // what waits for the read in flight

  const bool streamsAnswer_;
  bool headDelivered_ = false;
  bool overLimit_ = false;                  // Do: the body outgrew maxBodyBytes
  std::size_t prefaulted_ = 0;              // Do: the body's bytes backed ahead
  std::string inbox_;                       // streamed body bytes not yet read
  bool receivePaused_ = false;              // the inbox is full, curl holds the rest
  std::optional<std::string> bodyFailure_;  // why a streamed body broke off
  ReadHandler pendingRead_;
  asio::any_io_executor readWork_;

  asio::steady_timer headerTimer_;
  unsigned headerTimerGeneration_ = 0;

  // The overall time-out of a streamed answer, kept here rather than by
  // curl: it stops while the transfer waits for its reader, so that a slow
  // reader of a large body is not cut off for the backend's time.
  asio::steady_timer deadline_;
  unsigned deadlineGeneration_ = 0;
  bool deadlineStarted_ = false;
  std::chrono::steady_clock::duration budget_{};
  std::chrono::steady_clock::time_point runningSince_;

  bool finished_ = false;
  asio::any_completion_handler<void(Answer)> handler_;
  asio::any_completion_handler<void(Result<ClientStream>)> streamHandler_;
  asio::any_io_executor work_;
};

}  // namespace

// The stream's hold on its transfer; letting go ends the transfer.
class ClientStream::Source {
 public:
  explicit Source(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~Source() {
    auto strand = transfer_->GetStrand();
    asio::post(strand, [transfer = std::move(transfer_)] { transfer->Abandon(); });
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  template <class Handler>
  void Read(Handler&& handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    ReadHandler h(std::forward<Handler>(handler));
    asio::post(transfer_->GetStrand(), [transfer = transfer_, h = std::move(h), work = std::move(work)]() mutable {
      transfer->StartRead(std::move(h), std::move(work));
    });
  }
  std::size_t BodyLimit() const { return transfer_->BodyLimit(); }
  std::string OverLimit() const { return transfer_->OverLimit(); }

 private:
  std::shared_ptr<Transfer> transfer_;
};

namespace {

Error Transfer::Prepare() {
  for (const auto& [name, value] : request_.headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      return fail("invalid header field " + name);
  }
  easy_.reset(easy_.get_deleter().pool->Take());
  if (!easy_) return fail("curl_easy_init failed");
  CURL* e = easy_.get();

  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, streamsAnswer_ ? 0L : remainingMs());
  auto connectLimit = options_.connectTimeout;
  if (request_.url.size() >= 8 && EqualFold(std::string_view(request_.url).substr(0, 8), "https://"))
    connectLimit += options_.tlsHandshakeTimeout;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  if (options_.keepAlive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepAlive.count()));
  }
  // curl drops a cached connection idle longer than this when a transfer
  // starts; the multi's own timer closes them when none does.
  long maxAge = CONNECTION_MAX_AGE_S;
  if (options_.idleConnectionTimeout.count() > 0)
    maxAge = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options_.idleConnectionTimeout).count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, maxAge);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(options_.expectContinueTimeout.count()));
  if (!options_.verifyTls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // The target goes out as the caller wrote it: no dot segments removed, no
  // bytes re-encoded, nothing after a "#" dropped. Through a proxy the
  // target must be the whole URL, so there curl writes it itself.
  bool direct = true;
  if (!options_.useEnvProxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // also keeps curl from reading the environment
  } else if (auto proxy = environmentProxy(request_.url)) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());  // curl copies option strings
    direct = proxy->empty();
  } else {
    direct = false;
  }
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  if (direct) {
    if (auto target = writtenTarget(request_.url)) curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, target->c_str());
  }
  // Redirects are followed here, not by curl (see follow).
  askedGzip_ = options_.gzip && request_.method != "HEAD" && !findHeader(request_.headers, "Accept-Encoding") &&
               !findHeader(request_.headers, "Range");
  if (askedGzip_) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  // A proxy's answer to CONNECT is no answer of the request's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

  if (!request_.body && !Streams() && hasBodyByDefault(request_.method)) request_.body = std::string();
  const bool sendsBody = request_.body || Streams();
  if (request_.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    // POST mode carries a body for any method; the verb itself is custom.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (request_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  } else if (request_.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  if (request_.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body->data());
  } else if (Streams()) {
    // No size given: curl sends HTTP/1.1 chunked coding.
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
  }

  // Only what the caller asked for goes out: no default Accept, no form
  // Content-Type for bodies, and no Expect (our peers never answer it).
  static constexpr const char* UNSENT[] = {"Accept", "Content-Type", "Expect"};
  if (request_.headers.empty()) {
    // The same list for every such request; curl only reads it.
    static curl_slist* const NONE_SENT = [] {
      curl_slist* list = nullptr;
      for (const char* name : UNSENT) list = curl_slist_append(list, (std::string(name) + ":").c_str());
      return list;
    }();
    headerList_.reset();
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, NONE_SENT);
    return std::nullopt;
  }
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (const auto& [name, value] : request_.headers)
    append(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends an empty value
  for (const char* name : UNSENT)
    if (!findHeader(request_.headers, name)) append(std::string(name) + ":");
  headerList_.reset(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return std::nullopt;
}

void Transfer::start() {
  // One budget for the whole call, redirects included.
  if (streamsAnswer_ && !deadlineStarted_ && options_.overallTimeout.count() > 0) {
    deadlineStarted_ = true;
    budget_ = std::max(remaining(), std::chrono::steady_clock::duration::zero());
    runDeadline();
  }
  auto multi = multi_.lock();
  if (!multi) return complete(Answer::Failure(fail("client closed")));
  if (auto error = multi->Add(easy_.get(), [self = shared_from_this()](CURLcode rc) { self->onDone(rc); }))
    complete(Answer::Failure(fail(*error)));
}

void Transfer::onDone(CURLcode rc) {
  // Nothing goes on while a read of the caller's body is in flight: the
  // caller resumes only once its body is no longer being read.
  if (readInFlight_) return afterReader([self = shared_from_this(), rc] { self->onDone(rc); });
  if (rc == CurlMulti::CLOSED) return complete(Answer::Failure(fail("client closed")));
  if (readerError_) return complete(Answer::Failure(fail(*readerError_)));
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  response_.status = static_cast<int>(status);
  if (rc == CURLE_OK && next_) {
    if (redirects_ == options_.maxRedirects)
      return complete(Answer::Failure(fail("stopped after " + std::to_string(redirects_) + " redirects")));
    ++redirects_;
    return follow(std::move(*next_));
  }
  if (overLimit_) return complete(Answer::Failure(OverLimit()));
  if (rc == CURLE_OK) {
    finishHeaders();
    return complete(Answer::Success(std::move(response_)));
  }
  // A redirect that was about to be followed is no answer. A streamed body
  // that breaks off tells its reader so.
  if (headersComplete_ && !next_ && !streamsAnswer_) {
    finishHeaders();
    response_.bodyTruncated = true;
    return complete(Answer::Success(std::move(response_)));
  }
  complete(Answer::Failure(describe(rc)));
}

void Transfer::finishHeaders() {
  if (!askedGzip_) return;
  const std::string* coding = findHeader(response_.headers, "Content-Encoding");
  if (!coding || coding->empty() || EqualFold(*coding, "identity")) return;
  // curl decoded the body: the coding and the length no longer describe it.
  std::erase_if(response_.headers, [](const auto& h) {
    return EqualFold(h.first, "Content-Encoding") || EqualFold(h.first, "Content-Length");
  });
}

// The redirect the answer just read asks for, when it is one to follow.
std::optional<std::string> Transfer::redirectTarget() const {
  const int s = blockStatus_;
  if (options_.maxRedirects == 0 || (s != 301 && s != 302 && s != 303 && s != 307 && s != 308)) return std::nullopt;
  const std::string* location = findHeader(response_.headers, "Location");
  if (!location || location->empty()) return std::nullopt;
  // 307 and 308 ask for the same body again; a streamed one is gone, so the
  // redirect itself is the answer.
  if ((s == 307 || s == 308) && Streams()) return std::nullopt;
  auto target = resolveLocation(request_.url, *location);
  // Elsewhere is not followed: the backend must not make us fetch other
  // hosts' or ports' pages for it. Every hop stays on the first one's origin.
  if (!target || !sameOrigin(request_.url, *target)) return std::nullopt;
  return target;
}

// The next request of a redirect chain. 307 and 308 repeat the request;
// the others turn anything but GET and HEAD into a GET without a body.
void Transfer::follow(std::string url) {
  disarmHeaderTimer();
  name();  // of the request as the caller made it
  if (blockStatus_ != 307 && blockStatus_ != 308 && request_.method != "GET" && request_.method != "HEAD") {
    request_.method = "GET";
    request_.body.reset();
    request_.bodyReader = nullptr;
    std::erase_if(request_.headers, [](const auto& h) { return EqualFold(h.first, "Content-Type"); });
  }
  request_.url = std::move(url);
  response_ = ClientResponse();
  blockStatus_ = 0;
  headersComplete_ = false;
  next_.reset();
  if (auto error = Prepare()) return complete(Answer::Failure(*error));
  start();
}

void Transfer::complete(Answer answer) {
  if (finished_) return;
  if (readInFlight_) {
    auto deferred = std::make_shared<Answer>(std::move(answer));
    return afterReader([self = shared_from_this(), deferred] { self->complete(std::move(*deferred)); });
  }
  finished_ = true;
  disarmHeaderTimer();
  ++deadlineGeneration_;
  deadline_.cancel();
  easy_.reset();  // out of the multi handle already; cleaned up on the strand
  // The reader may refer to the caller's request, which ends with the call.
  request_.bodyReader = nullptr;
  // A streamed answer whose head never came on its own (nothing else
  // should get here) is complete with its body in the inbox.
  if (streamsAnswer_ && !headDelivered_ && answer.Ok())
    deliverHead(ClientResponse{answer.value.status, answer.value.headers, {}, false});
  // The caller's io_context may be gone as soon as the handler has run, and a
  // strand executor touches its service when destroyed. So every copy of the
  // caller's executor is dropped while the tracked one keeps that context
  // running, and the tracked one goes last (a strand releases its state
  // before its work count).
  auto work = std::move(work_);
  caller_ = asio::any_io_executor();
  if (headDelivered_) {
    // The end of a streamed body: its reader learns how it ended.
    if (!answer.Ok()) bodyFailure_ = std::move(answer.error);
    return wakeReader();
  }
  if (streamsAnswer_) {
    asio::post(work, [handler = std::move(streamHandler_), error = std::move(*answer.error)]() mutable {
      std::move(handler)(Result<ClientStream>::Failure(std::move(error)));
    });
    return;
  }
  asio::post(work, [handler = std::move(handler_), answer = std::move(answer)]() mutable {
    std::move(handler)(std::move(answer));
  });
}

void Transfer::deliverHead(ClientResponse head) {
  headDelivered_ = true;
  ClientStream stream(std::move(head), std::make_shared<ClientStream::Source>(shared_from_this()));
  asio::post(work_, [handler = std::move(streamHandler_), stream = std::move(stream)]() mutable {
    std::move(handler)(Result<ClientStream>::Success(std::move(stream)));
  });
}

void Transfer::StartRead(ReadHandler handler, asio::any_io_executor work) {
  if (inbox_.empty() && !finished_) {
    handler.swap(pendingRead_);
    readWork_ = std::move(work);
    return;
  }
  answerRead(std::move(handler), std::move(work));
  // Room again: curl hands over what it held back and reads on.
  if (receivePaused_ && !finished_) {
    receivePaused_ = false;
    runDeadline();
    if (auto multi = multi_.lock()) multi->Resume(easy_.get());
  }
}

void Transfer::answerRead(ReadHandler handler, asio::any_io_executor work) {
  auto piece = !inbox_.empty() ? Result<std::string>::Success(std::exchange(inbox_, std::string()))
               : bodyFailure_  ? Result<std::string>::Failure(*bodyFailure_)
                               : Result<std::string>::Success(std::string());
  asio::post(work, [handler = std::move(handler), piece = std::move(piece)]() mutable {
    std::move(handler)(std::move(piece));
  });
}

void Transfer::wakeReader() {
  if (!pendingRead_) return;
  ReadHandler handler;
  handler.swap(pendingRead_);
  answerRead(std::move(handler), std::move(readWork_));
}

void Transfer::Abandon() {
  if (finished_) return;
  if (auto multi = multi_.lock()) multi->Remove(easy_.get());
  complete(Answer::Failure(fail("answer abandoned")));
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx or a followed redirect) starts over.
    self->disarmHeaderTimer();
    self->response_.headers.clear();
    self->response_.body.clear();
    self->headersComplete_ = false;
    self->next_.reset();
    self->blockStatus_ = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) self->blockStatus_ = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (trimLine(line).empty()) {
    self->headersComplete_ = self->blockStatus_ >= 200;
    if (self->headersComplete_) {
      self->next_ = self->redirectTarget();
      // (Trailers end with a blank line too; the head goes out once.)
      if (self->streamsAnswer_ && !self->next_ && !self->headDelivered_) {
        self->finishHeaders();
        self->deliverHead(ClientResponse{self->blockStatus_, self->response_.headers, {}, false});
      }
      // A final answer >= 300 while the body is still being sent ends the
      // upload, as curl itself then stops sending; but a read callback
      // paused for the caller's next piece would hold the transfer open
      // until the caller sent more. So the read is called off and curl let
      // go, and the answer reaches the caller at once.
      if (self->blockStatus_ >= 300 && self->Streams() && !self->bodyEnded_ && !self->uploadStopped_) {
        self->uploadStopped_ = true;
        asio::post(self->strand_, [self = self->shared_from_this()] { self->stopUpload(); });
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !self->response_.headers.empty()) {
    auto& value = self->response_.headers.back().second;
    value += ' ';
    value += trimLine(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  if (self->response_.headers.empty()) self->response_.headers.reserve(16);  // one allocation for most answers
  self->response_.headers.emplace_back(std::string(trimLine(line.substr(0, colon))),
                                       std::string(trimLine(line.substr(colon + 1))));
  return n;
}

size_t Transfer::onWrite(char* data, size_t size, size_t count, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const std::size_t n = size * count;
  if (self->next_) return n;  // a redirect's own body is dropped
  if (self->streamsAnswer_) {
    // A full inbox holds the transfer (curl keeps this piece) until the
    // reader has taken it.
    if (self->inbox_.size() >= INBOX_LIMIT) {
      if (!self->receivePaused_) self->holdDeadline();
      self->receivePaused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->inbox_.append(data, n);
    self->wakeReader();
    return n;
  }
  // Counted after decoding, so a small compressed body cannot grow without end.
  const std::size_t limit = self->options_.maxBodyBytes;
  if (limit && n > limit - std::min(limit, self->response_.body.size())) {
    self->overLimit_ = true;
    return 0;  // a short count ends the transfer
  }
  std::string& body = self->response_.body;
  if (body.empty()) self->reserveAnnouncedBody();
  // A large body is backed a step ahead of what has arrived, not all at
  // once: the announced length is only a claim.
  if (body.capacity() >= MIN_PREFAULT_BYTES && body.size() + n > self->prefaulted_) {
    const std::size_t upTo = std::min(body.capacity(), body.size() + n + PREFAULT_STEP);
    PrefaultForWriting(body.data() + body.size(), upTo - body.size());
    self->prefaulted_ = upTo;
  }
  body.append(data, n);
  return n;
}

// A body read whole takes the room its announced length asks for at once,
// within the limit, instead of growing (and copying) its way there.
void Transfer::reserveAnnouncedBody() {
  const std::string* length = findHeader(response_.headers, "Content-Length");
  if (!length) return;
  // A coded body's length says nothing of the decoded one, and a reserve
  // off the power-of-two steps could make its last growth overshoot the limit.
  const std::string* coding = findHeader(response_.headers, "Content-Encoding");
  if (coding && !coding->empty() && !EqualFold(*coding, "identity")) return;
  std::size_t announced = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
  if (ec != std::errc() || end != length->data() + length->size()) return;
  // Without a limit, a peer's claim alone reserves no more than this.
  constexpr std::size_t UNLIMITED_RESERVE_CAP = std::size_t{64} << 20;
  announced = std::min(announced, options_.maxBodyBytes ? options_.maxBodyBytes : UNLIMITED_RESERVE_CAP);
  try {
    response_.body.reserve(announced);
  } catch (const std::exception&) {
    // Not fatal: the body grows as it arrives, and curl's callback must not throw.
  }
}

int Transfer::onPrereq(void* userp, char*, char*, int, int) {
  auto* self = static_cast<Transfer*>(userp);
  // A streamed body starts the wait only once its last piece went out.
  if (!self->Streams() || self->bodyEnded_) self->armHeaderTimer();
  return CURL_PREREQFUNC_OK;
}

size_t Transfer::onRead(char* data, size_t size, size_t count, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  // After a failure, or an answer that came first, the body stays unended:
  // the peer never sees it complete.
  if (self->readerError_ || self->uploadStopped_) return CURL_READFUNC_ABORT;
  if (self->piecePos_ < self->pieceLen_) {
    std::size_t n = std::min(size * count, self->pieceLen_ - self->piecePos_);
    std::memcpy(data, self->piece_.data() + self->piecePos_, n);
    self->piecePos_ += n;
    return n;
  }
  if (self->bodyEnded_) {
    self->armHeaderTimer();
    return 0;
  }
  if (!self->readInFlight_) self->readNextPiece();
  return CURL_READFUNC_PAUSE;
}

asio::awaitable<Result<std::size_t>> Transfer::readPiece(BodyReader reader, asio::mutable_buffer buf) {
  try {
    co_return co_await reader(buf);
  } catch (const std::exception& e) {
    co_return Result<std::size_t>::Failure(e.what());
  }
}

// Under the overall time-out like every other wait of the call: a caller
// that announces a body and never sends it must not hold the call for good.
// At the limit the read gets a terminal cancellation and is waited for.
asio::awaitable<Result<std::size_t>> Transfer::readFirstPiece() {
  if (options_.overallTimeout.count() <= 0) co_return co_await readPiece(request_.bodyReader, asio::buffer(piece_));
  auto executor = co_await asio::this_coro::executor;
  auto read = [](BodyReader reader, asio::mutable_buffer buf) -> asio::awaitable<Result<std::size_t>> {
    // As for later pieces: the reader sees the cancellation, nothing is thrown at it.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await readPiece(std::move(reader), buf);
  };
  asio::steady_timer limit(executor, std::max(remaining(), std::chrono::steady_clock::duration::zero()));
  auto [order, thrown, piece, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read(request_.bodyReader, asio::buffer(piece_)), asio::deferred),
          limit.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(asio::cancellation_type::terminal), asio::use_awaitable);
  if (order[0] == 1)
    co_return Result<std::size_t>::Failure("Timeout was reached: no request body after " +
                                           std::to_string(options_.overallTimeout.count()) + " ms");
  if (thrown) co_return Result<std::size_t>::Failure("request body reader failed");
  co_return piece;
}

void Transfer::readNextPiece() {
  readInFlight_ = true;
  asio::co_spawn(
      caller_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        // A cancellation that finds no operation pending is seen by the
        // reader's next wait, not thrown at it.
        co_await asio::this_coro::throw_if_cancelled(false);
        auto piece = co_await readPiece(self->request_.bodyReader, asio::buffer(self->piece_));
        auto strand = self->strand_;
        asio::post(strand,
                   [self = std::move(self), piece = std::move(piece)]() mutable { self->onPiece(std::move(piece)); });
      },
      asio::bind_cancellation_slot(cancelRead_.slot(), asio::detached));
}

void Transfer::onPiece(Result<std::size_t> piece) {
  readInFlight_ = false;
  if (afterRead_) {
    // The read was cancelled because the body is no longer wanted; what it
    // brought does not matter.
    auto then = std::move(afterRead_);
    afterRead_ = nullptr;
    return then();
  }
  if (!piece.Ok())
    readerError_ = std::move(piece.error);
  else if (piece.value == 0)
    bodyEnded_ = true;
  else {
    piecePos_ = 0;
    pieceLen_ = std::min(piece.value, piece_.size());
  }
  if (finished_) return;
  if (auto multi = multi_.lock()) multi->Resume(easy_.get());
}

void Transfer::stopUpload() {
  afterReader([self = shared_from_this()] {
    if (self->finished_) return;
    if (auto multi = self->multi_.lock()) multi->Resume(self->easy_.get());
  });
}

// Runs `then` once no read of the caller's body is in flight, cancelling
// the one that is.
void Transfer::afterReader(std::function<void()> then) {
  if (!readInFlight_) return then();
  if (afterRead_) {  // already cancelled: queue behind what waits
    afterRead_ = [first = std::move(afterRead_), then = std::move(then)] {
      first();
      then();
    };
    return;
  }
  afterRead_ = std::move(then);
  cancelRead_.emit(asio::cancellation_type::terminal);
}

void Transfer::armHeaderTimer() {
  if (options_.responseHeaderTimeout.count() <= 0 || finished_) return;
  // curl's overall limit of a whole-answer call started before this wait
  // would, so when it is no longer it always ends the transfer first.
  if (!streamsAnswer_ && options_.overallTimeout.count() > 0 &&
      options_.responseHeaderTimeout >= options_.overallTimeout)
    return;
  const unsigned generation = ++headerTimerGeneration_;
  headerTimer_.expires_after(options_.responseHeaderTimeout);
  headerTimer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), generation](boost::system::error_code ec) {
        if (ec || generation != self->headerTimerGeneration_ || self->finished_) return;
        auto multi = self->multi_.lock();
        if (multi) multi->Remove(self->easy_.get());
        self->complete(Answer::Failure(self->fail("timeout awaiting response headers")));
      }));
}

void Transfer::runDeadline() {
  if (!deadlineStarted_ || finished_) return;
  const unsigned generation = ++deadlineGeneration_;
  runningSince_ = std::chrono::steady_clock::now();
  deadline_.expires_after(budget_);
  deadline_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), generation](boost::system::error_code ec) {
        if (ec || generation != self->deadlineGeneration_ || self->finished_) return;
        auto multi = self->multi_.lock();
        if (multi) multi->Remove(self->easy_.get());
        self->complete(Answer::Failure(self->fail("Timeout was reached: no whole answer after " +
                                                  std::to_string(self->options_.overallTimeout.count()) + " ms")));
      }));
}

void Transfer::holdDeadline() {
  if (!deadlineStarted_) return;
  ++deadlineGeneration_;
  deadline_.cancel();
  budget_ -= std::chrono::steady_clock::now() - runningSince_;
  if (budget_ < std::chrono::steady_clock::duration::zero()) budget_ = {};
}

}  // namespace

NetClient::NetClient(asio::io_context& ioc, ClientOptions options, std::vector<asio::io_context*> loops)
    : ioc_(ioc), options_(options), loops_(std::move(loops)) {
  initCurlOnce();
  // As many handles as the connections kept for one host on every loop.
  const auto loopCount = std::max<std::size_t>(1, loops_.size());
  easyPool_ = std::make_shared<EasyPool>(
      std::max<std::size_t>(32, static_cast<std::size_t>(std::max(0L, options_.maxIdlePerHost)) * loopCount));
}

NetClient::~NetClient() {
  // Runs on the strand if the io_context runs again; otherwise the
  // io_context's destruction drops the last reference and curl is cleaned up.
  for (auto& loop : caches_)
    for (auto& entry : loop.second.byOrigin)
      asio::post(entry.second->GetStrand(), [multi = entry.second] { multi->Close(); });
}

std::shared_ptr<CurlMulti> NetClient::multiFor(std::string_view url, const asio::any_io_executor& caller) {
  // The caller's loop, whatever the executor's kind on it (a strand, one
  // that tracks work); other callers' transfers run on the client's own.
  asio::io_context* loop = &ioc_;
  if (caller) {
    asio::execution_context* callers = &asio::query(caller, asio::execution::context);
    for (asio::io_context* candidate : loops_)
      if (static_cast<asio::execution_context*>(candidate) == callers) loop = candidate;
  }

  // Callers write few origins, always the same way: the URL's text up to
  // its path finds the cache again without parsing the URL.
  std::string_view written;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    written = url.substr(0, url.find_first_of("/?#", scheme + 3));
  if (!written.empty()) {
    std::lock_guard lock(mutex_);
    auto& caches = caches_[loop];
    if (auto it = caches.byWritten.find(written); it != caches.byWritten.end()) return it->second;
  }
  // scheme://authority, lower-cased; a URL that does not parse shares the
  // empty key (curl refuses it anyway).
  std::string origin;
  if (auto u = boost::urls::parse_uri(url)) {
    origin = ToLower(std::string(u->scheme()) + "://" + std::string(u->encoded_host()) + ":" + std::string(u->port()));
  }
  std::lock_guard lock(mutex_);
  auto& caches = caches_[loop];
  auto it = caches.byOrigin.find(origin);
  if (it == caches.byOrigin.end())
    it = caches.byOrigin
             .emplace(std::move(origin),
                      CurlMulti::Create(*loop, options_.maxIdlePerHost, options_.idleConnectionTimeout))
             .first;
  // Only spellings of a URL that parsed are remembered, and only so many.
  if (!written.empty() && !it->first.empty() && caches.byWritten.size() < MAX_WRITTEN_ORIGINS)
    caches.byWritten.emplace(std::string(written), it->second);
  return it->second;
}

asio::awaitable<Result<ClientResponse>> NetClient::Do(ClientRequest request) {
  auto caller = co_await asio::this_coro::executor;
  auto multi = multiFor(request.url, caller);
  auto transfer = std::make_shared<Transfer>(options_, std::move(request), caller, std::move(multi), easyPool_, false);
  if (transfer->Streams()) {
    if (auto error = co_await transfer->ReadFirstPiece()) co_return Answer::Failure(*error);
  }
  if (auto error = transfer->Prepare()) co_return Answer::Failure(*error);
  // The initiation hands its reference on, so the suspended frame does not
  // keep the transfer (which holds the frame's handler) alive. It is a named
  // object: g++ 12 mishandles temporaries inside a co_await expression.
  auto launch = [transfer = std::move(transfer)](auto handler) mutable {
    Transfer::Launch<void(Answer)>(std::move(transfer), std::move(handler));
  };
  Answer answer = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(std::move(launch),
                                                                                              asio::use_awaitable);
  co_return answer;
}

asio::awaitable<Result<ClientStream>> NetClient::Open(ClientRequest request) {
  auto caller = co_await asio::this_coro::executor;
  auto multi = multiFor(request.url, caller);
  auto transfer = std::make_shared<Transfer>(options_, std::move(request), caller, std::move(multi), easyPool_, true);
  if (transfer->Streams()) {
    if (auto error = co_await transfer->ReadFirstPiece()) co_return Result<ClientStream>::Failure(*error);
  }
  if (auto error = transfer->Prepare()) co_return Result<ClientStream>::Failure(*error);
  // As in Do; the stream that completes the call holds the transfer.
  auto launch = [transfer = std::move(transfer)](auto handler) mutable {
    Transfer::Launch<void(Result<ClientStream>)>(std::move(transfer), std::move(handler));
  };
  auto stream = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<ClientStream>)>(
      std::move(launch), asio::use_awaitable);
  co_return stream;
}

ClientStream::ClientStream(ClientResponse head, std::shared_ptr<Source> source)
    : head_(std::move(head)), source_(std::move(source)) {}
ClientStream::~ClientStream() = default;
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;

asio::awaitable<Result<std::string>> ClientStream::Read() {
  if (!source_) co_return Result<std::string>::Failure("no answer body");
  auto launch = [source = source_](auto handler) { source->Read(std::move(handler)); };
  auto piece = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::string>)>(
      std::move(launch), asio::use_awaitable);
  co_return piece;
}

asio::awaitable<Result<ClientResponse>> ClientStream::ReadAll() {
  ClientResponse out = head_;
  const std::size_t limit = source_ ? source_->BodyLimit() : 0;
  for (;;) {
    auto piece = co_await Read();
    if (!piece.Ok()) {
      out.bodyTruncated = true;
      break;
    }
    if (piece.value.empty()) break;
    if (limit && piece.value.size() > limit - std::min(limit, out.body.size())) {
      auto failure = source_->OverLimit();
      source_.reset();  // ends the transfer
      co_return Result<ClientResponse>::Failure(std::move(failure));
    }
    out.body += piece.value;
  }
  co_return Result<ClientResponse>::Success(std::move(out));
}

}  // namespace frame
