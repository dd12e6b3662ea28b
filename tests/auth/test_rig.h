#pragma once
// Helpers for the auth tests: a hand-set clock and tokens signed independently
// of the codec.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "auth/base64.h"
#include "auth/jwt.h"

namespace authtest {

using namespace std::chrono_literals;

// Starts at a fixed second; each reading may advance it by a step.
class ManualClock {
 public:
  explicit ManualClock(std::int64_t unixSeconds = 1700000000) : ns_(unixSeconds * 1000000000LL) {}

  auth::Clock Fn() {
    return [this] {
      auto ns = ns_.fetch_add(step_.load());
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
    };
  }
  std::int64_t Seconds() const { return ns_.load() / 1000000000LL; }
  void Set(std::int64_t unixSeconds, std::int64_t extraNs = 0) { ns_ = unixSeconds * 1000000000LL + extraNs; }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  void StepPerReading(std::chrono::nanoseconds d) { step_ = d.count(); }

 private:
  std::atomic<std::int64_t> ns_;
  std::atomic<std::int64_t> step_{0};
};

// HMAC-SHA-256 signature segment computed without the codec.
inline std::string SignatureOf(std::string_view key, std::string_view signingInput) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &n);
  return auth::EncodeB64Url(std::string_view(reinterpret_cast<const char*>(mac), n));
}

// A token with any header and claims JSON, correctly signed with key.
inline std::string MakeToken(std::string_view key, std::string_view headerJson, std::string_view claimsJson) {
  std::string input = auth::EncodeB64Url(headerJson) + "." + auth::EncodeB64Url(claimsJson);
  return input + "." + SignatureOf(key, input);
}

inline constexpr std::string_view HS256_HEADER = R"({"alg":"HS256","typ":"JWT"})";

}  // namespace authtest
