/*
 * Tests the static file server from request to answer bytes, without a network. The fixture builds
 * a small web root on disk, and serve() runs one request through FileServer over a FakeExchange,
 * then returns the parsed response, the raw bytes and the number of writes. The tests cover
 * canonical redirects, error pages, conditional requests, ranges and content types. Many
 * expectations rest on the sizes, times and names written in SetUp, so a change there reaches far.
 */
#include "frame/files/file_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "frame/files/mime_types.h"
#include "support/fake_exchange.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using frametest::FakeExchange;
using frametest::MakeRequest;
using http::verb;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::time_t MTIME = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The same moment as MTIME in HTTP form. Both must change together, or the Last-Modified and
// conditional checks fail.
constexpr const char* MTIME_TEXT = "Tue, 14 Nov 2023 22:13:20 GMT";

// Creates the file with any missing parent directories and gives it a fixed modification time, so
// date headers can be compared as exact text.
void writeFile(const fs::path& p, const std::string& content, std::time_t mtime = MTIME) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement. Were it still open below, a late
  // flush would overwrite the time being set.
  std::ofstream(p, std::ios::binary) << content;
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// The byte at offset i is 'a' + i % 26, so a slice read from the wrong place differs from the
// expected one unless it is off by a multiple of 26. Offset 990 holds 'c', for example.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

struct Answer {
  http::response<http::string_body> res;
  std::string raw;
  int writes = 0;
  int status() const { return res.result_int(); }
  // An absent header and an empty one both give an empty string. Use has() where the difference
  // matters.
  std::string header(std::string_view name) const {
    auto it = res.find(name);
    return it == res.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const { return res.find(name) != res.end(); }
};

// A web root with the kinds of entries the server tells apart.
class FileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "www";
    writeFile(root_ / "index.html", "<p>home</p>");
    writeFile(root_ / "app.js", "let a = 1;");
    writeFile(root_ / "js/app.js", "let b = 2;");
    writeFile(root_ / "a/b/index.html", "<p>b</p>");
    writeFile(root_ / "docs/index.html", "<p>docs</p>");
    writeFile(root_ / "data.bin", pattern(1000));
    writeFile(root_ / "empty.txt", "");
    writeFile(root_ / "notes", "just some words\n");
    // The explicit lengths here and for blob keep the zero bytes, which a plain literal would lose
    // along with what follows them. The type tests depend on these contents.
    writeFile(root_ / "picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    writeFile(root_ / "blob", std::string("\x01\x02\x03\x00", 4));
    // 204,807 bytes are three full 64 KiB chunks and a rest of 8,199, so streaming has to loop and
    // end on a short read.
    writeFile(root_ / "big.dat", pattern(200 * 1024 + 7));
    writeFile(root_ / "epoch.txt", "old", 0);
    fs::create_directories(root_ / "nolist");
    // Lies beside the web root and not in it, so only a link or a path that climbs out could reach
    // it.
    writeFile(base_ / "outside/secret.txt", "secret");
  }

  // Serves `target` with the file server alone; the file server sees the
  // decoded path as it stands.
  Answer serve(verb method, const std::string& target, Headers headers = {}, std::string path = {},
               std::shared_ptr<const frame::MimeTypes> mime = nullptr) {
    asio::io_context ioc;
    FakeExchange ex(ioc);
    auto req = MakeRequest(method, target, std::move(headers));
    // The query is cut off before decoding, so an encoded %3F in the path stays part of the file
    // name. The target's escapes must be well formed, as the result is dereferenced unchecked.
    std::string decoded = *frame::PathUnescape(target.substr(0, target.find('?')));
    // A test passes its own path to stand for a route whose prefix was removed. The context still
    // holds the full request path.
    if (path.empty()) path = decoded;
    frame::Context ctx(ex, req, decoded, "127.0.0.1");
    // An empty list of table files leaves the built-in types alone, so results do not depend on
    // the host's own tables.
    if (!mime) mime = std::make_shared<frame::MimeTypes>(std::vector<std::string>{});
    frame::FileServer server(root_.string(), mime);
    frametest::RunContext(ctx, ioc, [&](frame::Context& c) { return server.Serve(c, path); });
    // The parser must be told about HEAD, whose answer may announce a Content-Length with no body
    // behind it.
    return {ex.Response(method == verb::head), ex.out, ex.writes};
  }

  testsupport::TempDir base_{"file_server"};
  fs::path root_;
};

