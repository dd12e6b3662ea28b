#include "frame/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame/byte_ranges.h"
#include "frame/sniff.h"
#include "frame/text.h"
#include "frame/url_text.h"

namespace frame {
namespace {

constexpr std::size_t CHUNK_SIZE = 64 * 1024;
constexpr std::size_t SNIFF_SIZE = 512;
constexpr std::string_view INDEX_PAGE = "index.html";

constexpr std::string_view TEXT_NOT_FOUND = "404 page not found";
constexpr std::string_view TEXT_FORBIDDEN = "403 Forbidden";
constexpr std::string_view TEXT_INTERNAL = "500 Internal Server Error";

class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(-1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

int statusForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return 404;
    case EACCES:
    case EPERM: return 403;
    default: return 500;
  }
}

std::string_view textForStatus(int status) {
  switch (status) {
    case 404: return TEXT_NOT_FOUND;
    case 403: return TEXT_FORBIDDEN;
    default: return TEXT_INTERNAL;
  }
}

// Opens the cleaned rooted `name` inside `directory`: the name holds no ".."
// after cleaning, so it cannot climb out; symbolic links placed in the
// directory are followed wherever they lead. Returns 0, or the status of
// the error answer.
int openInside(const std::string& directory, const std::string& name, FileHandle& file, struct stat& st) {
  std::string target = name == "/" ? directory : directory + name;
  // O_NONBLOCK keeps a FIFO from stalling the open; it changes nothing for
  // regular files and directories.
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return statusForErrno(errno);
  file.reset(fd);
  if (::fstat(fd, &st) != 0) return statusForErrno(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 403;
  return 0;
}

// The last element of a path, trailing slashes dropped.
std::string_view lastSegment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The three date forms HTTP allows: IMF-fixdate, RFC 850 and asctime.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

enum class Condition { NONE, MET, FAILED };

// No entity tag is generated, so an entity-tag list can only match through
// "*". Scanning stops at the first malformed member.
bool tagListHasStar(std::string_view list) {
  while (true) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return false;
    if (list.front() == '*') return true;
    if (list.starts_with("W/")) list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    auto close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    list.remove_prefix(close + 1);
  }
}

struct FileTime {
  bool known = false;  // false for a zero (Unix epoch) time
  std::time_t seconds = 0;
};

Condition ifMatch(const Context& ctx) {
  auto v = ctx.Header("If-Match");
  if (v.empty()) return Condition::NONE;
  return tagListHasStar(v) ? Condition::MET : Condition::FAILED;
}

Condition ifNoneMatch(const Context& ctx) {
  auto v = ctx.Header("If-None-Match");
  if (v.empty()) return Condition::NONE;
  return tagListHasStar(v) ? Condition::FAILED : Condition::MET;
}

Condition ifUnmodifiedSince(const Context& ctx, FileTime mtime) {
  auto v = ctx.Header("If-Unmodified-Since");
  if (v.empty() || !mtime.known) return Condition::NONE;
  auto t = parseHttpDate(v);
  if (!t) return Condition::NONE;
  return mtime.seconds <= *t ? Condition::MET : Condition::FAILED;
}

bool isGetOrHead(const Context& ctx) {
  auto m = ctx.Request().method();
  return m == http::verb::get || m == http::verb::head;
}

Condition ifModifiedSince(const Context& ctx, FileTime mtime) {
  if (!isGetOrHead(ctx)) return Condition::NONE;
  auto v = ctx.Header("If-Modified-Since");
  if (v.empty() || !mtime.known) return Condition::NONE;
  auto t = parseHttpDate(v);
  if (!t) return Condition::NONE;
  return mtime.seconds <= *t ? Condition::FAILED : Condition::MET;
}

// If-Range holds an entity tag (never ours) or the date the client's copy
// was last modified; only an exact date keeps the range.
Condition ifRange(const Context& ctx, FileTime mtime) {
  auto v = ctx.Header("If-Range");
  if (v.empty()) return Condition::NONE;
  if (v.starts_with("\"") || v.starts_with("W/")) return Condition::FAILED;
  if (!mtime.known) return Condition::FAILED;
  auto t = parseHttpDate(v);
  return t && *t == mtime.seconds ? Condition::MET : Condition::FAILED;
}

asio::awaitable<void> redirect(Context& ctx, std::string target) {
  if (auto q = ctx.RawQuery(); !q.empty()) {
    target += '?';
    target += q;
  }
  ctx.ResponseHeaders().set(http::field::location, target);
  co_await ctx.Send(301, "");
}

asio::awaitable<void> notModified(Context& ctx) {
  auto& h = ctx.ResponseHeaders();
  h.erase(http::field::content_type);
  h.erase(http::field::content_length);
  h.erase(http::field::content_encoding);
  co_await ctx.Send(304, "");
}

// Sends `length` bytes from `offset` in chunks; headers not yet out go in
// the same write as the first chunk, announcing `announced` bytes. False
// when the file could not supply them (a read error, or the file shrank):
// the answer ends early.
asio::awaitable<bool> sendBytes(Context& ctx, int fd, std::uint64_t offset, std::uint64_t length,
                                std::span<char> buffer, std::uint64_t announced) {
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      co_await ctx.WriteHeader(announced);
      co_return false;
    }
    std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (ctx.Written()) {
      co_await ctx.Write(piece);
    } else {
      co_await ctx.WriteHeader(announced, piece);
    }
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  co_return true;
}

