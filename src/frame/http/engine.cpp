/*
 * Collects routes into one table per HTTP method, then answers each request from them.
 * Registration comes first: it splits a pattern into segments and stores the route with its
 * finished chain, or keeps the first error for the caller to check. Serving only reads these
 * tables. It tries a route match, then a redirect that drops a trailing slash, then the not-found
 * chain. Chains run through the Context, which holds a pointer into the tables, so no route may be
 * added while requests are served.
 */
#include "frame/http/engine.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "frame/core/masking.h"
#include "frame/core/url_text.h"
#include "frame/log/log_format.h"

namespace frame {
namespace {

bool isParam(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

}  // namespace

// The prefixes are joined as they stand, with no slash added: "/v1" and "users" give "/v1users".
// The new group refers to the same engine, which must outlive it.
RouterGroup RouterGroup::Group(std::string_view relative) const {
  return RouterGroup(engine_, prefix_ + std::string(relative));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, Chain handlers) {
  engine_.Handle(method, prefix_ + std::string(relative), std::move(handlers));
}

Engine::Engine(EngineOptions options) : options_(std::move(options)) {
  if (options_.debug) {
    DebugLine("[WARNING] Creating an Engine instance with the access log and fault recovery already attached.");
    DebugLine("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.");
  }
}

void Engine::DebugLine(std::string_view line) const {
  // Calling an empty std::function throws, so a missing sink drops the line.
  if (!options_.debug || !options_.debugOut) return;
  std::string s = "[PELIX-debug] ";
  s += line;
  s += '\n';
  options_.debugOut(s);
}

void Engine::ListenerStopped(std::string_view error) const {
  if (!options_.debug || !options_.debugErr) return;
  std::string s = "[PELIX-debug] [ERROR] ";
  s += error;
  s += '\n';
  options_.debugErr(s);
}

void Engine::Use(NamedHandler middleware) {
  middlewares_.push_back(std::move(middleware));
  notFound_ = middlewares_;
}

bool Engine::split(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  // "/a/b/" gives "a", "b" and an empty last segment; "/" gives one empty segment. The pieces are
  // views into the caller's path.
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

void Engine::Handle(std::string_view method, std::string_view pattern, Chain handlers) {
  Route r;
  r.pattern = std::string(pattern);
  std::vector<std::string_view> segs;
  if (!split(pattern, segs)) {
    // Only the first error is kept, and the rejected route is not stored.
    if (!startupError_) startupError_ = "path must begin with '/' in path '" + r.pattern + "'";
    return;
  }
  // Copied, since the pieces point into the caller's pattern.
  for (auto s : segs) r.segments.emplace_back(s);
  r.chain = middlewares_;
  for (auto& h : handlers) r.chain.push_back(std::move(h));
  // Middlewares count too: 60 of them and 2 handlers fit, a third handler is refused.
  if (r.chain.size() >= MAX_HANDLERS + 1) {
    if (!startupError_) startupError_ = "too many handlers";
    return;
  }
  auto& table = tables_[std::string(method)];
  for (const auto& existing : table) {
    if (existing.pattern == r.pattern) {
      if (!startupError_) startupError_ = "handlers are already registered for path '" + r.pattern + "'";
      return;
    }
  }
  if (options_.debug) {
    char line[512];
    // A line longer than the buffer is cut, not overrun.
    std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)", std::string(method).c_str(), r.pattern.c_str(),
                  r.chain.empty() ? "" : r.chain.back().name.c_str(), r.chain.size());
    DebugLine(line);
  }
  table.push_back(std::move(r));
}

// Returns the first match in registration order, so a parameter route registered earlier wins over
// a later literal one. The pointer stays valid only while the table does not grow.
const Engine::Route* Engine::lookup(const std::vector<Route>& table, std::string_view path) const {
  if (path.empty() || path.front() != '/') return nullptr;
  // Walks the path against each pattern in place: nothing is allocated for
  // routes that do not match.
  for (const auto& route : table) {
    std::string_view rest = path.substr(1);
    bool ok = true;
    for (std::size_t i = 0; i < route.segments.size() && ok; ++i) {
      auto slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      const bool lastSegment = i + 1 == route.segments.size();
      const auto& want = route.segments[i];
      // The path must run out of slashes exactly at the last segment. For "/:id/api", "/7/api"
      // matches, while "/7" ends too early and "/7/api/" goes on too long. A parameter needs at
      // least one character.
      ok = lastSegment == (slash == std::string_view::npos) &&
           (isParam(want) ? !seg.empty() : std::string_view(want) == seg);
      if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);
    }
    if (ok) return &route;
  }
  return nullptr;
}

