#pragma once
// The table of result codes and their message templates (ZHttpResponseTmp),
// read-only, and the placeholder formatting of those templates.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace relay {

inline constexpr std::int64_t CODE_SUCCESS = 0;
inline constexpr std::int64_t CODE_POST_DATA = 1;
inline constexpr std::int64_t CODE_CONTACT_SUPPORT = 10000;
inline constexpr std::int64_t CODE_GET_FW_VERSION_FAILED = 10011;
inline constexpr std::int64_t CODE_UPLOAD_FW_FAILED = 10012;
inline constexpr std::int64_t CODE_MANUAL_UPGRADE_FAILED = 10013;
inline constexpr std::int64_t CODE_DOWNLOAD_FW_FAILED = 10014;
inline constexpr std::int64_t CODE_FW_NOT_AVAILABLE = 10015;
inline constexpr std::int64_t CODE_FW_LATEST = 10016;
inline constexpr std::int64_t CODE_UPGRADE_STATUS_FAILED = 10017;
inline constexpr std::int64_t CODE_UPGRADE_FAILED = 10018;
inline constexpr std::int64_t CODE_LOGIN_FAILED = 10030;
inline constexpr std::int64_t CODE_TOKEN_EXPIRED = 10031;
inline constexpr std::int64_t CODE_TOKEN_INVALID = 10032;
inline constexpr std::int64_t CODE_DEVICE_INITIALIZED = 10033;
inline constexpr std::int64_t CODE_DATABASE_ACCESS = 10050;
inline constexpr std::int64_t CODE_CACHE_ACCESS = 10051;
inline constexpr std::int64_t CODE_COMMAND_FAILED = 10052;
inline constexpr std::int64_t CODE_INVALID_PARAMETERS = 10053;
inline constexpr std::int64_t CODE_API_CALL_FAILED = 10054;
inline constexpr std::int64_t CODE_INVALID_BODY = 10055;
inline constexpr std::int64_t CODE_DEVICE_CREATED = 10056;

struct ResultCode {
  std::int64_t code;
  std::string_view message;
};

// Every entry of the table, in code order.
std::span<const ResultCode> ResultCodes();

// The message template of code, or the empty text for a code not in the table.
std::string_view MessageFor(std::int64_t code);

// Replaces the first %v or %+v of tmpl by value; a template without
// placeholder comes back unchanged.
std::string FormatMessage(std::string_view tmpl, std::string_view value);

// A record's fields as name and text: %v gives "{v1 v2}", %+v "{n1:v1 n2:v2}".
using RecordField = std::pair<std::string_view, std::string_view>;
std::string FormatMessage(std::string_view tmpl, std::span<const RecordField> record);

}  // namespace relay
