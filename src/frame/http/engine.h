#pragma once
// An engine: the middleware list, the route tables by method and the
// not-found chain of one listener, and the dispatch of one request.
//
// A route's chain is the middleware list at its registration followed by
// its own handlers; every Use() rebuilds the not-found chain from the whole
// middleware list, so middlewares added after the routes act only on
// requests that match no route.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frame/core/result.h"
#include "frame/http/context.h"

namespace frame {

inline constexpr std::size_t MAX_HANDLERS = 62;

using LineSink = std::function<void(std::string_view)>;

struct EngineOptions {
  bool debug = false;
  LineSink debugOut;       // debug lines (standard output in the process)
  LineSink debugErr = {};  // a listener's stop error (standard error in the process)
};

class Engine;

// A prefix under which routes are registered ("/:device/api", "/v1").
class RouterGroup {
 public:
  RouterGroup(Engine& engine, std::string prefix) : engine_(engine), prefix_(std::move(prefix)) {}
  RouterGroup Group(std::string_view relative) const;
  void Handle(std::string_view method, std::string_view relative, Chain handlers);
  void GET(std::string_view p, Chain h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, Chain h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, Chain h) { Handle("PUT", p, std::move(h)); }
  void PATCH(std::string_view p, Chain h) { Handle("PATCH", p, std::move(h)); }

 private:
  Engine& engine_;
  std::string prefix_;
};

class Engine {
 public:
  explicit Engine(EngineOptions options);

  void Use(NamedHandler middleware);
  void Handle(std::string_view method, std::string_view pattern, Chain handlers);
  RouterGroup Group(std::string_view prefix) { return RouterGroup(*this, std::string(prefix)); }

  // The first registration error ("too many handlers", a bad pattern); the
  // process must not start serving when there is one.
  const Error& StartupError() const { return startupError_; }

  asio::awaitable<void> Serve(Context& ctx) const;

  bool Debug() const { return options_.debug; }
  void DebugLine(std::string_view line) const;
  // In debug mode, the error with which this engine's listener stopped.
  void ListenerStopped(std::string_view error) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // ":name" marks a parameter
    Chain chain;
  };
  static bool split(std::string_view path, std::vector<std::string_view>& out);
  const Route* lookup(const std::vector<Route>& table, std::string_view path) const;
  bool trailingSlashRedirect(const std::vector<Route>& table, std::string_view path) const;
  asio::awaitable<void> redirect(Context& ctx) const;

  EngineOptions options_;
  Chain middlewares_;
  Chain notFound_;
  std::map<std::string, std::vector<Route>, std::less<>> tables_;
  Error startupError_;
};

}  // namespace frame
