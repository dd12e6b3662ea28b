#pragma once
// Helpers for the auth tests: a hand-set clock, a logger whose text lines are
// kept for inspection, and tokens signed independently of the codec.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/base64.h"
#include "auth/jwt.h"
#include "frame/logger.h"

namespace authtest {

using namespace std::chrono_literals;

// Starts at a fixed second; each reading may advance it by a step.
class ManualClock {
 public:
  explicit ManualClock(std::int64_t unixSeconds = 1700000000) : ns_(unixSeconds * 1000000000LL) {}

  auth::Clock Fn() {
    return [this] {
      auto ns = ns_.fetch_add(step_.load());
      return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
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

// A logger writing only text lines, kept in memory.
class LogCapture {
 public:
  LogCapture() : logger_(options(this)) {}
  frame::Logger& Logger() { return logger_; }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }

 private:
  static frame::LoggerOptions options(LogCapture* self) {
    frame::LoggerOptions o;
    o.threshold = frame::Level::Debug;
    o.textSink = [self](std::string_view s) {
      std::lock_guard lock(self->mu_);
      self->text_.append(s);
      return true;
    };
    o.clock = [] { return std::chrono::system_clock::now(); };
    o.errorSink = [](std::string_view) {};
    return o;
  }

  mutable std::mutex mu_;
  std::string text_;
  frame::Logger logger_;
};

// HMAC-SHA-256 signature segment computed without the codec.
inline std::string SignatureOf(std::string_view key, std::string_view signingInput) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signingInput.data()),
       signingInput.size(), mac, &n);
  return auth::EncodeB64Url(std::string_view(reinterpret_cast<const char*>(mac), n));
}

// A token with any header and claims JSON, correctly signed with key.
inline std::string MakeToken(std::string_view key, std::string_view headerJson, std::string_view claimsJson) {
  std::string input = auth::EncodeB64Url(headerJson) + "." + auth::EncodeB64Url(claimsJson);
  return input + "." + SignatureOf(key, input);
}

inline constexpr std::string_view HS256_HEADER = R"({"alg":"HS256","typ":"JWT"})";

}  // namespace authtest
