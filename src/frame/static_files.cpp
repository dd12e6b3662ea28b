#include "frame/static_files.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>

#include "frame/file_server.h"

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

// The root is owned by the handler, which outlives every request it serves.
asio::awaitable<void> serveStatic(const StaticRoot& root, Context& ctx) {
  if (!StaticFileExists(root.prefix, root.directory, ctx.Path())) {
    co_await ctx.Next();
    co_return;
  }
  // A prefix spelled with escapes ("/%66irmware/x") cannot be cut off the
  // raw path, so it is not served from this root.
  if (!rawRequestPath(ctx).starts_with(root.prefix)) {
    co_await SendTextError(ctx, 404, "404 page not found");
    co_return;
  }
  co_await root.server.Serve(ctx, ctx.Path().substr(root.prefix.size()));
}

}  // namespace

bool StaticFileExists(std::string_view prefix, std::string_view directory, std::string_view path) {
  if (!path.starts_with(prefix)) return false;
  std::string rest = CleanRootedPath(path.substr(prefix.size()));
  std::string full(directory);
  if (rest != "/") full += rest;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  return ::stat((full + "/index.html").c_str(), &st) == 0;
}

NamedHandler StaticFiles(std::string prefix, std::string directory, std::shared_ptr<const MimeTypes> mimeTypes) {
  auto root =
      std::make_shared<const StaticRoot>(StaticRoot{prefix, directory, FileServer(directory, std::move(mimeTypes))});
  return {"frame.StaticFiles", [root](Context& ctx) { return serveStatic(*root, ctx); }};
}

}  // namespace frame
