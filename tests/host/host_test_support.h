#pragma once
// Shared fixtures of the host tests: a stand-in for the host's configuration
// reader, a loopback backend and outbound clients.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "frame/client/net_client.h"
#include "frame/http/engine.h"
#include "frame/log/logger.h"
#include "support/fake_exchange.h"
#include "support/loopback_server.h"

namespace hosttest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

// A reader taking either "Section Field -f file" or "-f file Section Field",
// printing "Field = value" of [Section] in an ini file, failing when absent.
inline void WriteFakeGetcfg(const std::string& path) {
  std::ofstream(path) << R"(#!/bin/bash
if [ "$1" = "-f" ]; then file=$2; section=$3; key=$4; else section=$1; key=$2; file=$4; fi
inside=0
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    "[$section]") inside=1 ;;
    "["*"]") inside=0 ;;
    *) if [ $inside = 1 ] && [ "${line%% = *}" = "$key" ]; then printf '%s\n' "${line#* = }"; exit 0; fi ;;
  esac
done < "$file"
exit 1
)";
  ::chmod(path.c_str(), 0755);
}

inline std::string SysbaseIni(const std::string& hostName) {
  return "[System]\nServer Name = " + hostName + "\nTime Zone = UTC\n";
}

// What the loopback backend received.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::string contentType;
};

struct Reply {
  int status = 200;
  std::string body;
  bool stall = false;  // no answer at all: the connection stays open, silent
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port.
class LoopbackBackend {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  explicit LoopbackBackend(Handler handler)
      : handler_(std::move(handler)), server_([this](const auto& r) { return answer(r); }) {}

  std::string Base() const { return server_.Base(); }
  std::vector<Seen> Requests() const {
    std::vector<Seen> out;
    for (const auto& r : server_.Requests()) out.push_back(toSeen(r));
    return out;
  }
  void SetHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  static Seen toSeen(const testsupport::Received& r) {
    return {std::string(r.request.method_string()), std::string(r.request.target()), r.request.body(),
            std::string(r.request[http::field::content_type])};
  }

  testsupport::Answer answer(const testsupport::Received& r) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    const Reply reply = handler(toSeen(r));
    testsupport::Answer a;
    a.res.result(static_cast<http::status>(reply.status));
    a.res.body() = reply.body;
    a.stall = reply.stall;
    return a;
  }

  mutable std::mutex mutex_;
  Handler handler_;
  testsupport::LoopbackServer server_;
};

// Runs a handler that answers JSON for one GET of target; checks the status
// and the JSON type and gives the body.
inline std::string AskJson(const frame::NamedHandler& handler, const std::string& target, const std::string& clientIp) {
  asio::io_context ioc;
  frametest::FakeExchange exchange(ioc, "ignored body");
  auto req = frametest::MakeRequest(http::verb::get, target);
  frame::Context ctx(exchange, req, target.substr(0, target.find('?')), clientIp);
  frametest::RunContext(ctx, ioc, handler.fn);
  auto res = exchange.Response();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
  return res.body();
}

// One answer of AskAllJson: its body and how long after the start it came.
struct TimedAnswer {
  std::string body;
  std::chrono::milliseconds after{0};
};

// Runs every handler for one GET of its target at once on one io_context run
// by this thread, as one I/O loop would run them; the answers in the order
// of the handlers.
inline std::vector<TimedAnswer> AskAllJson(const std::vector<std::pair<frame::NamedHandler, std::string>>& asks,
                                           const std::string& clientIp) {
  asio::io_context ioc;
  const auto start = std::chrono::steady_clock::now();
  std::vector<TimedAnswer> answers(asks.size());
  std::vector<std::unique_ptr<frametest::FakeExchange>> exchanges;
  std::vector<http::request_header<>> requests;
  std::vector<std::unique_ptr<frame::Context>> contexts;
  requests.reserve(asks.size());
  for (const auto& [handler, target] : asks) {
    exchanges.push_back(std::make_unique<frametest::FakeExchange>(ioc, ""));
    requests.push_back(frametest::MakeRequest(http::verb::get, target));
    contexts.push_back(std::make_unique<frame::Context>(*exchanges.back(), requests.back(),
                                                        target.substr(0, target.find('?')), clientIp));
  }
  for (std::size_t i = 0; i < asks.size(); ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          co_await asks[i].first.fn(*contexts[i]);
          co_await contexts[i]->Finish();
          answers[i].after =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        },
        asio::detached);
  }
  ioc.run();
  for (std::size_t i = 0; i < asks.size(); ++i) answers[i].body = exchanges[i]->Response().body();
  return answers;
}

// A port on 127.0.0.1 where nothing listens.
inline unsigned short ClosedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Outbound clients on an io_context run by a thread of their own, as the
// I/O threads run it in the process.
class ClientRig {
 public:
  // pushTimeout: the name push client's overall time limit.
  explicit ClientRig(std::chrono::milliseconds pushTimeout = std::chrono::seconds(30))
      : client_(ioc_, options(std::chrono::seconds(30))), pushClient_(ioc_, options(pushTimeout)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ClientRig() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context& Context() { return ioc_; }
  frame::NetClient& Client() { return client_; }
  frame::NetClient& PushClient() { return pushClient_; }

 private:
  static frame::ClientOptions options(std::chrono::milliseconds timeout) {
    frame::ClientOptions o;
    o.overallTimeout = timeout;  // keeps a broken test from hanging
    return o;
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  frame::NetClient client_;
  frame::NetClient pushClient_;
  std::thread thread_;
};

}  // namespace hosttest
