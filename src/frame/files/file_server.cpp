#include "frame/files/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame/core/text.h"
#include "frame/core/url_text.h"
#include "frame/files/byte_ranges.h"
#include "frame/http/sniff.h"

namespace frame {
namespace {

constexpr std::size_t CHUNK_SIZE = 64 * 1024;
constexpr std::size_t SNIFF_SIZE = 512;
constexpr std::string_view INDEX_PAGE = "index.html";  // NUL-terminated, handed to openat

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

// O_NONBLOCK keeps a FIFO from stalling the open; it changes nothing for
// regular files and directories.
constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Errors that say the entry is not there at all, so that a look at it
// could tell nothing more.
bool isMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// `directory` joined with a cleaned rooted name ("/" is the directory
// itself), built on the stack: the static roots look up every request path.
// A path the kernel would refuse as too long fails as the kernel would.
class FullPath {
 public:
  FullPath(std::string_view directory, std::string_view name) {
    if (name == "/") name = {};
    append(directory);
    append(name);
  }

  int Open() const { return fits() ? ::open(text_, OPEN_FLAGS) : tooLong(); }
  bool Examine(struct stat& st) const { return (fits() ? ::stat(text_, &st) : tooLong()) == 0; }
  void Append(std::string_view more) { append(more); }

 private:
  bool fits() const { return size_ < sizeof text_; }
  static int tooLong() {
    errno = ENAMETOOLONG;
    return -1;
  }
  void append(std::string_view more) {
    if (size_ + more.size() < sizeof text_) more.copy(text_ + size_, more.size());
    size_ += more.size();
    if (fits()) text_[size_] = '\0';
  }

