/*
 * Reports each request as one line once the handlers after it have finished, followed by a line
 * for each error they recorded. AccessLog notes the start time and path, awaits the rest of the
 * chain, then passes the finished text to the configured sink. Its latency covers just the
 * handlers that run inside ctx.Next().
 */
#include "frame/access_log.h"

#include <cstdio>
#include <ctime>

#include "frame/duration.h"
#include "frame/masking.h"
#include "frame/quote.h"

namespace frame {
namespace {

// Statuses outside 200 to 499 share the last colour, so 101 and 500 look alike.
const char* statusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

const char* methodColor(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

}  // namespace

std::string FormatAccessLine(std::chrono::system_clock::time_point end, int status, std::chrono::nanoseconds latency,
                             std::string_view clientIp, std::string_view method, std::string_view pathAndQuery,
                             const std::vector<std::string>& errors, bool color) {
  std::time_t t = std::chrono::system_clock::to_time_t(end);
  std::tm tm{};
  // The reentrant form, as localtime shares one static buffer between threads.
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  // Above one minute the fraction is dropped: 61.9 s is shown as 61 s.
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  std::string lat = FormatDuration(latency);
  const char* sc = color ? statusColor(status) : "";
  const char* mc = color ? methodColor(method) : "";
  const char* reset = color ? "\x1b[0m" : "";
  // Copies, because %s needs a terminating zero that a string_view does not promise.
  std::string ip(clientIp), m(method);
  char buf[512];
  std::snprintf(buf, sizeof buf, "[PELIX] %s |%s %3d %s| %13s | %15s |%s %-7s %s ", when, sc, status, reset, lat.c_str(),
                ip.c_str(), mc, m.c_str(), reset);
  // The path and the error texts are appended outside buf, so its 512 bytes do not cut them short.
  std::string line = buf;
  line += Quote(pathAndQuery);
  line += '\n';
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // Numbered from 1 with at least two digits: "Error #01: ".
    std::snprintf(buf, sizeof buf, "Error #%02zu: ", i + 1);
    line += buf;
    line += errors[i];
    line += '\n';
  }
  return line;
}

NamedHandler AccessLog(AccessLogOptions options) {
  return {"frame.AccessLog", [opts = std::move(options)](Context& ctx) -> asio::awaitable<void> {
            // The steady clock keeps the latency right when the system time is adjusted;
            // opts.clock supplies the printed time.
            auto start = std::chrono::steady_clock::now();
            // The path as it arrived, before any handler rewrites it.
            std::string path = ctx.Path();
            if (!ctx.RawQuery().empty()) {
              path += '?';
              path += MaskQuery(ctx.RawQuery());
            }
            co_await ctx.Next();
            auto latency = std::chrono::steady_clock::now() - start;
            if (opts.out)
              opts.out(FormatAccessLine(opts.clock(), ctx.Status(), latency, ctx.ClientIP(), ctx.Method(), path, ctx.Errors(),
                                        opts.color));
          }};
}

}  // namespace frame
