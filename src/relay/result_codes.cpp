/*
 * Looks up result codes in a fixed table and fills the placeholder in a message template.
 * MessageFor hands out the raw template, and a caller passes it on to one of the FormatMessage
 * overloads. Both overloads find the placeholder first, return the template as it is when there is
 * none, and otherwise splice in their text once. The table is constant, so the views handed out
 * stay valid.
 */
#include "relay/result_codes.h"

#include <algorithm>
#include <array>

namespace relay {
namespace {

constexpr std::array<ResultCode, 22> TABLE{{
    {CODE_SUCCESS, ""},
    {CODE_POST_DATA, "Post data to database, ID: %v"},
    {CODE_CONTACT_SUPPORT, "Please contact support team, %v"},
    {CODE_GET_FW_VERSION_FAILED, "Failed to get firmware version"},
    {CODE_UPLOAD_FW_FAILED, "Failed to upload firmware"},
    {CODE_MANUAL_UPGRADE_FAILED, "Failed to upgrade firmware manually"},
    {CODE_DOWNLOAD_FW_FAILED, "Failed to download firmware"},
    {CODE_FW_NOT_AVAILABLE, "The firmware is not available"},
    {CODE_FW_LATEST, "Firmware is latest"},
    {CODE_UPGRADE_STATUS_FAILED, "Failed to get firmware upgrade status"},
    {CODE_UPGRADE_FAILED, "Failed to upgrade"},
    {CODE_LOGIN_FAILED, "Login failed : invalid Username or Password"},
    {CODE_TOKEN_EXPIRED, "Token is expired"},
    {CODE_TOKEN_INVALID, "Token is invalid"},
    {CODE_DEVICE_INITIALIZED, "Device has been initialized"},
    {CODE_DATABASE_ACCESS, "Failed to access %v from database"},
    {CODE_CACHE_ACCESS, "Failed to access %v from cache"},
    {CODE_COMMAND_FAILED, "Failed to execute \"%v\" command"},
    {CODE_INVALID_PARAMETERS, "Invalid parameters: %+v"},
    {CODE_API_CALL_FAILED, "Failure attempting to call the API"},
    {CODE_INVALID_BODY, "Invalid request body: %v"},
    {CODE_DEVICE_CREATED, "Device has been created on FleetHub"},
}};

// MessageFor's binary search relies on this order, so a new entry must go in at its code's place
// or the build stops. Equal codes would pass the check, and the search would then find only the
// first.
static_assert(std::is_sorted(TABLE.begin(), TABLE.end(),
                             [](const ResultCode& a, const ResultCode& b) { return a.code < b.code; }));

struct Placeholder {
  // npos marks "no placeholder"; it must be ruled out before substitute runs.
  std::size_t pos = std::string_view::npos;
  std::size_t length = 0;
  bool withNames = false;
};

// Skips a percent sign that starts neither form: in "100% %v" the one at 3 is passed over and the
// result is position 5, length 2.
Placeholder findPlaceholder(std::string_view tmpl) {
  for (std::size_t i = tmpl.find('%'); i != std::string_view::npos; i = tmpl.find('%', i + 1)) {
    std::string_view rest = tmpl.substr(i);
    if (rest.starts_with("%v")) return {i, 2, false};
    if (rest.starts_with("%+v")) return {i, 3, true};
  }
  return {};
}

// The inserted text is not scanned again, so a "%v" inside a value stays as it is.
std::string substitute(std::string_view tmpl, const Placeholder& p, std::string_view text) {
  std::string out(tmpl.substr(0, p.pos));
  out += text;
  out += tmpl.substr(p.pos + p.length);
  return out;
}

}  // namespace

std::span<const ResultCode> ResultCodes() { return TABLE; }

std::string_view MessageFor(std::int64_t code) {
  // Finds the first entry not below code, which may be a different one: 10020 lands on 10030 and
  // yields the empty text. Success has an empty message too, so emptiness alone doesn't prove a
  // code unknown.
  auto it = std::lower_bound(TABLE.begin(), TABLE.end(), code,
                             [](const ResultCode& e, std::int64_t c) { return e.code < c; });
  return it != TABLE.end() && it->code == code ? it->message : std::string_view{};
}

std::string FormatMessage(std::string_view tmpl, std::string_view value) {
  Placeholder p = findPlaceholder(tmpl);
  if (p.pos == std::string_view::npos) return std::string(tmpl);
  return substitute(tmpl, p, value);
}

std::string FormatMessage(std::string_view tmpl, std::span<const RecordField> record) {
  Placeholder p = findPlaceholder(tmpl);
  if (p.pos == std::string_view::npos) return std::string(tmpl);
  // An empty record still gives "{}".
  std::string text = "{";
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i != 0) text.push_back(' ');
    if (p.withNames) {
      text += record[i].first;
      text.push_back(':');
    }
    text += record[i].second;
  }
  text.push_back('}');
  return substitute(tmpl, p, text);
}

}  // namespace relay