TEST(CleanRootedPath, ResolvesDotsAndSlashes) {
  // A ".." at the root is dropped and not an error, so no input leads above "/". Only a whole
  // element of two dots counts: "..b" is an ordinary name and stays.
  const std::map<std::string, std::string> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b/", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"a/../../b", "/b"},
      {"/..", "/"},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(frame::CleanRootedPath(in), out) << in;
}

TEST_F(FileServerTest, ServesFileWithTypeLengthAndDate) {
  auto a = serve(verb::get, "/app.js");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.res.body(), "let a = 1;");
  EXPECT_EQ(a.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(a.header("Content-Length"), "10");
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.header("Last-Modified"), MTIME_TEXT);
}

struct PathCase {
  std::string target;
  int status;
  std::string location;  // for redirects
  std::string body;      // for 200 answers
};

TEST_F(FileServerTest, CanonicalPathsAndIndexPages) {
  // Locations are relative and resolve against the request's path. For /a/b, "b/" gives /a/b/; for
  // /js/app.js/, "../app.js" gives /js/app.js. This still works when a prefix was cut off before
  // the server saw the path, and the query is carried along unchanged.
  const std::vector<PathCase> cases = {
      {"/", 200, "", "<p>home</p>"},
      {"/index.html", 301, "./", ""},
      {"/a/b/index.html?x=1&y", 301, "./?x=1&y", ""},
      {"/js/app.js/", 301, "../app.js", ""},
      {"/js/app.js/?v=2", 301, "../app.js?v=2", ""},
      {"/a/b", 301, "b/", ""},
      {"/a/b?x=1", 301, "b/?x=1", ""},
      {"/a/b/", 200, "", "<p>b</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = serve(verb::get, c.target);
    EXPECT_EQ(a.status(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(a.header("Location"), c.location);
      EXPECT_TRUE(a.res.body().empty());
    } else {
      EXPECT_EQ(a.res.body(), c.body);
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

// "/docs/" is sent back to "/docs" by the router, so "/docs" must not be
// sent on to "docs/" again.
TEST_F(FileServerTest, DirectoryOneLevelUnderRootServedWithoutSlash) {
  auto a = serve(verb::get, "/docs");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.res.body(), "<p>docs</p>");
  // The same directory reached through a longer request path (another prefix
  // was cut off) still gets its slash.
  auto b = serve(verb::get, "/firmware/docs", {}, "/docs");
  EXPECT_EQ(b.status(), 301);
  // Resolved against /firmware/docs this gives /firmware/docs/. A Location built from the
  // shortened path as "/docs/" would lose the prefix.
  EXPECT_EQ(b.header("Location"), "docs/");
}

TEST_F(FileServerTest, RedirectEscapesSegment) {
  writeFile(root_ / "d/we ird?#%:/index.html", "x");
  auto a = serve(verb::get, "/d/we%20ird%3F%23%25:");
  EXPECT_EQ(a.status(), 301);
  // The colon arrives bare in the request but leaves as %3A, because a relative reference with a
  // colon in its first segment could be read as starting with a scheme.
  EXPECT_EQ(a.header("Location"), "we%20ird%3F%23%25%3A/");
  writeFile(root_ / "d/a b?.txt", "x");
  auto b = serve(verb::get, "/d/a%20b%3F.txt/");
  EXPECT_EQ(b.header("Location"), "../a%20b%3F.txt");
}

TEST_F(FileServerTest, ErrorAnswersArePlainText) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"/missing.txt", 404},
      {"/app.js/inner", 404},      // a file used as a directory
      {"/../../etc/passwd", 404},  // cleaned to /etc/passwd inside the root
      {"/nolist/", 404},           // a directory without index.html is never listed
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    auto a = serve(verb::get, target);
    EXPECT_EQ(a.status(), status);
    // The text is fixed for the whole table, so a row with a status other than 404 would need a
    // body of its own.
    EXPECT_EQ(a.res.body(), "404 page not found\n");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(a.has("Last-Modified"));
  }
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  // Permission bits do not stop root from reading, so the file would be served with 200.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  fs::permissions(root_ / "app.js", fs::perms::none);
  auto a = serve(verb::get, "/app.js");
  EXPECT_EQ(a.status(), 403);
  EXPECT_EQ(a.res.body(), "403 Forbidden\n");
}

TEST_F(FileServerTest, SymlinksAreFollowedWhereverTheyLead) {
  // A relative link target is resolved from the directory that holds the link, here the web root.
  fs::create_symlink("js/app.js", root_ / "alias.js");
  fs::create_directory_symlink("a/b", root_ / "linkdir");
  fs::create_symlink(base_ / "outside/secret.txt", root_ / "escape.txt");
  fs::create_directory_symlink(base_ / "outside", root_ / "escapedir");

  EXPECT_EQ(serve(verb::get, "/alias.js").res.body(), "let b = 2;");
  EXPECT_EQ(serve(verb::get, "/linkdir/").res.body(), "<p>b</p>");
  // Links are placed by whoever manages the directory (firmware images may
  // live on other storage); the request path itself can never climb out.
  for (std::string target : {"/escape.txt", "/escapedir/secret.txt"}) {
    auto a = serve(verb::get, target);
    EXPECT_EQ(a.status(), 200) << target;
    EXPECT_EQ(a.res.body(), "secret") << target;
  }
  // The path is cleaned to /outside/secret.txt and looked up below the root, where nothing has
  // that name. The real file next to the root is not reached.
  EXPECT_EQ(serve(verb::get, "/../outside/secret.txt").status(), 404);
}

TEST_F(FileServerTest, HeadSendsHeadersOnly) {
  auto a = serve(verb::head, "/data.bin");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.header("Content-Length"), "1000");
  EXPECT_TRUE(a.raw.ends_with("\r\n\r\n"));
  // data.bin starts with these letters, so finding them would mean that content followed the
  // headers.
  EXPECT_EQ(a.raw.find("abcdefghij"), std::string::npos);

  auto r = serve(verb::head, "/data.bin", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(r.status(), 206);
  // The length is that of the range a GET would send, not the 1000 bytes of the file.
  EXPECT_EQ(r.header("Content-Length"), "100");
  EXPECT_TRUE(r.raw.ends_with("\r\n\r\n"));
}

TEST_F(FileServerTest, HeadersLeaveWithTheFirstChunk) {
  // Each write is a send and, for a small answer, a segment of its own.
  EXPECT_EQ(serve(verb::get, "/data.bin").writes, 1);
  // The headers share the first of the four chunks. Sent on their own they would make a fifth
  // write.
  EXPECT_EQ(serve(verb::get, "/big.dat").writes, 4);  // 200 KiB and 7 bytes in 64 KiB chunks
  EXPECT_EQ(serve(verb::head, "/data.bin").writes, 1);
  EXPECT_EQ(serve(verb::get, "/empty.txt").writes, 1);
  EXPECT_EQ(serve(verb::get, "/missing").writes, 1);  // a text error answer
}

TEST_F(FileServerTest, OtherMethodsServedAlike) {
  for (verb m : {verb::post, verb::put, verb::delete_, verb::options}) {
    auto a = serve(m, "/app.js");
    EXPECT_EQ(a.status(), 200);
    EXPECT_EQ(a.res.body(), "let a = 1;");
  }
}

TEST_F(FileServerTest, LargeFileStreamedWhole) {
  auto a = serve(verb::get, "/big.dat");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(200 * 1024 + 7));
  EXPECT_EQ(a.res.body(), pattern(200 * 1024 + 7));
}

