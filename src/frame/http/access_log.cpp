/*
 * Times each request around the rest of the handler chain and turns the outcome into one text
 * line, followed by a line for each recorded error. The middleware saves the path and masked query
 * first, awaits the chain, then reads status, client and errors from the context and hands the
 * formatted text to the sink. Formatting pads by characters and, when asked, wraps the status and
 * method in terminal colours.
 */
#include "frame/http/access_log.h"

#include <cstdio>
#include <ctime>

#include "frame/core/duration.h"
#include "frame/core/masking.h"
#include "frame/log/logger.h"
#include "frame/log/quote.h"

namespace frame {
namespace {

// The last colour serves 5xx and also whatever falls outside 200 to 499, such as 101.
const char* statusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The local time text changes once a second: each thread formats it then
// and reuses it for every line of that second.
const char* localTimeText(std::time_t t) {
  // No request ends at -1 in practice, so a thread's first call formats the text. The returned
  // pointer shows new text once this thread formats another second.
  thread_local std::time_t second = -1;
  thread_local char text[32];
  if (t != second) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &tm);
    second = t;
  }
  return text;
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

// Characters, not bytes, count for the columns: a UTF-8 sequence such as
// the µ of a latency is one character.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out: "5µs" is four bytes but
  // counts as three.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Text wider than the column is kept whole, so a long value shifts the rest of the line instead of
// losing characters.
void padLeft(std::string& out, std::string_view s, std::size_t width) {
  std::size_t n = columns(s);
  if (n < width) out.append(width - n, ' ');
  out += s;
}

void padRight(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  std::size_t n = columns(s);
  if (n < width) out.append(width - n, ' ');
}

}  // namespace

std::string FormatAccessLine(std::chrono::system_clock::time_point end, int status, std::chrono::nanoseconds latency,
                             std::string_view clientIp, std::string_view method, std::string_view pathAndQuery,
                             const std::vector<std::string>& errors, bool color) {
  const char* when = localTimeText(std::chrono::system_clock::to_time_t(end));
  // Above one minute the fraction is dropped: 61.7 s is logged as 61 s.
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  std::string lat = FormatDuration(latency);
  const char* sc = color ? statusColor(status) : "";
  const char* mc = color ? methodColor(method) : "";
  const char* reset = color ? "\x1b[0m" : "";
  char statusText[16];
  std::snprintf(statusText, sizeof statusText, "%3d", status);
  // Values within the cut limit go in as they are, without a copy.
  auto cut = [](std::string_view v, std::string& scratch) -> std::string_view {
    // A shortened value lives in scratch, which the next shortened one overwrites, so each result
    // is appended before cut runs again.
    if (v.size() <= MAX_LOGGED_VALUE_BYTES) return v;
    scratch = CutLogValue(v);
    return scratch;
  };
  std::string scratch;
  std::string line;
  line.reserve(128 + pathAndQuery.size());
  line += "[PELIX] ";
  line += when;
  line += " |";
  line += sc;
  line += ' ';
  line += statusText;
  line += ' ';
  line += reset;
  line += "| ";
  padLeft(line, lat, 13);
  line += " | ";
  padLeft(line, cut(clientIp, scratch), 15);
  line += " |";
  line += mc;
  line += ' ';
  padRight(line, cut(method, scratch), 7);
  line += ' ';
  line += reset;
  line += ' ';
  AppendQuoted(line, cut(pathAndQuery, scratch));
  line += '\n';
  // Errors are numbered from one with at least two digits: the first starts with "Error #01: ".
  for (std::size_t i = 0; i < errors.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "Error #%02zu: ", i + 1);
    line += number;
    line += CutLogValue(errors[i]);
    line += '\n';
  }
  return line;
}

NamedHandler AccessLog(AccessLogOptions options) {
  return {"frame.AccessLog", [opts = std::move(options)](Context& ctx) -> asio::awaitable<void> {
            // The steady clock measures the latency, so setting the system time during a request
            // does not distort it; opts.clock supplies only the printed time.
            auto start = std::chrono::steady_clock::now();
            // The path as it arrived, before any handler rewrites it.
            std::string path = ctx.Path();
            if (!ctx.RawQuery().empty()) {
              path += '?';
              path += MaskQuery(ctx.RawQuery());
            }
            // Status and errors are read after this returns, since later handlers may still change
            // them.
            co_await ctx.Next();
            auto latency = std::chrono::steady_clock::now() - start;
            // With no sink set, the line is not even formatted.
            if (opts.out)
              opts.out(FormatAccessLine(opts.clock(), ctx.Status(), latency, ctx.ClientIP(), ctx.Method(), path,
                                        ctx.Errors(), opts.color));
          }};
}

}  // namespace frame
