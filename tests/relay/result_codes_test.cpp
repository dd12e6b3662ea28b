/*
 * Checks the table of result codes and the filling of its message texts. MessageFor turns a code
 * into a template, and FormatMessage puts a text or a record in place of the template's verb.
 */
#include "relay/result_codes.h"

#include <gtest/gtest.h>

#include <set>

namespace relay {
namespace {

TEST(ResultCodesTest, TableHasTwentyTwoDistinctCodes) {
  std::set<std::int64_t> codes;
  // The set drops repeats, so 22 here as well as in the table means that no code occurs twice.
  for (const ResultCode& e : ResultCodes()) codes.insert(e.code);
  EXPECT_EQ(ResultCodes().size(), 22u);
  EXPECT_EQ(codes.size(), 22u);
}

TEST(ResultCodesTest, MessageLookup) {
  struct {
    std::int64_t code;
    std::string_view message;
  } cases[] = {
      {CODE_SUCCESS, ""},
      {CODE_POST_DATA, "Post data to database, ID: %v"},
      {CODE_CONTACT_SUPPORT, "Please contact support team, %v"},
      {CODE_GET_FW_VERSION_FAILED, "Failed to get firmware version"},
      {CODE_LOGIN_FAILED, "Login failed : invalid Username or Password"},
      {CODE_TOKEN_EXPIRED, "Token is expired"},
      {CODE_TOKEN_INVALID, "Token is invalid"},
      {CODE_COMMAND_FAILED, "Failed to execute \"%v\" command"},
      {CODE_INVALID_PARAMETERS, "Invalid parameters: %+v"},
      {CODE_DEVICE_CREATED, "Device has been created on FleetHub"},
      // Not in the table: the firmware comparison's own codes and strays.
      {10060, ""},
      {10061, ""},
      {10062, ""},
      {2, ""},
      {-1, ""},
      {10019, ""},
  };
  // A code missing from the table gives an empty text, as CODE_SUCCESS does, so an empty message
  // does not tell success from an unknown code.
  for (const auto& c : cases) EXPECT_EQ(MessageFor(c.code), c.message) << c.code;
}

TEST(ResultCodesTest, FormatsTextValue) {
  EXPECT_EQ(FormatMessage(MessageFor(CODE_CONTACT_SUPPORT), "get hostname fail"),
            "Please contact support team, get hostname fail");
  EXPECT_EQ(FormatMessage(MessageFor(CODE_COMMAND_FAILED), "ls -l"), "Failed to execute \"ls -l\" command");
  EXPECT_EQ(FormatMessage(MessageFor(CODE_INVALID_PARAMETERS), "page"), "Invalid parameters: page");
  EXPECT_EQ(FormatMessage(MessageFor(CODE_TOKEN_EXPIRED), "ignored"), "Token is expired");
  // A percent sign that starts no verb stays as it is.
  EXPECT_EQ(FormatMessage("100% sure: %v", "yes"), "100% sure: yes");
  // The inserted value is not searched again, so a "%v" inside it survives.
  EXPECT_EQ(FormatMessage("%v", "%v"), "%v");
}

TEST(ResultCodesTest, FormatsRecordValue) {
  const RecordField record[] = {{"Page", "1"}, {"Limit", "abc"}};
  // With %+v a record shows its field names; the body message below gives the bare values in the
  // same order.
  EXPECT_EQ(FormatMessage(MessageFor(CODE_INVALID_PARAMETERS), record), "Invalid parameters: {Page:1 Limit:abc}");
  EXPECT_EQ(FormatMessage(MessageFor(CODE_INVALID_BODY), record), "Invalid request body: {1 abc}");
  EXPECT_EQ(FormatMessage("none", record), "none");
}

}  // namespace
}  // namespace relay
