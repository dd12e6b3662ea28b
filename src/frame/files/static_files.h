#pragma once
// The static file middleware: one instance per static root (a URL prefix
// and a directory). When the root holds a file for the request's path it
// answers from it and stops the chain; otherwise the chain goes on.

#include <memory>
#include <string>
#include <string_view>

#include "frame/files/mime_types.h"
#include "frame/http/engine.h"

namespace frame {

// Whether the root holds something to serve for the decoded request path:
// the path begins with the prefix as plain text (segment boundaries do not
// matter, "/firmwareX" is "X" under "/firmware"), and the rest, rooted and
// cleaned so that it cannot leave the directory, names an entry that can be
// examined (symbolic links followed); a directory only when it has an
// index.html that can be examined.
bool StaticFileExists(std::string_view prefix, std::string_view directory, std::string_view path);

// The middleware; content types come from the given MIME table, which
// several roots share so that the host's tables are read once.
NamedHandler StaticFiles(std::string prefix, std::string directory, std::shared_ptr<const MimeTypes> mimeTypes);

}  // namespace frame
