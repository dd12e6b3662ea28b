#include "frame/http/recovery.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>

#include <boost/asio/error.hpp>

#include "frame/core/masking.h"
#include "frame/log/logger.h"

namespace frame {
namespace {

std::string now(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// The request as it came, with credentials hidden.
std::string dumpRequest(Context& ctx) {
  std::string out;
  out += ctx.Method();
  out += ' ';
  out += CutLogValue(MaskUri(ctx.Target()));
  out += ' ';
  out += ctx.Proto();
  out += "\r\n";
  for (const auto& f : ctx.Request()) {
    out += f.name_string();
    out += ": ";
    if (f.name() == http::field::authorization || f.name() == http::field::cookie)
      out += '*';
    else if (f.name() == http::field::referer)  // a URL: its query may carry a token
      out += MaskUri(f.value());
    else
      out += f.value();
    out += "\r\n";
  }
  return out;
}

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; names && i < n; ++i) {
    out += names.get()[i];
    out += '\n';
  }
  return out;
}

// The errors of a write that mean the client went away mid-answer.
// operation_aborted is left out: here it means this side cancelled the
// write or closed the socket, not that the client went.
bool clientGone(const beast::error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::eof;
}

}  // namespace

NamedHandler Recovery(LineSink errorOut) {
  return {"frame.Recovery", [out = std::move(errorOut)](Context& ctx) -> asio::awaitable<void> {
            std::string fault;
            bool faulted = false;
            try {
              co_await ctx.Next();
            } catch (const std::exception& e) {
              faulted = true;
              fault = e.what();
            } catch (...) {
              faulted = true;
              fault = "unknown fault";
            }
            // A failed write ended the answer; the chain has unwound by
            // itself, and the failure is reported here as a fault is.
            beast::error_code code;
            if (!faulted && ctx.WriteFailure()) {
              faulted = true;
              code = ctx.WriteFailure();
              fault = "write: " + code.message();
            }
            if (!faulted) co_return;
            const bool gone = clientGone(code);
            fault = CutLogValue(fault);
            if (out) {
              std::string report = "\n\n\x1b[31m" + now("%Y/%m/%d %H:%M:%S");
              if (gone) {
                report += " " + fault + "\n" + dumpRequest(ctx);
              } else {
                report += " [Recovery] " + now("%Y/%m/%d - %H:%M:%S") + " fault recovered:\n" + dumpRequest(ctx) +
                          "\n" + fault + "\n" + stackTrace();
              }
              // Ends its line, so the next entry on standard error starts a line of its own.
              report += "\x1b[0m\n";
              out(report);
            }
            if (gone) {
              ctx.Errors().push_back(fault);
              ctx.SetMustClose();
              co_return;
            }
            ctx.SetStatus(500);
            if (!ctx.Written()) co_await ctx.WriteHeader(0);
          }};
}

}  // namespace frame