TEST_F(FileServerTest, EpochTimeHasNoLastModified) {
  // The date sent is far later than the file's time of 0, so a real comparison would answer 304.
  // The 200 shows that time zero is treated as no known time.
  auto a = serve(verb::get, "/epoch.txt", {{"If-Modified-Since", MTIME_TEXT}});
  EXPECT_EQ(a.status(), 200);
  EXPECT_FALSE(a.has("Last-Modified"));
}

// A client gone mid-file ends the sending at the first failed write: the
// rest of the file is neither read nor offered to the connection. Whole
// files and multipart ranges stream differently, so both are checked.
TEST_F(FileServerTest, ClientGoneStopsTheSending) {
  // The two ranges lie apart and together ask for 100,101 of 204,807 bytes, so they are neither
  // joined nor replaced by the whole file and do take the multipart path.
  const std::vector<std::pair<const char*, Headers>> cases = {
      {"whole file", {}},
      {"multipart ranges", {{"Range", "bytes=0-99,100000-200000"}}},
  };
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    asio::io_context ioc;
    FakeExchange ex(ioc);
    // Set before the request runs, so the very first write fails. serve() offers no hook for this
    // and does not return the context, hence the setup by hand.
    ex.failWrites = true;
    auto req = MakeRequest(verb::get, "/big.dat", headers);
    frame::Context ctx(ex, req, "/big.dat", "127.0.0.1");
    frame::FileServer server(root_.string(), std::make_shared<frame::MimeTypes>(std::vector<std::string>{}));
    frametest::RunContext(ctx, ioc, [&](frame::Context& c) { return server.Serve(c, "/big.dat"); });
    EXPECT_EQ(ex.attempts, 1);
    EXPECT_EQ(ctx.WriteFailure(), asio::error::broken_pipe);
    // The client may have received part of an answer or none, so the connection cannot carry
    // another one.
    EXPECT_TRUE(ctx.MustClose());
  }
}

