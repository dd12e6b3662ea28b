/*
 * Carries one request through its handler chain and puts its response on the wire. Handlers pass
 * control on with Next(), read the body piece by piece and answer through Write(), Send() or
 * WriteHeader(); Finish() completes the response once they are done. Status and response fields
 * take effect until the header goes out, which happens once and fixes how the body is framed. A
 * failed write stops later output, and mustClose_ gathers the reasons why the connection cannot
 * carry another request.
 */
#include "frame/http/context.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <charconv>
#include <ctime>

#include "frame/core/text.h"
#include "frame/http/sniff.h"

namespace frame {
namespace {

// HTTP gives these statuses no body, so both the length fields and any body bytes are dropped for
// them.
bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The Date value changes once a second: each thread formats it then and
// reuses the text until the next second.
const std::string& httpDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    text = FormatHttpDate(now);
    second = now;
  }
  return text;
}

// Header values never carry CR or LF onto the wire.
void appendClean(std::string& out, std::string_view v) {
  // Only the newly added part is scanned, so the line breaks already in the header block survive.
  // A value "a\r\nb" goes out with two spaces in the middle and cannot start a field of its own.
  std::size_t from = out.size();
  out += v;
  for (std::size_t i = from; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  auto s = http::obsolete_reason(static_cast<http::status>(status));
  // Beast returns this text for a code it does not know; an empty phrase keeps it out of the
  // status line.
  if (s == "<unknown-status>") return {};
  return s;
}

Context::Context(Exchange& exchange, const http::request_header<>& request, std::string path, std::string clientIp)
    : exchange_(exchange), request_(request), path_(std::move(path)), clientIp_(std::move(clientIp)) {}

std::string_view Context::RawPath() const {
  std::string_view t = Target();
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

// Only the first '?' separates: "/a?b?c" has the query "b?c".
std::string_view Context::RawQuery() const {
  std::string_view t = Target();
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::string_view Context::Proto() const { return request_.version() == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

// An absent field and an empty one look the same here. For a repeated field the first value is
// returned.
std::string_view Context::Header(std::string_view name) const {
  auto it = request_.find(name);
  if (it == request_.end()) return {};
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

const FormValues& Context::queryCache() const {
  // Parsed on first use and kept, so handlers that do not ask for the query cost nothing.
  if (!query_) query_ = ParseForm(RawQuery());
  return *query_;
}

// The first of several equal keys wins, and nullopt tells a missing key from one with an empty
// value.
std::optional<std::string> Context::Query(std::string_view key) const {
  for (const auto& [k, v] : queryCache())
    if (k == key) return v;
  return std::nullopt;
}

FormValues Context::QueryValues() const { return queryCache(); }

std::optional<std::string> Context::Cookie(std::string_view name) const {
  // Beast keeps fields of the same name next to each other, so the loop may end at the first other
  // name.
  for (auto it = request_.find(http::field::cookie); it != request_.end() && it->name() == http::field::cookie; ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      // The line moves on before the part is examined, so the continue statements below cannot
      // repeat it.
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      std::string p(Trim(part));
      auto eq = p.find('=');
      if (eq == std::string::npos) continue;
      if (Trim(std::string_view(p).substr(0, eq)) != name) continue;
      std::string val(Trim(std::string_view(p).substr(eq + 1)));
      // One pair of surrounding quotes is removed; the size check keeps a lone quote from being
      // taken as a pair.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return val;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::size_t> Context::ReadBody(asio::mutable_buffer buf) {
  bodyTouched_ = true;
  // An empty buffer must not reach the exchange: its zero bytes would be taken below for the end
  // of the body.
  if (bodyDone_ || buf.size() == 0) co_return 0;
  beast::error_code ec;
  std::size_t n = co_await exchange_.ReadBody(buf, ec);
  // Errors are recorded, not thrown. The caller sees 0, as at the end of the body, and further
  // reads return 0 at once.
  if (ec) {
    bodyError_ = ec;
    bodyDone_ = true;
    // A cancelled read leaves the connection sound: what is left of the
    // body is drained as for any body a handler did not read.
    if (ec != asio::error::operation_aborted) mustClose_ = true;
    co_return 0;
  }
  if (n == 0) bodyDone_ = true;
  co_return n;
}

// Beast's HTTP errors share one category, obtained here through one of them. A body that merely
// broke off, partial_message, is not malformed, nor is a socket error.
bool Context::BodyMalformed() const {
  static const auto& parsing = http::make_error_code(http::error::bad_chunk).category();
  return bodyError_ && bodyError_.category() == parsing && bodyError_ != http::error::partial_message;
}

asio::awaitable<std::string> Context::ReadBodyAll(std::size_t maxBytes) {
  std::string out;
  char buf[16384];
  while (out.size() < maxBytes) {
    // Asking for no more than the remaining room keeps the result within maxBytes: with a limit of
    // 20000 and 16384 bytes read, the next read asks for 3616. A read error also ends the loop and
    // leaves what came before it.
    std::size_t want = std::min(sizeof buf, maxBytes - out.size());
    std::size_t n = co_await ReadBody(asio::buffer(buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  co_return out;
}

void Context::SetStatus(int status) {
  // The status line is already out, so a different status can only be reported, not applied.
  if (headersSent_) {
    if (statusWarn_ && status != status_) statusWarn_(status_, status);
    return;
  }
  status_ = status;
}

// The buffers only point at memory, so callers keep the text alive until this has been awaited.
// After one failure nothing more is sent, since the peer may have received part of a message.
asio::awaitable<bool> Context::writeBuffers(std::vector<asio::const_buffer> bufs) {
  if (writeFailure_) co_return false;
  beast::error_code ec;
  co_await exchange_.WriteRaw(std::move(bufs), ec);
  if (ec) {
    writeFailure_ = ec;
    mustClose_ = true;
    co_return false;
  }
  co_return true;
}

// The header and the first body bytes leave in one write. A later call adds only its body.
asio::awaitable<bool> Context::WriteHeader(std::optional<std::uint64_t> contentLength, std::string_view body) {
  if (headersSent_) co_return co_await writeOut({}, body);
  headersSent_ = true;
  const bool head = request_.method() == http::verb::head;
  const unsigned version = request_.version();
  if (bodyForbidden(status_)) {
    responseHeaders_.erase(http::field::content_length);
    responseHeaders_.erase(http::field::transfer_encoding);
  } else if (contentLength) {
    contentLength_ = contentLength;
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *contentLength).ptr;
    responseHeaders_.set(http::field::content_length, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  } else if (auto it = responseHeaders_.find(http::field::content_length); it != responseHeaders_.end()) {
    std::uint64_t n = 0;
    auto v = it->value();
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Adopting the handler's own length avoids chunking and lets Finish() compare it with the
    // bytes written.
    if (e == std::errc() && p == v.data() + v.size()) contentLength_ = n;
  }
  // With the length unknown, HTTP/1.1 marks the end of the body by chunks, while HTTP/1.0 can mark
  // it only by closing. A HEAD response has no body to delimit.
  if (!bodyForbidden(status_) && !contentLength_ && !head) {
    if (version >= 11) {
      chunked_ = true;
      responseHeaders_.set(http::field::transfer_encoding, "chunked");
    } else {
      mustClose_ = true;
    }
  }
  // Keep-alive: HTTP/1.1 unless the client says close; HTTP/1.0 only on request.
  auto conn = Header("Connection");
  auto hasToken = [&](std::string_view tok) { return http::token_list(conn).exists(tok); };
  if (version >= 11 ? hasToken("close") : !hasToken("keep-alive")) mustClose_ = true;
  // A body held back for a go-ahead that never came may still follow; it
  // must not be read as the next request.
  if (exchange_.BodyAwaitsGoAhead()) mustClose_ = true;
  // Decided after the checks above, because the header is the last chance to announce the close.
  if (mustClose_) {
    responseHeaders_.set(http::field::connection, "close");
  } else if (version < 11) {
    responseHeaders_.set(http::field::connection, "keep-alive");
  }
  if (responseHeaders_.find(http::field::date) == responseHeaders_.end())
    responseHeaders_.set(http::field::date, httpDate());

  std::string head_;
  head_.reserve(256);
  head_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head_ += std::to_string(status_);
  head_ += ' ';
  head_ += ReasonPhrase(status_);
  head_ += "\r\n";
  for (const auto& f : responseHeaders_) {
    appendClean(head_, f.name_string());
    head_ += ": ";
    appendClean(head_, f.value());
    head_ += "\r\n";
  }
  head_ += "\r\n";
  co_return co_await writeOut(head_, body);
}

asio::awaitable<bool> Context::writeOut(std::string_view head, std::string_view data) {
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(4);
  if (!head.empty()) bufs.push_back(asio::buffer(head));
  char sizeLine[24];
  // Empty data must not become a chunk, since a chunk of size zero ends the body.
  if (!data.empty() && !bodyForbidden(status_) && request_.method() != http::verb::head) {
    bodyBytes_ += data.size();
    if (chunked_) {
      // The chunk size is hexadecimal: 26 bytes are announced as "1a". sizeLine stays in this
      // coroutine's frame until the write is done.
      int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", data.size());
      bufs.push_back(asio::buffer(sizeLine, static_cast<std::size_t>(n)));
      bufs.push_back(asio::buffer(data));
      bufs.push_back(asio::buffer("\r\n", 2));
    } else {
      bufs.push_back(asio::buffer(data));
    }
  }
  if (bufs.empty()) co_return !writeFailure_;
  co_return co_await writeBuffers(std::move(bufs));
}

asio::awaitable<bool> Context::Write(std::string_view data) {
  if (!headersSent_) {
    // The type is guessed from the first piece alone, and only when the handler has set none.
    if (!data.empty() && !bodyForbidden(status_) &&
        responseHeaders_.find(http::field::content_type) == responseHeaders_.end())
      responseHeaders_.set(http::field::content_type, SniffContentType(data));
    co_return co_await WriteHeader(std::nullopt, data);
  }
  co_return co_await writeOut({}, data);
}

asio::awaitable<bool> Context::Send(int status, std::string_view body) {
  SetStatus(status);
  if (!headersSent_) {
    if (!body.empty() && !bodyForbidden(status_) &&
        responseHeaders_.find(http::field::content_type) == responseHeaders_.end())
      responseHeaders_.set(http::field::content_type, SniffContentType(body));
    // The whole body is at hand, so its length is declared and no chunking is needed.
    co_return co_await WriteHeader(bodyForbidden(status_) ? std::nullopt : std::optional<std::uint64_t>(body.size()),
                                   body);
  }
  // Once the header is out, the text simply continues the body already begun.
  co_return co_await Write(body);
}

asio::awaitable<bool> Context::Finish() {
  if (aborted_ || writeFailure_) co_return !writeFailure_;
  // No handler wrote anything: the status still goes out, with a length of zero where a body is
  // allowed.
  if (!headersSent_)
    co_return co_await WriteHeader(bodyForbidden(status_) ? std::nullopt : std::optional<std::uint64_t>(0));
  if (chunked_) {
    // Cleared first, so that a second Finish() does not send the closing chunk again.
    chunked_ = false;
    std::vector<asio::const_buffer> bufs{asio::buffer("0\r\n\r\n", 5)};
    co_return co_await writeBuffers(std::move(bufs));
  }
  // With 100 bytes declared and 60 written, the client would take the next response for the
  // missing 40; closing prevents that.
  if (contentLength_ && bodyBytes_ < *contentLength_ && request_.method() != http::verb::head) mustClose_ = true;
  co_return true;
}

asio::awaitable<void> Context::Next() {
  // A handler that returns without awaiting Next() stops the chain.
  if (chain_ && index_ < chain_->size()) co_await (*chain_)[index_++].fn(*this);
}

Exchange::Taken Context::Hijack() {
  auto taken = exchange_.Hijack();
  // The context counts as hijacked only when a socket was really handed over.
  if (taken.socket) hijacked_ = true;
  return taken;
}

// Null means the key was not stored, which differs from a stored empty value.
const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace frame
