// Runs the simulator in-process on an ephemeral loopback port and drives it as
// its callers do: plain HTTP with keep-alive, chunked and large bodies, the
// control API, and WebSockets. Exits non-zero on the first failed check group.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "listener.h"
#include "sha256.h"
#include "sim_context.h"

namespace {

using namespace routersim;
namespace http = beast::http;
namespace json = boost::json;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

int failures = 0;

// Records a failure and carries on, so one run can report several broken checks; code after a
// check must cope with the checked value being wrong.
void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::cerr << "FAIL: " << what << std::endl;
  }
}

// The simulator on its own thread, as router-sim runs it.
class Sim {
 public:
  // Port 0 lets the system pick a free port, which must be read back before the acceptor is moved
  // into the listener.
  Sim() {
    auto acceptor = OpenAcceptor(io_.get_executor(), tcp::endpoint(net::ip::address_v4::loopback(), 0));
    std::string address = Describe(acceptor.local_endpoint());
    port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    net::co_spawn(io_, RunListener(std::move(acceptor), context_), net::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  // Makes run return; thread_ is then joined by its own destructor, which would wait forever
  // without the stop.
  ~Sim() { io_.stop(); }
  unsigned short Port() const { return port_; }

 private:
  net::io_context io_;
  SimContext context_;
  unsigned short port_ = 0;
  // Declared last so that it is destroyed, and so joined, first, while io_ and context_ still
  // exist.
  std::jthread thread_;
};

// The result of one exchange; on a transport failure error is set and status stays 0, which equals
// none of the expected codes.
struct Answer {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  beast::error_code error;
  // Text that does not parse gives a null value, for which at answers "<missing>", so a bad body
  // fails a check instead of throwing.
  json::value Json() const {
    beast::error_code ec;
    auto v = json::parse(body, ec);
    return ec ? json::value() : v;
  }
};

// One keep-alive connection; requests are sent one after another on it.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  }

  // Sends one request and blocks for its whole response. Transport errors come back in the answer
  // rather than as exceptions, which lets tests expect a dropped or cut connection.
  Answer Send(http::verb method, const std::string& target, std::string body = {}, bool chunked = false,
              const std::string& contentType = "application/json") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!body.empty() || method != http::verb::get) req.set(http::field::content_type, contentType);
    req.body() = std::move(body);
    // A chunked request carries no Content-Length; otherwise prepare_payload derives it from the
    // body, so the body must be set first.
    if (chunked)
      req.chunked(true);
    else
      req.prepare_payload();
    Answer answer;
    http::write(socket_, req, answer.error);
    if (answer.error) return answer;
    http::response_parser<http::string_body> parser;
    // Beast limits response bodies to 8 MiB by default, and testScripts fetches one of 8 MiB plus
    // 5 bytes.
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser, answer.error);
    if (answer.error) return answer;
    answer.status = parser.get().result_int();
    answer.headers = parser.get().base();
    answer.body = std::move(parser.get().body());
    return answer;
  }

 private:
  net::io_context io_;
  tcp::socket socket_;
  // Kept between calls, since a read may take in bytes past the end of one response that belong to
  // the next.
  beast::flat_buffer buffer_;
};

// Follows keys and array indexes through a JSON value and returns the text at the end. Strings
// come back bare and other values serialized, so the number 23 and the string "23" both compare
// equal to "23".
std::string at(const json::value& v, const std::vector<std::string>& path) {
  const json::value* cur = &v;
  for (auto key : path) {
    if (cur->is_object() && cur->get_object().contains(key))
      cur = &cur->get_object().at(key);
    else if (cur->is_array() && !key.empty() && std::isdigit(key[0]) && std::stoul(key) < cur->get_array().size())
      cur = &cur->get_array()[std::stoul(key)];
    else
      return "<missing>";
  }
  return cur->is_string() ? std::string(cur->get_string()) : json::serialize(*cur);
}

