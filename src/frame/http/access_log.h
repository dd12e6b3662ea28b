#pragma once
// The access log: one line per request on standard output, written after
// the rest of the chain has run. First member of every chain.

#include "frame/http/context.h"
#include "frame/http/engine.h"

namespace frame {

struct AccessLogOptions {
  LineSink out;
  bool color = false;  // standard output is a terminal and TERM is not "dumb"
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

NamedHandler AccessLog(AccessLogOptions options);

// The line itself, for a finished request.
std::string FormatAccessLine(std::chrono::system_clock::time_point end, int status, std::chrono::nanoseconds latency,
                             std::string_view clientIp, std::string_view method, std::string_view pathAndQuery,
                             const std::vector<std::string>& errors, bool color);

}  // namespace frame
