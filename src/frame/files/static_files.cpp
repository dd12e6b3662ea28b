#include "frame/files/static_files.h"

#include <boost/url/parse.hpp>

#include "frame/files/file_server.h"

namespace frame {
namespace {

struct StaticRoot {
  std::string prefix;
  std::string directory;
  FileServer server;
};

// The escaped path as received; for an absolute-form target
// ("http://host/a%20b?q") only its path part.
std::string_view rawRequestPath(const Context& ctx) {
  std::string_view raw = ctx.RawPath();
  if (raw.empty() || raw.front() == '/') return raw;
  auto url = boost::urls::parse_absolute_uri(ctx.Target());
  return url ? std::string_view(url->encoded_path()) : raw;
}

// The request path as the directory sees it: the prefix cut off and the
// rest rooted, by keeping the prefix's own last slash where that roots it,
// which spares the file server a copy.
std::string_view pathUnder(std::string_view prefix, std::string_view path) {
  std::string_view rest = path.substr(prefix.size());
  if (rest.starts_with('/') || !prefix.ends_with('/')) return rest;
  return path.substr(prefix.size() - 1);
}

// The root is owned by the handler, which outlives every request it serves.
asio::awaitable<void> serveStatic(const StaticRoot& root, Context& ctx) {
  const std::string& path = ctx.Path();
  if (!path.starts_with(root.prefix)) {
    co_await ctx.Next();
    co_return;
  }
  // A prefix spelled with escapes ("/%66irmware/x") cannot be cut off the
  // raw path, so a file there is not served from this root.
  if (!rawRequestPath(ctx).starts_with(root.prefix)) {
    if (StaticFileExists(root.prefix, root.directory, path)) {
      co_await SendTextError(ctx, 404, "404 page not found");
    } else {
      co_await ctx.Next();
    }
    co_return;
  }
  if (!co_await root.server.ServeIfPresent(ctx, pathUnder(root.prefix, path))) co_await ctx.Next();
}

}  // namespace

bool StaticFileExists(std::string_view prefix, std::string_view directory, std::string_view path) {
  return path.starts_with(prefix) && HasEntryToServe(directory, path.substr(prefix.size()));
}

NamedHandler StaticFiles(std::string prefix, std::string directory, std::shared_ptr<const MimeTypes> mimeTypes) {
  auto root =
      std::make_shared<const StaticRoot>(StaticRoot{prefix, directory, FileServer(directory, std::move(mimeTypes))});
  return {"frame.StaticFiles", [root](Context& ctx) { return serveStatic(*root, ctx); }};
}

}  // namespace frame
