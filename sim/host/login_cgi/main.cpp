// Stand-in for the host's login CGI, for tests and the local lab.
//   login-cgi-sim --http ADDR:PORT [--https ADDR:PORT (--cert FILE --key FILE | --make-cert DIR)]
//                 --accounts FILE --record FILE
//   login-cgi-sim --make-cert DIR
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/rand.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "account_store.h"
#include "cgi_handler.h"
#include "http_listener.h"
#include "login_service.h"
#include "request_recorder.h"
#include "self_signed_cert.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Raw flag values as typed. An empty string means the flag was not given, and run relies on that
// to tell optional parts apart.
struct Options {
  std::string http;
  std::string https;
  std::string cert;
  std::string key;
  std::string makeCert;
  std::string accounts;
  std::string record;
};

constexpr const char* USAGE =
    "usage: login-cgi-sim --http ADDR:PORT [--https ADDR:PORT --cert FILE --key FILE]\n"
    "                     [--make-cert DIR] --accounts FILE --record FILE\n";

// Turns the command line into Options, or prints the reason and the usage and returns nothing.
// Every flag takes one value; when a flag is repeated, the last value wins.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  // Maps each flag to the member it fills, so a new flag needs only a new member and an entry
  // here.
  const std::map<std::string, std::string Options::*> flags = {
      {"--http", &Options::http},     {"--https", &Options::https},        {"--cert", &Options::cert},
      {"--key", &Options::key},       {"--make-cert", &Options::makeCert}, {"--accounts", &Options::accounts},
      {"--record", &Options::record},
  };
  for (int i = 1; i < argc; ++i) {
    const auto it = flags.find(argv[i]);
    // An unknown flag and a known flag with nothing after it end the same way.
    if (it == flags.end() || i + 1 >= argc) {
      std::cerr << "login-cgi-sim: bad argument '" << argv[i] << "'\n" << USAGE;
      return std::nullopt;
    }
    // The pre-increment consumes the value, so the loop resumes at the next flag. The value is
    // taken as it stands, even if it begins with dashes.
    options.*(it->second) = argv[++i];
  }
  return options;
}

// "127.0.0.1:0", "[::1]:8443".
std::optional<tcp::endpoint> parseEndpoint(const std::string& text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8443"
  // splits into "[::1]" and "8443".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  // Only literal addresses parse here; no name is looked up, so "localhost:80" is refused.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  try {
    const unsigned long port = std::stoul(text.substr(colon + 1));
    // Checked before the cast, which would otherwise wrap 65536 to port 0. Text without a leading
    // number makes stoul throw and ends in the catch below.
    if (port > 65535) return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(port));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  // Two digits per byte, high half first: 0x3F becomes "3f", and 16 bytes give 32 characters. The
  // unsigned type keeps c >> 4 within 0 to 15.
  for (const unsigned char c : raw) {
    hex.push_back(DIGITS[c >> 4]);
    hex.push_back(DIGITS[c & 0xF]);
  }
  return hex;
}

// Loads the PEM files into the shared context and returns an error text, empty on success.
std::string loadTls(asio::ssl::context& tls, const std::string& cert, const std::string& key) {
  boost::system::error_code ec;
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3,
                  ec);
  // A failure of set_options skips this load and is reported under the certificate's message.
  if (!ec) tls.use_certificate_chain_file(cert, ec);
  if (ec) return "certificate " + cert + ": " + ec.message();
  // The key comes after the certificate because OpenSSL then also checks that the two belong
  // together.
  tls.use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return "key " + key + ": " + ec.message();
  return {};
}

// Does the whole job and returns the exit status: 2 for unusable arguments, 1 when a file,
// certificate or listener fails, 0 after a normal stop.
int run(Options options) {
  if (!options.makeCert.empty()) {
    auto [files, err] = loginsim::MakeSelfSignedCert(options.makeCert);
    if (!err.empty()) {
      std::cerr << "login-cgi-sim: " << err << "\n";
      return 1;
    }
    std::cout << "login-cgi-sim certificate " << files.cert << " key " << files.key << std::endl;
    // Paths given explicitly win over the generated ones, each on its own.
    if (options.cert.empty()) options.cert = files.cert;
    if (options.key.empty()) options.key = files.key;
    // Alone, --make-cert only prepares files for a later run.
    if (options.http.empty() && options.https.empty()) return 0;
  }
  if (options.http.empty() && options.https.empty()) {
    std::cerr << USAGE;
    return 2;
  }

  loginsim::AccountStore accounts;
  // Without --accounts the store stays as default-constructed.
  if (!options.accounts.empty()) {
    auto [loaded, err] = loginsim::AccountStore::Load(options.accounts);
    if (!loaded) {
      std::cerr << "login-cgi-sim: " << err << "\n";
      return 1;
    }
    accounts = std::move(*loaded);
  }

  // One thread runs everything, so the sign-in state needs no locks.
  asio::io_context io(1);
  loginsim::LoginService service(std::move(accounts), randomHex);
  const loginsim::RequestRecorder recorder(options.record);
  loginsim::CgiHandler handler(service, recorder);

  asio::ssl::context tls(asio::ssl::context::tls_server);
  // Declared after io, handler and tls, which the listeners are given, so that they are destroyed
  // before them.
  std::vector<std::unique_ptr<loginsim::HttpListener>> listeners;
  // Every listener is opened before one is started, so a bad second address ends the program
  // before it serves anything.
  for (const auto& [address, secure] : {std::pair{options.http, false}, std::pair{options.https, true}}) {
    if (address.empty()) continue;
    const auto endpoint = parseEndpoint(address);
    if (!endpoint) {
      std::cerr << "login-cgi-sim: bad address '" << address << "'\n";
      return 2;
    }
    if (secure) {
      if (options.cert.empty() || options.key.empty()) {
        std::cerr << "login-cgi-sim: --https needs --cert and --key (or --make-cert)\n";
        return 2;
      }
      if (auto err = loadTls(tls, options.cert, options.key); !err.empty()) {
        std::cerr << "login-cgi-sim: " << err << "\n";
        return 1;
      }
    }
    // Only the --https entry passes the TLS context; the plain one gets null.
    auto listener = std::make_unique<loginsim::HttpListener>(io, handler, secure ? &tls : nullptr);
    if (auto err = listener->Open(*endpoint); !err.empty()) {
      std::cerr << "login-cgi-sim: " << err << "\n";
      return 1;
    }
    listeners.push_back(std::move(listener));
  }

  for (auto& listener : listeners) {
    listener->Start();
    // Asks for the bound endpoint because port 0 lets the system choose. The line is flushed by
    // endl, so a test waiting on the output can read the real port at once.
    const auto bound = listener->LocalEndpoint();
    std::cout << "login-cgi-sim listening " << listener->Scheme() << " " << bound.address().to_string() << ":"
              << bound.port() << std::endl;
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping io makes run() below return, which leads to the normal exit.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) return 2;
  return run(*options);
}
