// The client address from forwarding headers sent over loopback: whatever
// the headers hold, the result is the peer's address or an IPv4 or IPv6
// address that one of them carried, so no header text reaches the
// allow-lists or the log columns.

#include <cstdint>
#include <string>

#include <boost/beast/http/fields.hpp>

#include "frame/http/client_ip.h"
#include "fuzz_check.h"

using fuzzcheck::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::FuzzInput in(data, size);
  boost::beast::http::fields headers;
  std::string all;
  while (in.RemainingBytes() > 0) {
    const bool real = in.ConsumeBool();
    std::string value = in.ConsumeRandomLengthString(200);
    all += value + "\n";
    headers.insert(real ? "X-Real-Ip" : "X-Forwarded-For", value);
  }
  std::string ip = frame::ClientIP(frame::LOOPBACK, headers);
  Expect(frame::IsIPAddress(ip), "the client is an address", ip);
  Expect(ip.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos, "only address characters", ip);
  Expect(ip == frame::LOOPBACK || all.find(ip) != std::string::npos, "the peer or an address sent", ip);
  Expect(frame::ClientIP("198.18.1.1", headers) == "198.18.1.1", "another peer is taken as it is");
  return 0;
}
