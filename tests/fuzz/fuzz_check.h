#pragma once
// Property checks of the fuzz targets: a broken property prints what broke
// and aborts, which libFuzzer records as a crash with its input and the
// replay (replay_main.cpp) reports with the input's file name.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "fuzz_input.h"

namespace fuzzcheck {

// Printable form of a byte string for the failure message.
inline std::string Shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 400)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > 400) out += "...";
  return out;
}

inline void Expect(bool ok, std::string_view property, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "PROPERTY BROKEN: %.*s\n  %s\n", static_cast<int>(property.size()), property.data(),
               Shown(detail).c_str());
  std::abort();
}

inline std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when s is valid UTF-8. Log forms replace invalid UTF-8, so only such
// text can compare equal to what was given.
inline bool ValidUtf8(std::string_view s) {
  boost::json::error_code ec;
  boost::json::parse(boost::json::serialize(boost::json::string(s)), ec);
  return !ec;
}

}  // namespace fuzzcheck
