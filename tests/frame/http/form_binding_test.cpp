/*
 * Checks ParseBodyForm, which turns a content type and a raw body into an ordered list of name and
 * value pairs, for URL-encoded and multipart bodies. Multipart bodies are put together by two
 * builders, so a test can vary the line ending, the boundary or the closing delimiter and compare
 * the resulting list. A body that can't be parsed as a form shows up as an empty list, not as an
 * error.
 */
#include "frame/http/form_binding.h"

#include <gtest/gtest.h>

#include <string>

namespace frame {
namespace {

TEST(FormBindingTest, UrlEncodedBodyKeepsPairsInOrderAndDecodesThem) {
  // Pairs are split before they are decoded: "p%26ss%3D1" becomes "p&ss=1" and stays one value.
  // The repeated "user" must appear twice, in body order, and "empty=" still yields a pair.
  FormValues want = {{"user", "a b"}, {"pwd", "p&ss=1"}, {"user", "second"}, {"empty", ""}};
  EXPECT_EQ(ParseBodyForm("application/x-www-form-urlencoded", "user=a+b&pwd=p%26ss%3D1&user=second&empty="), want);
  // Media type names ignore letter case; parameters do not matter.
  EXPECT_EQ(
      ParseBodyForm("Application/X-WWW-Form-Urlencoded; charset=UTF-8", "user=a+b&pwd=p%26ss%3D1&user=second&empty="),
      want);
  // A malformed pair is skipped, its neighbours stay.
  EXPECT_EQ(ParseBodyForm("application/x-www-form-urlencoded", "a=%zz&b=2"), (FormValues{{"b", "2"}}));
}

// The body would give two pairs under the URL-encoded type, so an empty result can come only from
// the media type.
TEST(FormBindingTest, OtherMediaTypesCarryNoFields) {
  for (std::string_view type : {"", "text/plain", "application/json", "application/octet-stream"})
    EXPECT_TRUE(ParseBodyForm(type, "a=1&b=2").empty()) << type;
}

// Joins the parts under the fixed boundary "XyZ". The headers string may hold several header
// lines, but they must already be separated by the line ending, since only the last one gets it
// here.
std::string Multipart(std::string_view nl, std::initializer_list<std::pair<std::string, std::string>> parts,
                      bool close = true) {
  std::string body;
  for (const auto& [headers, value] : parts) {
    body += "--XyZ";
    body += nl;
    body += headers;
    body += nl;
    // The first line ending finishes the last header; this second one is the blank line that
    // separates headers from the value.
    body += nl;
    body += value;
    body += nl;
  }
  if (close) {
    body += "--XyZ--";
    body += nl;
  }
  return body;
}

TEST(FormBindingTest, MultipartTakesTextFieldsAndSkipsFiles) {
  // The "Password" value contains "\r\n--XyZx", which begins like a delimiter but goes on with
  // another character, so it must stay part of the value.
  const std::string body =
      Multipart("\r\n", {
                            {"Content-Disposition: form-data; name=\"Username\"", "admin"},
                            {"Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain",
                             "file bytes"},
                            {"content-disposition: form-data; name=\"Password\"", "line1\r\n--XyZx line2"},
                            {"Content-Disposition: form-data; name=\"empty\"", ""},
                        });
  FormValues want = {{"Username", "admin"}, {"Password", "line1\r\n--XyZx line2"}, {"empty", ""}};
  EXPECT_EQ(ParseBodyForm("multipart/form-data; boundary=XyZ", body), want);
  EXPECT_EQ(ParseBodyForm("multipart/form-data; boundary=\"XyZ\"", "preamble\r\n" + body), want);
}

TEST(FormBindingTest, MultipartAcceptsBareLineFeeds) {
  const std::string body = Multipart(
      "\n", {{"Content-Disposition: form-data; name=\"a\"", "1"}, {"Content-Disposition: form-data; name=\"b\"", "2"}});
  EXPECT_EQ(ParseBodyForm("multipart/form-data; boundary=XyZ", body), (FormValues{{"a", "1"}, {"b", "2"}}));
}

TEST(FormBindingTest, BrokenMultipartFormsYieldNothing) {
  const std::string good = Multipart("\r\n", {{"Content-Disposition: form-data; name=\"a\"", "1"}});
  const std::string unclosed = Multipart("\r\n", {{"Content-Disposition: form-data; name=\"a\"", "1"}}, false);
  // The first value fills the cap exactly and the second adds one byte. The whole form is then
  // refused, including the field that fitted.
  const std::string big =
      Multipart("\r\n", {{"Content-Disposition: form-data; name=\"a\"", std::string(MAX_MULTIPART_MEMORY, 'x')},
                         {"Content-Disposition: form-data; name=\"b\"", "1"}});
  struct Case {
    std::string_view name;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"no boundary", "multipart/form-data", good},
      {"other boundary", "multipart/form-data; boundary=Other", good},
      {"no closing delimiter", "multipart/form-data; boundary=XyZ", unclosed},
      {"over the memory cap", "multipart/form-data; boundary=XyZ", big},
      {"header line without colon", "multipart/form-data; boundary=XyZ", "--XyZ\r\nnonsense\r\n\r\n1\r\n--XyZ--\r\n"},
  };
  for (const auto& c : cases) EXPECT_TRUE(ParseBodyForm(c.contentType, c.body).empty()) << c.name;
  // Just at the cap still counts.
  const std::string atCap =
      Multipart("\r\n", {{"Content-Disposition: form-data; name=\"a\"", std::string(MAX_MULTIPART_MEMORY, 'x')}});
  EXPECT_EQ(ParseBodyForm("multipart/form-data; boundary=XyZ", atCap).size(), 1u);
}

// One field "a" with the given value, closed, with any boundary.
std::string OneField(const std::string& boundary, const std::string& value) {
  // The line ending before the closing delimiter belongs to the delimiter, so the value "v" comes
  // back without it.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + value + "\r\n--" + boundary +
         "--\r\n";
}

TEST(FormBindingTest, BoundaryIsOneToSeventyCharacters) {
  struct Case {
    std::size_t length;
    bool form;
  } cases[] = {{1, true}, {MAX_BOUNDARY, true}, {MAX_BOUNDARY + 1, false}, {60000, false}};
  for (const auto& c : cases) {
    const std::string boundary(c.length, 'q');
    // Header and body use the same boundary, leaving its length as the only reason for a refusal.
    const auto fields = ParseBodyForm("multipart/form-data; boundary=" + boundary, OneField(boundary, "v"));
    const FormValues want = c.form ? FormValues{{"a", "v"}} : FormValues{};
    EXPECT_EQ(fields, want) << c.length;
  }
}

TEST(FormBindingTest, LargeBodyOfNearDelimitersParsesWhole) {
  // Every line stops one character short of a delimiter, the worst a
  // delimiter search meets; 16 MiB of them in the preamble and in a value.
  const std::string boundary(MAX_BOUNDARY, '-');
  // With a boundary of n dashes a delimiter needs n + 2 of them, and each line here has n + 1.
  std::string nearMiss;
  while (nearMiss.size() < (16u << 20)) nearMiss += std::string(MAX_BOUNDARY + 1, '-') + "\r\n";
  const std::string contentType = "multipart/form-data; boundary=" + boundary;

  const auto fields = ParseBodyForm(contentType, nearMiss + OneField(boundary, nearMiss + "end"));
  // Stops the test here on a mismatch, so fields[0] below is never read from an empty list.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].second.size(), nearMiss.size() + 3);
  EXPECT_EQ(fields[0].second.substr(nearMiss.size()), "end");
  // The same without a closing delimiter is no form.
  EXPECT_TRUE(ParseBodyForm(contentType, nearMiss).empty());
  // Here a part is opened but never closed, so the search runs through its whole value without
  // finding an end.
  EXPECT_TRUE(
      ParseBodyForm(contentType, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + nearMiss)
          .empty());
}

}  // namespace
}  // namespace frame