void script(Client& control, const std::string& json) {
  auto a = control.Send(http::verb::post, "/__sim/script", json);
  check(a.status == 200, "script accepted: " + json + " -> " + a.body);
}

// The newest logged request, or null when the log is empty. Fetching the log does not disturb it,
// because control requests are not recorded.
json::value lastRequest(Client& control) {
  auto log = control.Send(http::verb::get, "/__sim/requests").Json();
  return log.is_array() && !log.get_array().empty() ? log.get_array().back() : json::value();
}

void testHashAndBase64() {
  auto hex = [](std::string_view s) {
    Sha256 h;
    h.Update(s.data(), s.size());
    return h.FinishHex();
  };
  check(hex("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "sha256 of nothing");
  check(hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "sha256 of abc");
  // Fed in uneven pieces, to cross block boundaries the way uploads do.
  Sha256 h;
  std::string million(1000000, 'a');
  // Pieces of 1, 4, 13, 40, 121, 364, 93 bytes and so on; min trims the last one to the end of the
  // data.
  for (std::size_t at = 0, step = 1; at < million.size(); at += step, step = step * 3 % 1000 + 1)
    h.Update(million.data() + at, std::min(step, million.size() - at));
  check(h.FinishHex() == "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", "sha256 of 1e6 a");
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", std::string("\0\xff\x10", 3)})
    check(Base64Decode(Base64Encode(s)) == s, "base64 round trip");
  check(Base64Encode("foob") == "Zm9vYg==", "base64 padding");
  check(!Base64Decode("Zm9v!"), "base64 rejects foreign characters");
  check(Base64Decode("Zm9vYg") == "foob", "base64 without padding");
  check(Base64Decode("Zm9v\nYmFy") == "foobar", "base64 across a line break");
  // Four characters give three bytes; the fifth leaves six bits, too few for another byte.
  check(!Base64Decode("Zm9vY"), "base64 with six leftover bits");
  check(!Base64Decode("Zg==Zg=="), "base64 with data after padding");
}

void testDefaults(unsigned short port) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::vector<std::string> path;
    std::string expected;
  };
  // With 23 clients, page 3 of 10 skips 20 and holds three rows, so index 2 is the last and index
  // 3 must be missing. Likewise page 2 of 5 events starts at id 6.
  const std::vector<Case> cases = {
      {http::verb::get, "/pelix/api/v1/firmware", 200, {"result", "local_fw_info", "0", "fw_ver"}, "1.2.3"},
      {http::verb::get, "/pelix/api/v1/system/device_name", 200, {"result", "hbx_hostname"}, "HBX-NAS"},
      {http::verb::get, "/any/api/v2/system/machine_info", 200, {"result", "model"}, "PX-1800"},
      {http::verb::get, "/pelix/api/v1/machine_info", 200, {"error_code"}, "0"},
      {http::verb::get, "/x/api/v1/laninfo", 200, {"result", "ip_address"}, "192.168.100.1"},
      {http::verb::get, "/pelix/api/v1/clients?page=3&limit=10", 200, {"total"}, "23"},
      {http::verb::get, "/pelix/api/v1/clients?page=3&limit=10", 200, {"result", "2", "hostname"}, "Switch-23"},
      {http::verb::get, "/pelix/api/v1/clients?page=3&limit=10", 200, {"result", "3"}, "<missing>"},
      {http::verb::get, "/pelix/api/v1/eventlogs?page=2&limit=5", 200, {"result", "0", "id"}, "6"},
      {http::verb::post, "/pelix/api/v1/login", 200, {"result", "username"}, "admin"},
      {http::verb::get, "/pelix/api/v1/nothing", 404, {"error_code"}, "404"},
      {http::verb::delete_, "/pelix/api/v1/firmware", 404, {"error_code"}, "404"},
  };
  Client client(port);  // all on one connection: keep-alive must hold
  for (const auto& c : cases) {
    auto a = client.Send(c.method, c.target, c.method == http::verb::post ? R"({"username":"admin"})" : "");
    check(a.status == c.status, c.target + " status " + std::to_string(a.status));
    check(at(a.Json(), c.path) == c.expected, c.target + " answered " + a.body);
  }
}