bool Engine::trailingSlashRedirect(const std::vector<Route>& table, std::string_view path) const {
  if (path.size() < 2 || path.back() != '/') return false;
  // The same path without the slash is a route of this method.
  if (lookup(table, path.substr(0, path.size() - 1))) return true;
  // A single segment and a slash (/assets/, //): every route begins with a
  // parameter segment followed by more of the path.
  std::string_view inner = path.substr(1, path.size() - 2);
  // "/assets/" leaves "assets" and "//" leaves nothing, so both go on to the routes; "/a/b/" still
  // holds a slash and gets no redirect.
  if (inner.find('/') != std::string_view::npos) return false;
  for (const auto& route : table)
    if (route.segments.size() > 1 && isParam(route.segments.front())) return true;
  return false;
}

namespace {

// Quotes are escaped too, because the result stands inside an href attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

asio::awaitable<void> Engine::redirect(Context& ctx) const {
  std::string_view path = ctx.Path();
  // The decoded path goes out escaped, so that a decoded backslash, "?" or
  // "#" cannot make the Location name another host, a query or a fragment.
  std::string target = PathEscape(path.substr(0, path.size() - 1));
  if (target.empty()) target = "/";
  std::string_view prefixHeader = ctx.Header("X-Forwarded-Prefix");
  if (!prefixHeader.empty()) {
    // Only plain path characters of the prefix are kept, so the header
    // cannot turn the redirect into one to another site.
    std::string safe;
    // strchr also finds the terminating zero of its list, so a zero byte must be ruled out first.
    for (char c : CleanRootedPath(prefixHeader))
      if (std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("/-._~", c))) safe.push_back(c);
    std::string prefix = CleanRootedPath(safe);
    target = prefix + "/" + target;
  }
  // A location that begins with two slashes would name another host.
  while (target.size() > 1 && target[0] == '/' && target[1] == '/') target.erase(0, 1);
  // The query goes out as received, still escaped.
  if (!ctx.RawQuery().empty()) {
    target += '?';
    target += ctx.RawQuery();
  }
  const bool get = ctx.Method() == "GET";
  // 307 makes the client repeat the same method and body, which 301 does not guarantee for a POST.
  int code = get ? 301 : 307;
  DebugLine("redirecting request " + std::to_string(code) + ": " + CutLogValue(PathEscape(ctx.Path())) + " --> " +
            CutLogValue(MaskUri(target)));
  ctx.ResponseHeaders().set(http::field::location, target);
  if (get) {
    ctx.ResponseHeaders().set(http::field::content_type, "text/html; charset=utf-8");
    std::string body = "<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n";
    co_await ctx.Send(code, body);
  } else {
    ctx.SetStatus(code);
    co_await ctx.WriteHeader(0);
  }
}

asio::awaitable<void> Engine::Serve(Context& ctx) const {
  // Method names match exactly. A path registered only under another method ends as 404.
  auto it = tables_.find(ctx.Method());
  if (it != tables_.end()) {
    if (const Route* route = lookup(it->second, ctx.Path())) {
      ctx.SetFullPath(route->pattern);
      ctx.SetChain(&route->chain);
      co_await ctx.Next();
      co_return;
    }
    if (ctx.Method() != "CONNECT" && ctx.Path() != "/" && trailingSlashRedirect(it->second, ctx.Path())) {
      co_await redirect(ctx);
      co_return;
    }
  }
  ctx.SetStatus(404);
  ctx.SetChain(&notFound_);
  co_await ctx.Next();
  // A middleware may have answered, changed the status or taken the connection over; the default
  // text is sent only if none of that happened.
  if (!ctx.Hijacked() && !ctx.Written() && ctx.Status() == 404) {
    ctx.ResponseHeaders().set(http::field::content_type, "text/plain");
    co_await ctx.Send(404, "404 page not found");
  }
}

}  // namespace frame
