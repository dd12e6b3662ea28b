/*
 * Runs one connection as a coroutine that loops over its requests. The header alone decides
 * whether a request is for the control API, is a WebSocket upgrade or is ordinary, and which
 * script applies. An accepted upgrade hands the stream to RunWsSession and ends the loop.
 * Otherwise readBody takes in the body, the control API, the script or the default API supplies a
 * Reply, and writeReply sends it. Requests outside the control API are logged before they are
 * answered.
 */
#include "http_session.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include "control_api.h"
#include "sha256.h"
#include "ws_session.h"

namespace routersim {

namespace http = beast::http;
namespace json = boost::json;

namespace {

constexpr std::size_t IO_CHUNK = 64 * 1024;
// Control requests carry scripts whose bodies may be sizeable.
constexpr std::size_t CONTROL_BODY_LIMIT = 64 * 1024 * 1024;

using RequestParser = http::request_parser<http::buffer_body>;

json::object headersJson(const http::fields& fields) {
  json::object out;
  for (const auto& field : fields) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    json::string value(field.value());
    // The first value is stored as a plain string, the second turns it into an array and later
    // ones are appended. "Accept: a" followed by "accept: b" becomes "accept": ["a", "b"].
    if (auto it = out.find(name); it == out.end()) {
      out.emplace(name, std::move(value));
    } else if (it->value().is_array()) {
      it->value().get_array().push_back(std::move(value));
    } else {
      json::array both{it->value(), std::move(value)};
      it->value() = std::move(both);
    }
  }
  return out;
}

// length and sha256 cover the whole body even when kept stops short of it.
struct BodyDigest {
  std::uint64_t length = 0;
  std::string sha256;
  std::string kept;
  bool complete = true;  // kept holds the whole body
};

// Reads the request body in pieces: counted, hashed, and kept only up to keepLimit.
net::awaitable<std::optional<BodyDigest>> readBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                                   std::size_t keepLimit) {
  BodyDigest digest;
  Sha256 hash;
  std::vector<char> chunk(IO_CHUNK);
  while (!parser.is_done()) {
    // The parser moves data and size along as it writes, so the whole chunk must be offered again
    // before each read.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, USE_TUPLE);
    // need_buffer only means that the chunk is full while more body is to come, so the loop goes
    // on.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::nullopt;
    // size now holds the room left over, so the difference is what this read delivered.
    std::size_t got = chunk.size() - parser.get().body().size;
    hash.Update(chunk.data(), got);
    digest.length += got;
    // The inner min keeps the subtraction from wrapping below zero. With a limit of 65536, a body
    // of exactly that size stays complete; one more byte gives keep 0 against got 1 and clears the
    // flag.
    std::size_t keep = std::min(got, keepLimit - std::min(keepLimit, digest.kept.size()));
    digest.kept.append(chunk.data(), keep);
    if (keep < got) digest.complete = false;
  }
  digest.sha256 = hash.FinishHex();
  co_return digest;
}

// Looks for a token in a comma-separated header value, ignoring case and the blanks around items,
// so "foo, 100-Continue" contains "100-continue".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
  }
  return false;
}

// HTTP gives these statuses no body, so writeReply sends neither a length nor body bytes for them.
bool statusWithoutBody(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Writes the answer, its body produced piece by piece. Answers false when the
// connection must not be used again.
net::awaitable<bool> writeReply(Stream& stream, const Reply& reply, unsigned version, bool keepAlive, bool head) {
  http::response<http::buffer_body> res;
  res.version(version);
  res.result(reply.status);
  res.set(http::field::server, "router-sim");
  for (const auto& [name, value] : reply.headers) {
    // Framing is ours to decide; a script cannot break it.
    if (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding")) continue;
    res.insert(name, value);
  }
  const bool withBody = !statusWithoutBody(reply.status);
  // Set for HEAD as well, which announces the length a GET would have but gets no body.
  if (withBody) res.content_length(reply.body.Size());
  res.keep_alive(keepAlive);
  res.body().data = nullptr;
  res.body().more = withBody && !head;

  http::response_serializer<http::buffer_body> serializer{res};
  auto [ec, n] = co_await http::async_write_header(stream, serializer, USE_TUPLE);
  if (ec) co_return false;
  if (!withBody || head) co_return true;

  const std::uint64_t size = reply.body.Size();
  // With a body of 1000 bytes and truncateAt 300, the header announces 1000 and the loop stops at
  // 300. A truncateAt beyond the size is cut down to the size.
  const std::uint64_t stopAt = std::min(size, reply.truncateAt.value_or(size));
  std::vector<char> chunk(IO_CHUNK);
  for (std::uint64_t sent = 0; sent < stopAt;) {
    auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), stopAt - sent));
    reply.body.Fill(sent, chunk.data(), piece);
    res.body().data = chunk.data();
    res.body().size = piece;
    res.body().more = true;
    auto [wec, wn] = co_await http::async_write(stream, serializer, USE_TUPLE);
    // The serializer asks for the next piece this way because more is still true; it is the normal
    // result here.
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
    sent += piece;
  }
  // The caller is still owed bytes, so the connection has to close; a further answer would be read
  // as the rest of this body.
  if (stopAt < size) co_return false;
  res.body().data = nullptr;
  res.body().size = 0;
  // An empty last write with more set to false tells the serializer that the body is finished.
  res.body().more = false;
  auto [fec, fn] = co_await http::async_write(stream, serializer, USE_TUPLE);
  co_return !fec;
}

