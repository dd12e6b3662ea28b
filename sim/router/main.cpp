// router-sim: a stand-in for the router's backend HTTP API, for tests and the lab.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"

namespace {

using namespace routersim;
using tcp = net::ip::tcp;

// Counts the main thread, so main starts one fewer.
constexpr int THREADS = 2;

struct Options {
  std::string listen;
  std::optional<std::string> control;
};

// Each option takes the next argument as its value, and a repeated option replaces the earlier
// one. An unknown argument, a missing value or no --listen gives nullopt, which main answers with
// the usage text.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--listen" || arg == "--control") && i + 1 < argc) {
      (arg == "--listen" ? options.listen : options.control.emplace()) = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (options.listen.empty()) return std::nullopt;
  return options;
}

std::optional<tcp::endpoint> parseHostPort(std::string_view text) {
  // The last colon separates the port, since IPv6 addresses contain colons too: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then taken off.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(std::string(text.substr(colon + 1)), &used);
    // stoul stops at the first non-digit, so "80x" reads 80 with used at 2 of 3 characters and is
    // refused.
    if (used != text.size() - colon - 1 || port > 65535) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  // Takes numeric addresses only; a host name such as "localhost" is not looked up and gives
  // nullopt.
  auto address = net::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  auto listenAt = options ? parseHostPort(options->listen) : std::nullopt;
  if (!listenAt) {
    std::cerr << "usage: router-sim --listen ADDR:PORT [--control UNIX_PATH|PORT]\n";
    return 64;
  }

  net::io_context io(THREADS);
  SimContext context;
  std::vector<Acceptor> acceptors;
  std::optional<std::filesystem::path> controlPath;
  try {
    if (options->control) {
      const std::string& c = *options->control;
      bool isPort = !c.empty() && c.find_first_not_of("0123456789") == std::string::npos;
      if (isPort) {
        auto port = parseHostPort("127.0.0.1:" + c);
        if (!port) throw std::runtime_error("bad control port " + c);
        acceptors.push_back(OpenAcceptor(io.get_executor(), *port));
      } else {
        // A socket left by an earlier run would make bind fail.
        if (std::filesystem::is_socket(c)) std::filesystem::remove(c);
        acceptors.push_back(OpenAcceptor(io.get_executor(), net::local::stream_protocol::endpoint(c)));
        // Set only after the bind worked, so the removal at exit concerns a socket this run
        // created.
        controlPath = c;
      }
      std::cout << "router-sim control on " << Describe(acceptors.back().local_endpoint()) << std::endl;
    }
    // Added last, so that back() below is the main listener whether or not there is a control one.
    acceptors.push_back(OpenAcceptor(io.get_executor(), *listenAt));
  } catch (const std::exception& e) {
    std::cerr << "router-sim: cannot listen: " << e.what() << std::endl;
    return 1;
  }
  // Read from the bound socket, which shows the real port when port 0 was asked for, and read
  // before the acceptors are moved into their coroutines.
  std::string mainAddress = Describe(acceptors.back().local_endpoint());

  net::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes run return in each thread, which lets main go on to its cleanup.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  for (auto& acceptor : acceptors) net::co_spawn(io, RunListener(std::move(acceptor), context), net::detached);

  // The sockets already listen by now, so whoever waits for this line can connect at once.
  std::cout << "router-sim listening on " << mainAddress << std::endl;

  std::vector<std::jthread> workers;
  for (int i = 1; i < THREADS; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  // The workers use io and context, so they must have finished before main returns and destroys
  // both.
  for (auto& w : workers) w.join();
  if (controlPath) std::filesystem::remove(*controlPath);
  return 0;
}
