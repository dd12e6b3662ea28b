#include "relay/cors_middleware.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

#include "frame/core/masking.h"
#include "frame/core/text.h"
#include "frame/http/form_binding.h"
#include "frame/http/sniff.h"
#include "relay/answer.h"
#include "relay/envelope.h"
#include "relay/json_codec.h"
#include "relay/json_flag.h"
#include "relay/json_reencode.h"
#include "relay/json_scan.h"
#include "relay/log_mask.h"

namespace relay {

const std::vector<std::string> RESP_WITH_EXPORT_FILE = {
    "/pelix/api/v1/eventlogs/export", "/pelix/api/v1/system/backup", "/pelix/api/v1/vpn/openvpn_profile",
    "/pelix/api/v2/eventlogs/export", "/pelix/api/v2/system/backup", "/pelix/api/v2/vpn/export_wireguard_user/",
};

const std::vector<std::string> RESP_WITH_PAGINATION = {
    "/pelix/api/v1/clients",
    "/pelix/api/v1/eventlogs",
    "/pelix/api/v1/pelixs",
};

bool contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& entry : list)
    if (text.find(entry) != std::string_view::npos) return true;
  return false;
}

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The backend's JSON in the writer's form, or the envelope's empty form
// when it is no JSON.
std::string reencodedOr(std::string_view text, const auto& empty) {
  auto reencoded = Reencode(text);
  return reencoded.Ok() ? std::move(reencoded.value) : empty.Encode();
}

// The request's headers for the start lines, credentials hidden: names in
// byte order, the values of one name in the order they came.
std::string headerTable(const frame::Context& ctx) {
  struct Row {
    std::string_view name;
    std::string_view value;
    std::string masked;  // the Referer's value shown
    bool isMasked = false;
  };
  std::vector<Row> rows;
  std::size_t size = 5;
  for (const auto& f : ctx.Request()) {
    Row& row = rows.emplace_back(Row{f.name_string(), f.value(), {}, false});
    // The Referer is a URL: its query may carry a token.
    if (f.name() == frame::http::field::referer) {
      row.masked = frame::MaskUri(row.value);
      row.isMasked = true;
    } else if (f.name() == frame::http::field::authorization || f.name() == frame::http::field::cookie) {
      row.value = "*";
    }
    size += row.name.size() + (row.isMasked ? row.masked : row.value).size() + 4;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  std::string out;
  out.reserve(size);
  out += "map[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool firstOfName = i == 0 || rows[i - 1].name != rows[i].name;
    if (firstOfName) {
      if (i > 0) out += "] ";
      out += rows[i].name;
      out += ":[";
    } else {
      out += ' ';
    }
    out += rows[i].isMasked ? rows[i].masked : rows[i].value;
  }
  if (!rows.empty()) out += ']';
  return out + "]";
}

std::string bodyDescription(const frame::Context& ctx) {
  auto cl = ctx.Header("Content-Length");
  if (!ctx.Header("Transfer-Encoding").empty()) return "{stream, chunked}";
  if (cl.empty() || cl == "0") return "{}";
  return "{stream, " + std::string(cl) + " bytes}";
}

bool hasBody(const frame::Context& ctx) {
  auto cl = ctx.Header("Content-Length");
  return !ctx.Header("Transfer-Encoding").empty() || (!cl.empty() && cl != "0");
}

// The backend address for a URL text: origin-form text appended to the
// fixed base, so the request can only go to the backend itself, and the
// target reaches it byte for byte. Other forms have no address there; the
// failure text goes to the log, its query masked.
frame::Result<std::string> backendUrl(const std::string& base, const std::string& urlText) {
  std::string url = base + urlText;
  if (urlText.empty() || urlText.front() != '/')
    return frame::Result<std::string>::Failure("parse \"" + frame::MaskUri(url) + "\": invalid URL for the backend");
  return frame::Result<std::string>::Success(std::move(url));
}

// The ZID sign-in record, members in their written order.
// A sign-in body is a few short fields; the most a form may hold in memory
// bounds what is read of one.
constexpr std::size_t MAX_ZID_BODY_BYTES = frame::MAX_MULTIPART_MEMORY + (1 << 20);

struct ZidLoginData {
  std::string Username, Password, AccessToken, GatexToken;
  bool Mobile = false, RememberMe = false, Force = false;

  std::string Encode() const {
    return EncodeRecord({{"username", json::value(Username)},
                         {"password", json::value(Password)},
                         {"access_token", json::value(AccessToken)},
                         {"gatex_token", json::value(GatexToken)},
                         {"Mobile", json::value(Mobile)},
                         {"remember_me", json::value(RememberMe)},
                         {"force", json::value(Force)}});
  }
};

