/*
 * Runs requests through a chain of two static-file handlers, one for "/" and one for "/firmware",
 * and a last handler that answers 299, then checks which of them answered and with what. The
 * fixture builds a fresh file tree and chain for a test; request() sends one request down the
 * chain and reports the response together with whether the last handler ran. A 299 therefore means
 * that neither static root claimed the request. Some tests also call StaticFileExists directly,
 * whose answer has to agree with what the chain does.
 */
#include "frame/files/static_files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/fake_exchange.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using frametest::FakeExchange;
using frametest::MakeRequest;
using http::verb;

// An ofstream creates no directories, so the parents are made first. The stream is a temporary and
// closes at the end of the statement, so the content is written before a request reads the file.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A Unix socket left behind in the file system: it can be examined but not
// opened.
void makeSocketFile(const fs::path& p) {
  fs::create_directories(p.parent_path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less than: sun_path is a fixed array and strcpy also writes the terminating NUL.
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // It is bind() that creates the entry in the file system. Closing the descriptor afterwards does
  // not remove it, which leaves the node the tests need.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// chainWentOn is set by the last handler itself and not derived from the status, so the two can be
// checked against each other. header() gives an empty string for an absent header, so absent and
// empty look the same.
struct Outcome {
  bool chainWentOn = false;
  http::response<http::string_body> res;
  int status() const { return res.result_int(); }
  std::string header(std::string_view name) const {
    auto it = res.find(name);
    return it == res.end() ? std::string() : std::string(it->value());
  }
};

// The local listener's two static roots followed by a handler that stands
// for whatever comes after them (route, token check, relay).
class StaticFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    web_ = base_ / "pelix";
    firmware_ = base_ / "firmware";
    writeFile(web_ / "index.html", "<p>home</p>");
    writeFile(web_ / "app.js", "let a = 1;");
    writeFile(web_ / "js/app.js", "let b = 2;");
    writeFile(web_ / "a/b/index.html", "<p>b</p>");
    writeFile(web_ / "docs/index.html", "<p>docs</p>");
    // A static file whose path looks like an API call: TypicalPaths expects the file and not the
    // handler behind it.
    writeFile(web_ / "pelix/api/v1/laninfo", "{\"static\":true}");
    // Present under both roots with different text, so the body shows which root answered
    // "/firmware/both.bin".
    writeFile(web_ / "firmware/both.bin", "from web root");
    fs::create_directories(web_ / "empty");
    writeFile(firmware_ / "image.bin", "IMAGE");
    writeFile(firmware_ / "both.bin", "from firmware root");
    // Lies beside the two roots: "/%2e%2e/etc/passwd" would reach it if ".." could climb out of
    // web_.
    writeFile(base_ / "etc/passwd", "root:x:0:0");

    auto mime = std::make_shared<frame::MimeTypes>(std::vector<std::string>{});
    // The order matters: the web root is asked first, and the firmware root sees a request only
    // when the web root has nothing for it. The last handler records its run in wentOn_ through
    // the captured fixture.
    chain_ = {frame::StaticFiles("/", web_.string(), mime),
              frame::StaticFiles("/firmware", firmware_.string(), mime),
              {"next", [this](frame::Context& ctx) -> asio::awaitable<void> {
                 wentOn_ = true;
                 co_await ctx.Send(299, "next");
               }}};
  }

  // The handlers get both forms of the target: raw in the request, decoded and without its query
  // in the Context. Without a "?" find() gives npos and substr() keeps the whole target. The
  // result of PathUnescape is dereferenced directly, so a target passed here must have valid
  // escapes.
  Outcome request(verb method, const std::string& target) {
    asio::io_context ioc;
    FakeExchange ex(ioc);
    auto req = MakeRequest(method, target);
    frame::Context ctx(ex, req, *frame::PathUnescape(target.substr(0, target.find('?'))), "127.0.0.1");
    ctx.SetChain(&chain_);
    // The flag belongs to the fixture and a test may send many requests, so a run left over from
    // the previous one has to be cleared.
    wentOn_ = false;
    frametest::RunContext(ctx, ioc, [](frame::Context& c) { return c.Next(); });
    return {wentOn_, ex.Response(method == verb::head)};
  }

  testsupport::TempDir base_{"static_files"};
  fs::path web_, firmware_;
  frame::Chain chain_;
  bool wentOn_ = false;
};