// --- conditional requests ---

struct ConditionalCase {
  const char* what;
  verb method;
  Headers headers;
  int status;
};

TEST_F(FileServerTest, ConditionalRequests) {
  // One second before the file's time, the smallest step an HTTP date can express.
  // If-Modified-Since with this date gives 200 and If-Unmodified-Since gives 412; at the exact
  // second the answers are 304 and 200.
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string after = "Tue, 14 Nov 2023 22:13:30 GMT";
  // The server has no entity tags, so a tag in If-Match or If-None-Match matches nothing and only
  // "*" does. The rows with two headers fix the precedence: a tag header decides alone and the
  // date beside it is not consulted.
  const std::vector<ConditionalCase> cases = {
      {"modified since: same second", verb::get, {{"If-Modified-Since", MTIME_TEXT}}, 304},
      {"modified since: later", verb::get, {{"If-Modified-Since", after}}, 304},
      {"modified since: earlier", verb::get, {{"If-Modified-Since", before}}, 200},
      {"modified since: RFC 850 date", verb::get, {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"modified since: asctime date", verb::get, {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"modified since: bad date ignored", verb::get, {{"If-Modified-Since", "yesterday"}}, 200},
      {"modified since: HEAD", verb::head, {{"If-Modified-Since", MTIME_TEXT}}, 304},
      {"modified since: only GET and HEAD", verb::post, {{"If-Modified-Since", MTIME_TEXT}}, 200},
      {"unmodified since: earlier", verb::get, {{"If-Unmodified-Since", before}}, 412},
      {"unmodified since: same second", verb::get, {{"If-Unmodified-Since", MTIME_TEXT}}, 200},
      {"if-match star", verb::get, {{"If-Match", "*"}}, 200},
      {"if-match tag never ours", verb::get, {{"If-Match", "\"abc\""}}, 412},
      {"if-match star later in list", verb::get, {{"If-Match", "\"abc\", *"}}, 200},
      {"if-match decides before unmodified since",
       verb::get,
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       200},
      {"if-none-match star GET", verb::get, {{"If-None-Match", "*"}}, 304},
      {"if-none-match star PUT", verb::put, {{"If-None-Match", "*"}}, 412},
      {"if-none-match tag overrides modified since",
       verb::get,
       {{"If-None-Match", "W/\"x\""}, {"If-Modified-Since", MTIME_TEXT}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = serve(c.method, "/data.bin", c.headers);
    EXPECT_EQ(a.status(), c.status);
    if (c.status != 200) {
      EXPECT_TRUE(a.raw.ends_with("\r\n\r\n"));  // no body
      EXPECT_EQ(a.header("Last-Modified"), MTIME_TEXT);
    }
    // A 304 tells the client to keep its copy, so it must not describe a body. The 412 rows are
    // held only to the checks above.
    if (c.status == 304) {
      EXPECT_FALSE(a.has("Content-Type"));
      EXPECT_FALSE(a.has("Content-Length"));
    }
  }
}

// If-Range asks for the range only if the file is unchanged, and otherwise for all of it. An
// earlier date, a tag or unreadable text gives the whole file with 200 and no error.
TEST_F(FileServerTest, IfRangeKeepsRangeOnlyForExactDate) {
  const std::vector<std::pair<std::string, int>> cases = {
      {MTIME_TEXT, 206},
      {"Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"\"some-tag\"", 200},
      {"garbage", 200},
  };
  for (const auto& [ifRange, status] : cases) {
    auto a = serve(verb::get, "/data.bin", {{"Range", "bytes=0-9"}, {"If-Range", ifRange}});
    EXPECT_EQ(a.status(), status) << ifRange;
    EXPECT_EQ(a.res.body().size(), status == 206 ? 10u : 1000u) << ifRange;
  }
}

// --- ranges ---

TEST_F(FileServerTest, SingleRange) {
  const std::string data = pattern(1000);
  // The start and length are the resolved values: "-10" of 1000 bytes starts at 1000 - 10 = 990,
  // and "995-5000" is clipped to end at 999, leaving 5 bytes.
  struct Case {
    std::string range;
    std::string contentRange;
    std::size_t start, length;
  };
  for (const auto& c : std::vector<Case>{{"bytes=0-99", "bytes 0-99/1000", 0, 100},
                                         {"bytes=-10", "bytes 990-999/1000", 990, 10},
                                         {"bytes=995-5000", "bytes 995-999/1000", 995, 5},
                                         {"bytes=500-", "bytes 500-999/1000", 500, 500}}) {
    SCOPED_TRACE(c.range);
    auto a = serve(verb::get, "/data.bin", {{"Range", c.range}});
    EXPECT_EQ(a.status(), 206);
    EXPECT_EQ(a.header("Content-Range"), c.contentRange);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(a.res.body(), data.substr(c.start, c.length));
  }
}

struct Part {
  std::map<std::string, std::string> headers;
  std::string body;
};

// Splits a multipart body on its boundary, as a client would.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes right after the boundary mark the end of the body; a part has a CRLF there.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    Part part;
    // Header lines run until an empty line, which shows as a CRLF at the start of a line.
    while (body.compare(pos, 2, "\r\n") != 0) {
      auto eol = body.find("\r\n", pos);
      auto line = body.substr(pos, eol - pos);
      auto colon = line.find(':');
      part.headers[line.substr(0, colon)] = line.substr(colon + 2);
      pos = eol + 2;
    }
    pos += 2;
    // The CRLF before a delimiter belongs to the delimiter, so it is searched for together with it
    // and kept out of the part's content.
    auto next = body.find("\r\n" + delim, pos);
    // A part without a delimiter after it means a cut-off body. The empty result makes the
    // callers' count of parts fail.
    if (next == std::string::npos) return {};
    part.body = body.substr(pos, next - pos);
    parts.push_back(part);
    // Skips that CRLF, so the next round starts on the delimiter's dashes as the first one did.
    pos = next + 2;
  }
  return parts;
}

TEST_F(FileServerTest, SeveralRangesAsMultipart) {
  const std::string data = pattern(200 * 1024 + 7);
  // The second range crosses a read-chunk boundary.
  auto a = serve(verb::get, "/big.dat", {{"Range", "bytes=0-9, 65530-65545,-3"}});
  ASSERT_EQ(a.status(), 206);
  const std::string type = a.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.res.body().size()));
  // Each part names its own range, so the answer as a whole has none.
  EXPECT_FALSE(a.has("Content-Range"));

  auto parts = parseMultipart(a.res.body(), type.substr(prefix.size()));
  ASSERT_EQ(parts.size(), 3u);
  const std::size_t size = data.size();
  // 65530-65545 is 16 bytes, six before the 64 KiB mark at 65536 and ten after it. The suffix of 3
  // starts at 204,804.
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{0, 10}, {65530, 16}, {size - 3, 3}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto [start, len] = want[i];
    EXPECT_EQ(parts[i].body, data.substr(start, len));
    EXPECT_EQ(parts[i].headers["Content-Range"],
              "bytes " + std::to_string(start) + "-" + std::to_string(start + len - 1) + "/" + std::to_string(size));
    EXPECT_EQ(parts[i].headers["Content-Type"], "text/plain; charset=utf-8");
  }
}