// Changes the device state that the groups share, so it ends with a reset, which the last check
// also tests.
void testDeviceName(unsigned short port) {
  Client client(port);
  auto patched = client.Send(http::verb::patch, "/pelix/api/v1/system/device_name", R"({"name":"Lab-Router"})");
  check(patched.status == 200, "PATCH device_name");
  auto name = client.Send(http::verb::get, "/pelix/api/v1/system/device_name").Json();
  check(at(name, {"result", "hostname"}) == "Lab-Router", "PATCH changes the name");
  check(client.Send(http::verb::patch, "/pelix/api/v1/system/device_name", R"({"nam":1})").status == 400,
        "PATCH without name is refused");
  client.Send(http::verb::post, "/__sim/state", R"({"fwVersion":"9.9.9","clients":2})");
  check(at(client.Send(http::verb::get, "/pelix/api/v1/firmware").Json(), {"result", "local_fw_info", "0", "fw_ver"}) ==
            "9.9.9",
        "state sets the firmware version");
  check(at(client.Send(http::verb::get, "/pelix/api/v1/clients").Json(), {"total"}) == "2", "state sets clients");
  check(client.Send(http::verb::post, "/__sim/state", R"({"clients":-1})").status == 400, "bad state refused");
  client.Send(http::verb::post, "/__sim/reset");
  check(at(client.Send(http::verb::get, "/pelix/api/v1/system/device_name").Json(), {"result", "hostname"}) ==
            "Pelix-Router",
        "reset restores the name");
}

void testExports(unsigned short port) {
  Client client(port);
  for (std::string target :
       {"/pelix/api/v1/eventlogs/export", "/pelix/api/v1/system/backup", "/pelix/api/v1/vpn/openvpn_profile",
        "/pelix/api/v2/eventlogs/export", "/pelix/api/v2/system/backup", "/pelix/api/v2/vpn/export_wireguard_user/3"}) {
    auto a = client.Send(http::verb::get, target);
    check(a.status == 200 && !a.body.empty(), target + " answers a file");
    // An absent header reads as an empty string here, so it fails the check.
    check(std::string(a.headers[http::field::content_disposition]).starts_with("attachment; filename="),
          target + " names the file");
  }
  check(client.Send(http::verb::post, "/pelix/api/v1/system/backup", "{}").status == 404, "POST is no export");
}

// The upload is large and chunked so that the log has to show its hash without its bytes; the
// login that follows is small enough to be kept whole.
void testRequestLog(unsigned short port) {
  Client client(port);
  client.Send(http::verb::post, "/__sim/reset");
  std::string big(300000, '\0');
  // Since 7 and 256 share no factor, the pattern runs through every byte value before it repeats,
  // zero included.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  client.Send(http::verb::put, "/pelix/api/v1/system/restore?x=1", big, true, "application/octet-stream");
  auto r = lastRequest(client);
  Sha256 h;
  h.Update(big.data(), big.size());
  check(at(r, {"method"}) == "PUT" && at(r, {"target"}) == "/pelix/api/v1/system/restore?x=1",
        "method and target logged");
  check(at(r, {"chunked"}) == "true", "chunked upload noticed");
  check(at(r, {"bodyLength"}) == "300000" && at(r, {"bodySha256"}) == h.FinishHex(), "chunked upload hashed");
  check(at(r, {"bodyBase64"}) == "<missing>", "large body not kept");
  check(at(r, {"headers", "content-type"}) == "application/octet-stream", "headers logged by lower-case name");

  client.Send(http::verb::post, "/pelix/api/v1/login", R"({"username":"u"})");
  r = lastRequest(client);
  check(at(r, {"body"}) == R"({"username":"u"})" && at(r, {"chunked"}) == "false", "small body kept");
  check(client.Send(http::verb::delete_, "/__sim/requests").status == 200, "log cleared");
  check(client.Send(http::verb::get, "/__sim/requests").body == "[]", "control requests are not logged");
}