// The prefix is compared and cut as plain text, with case respected. "/firmwareimage.bin" minus
// "/firmware" leaves "image.bin", which exists; "/firmware" leaves nothing, and the firmware root
// has no index.html. Dots are resolved within the root: "/a/../app.js" becomes "/app.js", while
// "/../../etc/passwd" becomes "/etc/passwd", which the web root lacks.
TEST_F(StaticFilesTest, ExistenceTest) {
  const std::string web = web_.string();
  const std::string fw = firmware_.string();
  struct Case {
    std::string prefix, directory, path;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"/", web, "/", true},
      {"/", web, "/app.js", true},
      {"/", web, "/app.js/", true},  // the file server redirects it
      {"/", web, "/a/b", true},
      {"/", web, "/a", false},  // directory without index.html
      {"/", web, "/empty/", false},
      {"/", web, "/missing", false},
      {"/", web, "/../../etc/passwd", false},  // stays inside the root
      {"/", web, "/a/../app.js", true},
      {"/firmware", fw, "/firmware/image.bin", true},
      {"/firmware", fw, "/firmwareimage.bin", true},  // plain text prefix
      {"/firmware", fw, "/firmware", false},
      {"/firmware", fw, "/image.bin", false},
      {"/firmware", fw, "/Firmware/image.bin", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame::StaticFileExists(c.prefix, c.directory, c.path), c.exists) << c.prefix << " " << c.path;
}

struct TypicalCase {
  verb method;
  std::string target;
  int status;
  std::string body;      // 200
  std::string location;  // 301
};

