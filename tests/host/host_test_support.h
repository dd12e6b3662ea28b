#pragma once
// Shared fixtures of the host tests: a captured logger, a temp directory, a
// stand-in for the host's configuration reader, and a loopback backend.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "frame/logger.h"
#include "frame/net_client.h"

namespace hosttest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

// Every entry the logger writes, as "<level>: <message>". Safe to read while
// other threads log.
class CapturedLog {
 public:
  CapturedLog() : logger(options()) {}

  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text_.size()) {
      auto end = text_.find('\n', pos);
      if (end == std::string::npos) end = text_.size();
      const std::string line = text_.substr(pos, end - pos);
      pos = end + 1;
      out.push_back(field(line, "level") + ": " + field(line, "msg"));
    }
    return out;
  }

  std::size_t Count(const std::string& entry) const {
    std::size_t n = 0;
    for (const auto& e : Entries()) n += e == entry;
    return n;
  }

  // Waits (generously, for slow machines) until entry has been logged `times` times.
  bool WaitFor(const std::string& entry, std::size_t times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count(entry) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  frame::LoggerOptions options() {
    frame::LoggerOptions o;
    o.threshold = frame::Level::Debug;
    o.textSink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      text_.append(line);
      return true;
    };
    return o;  // no logDir: no files
  }

  static std::string field(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    if (at >= line.size() || line[at] != '"') return line.substr(at, line.find(' ', at) - at);
    std::string value;
    for (auto i = at + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        value += line[i];
        continue;
      }
      switch (const char c = line[++i]) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        default: value += c;
      }
    }
    return value;
  }

  mutable std::mutex mutex_;
  std::string text_;

 public:
  frame::Logger logger;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hosttest-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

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
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port.
class LoopbackBackend {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  explicit LoopbackBackend(Handler handler) : handler_(std::move(handler)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopbackBackend() {
    ioc_.stop();
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void SetHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(),
                std::string(req[http::field::content_type])};
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        handler = handler_;
      }
      const Reply reply = handler(seen);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, written] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  Handler handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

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
  ClientRig() : client_(ioc_, options()), pushClient_(ioc_, options()) {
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
  static frame::ClientOptions options() {
    frame::ClientOptions o;
    o.overallTimeout = std::chrono::seconds(30);  // keeps a broken test from hanging
    return o;
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  frame::NetClient client_;
  frame::NetClient pushClient_;
  std::thread thread_;
};

}  // namespace hosttest
