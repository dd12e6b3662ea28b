// The process: creates the process-wide objects in their order, then
// assembles both listeners' chains and serves until the process ends.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "auth/host_login.h"
#include "auth/token_service.h"
#include "frame/client/net_client.h"
#include "frame/files/mime_types.h"
#include "frame/files/static_files.h"
#include "frame/http/access_log.h"
#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "frame/http/recovery.h"
#include "frame/http/request_log.h"
#include "frame/log/logger.h"
#include "frame/work/watchdog.h"
#include "frame/work/worker_pool.h"
#include "host/command_runner.h"
#include "host/device_name.h"
#include "host/firmware.h"
#include "host/hostname_monitor.h"
#include "relay/allow_list.h"
#include "relay/cors_middleware.h"
#include "relay/routes.h"
#include "relay/ws_bridge.h"
#include "settings.h"
#include "supervisor.h"

namespace asio = boost::asio;

namespace {

void writeFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
void toStdout(std::string_view s) { writeFd(1, s); }
void toStderr(std::string_view s) { writeFd(2, s); }

bool colorTerminal(int fd) {
  const char* term = std::getenv("TERM");
  return ::isatty(fd) && !(term && std::string_view(term) == "dumb");
}

// The bounded pool for CPU work and the log files' clean-up. Made before the
// process logger, so that it outlives it: the logger hands it jobs to the end.
frame::WorkerPool& blockingPool() {
  static frame::WorkerPool pool{{settings::BLOCKING_POOL_THREADS, settings::BLOCKING_POOL_QUEUE}};
  return pool;
}

frame::LoggerOptions loggerOptions(frame::WorkerPool& pool) {
  frame::LoggerOptions o;
  o.threshold = frame::ParseLevel(std::getenv("LOG_LEVEL"));
  o.textSink = [](std::string_view s) {
    // Lines of many entries go out together: a short write is resumed.
    while (!s.empty()) {
      ssize_t n = ::write(2, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  o.textSinkIsTerminal = ::isatty(2);
  o.logDir = std::string(settings::LOG_FILE_PATH);
  o.linkName = std::string(settings::LOG_FILE_NAME);
  o.logMaxBytes =
      frame::ParseLogMaxBytes(settings::LOG_MAX_MB_ENV, std::getenv(std::string(settings::LOG_MAX_MB_ENV).c_str()),
                              settings::LOG_MAX_MB_DEFAULT, toStderr);
  o.clock = [] { return std::chrono::system_clock::now(); };
  o.errorSink = toStderr;
  o.runAside = [&pool](std::function<void()> job) { return pool.Post(std::move(job)); };
  o.writeInBackground = true;
  o.writeLinger = settings::LOG_WRITE_LINGER;
  return o;
}

// The outbound clients. The shared one: a time limit per request,
// certificates not verified. The platform's default one (relayed PUT, PATCH
// and DELETE; the name push): no overall time limit, certificates verified.
// Neither uses a proxy, whatever the environment says: the router and the
// host's login service are reached directly.
enum class Client { Shared, Default };

// The limit of idle connections is the process's; each I/O loop keeps its
// share (at least one).
frame::ClientOptions clientOptions(Client kind, std::size_t loops) {
  using namespace settings;
  const bool shared = kind == Client::Shared;
  constexpr std::chrono::seconds none{0};
  frame::ClientOptions o;
  o.overallTimeout = shared ? CLIENT_TIMEOUT : none;
  o.connectTimeout = shared ? CLIENT_CONNECT_TIMEOUT : DEFAULT_CLIENT_CONNECT_TIMEOUT;
  o.keepAlive = CLIENT_KEEPALIVE;
  o.tlsHandshakeTimeout = shared ? CLIENT_TLS_HANDSHAKE_TIMEOUT : DEFAULT_CLIENT_TLS_HANDSHAKE_TIMEOUT;
  o.responseHeaderTimeout = shared ? CLIENT_RESPONSE_HEADER_TIMEOUT : none;
  o.verifyTls = !shared;
  o.maxRedirects = CLIENT_MAX_REDIRECTS;
  o.gzip = true;
  o.maxIdlePerHost =
      std::max(1L, (shared ? CLIENT_MAX_IDLE_PER_HOST : DEFAULT_CLIENT_MAX_IDLE_PER_HOST) / static_cast<long>(loops));
  o.idleConnectionTimeout = shared ? CLIENT_IDLE_CONNECTION_TIMEOUT : DEFAULT_CLIENT_IDLE_CONNECTION_TIMEOUT;
  o.maxBodyBytes = CLIENT_MAX_BODY_BYTES;
  o.maxHeaderBytes = CLIENT_MAX_HEADER_BYTES;
  return o;
}

relay::RelayOptions relayOptions() {
  relay::RelayOptions o;
  o.backendBase = std::string(settings::BACKEND_BASE);
  o.zidLoginPath = std::string(settings::ZID_LOGIN_PATH);
  o.zidLoginTarget = o.backendBase + std::string(settings::ZID_LOGIN_BACKEND_PATH);
  o.exportPaths = relay::RESP_WITH_EXPORT_FILE;
  o.paginatedPaths = relay::RESP_WITH_PAGINATION;
  o.failurePause = settings::RELAY_FAILURE_PAUSE;
  return o;
}

host::CommandLimits commandLimits() { return {settings::HOST_COMMAND_TIME_LIMIT, settings::HOST_COMMAND_OUTPUT_LIMIT}; }

host::HostPaths hostPaths() {
  return {std::string(settings::HOST_GETCFG), std::string(settings::HOST_SYSBASE_CONF), commandLimits()};
}

// One I/O loop per core, each run by one thread of its own: the listeners
// spread connections over them, and everything a request does stays on its
// connection's loop. The first loop, the process's own, also runs its tasks.
std::vector<std::unique_ptr<asio::io_context>> otherLoops() {
  std::vector<std::unique_ptr<asio::io_context>> more;
  for (unsigned i = 1; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    more.push_back(std::make_unique<asio::io_context>(1));
  return more;
}

std::vector<asio::io_context*> allLoops(asio::io_context& first,
                                        const std::vector<std::unique_ptr<asio::io_context>>& more) {
  std::vector<asio::io_context*> all{&first};
  for (const auto& loop : more) all.push_back(loop.get());
  return all;
}

// The process-wide objects, created in this order before the entry point.
struct Process {
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> moreLoops = otherLoops();
  const std::vector<asio::io_context*> loops = allLoops(ioc, moreLoops);
  frame::WorkerPool& pool = blockingPool();
  frame::Logger& log;
  std::unique_ptr<frame::NetClient> netClient;  // the shared outbound client
  std::unique_ptr<frame::NetClient> plainClient;
  std::unique_ptr<relay::WsBridge> bridge;
  std::unique_ptr<relay::CorsMiddleware> relay;
  std::unique_ptr<auth::HostLogin> hostLogin;
  std::unique_ptr<auth::AuthMiddleware> auth;
  std::unique_ptr<frame::NetClient> pushClient;  // the name push: default client with a time limit
  std::unique_ptr<host::HostnameMonitor> monitor;

  frame::NetClient& GetNetClient() { return *netClient; }

  Process() : log((frame::InitLogger(loggerOptions(pool)), frame::GetLogger())) {
    netClient = std::make_unique<frame::NetClient>(ioc, clientOptions(Client::Shared, loops.size()), loops);
    auth::ShellRunner shell = [&log = log](std::string line) {
      return host::RunExec(std::move(line), log, commandLimits());
    };
    hostLogin = std::make_unique<auth::HostLogin>(hostPaths(), shell, GetNetClient(), pool, log);
    std::string salt = auth::TakeKeySalt(std::string(settings::KEY_SALT_ENV));
    std::string key =
        host::RunNow(auth::generateKey(shell, std::string(settings::FALLBACK_MAC), auth::ResolveKeySalt(salt, log)));
    auth = std::make_unique<auth::AuthMiddleware>(
        auth::AuthSettings{std::string(settings::TOKEN_REALM), settings::TOKEN_LIFETIME,
                           std::string(settings::TOKEN_IDENTITY_KEY)},
        key, [this](frame::Context& c) { return hostLogin->authenticate(c); }, log,
        [] { return std::chrono::system_clock::now(); }, toStdout);

    plainClient = std::make_unique<frame::NetClient>(ioc, clientOptions(Client::Default, loops.size()), loops);
    bridge = std::make_unique<relay::WsBridge>(
        ioc,
        relay::WsBridgeOptions{.backendWsBase = std::string(settings::BACKEND_WS_BASE),
                               .dialTimeout = settings::WS_DIAL_TIMEOUT,
                               .resendInterval = settings::WS_RESEND_INTERVAL,
                               .messageMax = settings::WS_MESSAGE_MAX},
        log);
    relay = std::make_unique<relay::CorsMiddleware>(relayOptions(), GetNetClient(), *plainClient, *bridge, log);
    auto pushOptions = clientOptions(Client::Default, loops.size());
    pushOptions.overallTimeout = settings::CLIENT_TIMEOUT;
    pushClient = std::make_unique<frame::NetClient>(ioc, pushOptions, loops);
    monitor = std::make_unique<host::HostnameMonitor>(
        host::MonitorSettings{hostPaths(), std::string(settings::BACKEND_BASE), settings::HOST_CONF_TRIES,
                              settings::HOST_CONF_PAUSE},
        ioc, GetNetClient(), *pushClient, log);
  }
};

enum class Mode { Debug, Release, Test };

std::optional<Mode> parseMode(const std::string& env) {
  if (env.empty() || env == "debug") return Mode::Debug;
  if (env == "release") return Mode::Release;
  if (env == "test") return Mode::Test;
  return std::nullopt;
}

frame::Engine newEngine(bool debug) {
  frame::Engine e(frame::EngineOptions{debug, toStdout, toStderr});
  e.Use(frame::AccessLog({toStdout, colorTerminal(1)}));
  e.Use(frame::Recovery(toStderr));
  return e;
}

void APIInit(Process& p) {
  p.log.Info("[API Init] Start all API initial");
  p.monitor->Systeminit();
}

[[noreturn]] void stopProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

int Run(Process& p) {
  auto linkCfg = settings::GetInternalServerConfig();
  APIInit(p);
  auto mode = parseMode(linkCfg["ENV"]);
  if (!mode) {
    toStderr("pelix mode unknown: " + linkCfg["ENV"] + " (available modes: debug release test)\n");
    stopProcess(1);
  }
  const bool debug = *mode == Mode::Debug;

  relay::RouteHandlers routes;
  routes.relay = p.relay->Handler();
  routes.login = {p.auth->loginHandler()};
  routes.deviceName = {relay::CheckWhiteList(settings::DEVICE_NAME_ALLOW_LIST, p.log),
                       host::GetDeviceName(hostPaths(), p.log)};
  routes.firmware = {host::CompareFirmware({std::string(settings::BACKEND_BASE), std::string(settings::HOST_GETCFG),
                                            std::string(settings::HOST_HUBAPP_CONF), commandLimits()},
                                           p.GetNetClient(), p.log)};

  frame::Engine link = newEngine(debug);
  link.DebugLine("Pelix Webframework version " PELIX_VERSION);
  link.Use(relay::InternalCorsMiddleware(settings::LINK_ALLOW_LIST, p.log));
  relay::RegisterRoutes(link, routes, p.log);

  auto localCfg = settings::GetServerConfig();
  frame::Engine local = newEngine(debug);
  local.Use(frame::APILog(p.log));
  auto mimeTypes = std::make_shared<const frame::MimeTypes>(settings::MIME_TABLES);
  local.Use(frame::StaticFiles(std::string(settings::WEB_ROOT_PREFIX), std::string(settings::WEB_ROOT_DIR), mimeTypes));
  local.Use(frame::StaticFiles(std::string(settings::FIRMWARE_PREFIX), std::string(settings::FIRMWARE_DIR), mimeTypes));
  relay::RegisterRoutes(local, routes, p.log);
  local.Use(p.auth->tokenGuard());
  local.Use(routes.relay);

  for (const frame::Engine* e : {&link, &local}) {
    if (e->StartupError()) {
      toStderr("pelix: " + *e->StartupError() + "\n");
      stopProcess(1);
    }
  }

  frame::HttpServer localServer(p.ioc, local, {localCfg["HOST"], localCfg["PORT"]}, p.loops);
  frame::HttpServer linkServer(p.ioc, link, {linkCfg["HOST"], linkCfg["PORT"], settings::LINK_LISTEN_RETRY}, p.loops);

  // Local task: its failure ends the process.
  auto localFailed = [&](const std::string& err) {
    local.ListenerStopped(err);
    toStderr("Static file server run error: " + err + "\n");
    stopProcess(2);
  };
  if (auto err = localServer.Listen()) localFailed(*err);
  local.DebugLine("Listening and serving HTTP on " + localCfg["HOST"] + ":" + localCfg["PORT"]);
  asio::co_spawn(
      p.ioc,
      [&]() -> asio::awaitable<void> {
        auto err = co_await localServer.Serve();
        localFailed(err.value_or("server closed"));
      },
      asio::detached);
  // Posted behind the local task's start, so it goes out once that task
  // waits for connections.
  asio::post(p.ioc, supervisor::Ready);

  // Link task: its failure is logged and the local listener carries on.
  // Until its address is up it tries again quietly.
  auto linkFailed = [&](const std::string& err) {
    link.ListenerStopped(err);
    p.log.Info("server run error: ", err);
  };
  asio::co_spawn(
      p.ioc,
      [&]() -> asio::awaitable<void> {
        if (auto err = co_await linkServer.ListenWhenReady(linkFailed)) co_return;
        link.DebugLine("Listening and serving HTTP on " + linkCfg["HOST"] + ":" + linkCfg["PORT"]);
        auto err = co_await linkServer.Serve();
        linkFailed(err.value_or("server closed"));
      },
      asio::detached);

  // The service manager's watchdog is fed while every loop turns.
  std::optional<frame::Watchdog> watchdog;
  if (auto interval = supervisor::KeepAliveInterval()) {
    watchdog.emplace(p.loops, *interval, supervisor::KeepAlive);
    watchdog->Start();
  }

  // Both listener tasks run until the process ends; the other loops wait
  // for connections until then.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto* loop : p.loops) guards.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (auto& loop : p.moreLoops) threads.emplace_back([&ioc = *loop] { ioc.run(); });
  p.ioc.run();
  for (auto& t : threads) t.join();
  return 0;
}

// The process takes no arguments; --version only tells which build it is.
int commandLine(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    toStdout("pelix-webframework " PELIX_VERSION "\n");
    return 0;
  }
  toStderr("usage: pelix-webframework [--version]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return commandLine(argc, argv);
  Process p;
  p.log.Info("Start Pelix Webframework");
  return Run(p);
}