// Redirects are relative to the requested path: from "/js/app.js/" the location "../app.js" leads
// to "/js/app.js", and from "/a/b" the location "b/" leads to "/a/b/". "/docs" gets its index at
// once, without that step. POST and DELETE are served like GET.
TEST_F(StaticFilesTest, TypicalPaths) {
  const std::vector<TypicalCase> cases = {
      {verb::get, "/", 200, "<p>home</p>", ""},
      {verb::post, "/", 200, "<p>home</p>", ""},
      {verb::get, "/index.html", 301, "", "./"},
      {verb::get, "/app.js", 200, "let a = 1;", ""},
      {verb::get, "/js/app.js/", 301, "", "../app.js"},
      {verb::head, "/app.js/", 301, "", "../app.js"},
      {verb::get, "/a/b", 301, "", "b/"},
      {verb::get, "/a/b/", 200, "<p>b</p>", ""},
      {verb::get, "/docs", 200, "<p>docs</p>", ""},
      {verb::get, "/firmware/image.bin", 200, "IMAGE", ""},
      {verb::get, "/firmware/both.bin", 200, "from web root", ""},
      {verb::get, "/firmwareimage.bin", 200, "IMAGE", ""},
      {verb::get, "/pelix/api/v1/laninfo", 200, "{\"static\":true}", ""},
      {verb::delete_, "/app.js", 200, "let a = 1;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto o = request(c.method, c.target);
    EXPECT_FALSE(o.chainWentOn);
    EXPECT_EQ(o.status(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(o.header("Location"), c.location);
    }
    // A HEAD answer carries no body to compare. The one HEAD case in the table is a redirect, so
    // this guard matters once a HEAD case with 200 is added.
    if (c.status == 200 && c.method != verb::head) {
      EXPECT_EQ(o.res.body(), c.body);
    }
  }
  EXPECT_EQ(request(verb::get, "/").header("Content-Type"), "text/html; charset=utf-8");
}

// Existence is judged on the decoded path before anything else. So "/nowhere/index.html" is passed
// on and not redirected to "./", and "/%66irmware/missing.bin" is passed on although its prefix is
// escaped.
TEST_F(StaticFilesTest, NothingToServeLetsChainGoOn) {
  for (std::string target : {"/missing", "/firmware", "/empty/", "/a", "/../../etc/passwd", "/%2e%2e/etc/passwd",
                             "/nowhere/index.html", "/%66irmware/missing.bin"}) {
    auto o = request(verb::get, target);
    EXPECT_TRUE(o.chainWentOn) << target;
    EXPECT_EQ(o.status(), 299) << target;
    EXPECT_EQ(o.res.body(), "next") << target;
  }
}

// Entries that are there but cannot be served answer for themselves (the
// chain stops at them); entries that cannot be examined at all let it go on.
TEST_F(StaticFilesTest, EntriesThatCannotBeServed) {
  makeSocketFile(web_ / "sock");
  makeSocketFile(web_ / "sockindex/index.html");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test; the
  // 403 has to come without waiting.
  ASSERT_EQ(::mkfifo((web_ / "fifo").c_str(), 0644), 0);
  fs::create_directories(web_ / "fifoindex");
  ASSERT_EQ(::mkfifo((web_ / "fifoindex/index.html").c_str(), 0644), 0);
  // Here index.html is itself a directory. It exists, so the chain stops, but there is no file to
  // send.
  fs::create_directories(web_ / "dirindex/index.html");
  // Following either link fails: this one points to a name that does not exist, the next one to
  // itself.
  fs::create_symlink("nowhere", web_ / "dangling");
  fs::create_symlink("loop", web_ / "loop");
  fs::create_directories(web_ / "noindex");
  writeFile(web_ / "noindex/other.html", "x");

  // Twice PATH_MAX characters that clean to nothing: with "/app.js" appended, the plain "/app.js"
  // remains.
  std::string manyDots;
  for (int i = 0; i < PATH_MAX; ++i) manyDots += "/.";

  struct Case {
    std::string target;
    int status;  // 299: the chain went on
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/sock", 500, "500 Internal Server Error\n"},
      {"/sockindex/", 500, "500 Internal Server Error\n"},
      {"/sockindex/index.html", 301, ""},  // the redirect comes before the open's error
      {"/fifo", 403, "403 Forbidden\n"},
      {"/fifoindex/", 403, "403 Forbidden\n"},
      {"/dirindex/", 404, "404 page not found\n"},  // never a listing
      {"/dangling", 299, "next"},
      {"/loop", 299, "next"},
      {"/noindex/", 299, "next"},
      {"/noindex", 299, "next"},
      {"/" + std::string(300, 'a'), 299, "next"},       // a name longer than any the kernel takes
      {"/" + std::string(PATH_MAX, 'a'), 299, "next"},  // a path longer than any the kernel takes
      {manyDots + "/app.js", 200, "let a = 1;"},        // too long only until cleaned
  };
  for (const auto& c : cases) {
    // Some targets run to thousands of characters, so the trace shows just the start.
    SCOPED_TRACE(c.target.substr(0, 40));
    auto o = request(verb::get, c.target);
    EXPECT_EQ(o.status(), c.status);
    EXPECT_EQ(o.chainWentOn, c.status == 299);
    EXPECT_EQ(o.res.body(), c.body);
    // The target can stand for the decoded path because no case has an escape or a query.
    // Existence must be true for 403, 404 and 500 too, since those answers also stop the chain.
    EXPECT_EQ(frame::StaticFileExists("/", web_.string(), c.target), c.status != 299);
  }
}

TEST_F(StaticFilesTest, EscapedPrefixIsNotFound) {
  // Decoded, "/%66irmware/image.bin" is a firmware file, but the prefix
  // cannot be cut off the path as received.
  auto o = request(verb::get, "/%66irmware/image.bin");
  // The file exists under its decoded path, so the request is claimed and the chain stops. A
  // missing file with the same escaped prefix goes on instead, as NothingToServeLetsChainGoOn
  // shows.
  EXPECT_FALSE(o.chainWentOn);
  EXPECT_EQ(o.status(), 404);
  EXPECT_EQ(o.res.body(), "404 page not found\n");
  EXPECT_EQ(o.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(o.header("X-Content-Type-Options"), "nosniff");

  // Escapes after the prefix are fine.
  writeFile(firmware_ / "new image.bin", "NEW");
  auto ok = request(verb::get, "/firmware/new%20image.bin");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.res.body(), "NEW");
}

TEST_F(StaticFilesTest, AbsoluteFormTargetServed) {
  // The decoded path of an absolute-form target is its path part.
  asio::io_context ioc;
  FakeExchange ex(ioc);
  auto req = MakeRequest(verb::get, "http://127.0.0.1:58888/firmware/image.bin");
  frame::Context ctx(ex, req, "/firmware/image.bin", "127.0.0.1");
  ctx.SetChain(&chain_);
  frametest::RunContext(ctx, ioc, [](frame::Context& c) { return c.Next(); });
  EXPECT_EQ(ex.Response().result_int(), 200);
  EXPECT_EQ(ex.Response().body(), "IMAGE");
}

TEST_F(StaticFilesTest, SymlinkFollowed) {
  fs::create_symlink(firmware_ / "image.bin", firmware_ / "latest.bin");
  fs::create_directory_symlink(web_ / "a/b", web_ / "current");
  EXPECT_EQ(request(verb::get, "/firmware/latest.bin").res.body(), "IMAGE");
  EXPECT_EQ(request(verb::get, "/current/").res.body(), "<p>b</p>");
}

// The three requests share one chain, so a remembered "missing" or a remembered file would show up
// here.
TEST_F(StaticFilesTest, FilesSeenAfresh) {
  EXPECT_TRUE(request(verb::get, "/later.txt").chainWentOn);
  writeFile(web_ / "later.txt", "now here");
  EXPECT_EQ(request(verb::get, "/later.txt").res.body(), "now here");
  fs::remove(web_ / "later.txt");
  EXPECT_TRUE(request(verb::get, "/later.txt").chainWentOn);
}

}  // namespace
