#pragma once
// Answers a request from the files of one directory: redirects to the
// canonical form of a path, a directory's index.html in its place,
// Last-Modified and the conditional requests it allows, Content-Type by
// extension or by content, byte ranges, and the body streamed from disk.
// Directory listings are never produced.

#include <memory>
#include <string>
#include <string_view>

#include "frame/files/mime_types.h"
#include "frame/http/context.h"

namespace frame {

// A plain-text error answer: the text and a line end, Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
asio::awaitable<void> SendTextError(Context& ctx, int status, std::string_view text);

// Whether `directory` holds something to serve for `path` (made rooted and
// cleaned, so it cannot leave the directory): an entry that can be examined,
// symbolic links followed; a directory only when its index.html can be
// examined. Looks without opening anything.
bool HasEntryToServe(std::string_view directory, std::string_view path);

class FileServer {
 public:
  FileServer(std::string directory, std::shared_ptr<const MimeTypes> mimeTypes);

  // Answers ctx from the directory. `path` is the request path as the
  // directory sees it (the static prefix removed); it is made rooted, and
  // the opened file can never lie outside the directory, symbolic links
  // included. Relative redirects keep the request's query. A
  // client that goes away ends the sending (ctx.WriteFailure()).
  asio::awaitable<void> Serve(Context& ctx, std::string_view path) const;

  // Serve, when the directory holds something to serve for `path` (as
  // HasEntryToServe tells); otherwise answers nothing and yields false.
  // The entry is opened once, for the look and the answer alike.
  asio::awaitable<bool> ServeIfPresent(Context& ctx, std::string_view path) const;

 private:
  asio::awaitable<bool> answer(Context& ctx, std::string_view path, bool onlyPresent) const;

  std::string directory_;
  std::shared_ptr<const MimeTypes> mimeTypes_;
};

}  // namespace frame
