/*
 * Plays the router's ordinary API with made-up but repeatable data. Answer splits the target,
 * takes one snapshot of the device state and tries the known paths until one fits; what remains
 * gets a 404. List entries are computed from their index, so for an unchanged device state the
 * same page shows the same entries. JSON answers share an envelope of error_code, error_message
 * and result, while downloads go through fileReply. Only the device name request changes state;
 * StatusMessage separately builds the periodic figures from a sequence number.
 */
#include "default_api.h"

#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>

#include "sha256.h"
#include "target.h"

namespace routersim {

namespace json = boost::json;

namespace {

constexpr std::string_view MODEL = "PX-1800";
constexpr std::string_view SERIAL = "PX18A0123456";
constexpr std::string_view ROUTER_MAC = "02:50:58:00:00:01";
// Shared by the event list and the CSV export, so both cover the same events.
constexpr std::size_t EVENT_COUNT = 41;
constexpr std::uint64_t DEFAULT_PAGE_LIMIT = 10;
constexpr std::uint64_t BACKUP_SIZE = 48 * 1024;

Reply jsonReply(unsigned status, const json::value& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = BodySource::Text(json::serialize(body));
  return r;
}

// Wraps a successful result; error_code 0 marks success inside the body, apart from the HTTP
// status.
json::object envelope(json::value result) {
  return {{"error_code", 0}, {"error_message", ""}, {"result", std::move(result)}};
}

// Keeps the keys of envelope, with the HTTP status repeated as error_code and a null result.
Reply errorReply(unsigned status, std::string message) {
  return jsonReply(status,
                   json::object{{"error_code", status}, {"error_message", std::move(message)}, {"result", nullptr}});
}

// Leaves the status at the default of Reply. The filename goes into the header unquoted, so it
// should hold no spaces or semicolons.
Reply fileReply(std::string contentType, std::string filename, BodySource body) {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.headers.emplace_back("Content-Disposition", "attachment; filename=" + filename);
  r.body = std::move(body);
  return r;
}

std::string format(const char* pattern, auto... args) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, pattern, args...);
  // snprintf returns the length it wanted, which can exceed the buffer, or a negative number on
  // error. The clamp cuts long text to 127 characters and turns an error into an empty string.
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof buf) - 1)));
}

// Reads a positive number from the query. A missing, empty, zero, overflowing or partly numeric
// value such as "10x" gives the fallback, so callers may divide by the result if their fallback is
// not zero.
std::uint64_t numberParam(std::string_view query, std::string_view name, std::uint64_t fallback) {
  auto text = QueryParam(query, name);
  std::uint64_t value = 0;
  if (!text || text->empty()) return fallback;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  return ec == std::errc{} && end == text->data() + text->size() && value > 0 ? value : fallback;
}

// The envelope of lists: the page asked for, counted from 1, and the total.
Reply paginated(std::string_view query, std::size_t total, const std::function<json::value(std::size_t)>& item) {
  std::uint64_t page = numberParam(query, "page", 1);
  std::uint64_t limit = numberParam(query, "limit", DEFAULT_PAGE_LIMIT);
  json::array items;
  // Guard the product so that absurd page numbers cannot overflow.
  if (page - 1 < total / limit + 1) {
    // With 41 items and a limit of 10, page 5 starts at 40 and holds one item. Page 6 fails the
    // guard and returns an empty list with the true total.
    std::uint64_t first = (page - 1) * limit;
    for (std::uint64_t i = first; i < total && i < first + limit; ++i) items.push_back(item(i));
  }
  return jsonReply(200, json::object{{"error_code", 0},
                                     {"error_message", ""},
                                     {"total", total},
                                     {"page", page},
                                     {"limit", limit},
                                     {"result", std::move(items)}});
}

// Builds a client from its index alone; the remainders spread the values without any stored data.
json::value client(std::size_t i) {
  static constexpr std::array<const char*, 8> NAMES = {"iPhone",         "Galaxy-S23", "MacBook-Pro", "ThinkPad",
                                                       "Living-Room-TV", "Echo-Dot",   "Switch",      "Pixel-8"};
  // Every fifth client is wired, starting with index 4, and so has no band and an rssi of 0.
  // Wireless ones range from -38 down to -77.
  bool wired = i % 5 == 4;
  // The index is split over the last two bytes, so index 300 ends in 01:2c. The address runs from
  // .100 to .249, the range laninfo reports for DHCP, and repeats after 150 clients.
  return json::object{{"mac", format("02:50:58:10:%02zx:%02zx", i / 256, i % 256)},
                      {"ip", format("192.168.100.%zu", 100 + i % 150)},
                      {"hostname", format("%s-%zu", NAMES[i % NAMES.size()], i + 1)},
                      {"connection_type", wired ? "wired" : "wireless"},
                      {"band", wired ? "" : (i % 2 ? "2.4GHz" : "5GHz")},
                      {"rssi", wired ? 0 : -38 - static_cast<int>(i * 7 % 40)},
                      {"tx_rate", 150 + static_cast<int>(i * 97 % 1050)},
                      {"rx_rate", 120 + static_cast<int>(i * 61 % 900)},
                      {"node", i % 3 == 2 ? "satellite-1" : "router"},
                      {"online", true}};
}