// A directory straight under the root, asked without its trailing slash by
// the request itself ("/docs"). The router answers "/docs/" (one segment and
// a slash) with a redirect to "/docs"; redirecting "/docs" back to "docs/"
// would send the client round in a circle, so its index page is served here
// instead.
bool redirectWouldLoop(const Context& ctx, std::string_view path) {
  return path.size() > 1 && path.find('/', 1) == std::string_view::npos && ctx.Path() == path;
}

}  // namespace

asio::awaitable<void> SendTextError(Context& ctx, int status, std::string_view text) {
  auto& h = ctx.ResponseHeaders();
  // The headers of the file that was about to be sent do not describe this text.
  h.erase(http::field::last_modified);
  h.erase(http::field::accept_ranges);
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  co_await ctx.Send(status, body);
}

FileServer::FileServer(std::string directory, std::shared_ptr<const MimeTypes> mimeTypes)
    : directory_(std::move(directory)), mimeTypes_(std::move(mimeTypes)) {}

asio::awaitable<void> FileServer::Serve(Context& ctx, std::string path) const {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.ends_with("/index.html")) {
    co_await redirect(ctx, "./");
    co_return;
  }

  const std::string name = CleanRootedPath(path);
  FileHandle file;
  struct stat st {};
  if (int status = openInside(directory_, name, file, st)) {
    co_await SendTextError(ctx, status, textForStatus(status));
    co_return;
  }

  const bool isDir = S_ISDIR(st.st_mode);
  const bool endsInSlash = path.back() == '/';
  if (isDir && !endsInSlash && !redirectWouldLoop(ctx, path)) {
    co_await redirect(ctx, PathSegmentEscape(lastSegment(path)) + "/");
    co_return;
  }
  if (!isDir && endsInSlash) {
    co_await redirect(ctx, "../" + PathSegmentEscape(lastSegment(name)));
    co_return;
  }

  std::string_view fileName = lastSegment(name);
  if (isDir) {
    const std::string index = (name == "/" ? std::string("/") : name + "/") + std::string(INDEX_PAGE);
    if (int status = openInside(directory_, index, file, st)) {
      co_await SendTextError(ctx, status, textForStatus(status));
      co_return;
    }
    if (S_ISDIR(st.st_mode)) {  // no listings, not even of a directory called index.html
      co_await SendTextError(ctx, 404, TEXT_NOT_FOUND);
      co_return;
    }
    fileName = INDEX_PAGE;
  }

  // --- the content ---
  auto& headers = ctx.ResponseHeaders();
  const FileTime mtime{!(st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0), st.st_mtim.tv_sec};
  if (mtime.known) headers.set(http::field::last_modified, FormatHttpDate(mtime.seconds));

  // Preconditions in the order of RFC 7232, section 6.
  Condition c = ifMatch(ctx);
  if (c == Condition::NONE) c = ifUnmodifiedSince(ctx, mtime);
  if (c == Condition::FAILED) {
    co_await ctx.Send(412, "");
    co_return;
  }
  switch (ifNoneMatch(ctx)) {
    case Condition::FAILED:
      if (isGetOrHead(ctx)) {
        co_await notModified(ctx);
      } else {
        co_await ctx.Send(412, "");
      }
      co_return;
    case Condition::NONE:
      if (ifModifiedSince(ctx, mtime) == Condition::FAILED) {
        co_await notModified(ctx);
        co_return;
      }
      break;
    case Condition::MET: break;
  }
  std::string_view rangeHeader = ctx.Header("Range");
  if (!rangeHeader.empty() && ifRange(ctx, mtime) == Condition::FAILED) rangeHeader = {};

  std::string_view type = mimeTypes_->ByExtension(FileExtension(fileName));
  if (type.empty()) {
    char head[SNIFF_SIZE];
    ssize_t n;
    do {
      n = ::pread(file.get(), head, SNIFF_SIZE, 0);
    } while (n < 0 && errno == EINTR);
    type = SniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto parsed = ParseRange(rangeHeader, size);
  std::vector<ByteRange> ranges;
  if (parsed.Ok()) {
    ranges = std::move(parsed.value);
  } else if (*parsed.error == RANGE_NO_OVERLAP && size == 0) {
    // Clients that put a Range on every request still get an empty file.
  } else {
    if (*parsed.error == RANGE_NO_OVERLAP) headers.set(http::field::content_range, "bytes */" + std::to_string(size));
    co_await SendTextError(ctx, 416, *parsed.error);
    co_return;
  }
  // More bytes than the whole file: a broken or hostile client; send it once.
  if (TotalLength(ranges) > size) ranges.clear();

  int status = 200;
  std::uint64_t sendSize = size;
  std::optional<MultipartRanges> multipart;
  headers.set(http::field::content_type, type);
  if (ranges.size() == 1) {
    status = 206;
    sendSize = ranges[0].length;
    headers.set(http::field::content_range, ContentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    status = 206;
    multipart.emplace(ranges, std::string(type), size, RandomBoundary());
    sendSize = multipart->BodyLength();
    headers.set(http::field::content_type, multipart->ContentType());
  }
  headers.set(http::field::accept_ranges, "bytes");
  ctx.SetStatus(status);
  if (ctx.Request().method() == http::verb::head || sendSize == 0) {
    co_await ctx.WriteHeader(sendSize);
    co_return;
  }

  // Sized to what is sent, at most one chunk, and left uninitialised: the
  // reads fill it.
  const auto bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, sendSize));
  auto storage = std::make_unique_for_overwrite<char[]>(bufferSize);
  std::span<char> buffer(storage.get(), bufferSize);

  if (!multipart) {
    co_await sendBytes(ctx, file.get(), ranges.empty() ? 0 : ranges[0].start, sendSize, buffer, sendSize);
    co_return;
  }
  co_await ctx.WriteHeader(sendSize);
  // The parts are produced as they are sent, one chunk at a time.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    co_await ctx.Write(multipart->PartHeader(i));
    if (!co_await sendBytes(ctx, file.get(), ranges[i].start, ranges[i].length, buffer, sendSize)) co_return;
  }
  co_await ctx.Write(multipart->Closing());
}

}  // namespace frame