void testScripts(unsigned short port) {
  Client control(port);
  control.Send(http::verb::post, "/__sim/reset");
  // Installed before the exact script, so it is asked second. Its two uses go to the bare path and
  // the first "?y"; the second "?y" falls through to the default answer, 200.
  script(control, R"({"method":"GET","prefix":"/pelix/api/v1/firmware","status":503,"body":"{\"e\":1}","times":2})");
  script(control, R"({"method":"GET","path":"/pelix/api/v1/firmware?exact","status":201,"headers":{"X-A":["1","2"]}})");
  Client client(port);
  auto exact = client.Send(http::verb::get, "/pelix/api/v1/firmware?exact");
  check(exact.status == 201, "newest matching script answers first");
  check(exact.headers.count("X-A") == 2, "header given as array sent repeatedly");
  check(client.Send(http::verb::get, "/pelix/api/v1/firmware").status == 503, "prefix script, first use");
  check(client.Send(http::verb::get, "/pelix/api/v1/firmware?exact").status == 201, "forever script stays");
  check(client.Send(http::verb::get, "/pelix/api/v1/firmware?y").status == 503, "prefix script, second use");
  check(client.Send(http::verb::get, "/pelix/api/v1/firmware?y").status == 200, "script used up");
  check(client.Send(http::verb::post, "/pelix/api/v1/firmware?exact").status == 404, "method must match");

  // 8388613 bytes is one more than a multiple of three, so the body must end in a lone "x", and a
  // pattern repeated whole would miss the size.
  const std::uint64_t size = 8 * 1024 * 1024 + 5;
  script(control, R"({"path":"/big","body":"xyz","bodySize":)" + std::to_string(size) + "}");
  auto big = client.Send(http::verb::get, "/big");
  bool pattern = big.body.size() == size;
  for (std::size_t i = 0; pattern && i < big.body.size(); ++i) pattern = big.body[i] == "xyz"[i % 3];
  check(pattern, "generated body repeats its pattern to the size asked");

  script(control, R"({"path":"/bin","bodyBase64":"AP8=","status":202})");
  auto bin = client.Send(http::verb::get, "/bin");
  // "AP8=" decodes to the bytes 00 and FF; the explicit length keeps the leading zero in the
  // expected string.
  check(bin.status == 202 && bin.body == std::string("\0\xff", 2), "base64 body sent as bytes");

  script(control, R"({"path":"/drop","close":true})");
  // A client of its own, because the connection is of no use afterwards. Closing before any
  // response byte gives end_of_stream.
  check(Client(port).Send(http::verb::get, "/drop").error == http::error::end_of_stream, "close drops the connection");
  script(control, R"({"path":"/cut","bodySize":100000,"truncateAt":10})");
  // Closing after 10 of the 100000 announced bytes gives partial_message instead.
  check(Client(port).Send(http::verb::get, "/cut").error == http::error::partial_message, "truncated body");

  // In turn: no path, both path and prefix, a status that is not a number, invalid base64, a close
  // code of 5, JSON that is not an object, and JSON that is cut short.
  for (std::string bad : {R"({"status":200})", R"({"path":"/a","prefix":"/b"})", R"({"path":"/a","status":"x"})",
                          R"({"path":"/a","bodyBase64":"!!"})", R"({"path":"/a","ws":{"closeCode":5}})", "[1]", "{"})
    check(control.Send(http::verb::post, "/__sim/script", bad).status == 400, "bad script refused: " + bad);
  control.Send(http::verb::post, "/__sim/reset");
}

// Connects and performs the handshake with blocking calls, so io is not run but must outlive the
// stream. A refused upgrade is reported in ec with the HTTP response in res, while a failed
// connect throws.
websocket::stream<tcp::socket> openWs(net::io_context& io, unsigned short port, const std::string& target,
                                      websocket::response_type& res, beast::error_code& ec) {
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  ws.handshake(res, "127.0.0.1", target, ec);
  return ws;
}

