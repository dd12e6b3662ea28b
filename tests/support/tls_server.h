/*
 * Sessions run as coroutines on the listener's thread, each taking its connection through the
 * handshake and then a loop of read, count, answer. They share one TLS context, which holds the
 * certificate, and two atomic counters that the test reads from its own thread. Comparing the
 * counters shows connection reuse: three requests over one kept-alive connection give 1 handshake
 * and 3 requests.
 */
#pragma once
// An HTTPS server on 127.0.0.1 with an ephemeral port and a self-signed
// certificate made in memory at start, run by a thread of its own: it
// answers every request with 200 and the request line as the body.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/listener.h"

namespace testsupport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// A P-256 key and a certificate for "localhost" signed with it, valid for a day.
inline void UseSelfSignedCertificate(ssl::context& ctx) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("self-signed certificate");
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts a minute in the past, so a peer whose clock lags slightly still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Points into the certificate, which keeps ownership: the entry added below changes the subject
  // in place, and the name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject, with the signature made by its own key, is what makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("self-signed certificate");
  // The context takes its own references, so both pointers may release theirs on return.
  SSL_CTX_use_certificate(ctx.native_handle(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get());
}

class TlsServer {
 public:
  TlsServer() { UseSelfSignedCertificate(ctx_); }

  std::string Base() const { return "https://127.0.0.1:" + std::to_string(listener_.Port()); }
  int Handshakes() const { return handshakes_.load(); }
  int Requests() const { return requests_.load(); }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), ctx_);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    ++handshakes_;
    // Outlives each request, since a read may take in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counted before the answer is written, so a client holding its answer finds it included.
      ++requests_;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = std::string(req.method_string()) + " " + std::string(req.target());
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  ssl::context ctx_{ssl::context::tls_server};
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
  Listener listener_{[this](tcp::socket s) { return serve(std::move(s)); }};
};

}  // namespace testsupport