json::object event(std::size_t i) {
  static constexpr std::array<std::array<const char*, 3>, 5> EVENTS = {{
      {"info", "system", "System started"},
      {"info", "wifi", "Client associated on 5GHz"},
      {"warning", "wan", "WAN link renegotiated"},
      {"info", "mesh", "Satellite node joined"},
      {"error", "wifi", "Authentication failed for a client"},
  }};
  // The five samples repeat in turn, so event 5 has the text of event 0 but its own id and time.
  const auto& e = EVENTS[i % EVENTS.size()];
  return {{"id", i + 1},
          {"time", format("2024-05-01T%02zu:%02zu:00Z", 8 + i / 60, i % 60)},
          {"level", e[0]},
          {"category", e[1]},
          {"message", e[2]}};
}

// Index 0 is the router and carries the device name from the snapshot; higher ones are satellites.
// The MAC ends in i + 1, which gives index 0 the address in ROUTER_MAC.
json::value node(std::size_t i, const DeviceSnapshot& d) {
  return json::object{{"name", i == 0 ? d.deviceName : format("Satellite-%zu", i)},
                      {"role", i == 0 ? "router" : "satellite"},
                      {"model", MODEL},
                      {"mac", format("02:50:58:00:00:%02zx", i + 1)},
                      {"fw_ver", d.fwVersion},
                      {"status", "online"}};
}

// Writes the same events as the JSON list. Fields are not quoted, which works because no sample
// text contains a comma, quote or line break; keep it so when adding events.
std::string eventCsv() {
  std::string csv = "id,time,level,category,message\n";
  for (std::size_t i = 0; i < EVENT_COUNT; ++i) {
    auto e = event(i);
    csv += format("%llu,", static_cast<unsigned long long>(e["id"].to_number<std::uint64_t>()));
    for (const char* key : {"time", "level", "category"}) csv += std::string(e[key].get_string()) + ",";
    csv += std::string(e["message"].get_string()) + "\n";
  }
  return csv;
}

std::string backupPattern() {
  // A header then every byte value, so binary transparency is exercised.
  std::string pattern = "PXBK";
  // Header and bytes make 260 bytes. Repeated to 49152 bytes, that is 189 full rounds and 12 bytes
  // of another, so the header recurs throughout the file.
  for (int b = 0; b < 256; ++b) pattern.push_back(static_cast<char>(b));
  return pattern;
}

// Finds a string member of a JSON object, ignoring the case of the key. Broken JSON, a value that
// is not an object and a missing member all give nothing.
std::optional<std::string> jsonString(const std::string& body, std::string_view key) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  // A match that is not a string is passed over, so {"Name":5,"name":"x"} yields "x".
  for (const auto& [k, member] : v.get_object())
    if (boost::beast::iequals(std::string_view(k), key) && member.is_string()) return std::string(member.get_string());
  return std::nullopt;
}

}  // namespace

DefaultApi::DefaultApi(DeviceState& device, std::chrono::steady_clock::time_point started)
    : device_(device), started_(started) {}

std::int64_t DefaultApi::uptimeSeconds() const {
  // The steady clock keeps the uptime from jumping when the system time is changed.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
}

std::string DefaultApi::StatusMessage(std::uint64_t seq) const {
  DeviceSnapshot d = device_.Get();
  // The figures move with seq but stay in range, cpu in 5 to 64 and memory in 40 to 69. For seq 2
  // they are 19 and 66.
  return json::serialize(json::object{{"cpu", 5 + static_cast<int>(seq * 37 % 60)},
                                      {"memory", 40 + static_cast<int>(seq * 13 % 30)},
                                      {"uptime", uptimeSeconds()},
                                      {"clients", d.clients},
                                      {"seq", seq}});
}