void testWebSockets(unsigned short port) {
  Client control(port);
  control.Send(http::verb::post, "/__sim/reset");
  net::io_context io;
  websocket::response_type res;
  beast::error_code ec;
  beast::flat_buffer buffer;

  auto status = openWs(io, port, "/pelix/api/v1/ws/status", res, ec);
  check(!ec, "default WebSocket accepted: " + ec.message());
  status.read(buffer, ec);
  auto first = json::parse(beast::buffers_to_string(buffer.data()), ec);
  check(!ec && at(first, {"seq"}) == "1" && at(first, {"clients"}) == "23", "status message pushed");
  status.write(net::buffer(std::string("hello")));
  status.ping({});
  // Returns once the simulator has answered the close frame.
  status.close(websocket::close_code::normal, ec);
  check(!ec, "close frame honoured: " + ec.message());
  // The simulator reads frames in order and logs "hello" before it reads the close frame, so once
  // close has returned the entry is there.
  auto logged = lastRequest(control);
  check(at(logged, {"websocket"}) == "true" && at(logged, {"wsMessages", "0"}) == "hello", "caller message logged");

  // "c" must not arrive, because closeAfter stops after two of the three messages. The prefix also
  // has to match the target with its query.
  script(control,
         R"({"prefix":"/feed","ws":{"messages":["a","b","c"],"intervalMs":10,"closeAfter":2,"closeCode":4000}})");
  auto feed = openWs(io, port, "/feed?x=1", res, ec);
  std::vector<std::string> got;
  for (;;) {
    buffer.clear();
    feed.read(buffer, ec);
    if (ec) break;
    got.push_back(beast::buffers_to_string(buffer.data()));
  }
  check(got == std::vector<std::string>{"a", "b"}, "scripted messages up to closeAfter");
  check(ec == websocket::error::closed && feed.reason().code == 4000, "scripted close code");

  // Binary messages are given in base64. With no close code or count the simulator keeps the
  // connection open, so the test closes it.
  script(control, R"({"path":"/binary","ws":{"messages":["AP8="],"binary":true}})");
  auto binary = openWs(io, port, "/binary", res, ec);
  buffer.clear();
  binary.read(buffer, ec);
  check(!ec && binary.got_binary() && beast::buffers_to_string(buffer.data()) == std::string("\0\xff", 2),
        "binary scripted message");
  binary.close(websocket::close_code::normal);

  // With no ws member the script answers the upgrade as plain HTTP, so the handshake fails and res
  // holds the 403.
  script(control, R"({"path":"/pelix/api/v1/ws/refused","status":403,"body":"no"})");
  openWs(io, port, "/pelix/api/v1/ws/refused", res, ec);
  check(ec && res.result_int() == 403, "plain script refuses the upgrade");
  control.Send(http::verb::post, "/__sim/reset");
}

}  // namespace

// Runs the groups in order against one simulator, whose state carries over from one to the next. A
// failed group does not stop the others; the exit status is 1 if any check failed.
int main() {
  Sim sim;
  const std::vector<std::pair<const char*, std::function<void()>>> groups = {
      {"hash and base64", testHashAndBase64},
      {"defaults", [&] { testDefaults(sim.Port()); }},
      {"device name and state", [&] { testDeviceName(sim.Port()); }},
      {"exports", [&] { testExports(sim.Port()); }},
      {"request log", [&] { testRequestLog(sim.Port()); }},
      {"scripts", [&] { testScripts(sim.Port()); }},
      {"websockets", [&] { testWebSockets(sim.Port()); }},
  };
  for (const auto& [name, run] : groups) {
    int before = failures;
    // An exception, such as from a failed connect, ends only its own group and counts as one
    // failure.
    try {
      run();
    } catch (const std::exception& e) {
      check(false, std::string("exception: ") + e.what());
    }
    std::cout << (failures == before ? "ok   " : "FAIL ") << name << std::endl;
  }
  return failures == 0 ? 0 : 1;
}