  char text_[PATH_MAX];
  std::size_t size_ = 0;
};

// Whether the entry at `full` is there to serve (see HasEntryToServe).
bool presentAt(FullPath& full) {
  struct stat st {};
  if (!full.Examine(st)) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  full.Append("/");
  full.Append(INDEX_PAGE);
  return full.Examine(st);
}

// An entry opened for the answer. A failed open keeps the status of its
// error answer, which waits for the redirects that come before it.
struct Opened {
  FileHandle file;
  struct stat st {};
  int status = 0;
};

void examine(Opened& entry) {
  if (::fstat(entry.file.get(), &entry.st) != 0) {
    entry.status = statusForErrno(errno);
  } else if (!S_ISREG(entry.st.st_mode) && !S_ISDIR(entry.st.st_mode)) {
    entry.status = 403;
  }
}

// Opens the cleaned rooted `name` inside `directory` and, for a directory,
// its index page relative to the directory opened. The name holds no ".."
// after cleaning, so it cannot climb out; symbolic links placed in the
// directory are followed wherever they lead. With `onlyPresent`, false when
// there is nothing to serve; the open stands for the look, and a look
// follows only a failure that leaves the answer in doubt (a file there but
// unreadable is still served, as a 403).
bool openEntry(std::string_view directory, std::string_view name, bool onlyPresent, Opened& entry, Opened& index) {
  FullPath full(directory, name);
  int fd = full.Open();
  if (fd < 0) {
    const int err = errno;
    if (onlyPresent && (isMissing(err) || !presentAt(full))) return false;
    entry.status = statusForErrno(err);
    return true;
  }
  entry.file.reset(fd);
  examine(entry);
  if (entry.status != 0 || !S_ISDIR(entry.st.st_mode)) return true;

  fd = ::openat(fd, INDEX_PAGE.data(), OPEN_FLAGS);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (onlyPresent && (isMissing(err) || ::fstatat(entry.file.get(), INDEX_PAGE.data(), &st, 0) != 0)) return false;
    index.status = statusForErrno(err);
    return true;
  }
  index.file.reset(fd);
  examine(index);
  return true;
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
// when the file could not supply them (a read error, or the file shrank) or
// the client could not take them: the answer ends early.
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
    if (!(ctx.Written() ? co_await ctx.Write(piece) : co_await ctx.WriteHeader(announced, piece))) co_return false;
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

bool HasEntryToServe(std::string_view directory, std::string_view path) {
  FullPath full(directory, CleanRootedPath(path));
  return presentAt(full);
}

FileServer::FileServer(std::string directory, std::shared_ptr<const MimeTypes> mimeTypes)
    : directory_(std::move(directory)), mimeTypes_(std::move(mimeTypes)) {}

asio::awaitable<void> FileServer::Serve(Context& ctx, std::string_view path) const {
  co_await answer(ctx, path, false);
}

asio::awaitable<bool> FileServer::ServeIfPresent(Context& ctx, std::string_view path) const {
  return answer(ctx, path, true);
}

asio::awaitable<bool> FileServer::answer(Context& ctx, std::string_view path, bool onlyPresent) const {
  std::string rooted;
  if (path.empty() || path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted += '/';
    rooted += path;
    path = rooted;
  }
  const std::string name = CleanRootedPath(path);
  Opened entry, index;
  if (!openEntry(directory_, name, onlyPresent, entry, index)) co_return false;

  if (path.ends_with("/index.html")) {
    co_await redirect(ctx, "./");
    co_return true;
  }
  if (entry.status != 0) {
    co_await SendTextError(ctx, entry.status, textForStatus(entry.status));
    co_return true;
  }

  const bool isDir = S_ISDIR(entry.st.st_mode);
  const bool endsInSlash = path.back() == '/';
  if (isDir && !endsInSlash && !redirectWouldLoop(ctx, path)) {
    co_await redirect(ctx, PathSegmentEscape(lastSegment(path)) + "/");
    co_return true;
  }
  if (!isDir && endsInSlash) {
    co_await redirect(ctx, "../" + PathSegmentEscape(lastSegment(name)));
    co_return true;
  }

  std::string_view fileName = lastSegment(name);
  if (isDir) {
    if (index.status != 0) {
      co_await SendTextError(ctx, index.status, textForStatus(index.status));
      co_return true;
    }
    if (S_ISDIR(index.st.st_mode)) {  // no listings, not even of a directory called index.html
      co_await SendTextError(ctx, 404, TEXT_NOT_FOUND);
      co_return true;
    }
    fileName = INDEX_PAGE;
    entry.file.reset(-1);
  }
  const FileHandle& file = isDir ? index.file : entry.file;
  const struct stat& st = isDir ? index.st : entry.st;

  // --- the content ---
  auto& headers = ctx.ResponseHeaders();
  const FileTime mtime{!(st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0), st.st_mtim.tv_sec};
  if (mtime.known) headers.set(http::field::last_modified, FormatHttpDate(mtime.seconds));

  // Preconditions in the order of RFC 7232, section 6.
  Condition c = ifMatch(ctx);
  if (c == Condition::NONE) c = ifUnmodifiedSince(ctx, mtime);
  if (c == Condition::FAILED) {
    co_await ctx.Send(412, "");
    co_return true;
  }
  switch (ifNoneMatch(ctx)) {
    case Condition::FAILED:
      if (isGetOrHead(ctx)) {
        co_await notModified(ctx);
      } else {
        co_await ctx.Send(412, "");
      }
      co_return true;
    case Condition::NONE:
      if (ifModifiedSince(ctx, mtime) == Condition::FAILED) {
        co_await notModified(ctx);
        co_return true;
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
    co_return true;
  }
  // A range set never costs more than the whole file, which is then sent
  // once: many small or overlapping ranges are a cheap way to multiply what
  // a server sends. More bytes asked than the file holds is a broken or
  // hostile client; otherwise no byte goes out twice.
  if (TotalLength(ranges) > size) ranges.clear();
  ranges = MergeRanges(std::move(ranges));
  if (ranges.size() > MAX_RANGES) ranges.clear();
  std::optional<MultipartRanges> multipart;
  if (ranges.size() > 1) {
    multipart.emplace(ranges, std::string(type), size, RandomBoundary());
    if (multipart->BodyLength() > size) {
      multipart.reset();
      ranges.clear();
    }
  }

  int status = 200;
  std::uint64_t sendSize = size;
  headers.set(http::field::content_type, type);
  if (ranges.size() == 1) {
    status = 206;
    sendSize = ranges[0].length;
    headers.set(http::field::content_range, ContentRange(ranges[0], size));
  } else if (multipart) {
    status = 206;
    sendSize = multipart->BodyLength();
    headers.set(http::field::content_type, multipart->ContentType());
  }
  headers.set(http::field::accept_ranges, "bytes");
  ctx.SetStatus(status);
  if (ctx.Request().method() == http::verb::head || sendSize == 0) {
    co_await ctx.WriteHeader(sendSize);
    co_return true;
  }

  // Sized to what is sent, at most one chunk, and left uninitialised: the
  // reads fill it.
  const auto bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, sendSize));
  auto storage = std::make_unique_for_overwrite<char[]>(bufferSize);
  std::span<char> buffer(storage.get(), bufferSize);

  if (!multipart) {
    co_await sendBytes(ctx, file.get(), ranges.empty() ? 0 : ranges[0].start, sendSize, buffer, sendSize);
    co_return true;
  }
  if (!co_await ctx.WriteHeader(sendSize)) co_return true;
  // The parts are produced as they are sent, one chunk at a time.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!co_await ctx.Write(multipart->PartHeader(i))) co_return true;
    if (!co_await sendBytes(ctx, file.get(), ranges[i].start, ranges[i].length, buffer, sendSize)) co_return true;
  }
  co_await ctx.Write(multipart->Closing());
  co_return true;
}

}  // namespace frame