frame::Error readZidJson(std::string_view body, ZidLoginData& d) {
  auto decoded = Decode(body);
  if (!decoded.Ok()) return "invalid JSON: " + *decoded.error;
  if (decoded.value.is_null()) return std::nullopt;
  auto* obj = decoded.value.if_object();
  if (!obj) return std::string("json: cannot unmarshal into ZidLoginData");
  for (const auto& kv : *obj) {
    std::string key = frame::ToLower(kv.key());
    const auto& v = kv.value();
    auto text = [&](std::string& field) -> frame::Error {
      if (v.is_null()) return std::nullopt;
      if (!v.is_string()) return "json: cannot unmarshal into field " + std::string(kv.key()) + " of type string";
      field = std::string(v.get_string());
      return std::nullopt;
    };
    auto flag = [&](bool& field) -> frame::Error {
      if (v.is_null()) return std::nullopt;
      if (!v.is_bool()) return "json: cannot unmarshal into field " + std::string(kv.key()) + " of type bool";
      field = v.get_bool();
      return std::nullopt;
    };
    frame::Error e;
    if (key == "username")
      e = text(d.Username);
    else if (key == "password")
      e = text(d.Password);
    else if (key == "access_token")
      e = text(d.AccessToken);
    else if (key == "gatex_token")
      e = text(d.GatexToken);
    else if (key == "mobile")
      e = flag(d.Mobile);
    else if (key == "remember_me")
      e = flag(d.RememberMe);
    else if (key == "force")
      e = flag(d.Force);
    if (e) return e;
  }
  return std::nullopt;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

frame::Error readZidForm(const frame::FormValues& body, const frame::FormValues& query, ZidLoginData& d) {
  auto find = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : body)
      if (k == name) return v;
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  };
  for (auto [name, field] : {std::pair{"Username", &d.Username},
                             {"Password", &d.Password},
                             {"AccessToken", &d.AccessToken},
                             {"GatexToken", &d.GatexToken}})
    if (auto v = find(name)) *field = *v;
  for (auto [name, field] : {std::pair{"Mobile", &d.Mobile}, {"RememberMe", &d.RememberMe}, {"Force", &d.Force}}) {
    if (auto v = find(name)) {
      auto b = parseBool(*v);
      if (!b) return "invalid boolean \"" + *v + "\" for " + std::string(name);
      *field = *b;
    }
  }
  return std::nullopt;
}

// The caller's body as the outbound client reads it. It refers to the
// request only while the relay handles it; a read after that finds the
// body gone instead of a request that no longer exists.
struct CallerBody {
  frame::Context* ctx;
};

asio::awaitable<frame::Result<std::size_t>> readCallerBody(std::shared_ptr<CallerBody> body, asio::mutable_buffer buf) {
  using Read = frame::Result<std::size_t>;
  if (!body->ctx) co_return Read::Failure("request ended");
  frame::Context& ctx = *body->ctx;
  std::size_t n = co_await ctx.ReadBody(buf);
  if (n == 0 && ctx.BodyError()) co_return Read::Failure("request body: " + ctx.BodyError().message());
  co_return Read::Success(n);
}

// Ends the body's reference to the request when the handler returns.
struct CallerBodyRelease {
  std::shared_ptr<CallerBody> body;
  ~CallerBodyRelease() { body->ctx = nullptr; }
};