TEST_F(FileServerTest, UnsatisfiableAndInvalidRanges) {
  auto a = serve(verb::get, "/data.bin", {{"Range", "bytes=1000-2000"}});
  EXPECT_EQ(a.status(), 416);
  // Byte 1000 is one past the last, so nothing overlaps. The star form tells the client the real
  // size, which the malformed sets below do not get.
  EXPECT_EQ(a.header("Content-Range"), "bytes */1000");
  EXPECT_EQ(a.res.body(), "invalid range: failed to overlap\n");
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");

  for (std::string range : {"bytes=abc", "items=0-5", "bytes=9-2"}) {
    auto b = serve(verb::get, "/data.bin", {{"Range", range}});
    EXPECT_EQ(b.status(), 416) << range;
    EXPECT_EQ(b.res.body(), "invalid range\n") << range;
    EXPECT_FALSE(b.has("Content-Range")) << range;
  }
}

TEST_F(FileServerTest, RangesThatAnswerWholeFile) {
  // No range can overlap an empty file, and ParseRange reports that as an error. The server still
  // answers 200 with the empty content, not 416.
  auto empty = serve(verb::get, "/empty.txt", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_FALSE(empty.has("Content-Range"));

  // More bytes asked than the file holds: the ranges are ignored.
  auto greedy = serve(verb::get, "/data.bin", {{"Range", "bytes=0-999,0-999"}});
  // The two ranges add up to 2000 of 1000 bytes. The sum is taken before joining, as the joined
  // range 0-999 would have been a 206.
  EXPECT_EQ(greedy.status(), 200);
  EXPECT_EQ(greedy.res.body(), pattern(1000));
}

// "bytes=" and `count` ranges, the i-th from range(i).
std::string rangeSet(std::size_t count, const std::function<std::string(std::size_t)>& range) {
  std::string out = "bytes=";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + range(i);
  return out;
}

// A range set never makes the answer larger than the file: overlapping and
// adjacent ranges are joined, and a set of many ranges, or one whose part
// headers outweigh the file, gets the whole file once.
TEST_F(FileServerTest, RangeSetsDoNotAmplify) {
  constexpr std::size_t SIZE = 64 * 1024;
  writeFile(root_ / "range.dat", pattern(SIZE));
  const auto span = [](std::size_t first, std::size_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
  };
  struct Case {
    const char* name;
    std::string file;
    std::string range;
    int status;
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // start, length; none: the whole file
  };
  // A header field holds at most 64 KiB, so such sets are short texts.
  const Case cases[] = {
      {"the same 4 bytes 14,000 times",
       "/range.dat",
       rangeSet(14000, [&](std::size_t) { return span(0, 3); }),
       206,
       {{0, 4}}},
      {"14,000 overlapping ranges of 4 bytes",
       "/range.dat",
       rangeSet(14000, [&](std::size_t i) { return span(i % 10, i % 10 + 3); }),
       206,
       {{0, 13}}},
      {"adjacent ranges join", "/range.dat", "bytes=0-99,100-199,200-299", 206, {{0, 300}}},
      {"joined where the first member stood, the rest in order",
       "/range.dat",
       "bytes=500-509,0-9,5-14,700-",
       206,
       {{500, 10}, {0, 15}, {700, SIZE - 700}}},
      {"100 separate ranges",
       "/range.dat",
       rangeSet(100, [&](std::size_t i) { return span(i * 600, i * 600); }),
       206,
       {}},
      {"101 separate ranges",
       "/range.dat",
       rangeSet(101, [&](std::size_t i) { return span(i * 600, i * 600); }),
       200,
       {}},
      {"4,500 one-byte ranges",
       "/range.dat",
       rangeSet(4500, [&](std::size_t i) { return span(i * 2, i * 2); }),
       200,
       {}},
      {"part headers outweigh the file",
       "/data.bin",
       rangeSet(20, [&](std::size_t i) { return span(i * 10, i * 10); }),
       200,
       {}},
  };
  // The repeated sets ask for 14,000 * 4 = 56,000 bytes, less than the file's 65,536, so the check
  // on the sum lets them through and joining has to shrink them. Starts of 0 to 9 with 4 bytes
  // each cover 0-12, which is 13 bytes. The limit on separate ranges lies between 100 and 101.
  // Twenty single bytes of data.bin are few, but each part adds well over 50 bytes of header, more
  // than 1000 in all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = c.file == "/data.bin" ? pattern(1000) : pattern(SIZE);
    auto a = serve(verb::get, c.file, {{"Range", c.range}});
    ASSERT_EQ(a.status(), c.status);
    // The body includes boundaries and part headers, so this bounds all that is sent after the
    // answer's own headers.
    EXPECT_LE(a.res.body().size(), data.size());
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.res.body().size()));
    if (c.status == 200) {
      EXPECT_EQ(a.res.body(), data);
      EXPECT_FALSE(a.has("Content-Range"));
      continue;
    }
    // Ranges that join into one are answered as a plain single range, with Content-Range on the
    // answer and no multipart framing.
    if (c.parts.size() == 1) {
      auto [start, len] = c.parts[0];
      EXPECT_EQ(a.res.body(), data.substr(start, len));
      EXPECT_EQ(a.header("Content-Range"), "bytes " + std::to_string(start) + "-" + std::to_string(start + len - 1) +
                                               "/" + std::to_string(data.size()));
      continue;
    }
    const std::string type = a.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    auto parts = parseMultipart(a.res.body(), type.substr(prefix.size()));
    // A 206 row without listed parts is the one with 100 ranges, where only their number is
    // checked.
    if (c.parts.empty()) {
      EXPECT_EQ(parts.size(), 100u);
      continue;
    }
    ASSERT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto [start, len] = c.parts[i];
      EXPECT_EQ(parts[i].body, data.substr(start, len)) << i;
      EXPECT_EQ(
          parts[i].headers["Content-Range"],
          "bytes " + std::to_string(start) + "-" + std::to_string(start + len - 1) + "/" + std::to_string(data.size()))
          << i;
    }
  }
}

