/*
 * Answers a request to compare two firmware versions, one fetched as JSON from the backend and the
 * other printed by a configuration reader run through the shell. The handler asks the backend
 * first and runs the reader only if that succeeded, then trims both texts and compares them part
 * by part as numbers. A failing step ends the request with its own error code, and the result
 * record is sent only after a comparison was made.
 */
#include "host/firmware.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <boost/json/value.hpp>

#include "host/backend_json.h"
#include "host/command_runner.h"
#include "host/json_path.h"
#include "relay/answer.h"
#include "relay/envelope.h"

namespace host {

namespace {

using TextResult = frame::Result<std::string>;

constexpr std::string_view FW_VERSION_KEY = "result.local_fw_info.0.fw_ver";
constexpr std::string_view HUBAPP_VERSION_FAILED_TEXT = "Could not get the version of HUBAPP";
constexpr std::string_view VERSION_LENGTH_MISMATCH_TEXT = "HUBAPP GATEX version length is not the same";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The part at index i of a version split at every ".".
std::string_view partAt(std::string_view version, std::size_t i) {
  std::size_t start = 0;
  // Each pass moves start just past the next dot: for "1.22.3" and i = 1 it becomes 2, and the
  // part is "22". The caller must keep i below the number of parts, since a failed find returns
  // npos and adding 1 wraps start back to 0.
  for (; i > 0; --i) start = version.find('.', start) + 1;
  const auto end = version.find('.', start);
  return version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string envelopeWithRecord(const std::string& record) { return relay::ZResponse{}.EncodeWithRecord(record); }

// message must outlive the answer; callers pass constants or their own locals.
boost::asio::awaitable<void> answerError(frame::Context& ctx, std::int64_t code, std::string_view message) {
  relay::ZResponse resp;
  resp.ErrorCode = code;
  resp.ErrorMessage = std::string(message);
  const std::string body = resp.Encode();
  co_await relay::WriteJSON(ctx, 200, body);
}

}  // namespace

std::string CompareFirmwareResopnse::Encode() const {
  return relay::EncodeRecord({{"new_version_device", boost::json::value(NewVersionDevice)},
                              {"hubapp_version", boost::json::value(HubappVersion)},
                              {"gatex_version", boost::json::value(GatexVersion)}});
}

std::string CompareFirmwareResopnse::Text() const {
  return "{" + NewVersionDevice + " " + HubappVersion + " " + GatexVersion + "}";
}

std::string TrimLineFeed(std::string_view version) {
  if (!version.empty() && version.back() == '\n') version.remove_suffix(1);
  return std::string(version);
}

std::int64_t VersionPartNumber(std::string_view part) {
  std::string_view digits = part;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // This test comes before from_chars because from_chars stops at the first character it cannot
  // use and would read "12b" as 12. With one sign removed, "-" leaves nothing and "+-5" leaves
  // "-5", so both give 0.
  if (!allDigits(digits)) return 0;
  // from_chars takes a minus but no plus.
  const std::string_view number = negative ? part : digits;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // On overflow from_chars leaves value untouched, so without this branch a huge part would count
  // as 0 and lose to every positive number.
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return value;
}

// The first differing part decides, compared as a number: "1.10.0" against "1.9.0" gives "hubapp",
// though as text "1.9.0" would sort higher. Equal part counts are checked first, which keeps every
// index passed to partAt in range for both versions.
std::optional<std::string> NewerDevice(std::string_view hubapp, std::string_view gatex) {
  const auto parts = static_cast<std::size_t>(std::count(hubapp.begin(), hubapp.end(), '.')) + 1;
  if (parts != static_cast<std::size_t>(std::count(gatex.begin(), gatex.end(), '.')) + 1) return std::nullopt;
  // Stopping one short leaves out the last part, so "1.2.3" and "1.2.9" are "same", and two
  // versions without a dot are "same" whatever they hold.
  for (std::size_t i = 0; i + 1 < parts; ++i) {
    const auto h = VersionPartNumber(partAt(hubapp, i));
    const auto g = VersionPartNumber(partAt(gatex, i));
    if (h > g) return "hubapp";
    if (g > h) return "gatex";
  }
  return "same";
}

boost::asio::awaitable<TextResult> getGatexFwVersion(std::string backendBase, frame::NetClient& client,
                                                     frame::Logger& log) {
  auto body = co_await GetBackendJson(client, backendBase + std::string(GATEX_FW_PATH), "getGatexFwVersion",
                                      "Failed to get version of gatex", log);
  if (!body.Ok()) co_return body;
  auto version = TextAt(body.value, FW_VERSION_KEY);
  if (!version) co_return TextResult::Failure("getGatexFwVersion: version key is not exist");
  co_return TextResult::Success(std::move(*version));
}

boost::asio::awaitable<std::string> getHUBAPPVersion(FirmwareSettings settings, frame::Logger& log) {
  std::string commandLine = settings.getcfg + " -f " + settings.hubappConf + " gatex Version";
  auto [output, ok] = co_await RunExec(std::move(commandLine), log, settings.limits);
  // When the run fails, output holds the error's description instead of a version, so it must not
  // be passed on. The caller takes an empty string as the failure.
  co_return ok ? output : std::string();
}

// The handler owns settings, but client and log are held by reference and must outlive it.
frame::NamedHandler CompareFirmware(FirmwareSettings settings, frame::NetClient& client, frame::Logger& log) {
  return {"host.CompareFirmware",
          [settings = std::move(settings), &client, &log](frame::Context& ctx) -> boost::asio::awaitable<void> {
            auto gatex = co_await getGatexFwVersion(settings.backendBase, client, log);
            if (!gatex.Ok()) {
              co_await answerError(ctx, CODE_GATEX_VERSION_FAILED, *gatex.error);
              co_return;
            }
            const std::string hubapp = co_await getHUBAPPVersion(settings, log);
            if (hubapp.empty()) {
              co_await answerError(ctx, CODE_HUBAPP_VERSION_FAILED, HUBAPP_VERSION_FAILED_TEXT);
              co_return;
            }
            // The first member stays blank until NewerDevice has decided. Trimming has to come
            // first, as both texts go into the answer and the log as they stand here.
            CompareFirmwareResopnse record{"", TrimLineFeed(hubapp), TrimLineFeed(gatex.value)};
            auto newer = NewerDevice(record.HubappVersion, record.GatexVersion);
            if (!newer) {
              co_await answerError(ctx, CODE_VERSION_LENGTH_MISMATCH, VERSION_LENGTH_MISMATCH_TEXT);
              co_return;
            }
            record.NewVersionDevice = std::move(*newer);
            log.Info("CompareFirmware result = " + record.Text());
            const std::string body = envelopeWithRecord(record.Encode());
            co_await relay::WriteJSON(ctx, 200, body);
          }};
}

}  // namespace host