// Answers a request whose body broke its framing. What follows the fault
// cannot be told apart from a next request, so the connection closes.
asio::awaitable<void> refuseMalformedBody(frame::Context& ctx) {
  ctx.SetMustClose();
  ctx.ResponseHeaders().set(frame::http::field::content_type, "text/plain; charset=utf-8");
  co_await ctx.Send(400, "400 Bad Request");
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

CorsMiddleware::CorsMiddleware(RelayOptions options, frame::NetClient& shared, frame::NetClient& plain,
                               WsBridge& bridge, frame::Logger& log)
    : options_(std::move(options)), shared_(shared), plain_(plain), bridge_(bridge), log_(log) {}

frame::NamedHandler CorsMiddleware::Handler() {
  return {"relay.CorsMiddleware", [this](frame::Context& ctx) { return handle(ctx); }};
}

asio::awaitable<void> CorsMiddleware::handle(frame::Context& ctx) {
  log_.Info("CorsMiddleware ", ctx.ClientIP());
  auto& h = ctx.ResponseHeaders();
  h.set("Cache-Control", "no-store");
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Headers", "*");
  h.set("Access-Control-Allow-Methods", "GET, OPTIONS, POST, PUT, DELETE, UPDATE, PATCH");

  const std::string url(ctx.Target());
  const std::string masked = frame::MaskUri(url);
  const std::string method(ctx.Method());
  log_.Info("CorsMiddleware url : ", masked);
  log_.Info("CorsMiddleware url. : ", masked);
  log_.Info("CorsMiddleware method : ", method);
  log_.Info("CorsMiddleware body : ", bodyDescription(ctx));
  log_.Info("CorsMiddleware Header : ", headerTable(ctx));

  std::string contentType(ctx.Header("Content-Type"));

  if (url == options_.zidLoginPath) {
    co_await zidLogin(ctx, contentType);
    co_return;
  }
  if (method == "OPTIONS") {
    h.set(frame::http::field::content_type, JSON_CONTENT_TYPE);
    co_await WriteJSON(ctx, 204, "");
    co_return;
  }
  // Looked for with secrets masked: a random token in the query holds "ws"
  // one time in twenty, and must not make an API call a WebSocket one.
  if (masked.find("ws") != std::string::npos) {
    co_await bridge_.Bridge(ctx, url);
    co_return;
  }

  frame::ClientRequest req;
  req.method = method;
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  frame::NetClient* client = &shared_;
  if (method == "GET") {
    log_.Info("GET ", options_.backendBase);
  } else if (method == "POST") {
  } else if (method == "PUT" || method == "PATCH" || method == "DELETE") {
    client = &plain_;
  } else {
    co_await ctx.Send(500, "");
    co_return;
  }
  auto target = backendUrl(options_.backendBase, url);
  if (!target.Ok()) {
    if (method == "PUT" || method == "PATCH") log_.Info("PUT error : ", *target.error);
    if (method == "DELETE") log_.Info("DELETE error : ", *target.error);
    auto failure = frame::Result<frame::ClientResponse>::Failure(frame::OperationName(method) + " " + *target.error);
    co_await answer(ctx, url, std::move(failure));
    co_return;
  }
  req.url = std::move(target.value);
  if (method == "GET" && contains(options_.exportPaths, url)) {
    co_await relayExport(ctx, url, std::move(req));
    co_return;
  }
  CallerBodyRelease release{std::make_shared<CallerBody>(CallerBody{&ctx})};
  if (method != "GET" && hasBody(ctx)) {
    req.bodyReader = [body = release.body](asio::mutable_buffer b) { return readCallerBody(body, b); };
  } else if (method != "GET") {
    req.body = std::string();
  }
  auto r = co_await client->Do(std::move(req));
  // A caller's body that breaks its framing failed the transfer before it
  // ended upstream. The request is bad, not the backend.
  if (ctx.BodyMalformed()) {
    log_.Error("API request error : ", r.Ok() ? ctx.BodyError().message() : *r.error);
    co_await refuseMalformedBody(ctx);
    co_return;
  }
  co_await answer(ctx, url, std::move(r));
}

asio::awaitable<void> CorsMiddleware::zidLogin(frame::Context& ctx, std::string contentType) {
  ZidLoginData d;
  frame::Error err;
  std::string media = frame::MediaType(contentType);
  if (ctx.Method() == "GET" || media.empty()) {
    err = readZidForm({}, ctx.QueryValues(), d);
  } else if (media == "application/json") {
    std::string body = co_await ctx.ReadBodyAll(MAX_ZID_BODY_BYTES + 1);
    err = body.size() > MAX_ZID_BODY_BYTES ? std::string("request body too large") : readZidJson(body, d);
  } else if (media == "application/x-www-form-urlencoded" || media == "multipart/form-data") {
    std::string body = co_await ctx.ReadBodyAll(MAX_ZID_BODY_BYTES + 1);
    if (body.size() > MAX_ZID_BODY_BYTES) body.clear();
    auto form = frame::ParseBodyForm(contentType, body);
    ctx.PostForm() = form;
    err = readZidForm(form, media == "multipart/form-data" ? frame::FormValues{} : ctx.QueryValues(), d);
  } else {
    err = "unsupported media type " + media;
  }
  // What was read of a broken body is no sign-in to pass on.
  if (ctx.BodyMalformed()) {
    log_.Error("ZID Login: request body: ", ctx.BodyError().message());
    co_await refuseMalformedBody(ctx);
    co_return;
  }
  if (!err && d.Username.empty())
    err = "Key: 'ZidLoginData.Username' Error:Field validation for 'Username' failed on the 'required' tag";
  if (err) {
    log_.Error("ZID Login: ErrMissingLoginValues");
    log_.Error(*err);
    co_return;
  }
  d.Mobile = true;
  frame::ClientRequest req;
  req.method = "POST";
  req.url = options_.zidLoginTarget;
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  req.body = d.Encode();
  auto r = co_await shared_.Do(std::move(req));
  co_await answer(ctx, std::string(ctx.Target()), std::move(r));
}

asio::awaitable<void> CorsMiddleware::noAnswer(frame::Context& ctx, const std::string& reason) {
  log_.Error("API request error : ", reason);
  co_await pause(options_.failurePause);
  co_await WriteJSON(ctx, 500, "null");
}

// An export's 200 answer goes to the caller as it arrives, so that a backup
// of any size costs no more than a few pieces in memory. Any other answer is
// read whole and shaped like every other one.
asio::awaitable<void> CorsMiddleware::relayExport(frame::Context& ctx, const std::string& url,
                                                  frame::ClientRequest req) {
  auto opened = co_await shared_.Open(std::move(req));
  if (!opened.Ok()) {
    co_await noAnswer(ctx, *opened.error);
    co_return;
  }
  frame::ClientStream& stream = opened.value;
  if (stream.Status() != 200) {
    auto whole = co_await stream.ReadAll();
    co_await answer(ctx, url, std::move(whole));
    co_return;
  }
  log_.Info("httpResponse.StatusCode ", stream.Status());
  // The type is sniffed from the first bytes, so those are gathered first;
  // a body that breaks off before anything went out is no answer at all.
  std::string first;
  bool ended = false;
  while (first.size() < frame::SNIFF_LEN) {
    auto piece = co_await stream.Read();
    if (!piece.Ok()) {
      co_await noAnswer(ctx, *piece.error);
      co_return;
    }
    if (piece.value.empty()) {
      ended = true;
      break;
    }
    first += piece.value;
  }
  std::string disposition;
  std::optional<std::string> length;
  bool chunked = false;
  for (const auto& [k, v] : stream.Headers()) {
    if (frame::EqualFold(k, "Content-Disposition") && disposition.empty()) disposition = v;
    if (frame::EqualFold(k, "Content-Length")) length = v;
    if (frame::EqualFold(k, "Transfer-Encoding")) chunked = true;
  }
  ctx.ResponseHeaders().set("Content-Disposition", disposition);
  if (ended) {
    co_await ctx.Send(200, first);
    co_return;
  }
  // The length the backend announced stands (the client checks the body
  // against it); without one the body goes chunked.
  if (length && !chunked && !length->empty() && length->size() <= 18 &&
      length->find_first_not_of("0123456789") == std::string::npos)
    ctx.ResponseHeaders().set(frame::http::field::content_length, *length);
  ctx.SetStatus(200);
  if (!co_await ctx.Write(first)) co_return;
  for (;;) {
    auto piece = co_await stream.Read();
    if (!piece.Ok()) {
      // Too late for a status: the caller must see the answer end early.
      log_.Error("API request error : ", *piece.error);
      ctx.Abort();
      co_return;
    }
    if (piece.value.empty()) co_return;
    // The client went away: the rest is not fetched.
    if (!co_await ctx.Write(piece.value)) co_return;
  }
}

void CorsMiddleware::logAnswer(std::string_view body) {
  constexpr std::string_view LABEL = "PelixPro API Response : ";
  if (!log_.Enabled(frame::Level::Info)) return;
  // The logger keeps only the start of a long value: an answer without
  // secrets goes to it as it is, not copied whole first.
  if (MayHoldSecrets(body))
    log_.Info(LABEL, MaskBodySecrets(body));
  else
    log_.Info(LABEL, body);
}

asio::awaitable<void> CorsMiddleware::answer(frame::Context& ctx, const std::string& url,
                                             frame::Result<frame::ClientResponse> r) {
  if (!r.Ok()) {
    co_await noAnswer(ctx, *r.error);
    co_return;
  }
  auto& resp = r.value;
  log_.Info("httpResponse.StatusCode ", resp.status);
  const bool get = ctx.Method() == "GET";
  std::string out;

  if (resp.status != 200) {
    log_.Error("Failed to Call PelixPro API");
    out = reencodedOr(resp.body, ZResponse{});
    co_await WriteJSON(ctx, resp.status, out);
    co_return;
  }
  if (get && contains(options_.paginatedPaths, url)) {
    logAnswer(resp.body);
    out = reencodedOr(resp.body, ZResponseWithPagination{});
  } else if (get && url.find("machine_info") != std::string::npos) {
    logAnswer(resp.body);
    if (IsWellFormed(resp.body)) {
      auto flagged = SetFlag(resp.body);
      std::string_view text = resp.body;
      if (flagged.Ok()) {
        text = flagged.value;
      } else {
        log_.Error("Fail to set isHUBAPP value in machine_info  err = ", *flagged.error);
      }
      out = reencodedOr(text, ZResponse{});
    } else {
      log_.Error("Wrong response in v2/system/machine_info API result = ", MaskBodySecrets(resp.body));
      out = ZResponse{}.Encode();
    }
  } else {
    logAnswer(resp.body);
    out = reencodedOr(resp.body, ZResponse{});
  }
  co_await WriteJSON(ctx, 200, out);
}

}  // namespace relay