Reply DefaultApi::Answer(const Incoming& request) const {
  auto [path, query] = Split(request.target);
  auto api = ApiPath(path);
  // HEAD takes the same branches as GET and gets the same reply, body included.
  const bool get = request.method == "GET" || request.method == "HEAD";
  // One snapshot serves the whole answer, so its fields agree with each other even if the state
  // changes meanwhile.
  const DeviceSnapshot d = device_.Get();
  if (!api) return errorReply(404, "resource not found");
  std::string_view p = *api;

  if (get && p == "v1/firmware")
    return jsonReply(200,
                     envelope(json::object{{"local_fw_info", json::array{json::object{{"fw_ver", d.fwVersion},
                                                                                      {"model", MODEL},
                                                                                      {"serial", SERIAL},
                                                                                      {"node_role", "router"},
                                                                                      {"build_date", "2024-03-18"}}}},
                                           {"upgrade_available", false}}));
  if (p == "v1/system/device_name") {
    if (get) return jsonReply(200, envelope(json::object{{"hostname", d.deviceName}, {"hbx_hostname", d.hbxHostname}}));
    if (request.method == "PATCH") {
      // An incomplete body counts as having no name and gets the same 400 as a missing or empty
      // one.
      auto name = request.bodyComplete ? jsonString(request.body, "name") : std::nullopt;
      if (!name || name->empty()) return errorReply(400, "body must be a JSON object with a non-empty name");
      device_.SetDeviceName(*name);
      // Answers with the new name itself, as the snapshot d was taken before the change.
      return jsonReply(200, envelope(json::object{{"hostname", *name}}));
    }
  }
  if (request.method == "POST" && p == "v1/login") {
    Sha256 h;
    h.Update(request.body.data(), request.body.size());
    std::string username = request.bodyComplete ? jsonString(request.body, "username").value_or("") : "";
    // The token is the first half of the body's hash, so the same login body gives the same token
    // and nothing has to be stored.
    return jsonReply(200, envelope(json::object{{"token", "sim-" + h.FinishHex().substr(0, 32)},
                                                {"username", username},
                                                {"role", "admin"},
                                                {"expires_in", 3600}}));
  }
  // Matched by its ending, so it answers under any version or group in front of the slash.
  if (get && p.ends_with("/machine_info"))
    return jsonReply(200, envelope(json::object{{"model", MODEL},
                                                {"serial", SERIAL},
                                                {"fw", d.fwVersion},
                                                {"fw_ver", d.fwVersion},
                                                {"hw_ver", "A1"},
                                                {"mac", ROUTER_MAC},
                                                {"hostname", d.deviceName},
                                                {"uptime", uptimeSeconds()}}));
  if (get && p.ends_with("/laninfo"))
    return jsonReply(200, envelope(json::object{{"ip_address", "192.168.100.1"},
                                                {"netmask", "255.255.255.0"},
                                                {"mac", ROUTER_MAC},
                                                {"dhcp_server", json::object{{"enabled", true},
                                                                             {"start", "192.168.100.100"},
                                                                             {"end", "192.168.100.249"},
                                                                             {"lease_time", 86400}}}}));
  if (get && p == "v1/clients") return paginated(query, static_cast<std::size_t>(d.clients), client);
  // The lambda may refer to d because paginated calls it only before returning.
  if (get && p == "v1/pelixs") return paginated(query, 3, [&d](std::size_t i) { return node(i, d); });
  if (get && (p == "v1/eventlogs/export" || p == "v2/eventlogs/export"))
    return fileReply("text/csv", "eventlogs.csv", BodySource::Text(eventCsv()));
  if (get && p == "v1/eventlogs")
    return paginated(query, EVENT_COUNT, [](std::size_t i) { return json::value(event(i)); });
  if (get && (p == "v1/system/backup" || p == "v2/system/backup"))
    return fileReply("application/octet-stream", "pelix-backup.bin",
                     BodySource::Repeated(backupPattern(), BACKUP_SIZE));
  if (get && p == "v1/vpn/openvpn_profile")
    return fileReply("application/x-openvpn-profile", "pelix.ovpn",
                     BodySource::Text("client\ndev tun\nproto udp\nremote vpn.example.net 1194\n"
                                      "resolv-retry infinite\nnobind\ncipher AES-256-GCM\nverb 3\n"));
  constexpr std::string_view WIREGUARD = "v2/vpn/export_wireguard_user/";
  if (get && p.starts_with(WIREGUARD)) {
    std::string user(p.substr(WIREGUARD.size()));
    // The rest of the path becomes part of the file name, so "alice" gives "wireguard-alice.conf".
    // An empty rest or one with a further slash falls back to "user".
    if (user.empty() || user.find('/') != std::string::npos) user = "user";
    return fileReply("text/plain", "wireguard-" + user + ".conf",
                     BodySource::Text("[Interface]\nPrivateKey = c2pdEHEwfPGuzMWvr2E5HD5coR1aANXkAWRkABCaZFX=\n"
                                      "Address = 10.8.0.2/32\n\n[Peer]\n"
                                      "PublicKey = c2ltLXB1YmxpYy1rZXktbm90LXJlYWwtMDAwMDAwMDA=\n"
                                      "Endpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0\n"));
  }
  // Known paths with an unsupported method arrive here too, such as DELETE on the device name.
  return errorReply(404, "resource not found");
}

}  // namespace routersim