// --- content types ---

TEST_F(FileServerTest, ContentTypeByExtensionThenByContent) {
  writeFile(root_ / "style.CSS", "a{}");
  writeFile(root_ / "data.json", "{}");
  writeFile(root_ / "logo.svg", "<svg/>");
  writeFile(root_ / "page.htm", "x");
  // The extension decides first and in any case: page.htm holds just "x" and is still HTML. Only
  // without a known extension is the content examined, so notes is text, picture is known by its
  // PNG signature, and the control bytes in blob make it binary.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/style.CSS", "text/css; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/page.htm", "text/html; charset=utf-8"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/picture", "image/png"},
      {"/blob", "application/octet-stream"},
      {"/data.bin", "text/plain; charset=utf-8"},  // unknown extension, letters inside
  };
  for (const auto& [target, type] : cases) EXPECT_EQ(serve(verb::get, target).header("Content-Type"), type) << target;
}

TEST_F(FileServerTest, HostMimeTablesExtendAndOverride) {
  fs::path table = base_ / "mime.types";
  // The table replaces the built-in json type and adds others. A text type without a charset gets
  // utf-8 added, while one that names its own keeps it. The last row has no slash in its type, so
  // ".ext" must stay unknown.
  std::ofstream(table) << "# comment line\n"
                          "application/x-firmware   bin fw # trailing comment\n"
                          "text/markdown md\n"
                          "text/csv;charset=latin1 csv\n"
                          "application/json-ish json\n"
                          "application/x-long a-very-long-extension-beyond-thirty-two-bytes\n"
                          "malformed ext\n";
  writeFile(root_ / "readme.md", "# hi");
  // The first table does not exist. It is passed over and the second is still read.
  auto mime = std::make_shared<frame::MimeTypes>(std::vector<std::string>{"/nonexistent/mime.types", table.string()});
  EXPECT_EQ(serve(verb::get, "/data.bin", {}, {}, mime).header("Content-Type"), "application/x-firmware");
  EXPECT_EQ(serve(verb::get, "/readme.md", {}, {}, mime).header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(mime->ByExtension(".FW"), "application/x-firmware");
  EXPECT_EQ(mime->ByExtension(".csv"), "text/csv;charset=latin1");
  EXPECT_EQ(mime->ByExtension(".json"), "application/json-ish");
  EXPECT_EQ(mime->ByExtension(".js"), "text/javascript; charset=utf-8");  // built-in kept
  EXPECT_EQ(mime->ByExtension(".A-Very-Long-Extension-Beyond-Thirty-Two-Bytes"), "application/x-long");
  EXPECT_EQ(mime->ByExtension(".ext"), "");
  // "comment" is the last word after the "#" on the firmware line, and would be registered as an
  // extension if the rest of the line were not cut off.
  EXPECT_EQ(mime->ByExtension(".comment"), "");
}

TEST(FileExtension, LastElementOnly) {
  // The extension starts at the last dot of the last path element. The dot in "/dir.d/file"
  // belongs to a directory and does not count, while a name that begins with its only dot is all
  // extension.
  EXPECT_EQ(frame::FileExtension("a.tar.gz"), ".gz");
  EXPECT_EQ(frame::FileExtension("/dir.d/file"), "");
  EXPECT_EQ(frame::FileExtension(".bashrc"), ".bashrc");
  EXPECT_EQ(frame::FileExtension("noext"), "");
}

}  // namespace
