/*
 * Pins the exact text written for response envelopes, records and tables by comparing whole
 * strings, so a change in spacing, escaping or member order fails. Envelope members follow their
 * declared order, while object keys inside a json::value result are sorted. EncodeRecord keeps the
 * order it is given, EncodeTable sorts, and EncodeWithRecord places an already encoded record into
 * an envelope.
 */
#include "relay/envelope.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "relay/json_codec.h"

namespace relay {
namespace {

namespace json = boost::json;

// An absent result is left out, not written as null, while the pagination numbers appear even at
// zero.
TEST(ZResponseTest, ZeroEnvelopeHasCodeAndMessageOnly) {
  EXPECT_EQ(ZResponse{}.Encode(), R"({"error_code":0,"error_message":""})");
  EXPECT_EQ(ZResponseWithPagination{}.Encode(), R"({"error_code":0,"error_message":"","total":0,"page":0,"limit":0})");
}

// Presence of the optional decides whether result is written, not its value: false, 0 and an empty
// string still produce the member.
TEST(ZResponseTest, PresentResultIsWrittenEvenWhenEmpty) {
  struct {
    json::value result;
    const char* written;
  } cases[] = {{json::string(), R"("")"}, {json::object(), "{}"},   {json::array(), "[]"}, {false, "false"}, {0.0, "0"},
               {std::int64_t{0}, "0"},    {"host-1", R"("host-1")"}};
  for (const auto& c : cases) {
    ZResponse r{0, "", c.result};
    EXPECT_EQ(r.Encode(), std::string(R"({"error_code":0,"error_message":"","result":)") + c.written + "}");
  }
}

TEST(ZResponseTest, MembersInDeclaredOrderAndResultSorted) {
  // The input has b before a, and the result comes out with a first; the number is decoded as a
  // double yet prints as 1, not 1.0.
  auto decoded = Decode(R"({"b":1,"a":"<x>"})");
  ASSERT_TRUE(decoded.Ok());
  ZResponse r{10031, "Token is expired & <gone>", decoded.value};
  EXPECT_EQ(r.Encode(), R"({"error_code":10031,"error_message":"Token is expired \u0026 \u003cgone\u003e",)"
                        R"("result":{"a":"\u003cx\u003e","b":1}})");

  ZResponseWithPagination p{-1, "m", 120, 3, 50, json::array{1.5, "x"}};
  EXPECT_EQ(p.Encode(), R"({"error_code":-1,"error_message":"m","total":120,"page":3,"limit":50,"result":[1.5,"x"]})");
}

TEST(ZResponseTest, EncodeAppends) {
  std::string out = "x";
  ZResponse{}.Encode(out);
  EXPECT_EQ(out, R"(x{"error_code":0,"error_message":""})");
}

TEST(RecordTest, RecordKeepsDeclaredOrder) {
  // A sign-in record as sent to the backend: declared order, capital M kept.
  EXPECT_EQ(EncodeRecord({{"username", "admin"},
                          {"password", ""},
                          {"access_token", ""},
                          {"gatex_token", ""},
                          {"Mobile", true},
                          {"remember_me", false},
                          {"force", false}}),
            R"({"username":"admin","password":"","access_token":"","gatex_token":"","Mobile":true,)"
            R"("remember_me":false,"force":false})");
  EXPECT_EQ(EncodeRecord({}), "{}");
}

TEST(RecordTest, TableIsSortedByByteValue) {
  EXPECT_EQ(EncodeTable({{"message", "Forbidden <ip>"}, {"code", std::int64_t{403}}, {"Zeta", nullptr}}),
            R"({"Zeta":null,"code":403,"message":"Forbidden \u003cip\u003e"})");
  // Sorting reaches nested objects too: x moves ahead of y inside b.
  std::vector<Member> members{{"b", json::object{{"y", 1}, {"x", 2}}}, {"a", 2.5}};
  std::string out;
  EncodeTable(out, members);
  EXPECT_EQ(out, R"({"a":2.5,"b":{"x":2,"y":1}})");
}

}  // namespace
}  // namespace relay

namespace {

// The record is passed as finished text, so z stays ahead of a; the same members held in a
// json::value would come out sorted. The envelope's own result is nullopt here, and the member
// comes from the argument.
TEST(ZResponseTest, RecordResultKeepsItsDeclaredOrder) {
  relay::ZResponse z{10030, "Login failed : invalid Username or Password", std::nullopt};
  EXPECT_EQ(
      z.EncodeWithRecord(relay::EncodeRecord({{"z", 1}, {"a", "x"}})),
      R"({"error_code":10030,"error_message":"Login failed : invalid Username or Password","result":{"z":1,"a":"x"}})");
}

}  // namespace