// Errors are ignored because the other side may already have gone.
void closeStream(Stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(Protocol::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace

net::awaitable<void> RunHttpSession(Stream stream, SimContext& context) {
  // Lives across requests, since a read may bring in the start of the next request along with the
  // current one.
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    // Lifts Beast's default body limit, which would fail large uploads; readBody bounds what stays
    // in memory instead.
    parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, USE_TUPLE);
    if (ec) break;

    const auto& header = parser.get();
    Incoming incoming{std::string(header.method_string()), std::string(header.target()), {}, true};
    const bool control = IsControlTarget(incoming.target);
    const bool upgrade = !control && beast::websocket::is_upgrade(header);
    std::optional<Script> script =
        control ? std::nullopt : context.scripts.Take(incoming.method, incoming.target, upgrade);

    // An upgrade that matches a script without a ws part falls through and gets that script's
    // plain HTTP answer.
    if (upgrade && (!script || script->ws)) {
      RequestRecord record{incoming.method,      incoming.target, headersJson(header), 0,
                           Sha256().FinishHex(), std::string(),   parser.chunked(),    true};
      // Logged before the delay and the handshake, because the session needs the id to file its
      // messages under this record.
      std::uint64_t id = context.log.Add(std::move(record));
      std::chrono::milliseconds delay = script ? script->reply.delay : std::chrono::milliseconds{0};
      if (delay.count() > 0) {
        net::steady_timer timer(stream.get_executor(), delay);
        co_await timer.async_wait(USE_TUPLE);
      }
      if (script && script->reply.drop) break;
      http::request<http::empty_body> handshake(header.base());
      // Named rather than a temporary in the co_await: g++ 12 destroys
      // such temporaries twice.
      std::optional<WsScript> wsScript;
      if (script) wsScript = std::move(script->ws);
      co_await RunWsSession(std::move(stream), std::move(handshake), std::move(wsScript), id, context);
      // The stream has been moved away, so this must not reach closeStream below.
      co_return;
    }

    // Such a caller may hold its body back until told to go on, so this has to come before
    // readBody.
    if (hasToken(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, header.version()};
      auto [cec, cn] = co_await http::async_write(stream, proceed, USE_TUPLE);
      if (cec) break;
    }
    const bool keepAliveAsked = header.keep_alive();
    const unsigned version = header.version();
    const bool head = header.method() == http::verb::head;
    json::object headers = control ? json::object{} : headersJson(header);
    const bool chunked = parser.chunked();

    auto digest = co_await readBody(stream, buffer, parser, control ? CONTROL_BODY_LIMIT : RequestLog::KEPT_BODY_LIMIT);
    if (!digest) break;
    incoming.bodyComplete = digest->complete;
    // A copy, because the log record below may take digest->kept by move.
    incoming.body = digest->kept;

    Reply reply;
    if (control) {
      reply = HandleControl(incoming, context);
    } else {
      RequestRecord record{incoming.method, incoming.target, std::move(headers),
                           digest->length,  digest->sha256,  std::nullopt,
                           chunked,         upgrade};
      // A 70000-byte body is logged with its full length and hash but without its content, as only
      // the first 65536 bytes were kept.
      if (digest->complete) record.body = std::move(digest->kept);
      context.log.Add(std::move(record));
      reply = script ? script->reply : context.api.Answer(incoming);
    }

    if (reply.delay.count() > 0) {
      net::steady_timer timer(stream.get_executor(), reply.delay);
      co_await timer.async_wait(USE_TUPLE);
    }
    // Tested after the delay, so a script can hold the caller for a while and then hang up without
    // an answer.
    if (reply.drop) break;
    // A reply with truncateAt is sent with keep-alive off, even when the body turns out shorter
    // than that.
    bool keepAlive = keepAliveAsked && !reply.truncateAt;
    if (!co_await writeReply(stream, reply, version, keepAlive, head) || !keepAlive) break;
  }
  closeStream(stream);
}

}  // namespace routersim
