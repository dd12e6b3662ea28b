// The outbound client on its callers' loops: a call made on one of the
// client's loops (its own io_context included) runs there, in the caller's
// own coroutine; a call from anywhere else is handed to the client's own
// io_context, which one thread runs.

#include "frame/client/net_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frame/client/call.h"
#include "frame/client/connection.h"
#include "frame/client/loop_state.h"

namespace frame {

namespace asio = boost::asio;
using client::Call;
using client::LoopState;

namespace {

// A caller on the state's loop (the loop's one thread) runs the call itself.
bool runsHere(const LoopState& state, const asio::any_io_executor& caller) {
  // Compares the contexts by address, so two different executors of the same io_context count as
  // the same loop.
  return &asio::query(caller, asio::execution::context) == state.context;
}

}  // namespace

// The stream's hold on its call; letting go ends the call on its loop.
class ClientStream::Source {
 public:
  Source(std::shared_ptr<Call> call, std::shared_ptr<LoopState> state)
      : call_(std::move(call)), state_(std::move(state)) {}
  ~Source() {
    // Runs at once when already on the loop's thread, otherwise it is queued there. The lambda
    // owns the moved pointer, which keeps the call alive until Abandon has run.
    asio::dispatch(state_->ex, [call = std::move(call_)] { call->Abandon(); });
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  asio::awaitable<Result<std::string>> Read() {
    auto caller = co_await asio::this_coro::executor;
    if (runsHere(*state_, caller)) co_return co_await call_->ReadPiece();
    // Counts as outstanding work on the caller's context, so that its run() does not return for
    // lack of work while the piece is read on the other loop.
    auto work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    auto read = [call = call_]() -> asio::awaitable<Result<std::string>> { co_return co_await call->ReadPiece(); };
    auto piece = co_await asio::co_spawn(state_->ex, std::move(read), asio::use_awaitable);
    co_return piece;
  }
  std::size_t BodyLimit() const { return call_->BodyLimit(); }
  std::string OverLimit() const { return call_->OverLimit(); }

 private:
  std::shared_ptr<Call> call_;
  std::shared_ptr<LoopState> state_;
};

NetClient::NetClient(asio::io_context& ioc, ClientOptions options, std::vector<asio::io_context*> loops,
                     client::Connector connector)
    : ioc_(ioc), options_(options), loops_(std::move(loops)) {
  // Filled in while still mutable, then kept through a pointer to const, because calls on several
  // loops read it at the same time.
  auto shared = std::make_shared<client::ClientShared>();
  shared->options = options_;
  shared->connect = connector ? std::move(connector) : client::Connector(client::MakeTcpConnection);
  shared_ = std::move(shared);
  // Built now, one per loop, so that finding a caller's needs no lock.
  auto stateOf = [](asio::io_context& loop) {
    auto state = std::make_shared<LoopState>();
    state->ex = loop.get_executor();
    state->context = &loop;
    return state;
  };
  for (asio::io_context* loop : loops_) {
    states_.push_back(stateOf(*loop));
    // If ioc is among the loops, its state doubles as the client's own: loops {a, ioc} give two
    // states, and loops {a} also give two, the second added below.
    if (loop == &ioc_) own_ = states_.back();
  }
  if (!own_) {
    own_ = stateOf(ioc_);
    states_.push_back(own_);
  }
}

NetClient::~NetClient() {
  // On each loop, if it runs again; otherwise its end takes the state along.
  for (auto& state : states_) asio::post(state->ex, [state] { state->Close(); });
}

std::shared_ptr<LoopState> NetClient::stateFor(const asio::any_io_executor& caller) const {
  asio::execution_context* context = &asio::query(caller, asio::execution::context);
  for (const auto& state : states_)
    if (state->context == context) return state;
  // A caller on an unknown context gets the client's own state; runsHere then says no, and the
  // work is spawned over there.
  return own_;
}

asio::awaitable<Result<ClientResponse>> NetClient::Do(ClientRequest request) {
  auto caller = co_await asio::this_coro::executor;
  auto state = stateFor(caller);
  if (runsHere(*state, caller)) {
    auto call = std::make_shared<Call>(shared_, state, std::move(request), caller, false);
    co_return co_await call->Run();
  }
  auto work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
  // mutable lets the request be moved out of the capture, so the lambda can run only once. The
  // caller's executor goes along because the body reader has to run on it.
  auto run = [shared = shared_, state, request = std::move(request),
              caller]() mutable -> asio::awaitable<Result<ClientResponse>> {
    auto call = std::make_shared<Call>(shared, state, std::move(request), caller, false);
    co_return co_await call->Run();
  };
  // The call runs on the state's loop, and use_awaitable resumes this coroutine on the caller's
  // executor with the result.
  auto answer = co_await asio::co_spawn(state->ex, std::move(run), asio::use_awaitable);
  co_return answer;
}

asio::awaitable<Result<ClientStream>> NetClient::Open(ClientRequest request) {
  auto caller = co_await asio::this_coro::executor;
  auto state = stateFor(caller);
  // One lambda serves both paths below: awaited directly on the caller's loop, or spawned on the
  // client's own.
  auto run = [shared = shared_, state, request = std::move(request),
              caller]() mutable -> asio::awaitable<Result<ClientStream>> {
    auto call = std::make_shared<Call>(shared, state, std::move(request), caller, true);
    auto head = co_await call->Run();
    if (!head.Ok()) co_return Result<ClientStream>::Failure(std::move(*head.error));
    // From here the stream's Source holds the call, so dropping the stream abandons it.
    co_return Result<ClientStream>::Success(
        ClientStream(std::move(head.value), std::make_shared<ClientStream::Source>(std::move(call), state)));
  };
  // The coroutine uses the lambda's captures, which stay valid because run lives in this frame
  // until the await is over.
  if (runsHere(*state, caller)) co_return co_await run();
  auto work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
  auto stream = co_await asio::co_spawn(state->ex, std::move(run), asio::use_awaitable);
  co_return stream;
}

ClientStream::ClientStream(ClientResponse head, std::shared_ptr<Source> source)
    : head_(std::move(head)), source_(std::move(source)) {}
ClientStream::~ClientStream() = default;
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;

asio::awaitable<Result<std::string>> ClientStream::Read() {
  // A stream that was default-made, moved from, or ended by ReadAll over the limit has no source.
  if (!source_) co_return Result<std::string>::Failure("no answer body");
  co_return co_await source_->Read();
}

asio::awaitable<Result<ClientResponse>> ClientStream::ReadAll() {
  ClientResponse out = head_;
  // Without a source the limit does not matter: the first Read fails, and the result is the head
  // marked truncated.
  const std::size_t limit = source_ ? source_->BodyLimit() : 0;
  for (;;) {
    auto piece = co_await Read();
    if (!piece.Ok()) {
      // A body that breaks off still counts as success; the flag is the only sign of it, and the
      // reason is dropped.
      out.bodyTruncated = true;
      break;
    }
    if (piece.value.empty()) break;
    // Compares with the space left instead of adding, so nothing overflows: at limit 100 with 90
    // bytes held, a piece of 10 passes and one of 11 fails. min keeps the subtraction from going
    // below zero.
    if (limit && piece.value.size() > limit - std::min(limit, out.body.size())) {
      // The text is fetched first, because the source is gone after the reset.
      auto failure = source_->OverLimit();
      source_.reset();  // ends the call
      co_return Result<ClientResponse>::Failure(std::move(failure));
    }
    out.body += piece.value;
  }
  co_return Result<ClientResponse>::Success(std::move(out));
}

}  // namespace frame
