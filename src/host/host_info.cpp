/*
 * Gets the host name by running the configuration reader directly, under the caller's limits, and
 * trimming what it prints. The reader's path is checked first, so that a missing program has an
 * error of its own.
 */
#include "host/host_info.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "host/command_runner.h"

namespace host {

namespace {

// Where the host name sits in the system configuration.
constexpr std::string_view SYSBASE_SECTION = "System";
constexpr std::string_view SYSBASE_FIELD = "Server Name";

std::string trimLineFeeds(const std::string& s) {
  const auto first = s.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of('\n');
  // For "\nab\n\n" first is 1 and last is 2, which gives "ab"; line feeds inside the name stay.
  return s.substr(first, last - first + 1);
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

boost::asio::awaitable<frame::Result<std::string>> GetHostname(HostPaths paths, frame::Logger& log) {
  if (!FileExists(paths.getcfg)) {
    co_return frame::Result<std::string>::Failure("Failed to get HBX GetHostname due to " + paths.getcfg +
                                                  " is not exist");
  }
  // No shell splits these arguments, so the space in the field name needs no quotes.
  std::vector<std::string> args{std::string(SYSBASE_SECTION), std::string(SYSBASE_FIELD), "-f", paths.sysbaseConf};
  auto out = co_await RunExec(paths.getcfg, std::move(args), log, paths.limits);
  // The runner has already logged its own error and output.
  if (!out.Ok()) co_return frame::Result<std::string>::Failure("Failed to getcfg");
  co_return frame::Result<std::string>::Success(trimLineFeeds(out.value));
}

}  // namespace host
