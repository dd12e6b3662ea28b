/*
 * Checks the firmware comparison from its text rules up to the full answer. Plain tests cover
 * comparing, number reading and trimming alone; the two fixtures then fetch a version over
 * loopback HTTP, and the second also runs a bash script in place of the reader program. On the
 * full route the gatex version is fetched first, the hubapp version is read next, and the
 * comparison comes last, with 10060, 10061 and 10062 as the error codes of those three stages. The
 * backend's reply and the script must be in place before a request is made.
 */
#include "host/firmware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "host/device_name.h"
#include "host/host_test_support.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "support/temp_dir.h"

namespace host {
namespace {

using hosttest::ClientRig;
using hosttest::LoopbackBackend;
using hosttest::Reply;
using hosttest::Seen;
using ::testing::Contains;
using ::testing::Not;
using testsupport::CapturedLog;
using testsupport::TempDir;

// The argument is pasted in as raw JSON, so a string must bring its own quotes: "1.2.3" with
// quotes is a string, 2.50 is a number and null is a null.
std::string FirmwareBody(std::string_view fwVer) {
  return R"({"error_code":0,"result":{"local_fw_info":[{"fw_ver":)" + std::string(fwVer) + "}]}}";
}

TEST(FirmwareCompareTest, WorkedComparisons) {
  struct Case {
    std::string_view hubapp, gatex;
    std::optional<std::string> newer;
  };
  // Parts are compared from the left and the first difference decides: for 1.3.0 and 1.2.9, 1
  // equals 1, then 3 beats 2, so hubapp is newer. Different part counts give no result at all,
  // which is why 1.2.3 against 1.2 is nullopt and not "same". The empty text has one part, so it
  // matches another empty text but not 1.2. In 2.1.0 against 10.0.0, 2 is below 10, although as
  // text "2" would sort after "10".
  const Case cases[] = {
      {"1.2.3", "1.2.3", "same"},
      {"1.3.0", "1.2.9", "hubapp"},
      {"1.2.9", "1.3.0", "gatex"},
      {"1.2.4", "1.2.3", "same"},  // the last part is never compared
      {"1.2", "1.10", "same"},     // only the first part is compared
      {"5", "4", "same"},          // one part: nothing is compared
      {"1.x.3", "1.0.3", "same"},  // x counts as 0
      {"1.2.3", "1.2", std::nullopt},
      {"2.1.0", "10.0.0", "gatex"},  // numbers, not texts
      {"1.-1.0", "1.0.0", "gatex"},
      {"1..2", "1.0.2", "same"},  // empty parts count as parts and as 0
      {"", "", "same"},
      {"", "1.2", std::nullopt},
      {"1.2.3\n", "1.2.4", "same"},  // a line feed left in the last part is harmless
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewerDevice(c.hubapp, c.gatex), c.newer) << c.hubapp << " vs " << c.gatex;
  }
}

TEST(FirmwareCompareTest, PartsReadAsSignedDecimalOrZero) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view part;
    std::int64_t value;
  };
  // The whole part must be an optional sign followed by digits. One stray character makes it 0 and
  // does not keep the leading digits, so "1a" is 0 and not 1. A number too large for 64 bits is
  // clamped and does not fall back to 0.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"+5", 5},
      {"-5", -5},
      {"9223372036854775807", MAX},
      {"9223372036854775808", MAX},  // beyond the range: nearest bound
      {"99999999999999999999999", MAX},
      {"-9223372036854775808", MIN},
      {"-99999999999999999999999", MIN},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1a", 0},
      {"x", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"3\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionPartNumber(c.part), c.value) << "'" << c.part << "'";
  }
}

TEST(FirmwareCompareTest, OnlyOneTrailingLineFeedIsTrimmed) {
  struct Case {
    std::string_view in, out;
  };
  // At most one line feed goes, and only from the very end: two leave one behind, and a carriage
  // return or space before it stays.
  const Case cases[] = {
      {"1.2.3\n", "1.2.3"},     {"1.2.3\n\n", "1.2.3\n"}, {"1.2.3", "1.2.3"},     {"\n", ""}, {"", ""},
      {"1.2.3\r\n", "1.2.3\r"}, {"\n1.2.3", "\n1.2.3"},   {"1.2.3 \n", "1.2.3 "},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimLineFeed(c.in), c.out);
}

TEST(FirmwareCompareTest, RecordKeepsMemberOrderAndLogForm) {
  // The fields are filled by position: the newer device, then the hubapp version, then the gatex
  // version. Swapping the last two would still compile, as both are texts.
  CompareFirmwareResopnse r{"hubapp", "1.3.0", "1.2.9"};
  EXPECT_EQ(r.Encode(), R"({"new_version_device":"hubapp","hubapp_version":"1.3.0","gatex_version":"1.2.9"})");
  EXPECT_EQ(r.Text(), "{hubapp 1.3.0 1.2.9}");
}

class GatexVersionTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished, so another thread must be running the rig's context.
  // The wait also keeps `base` alive for the whole fetch, even when the caller passes a temporary.
  frame::Result<std::string> Fetch(const std::string& base) {
    return boost::asio::co_spawn(rig_.Context(), getGatexFwVersion(base, rig_.Client(), log_.Logger()),
                                 boost::asio::use_future)
        .get();
  }

  ClientRig rig_;
  CapturedLog log_;
};

TEST_F(GatexVersionTest, AnswersGiveVersionOrTheirErrorText) {
  struct Case {
    std::string name;
    Reply reply;
    frame::Result<std::string> want;
  };
  using R = frame::Result<std::string>;
  // A status other than 200 puts the reply's body at the end of the error text, so an empty body
  // leaves a trailing space there. Numbers are decoded and printed again, which turns 2.50 into
  // 2.5. The line feed in a version survives here, so trimming is not part of the fetch. In the
  // last case the key "0" of an object serves as the first list item.
  const std::vector<Case> cases = {
      {"string version", {200, FirmwareBody(R"("1.2.3")")}, R::Success("1.2.3")},
      {"number version", {200, FirmwareBody("2.50")}, R::Success("2.5")},
      {"null version", {200, FirmwareBody("null")}, R::Success("")},
      {"version with line feed", {200, FirmwareBody(R"("1.2.3\n")")}, R::Success("1.2.3\n")},
      {"busy", {503, "busy"}, R::Failure("getGatexFwVersion: Failed to get version of gatex busy")},
      {"not found, empty body", {404, ""}, R::Failure("getGatexFwVersion: Failed to get version of gatex ")},
      {"not JSON", {200, "<html>"}, R::Failure("getGatexFwVersion: Failed to Unmarshal body")},
      {"empty body", {200, ""}, R::Failure("getGatexFwVersion: Failed to Unmarshal body")},
      {"empty list",
       {200, R"({"result":{"local_fw_info":[]}})"},
       R::Failure("getGatexFwVersion: version key is not exist")},
      {"no result", {200, R"({"error_code":0})"}, R::Failure("getGatexFwVersion: version key is not exist")},
      {"list as object", {200, R"({"result":{"local_fw_info":{"0":{"fw_ver":"3.0"}}}})"}, R::Success("3.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case lets the request count below stand for this case alone. The
    // handler holds `c` by reference, which is valid because the backend goes away within the same
    // loop pass.
    LoopbackBackend backend([&](const Seen&) { return c.reply; });
    auto got = Fetch(backend.Base());
    EXPECT_EQ(got.error, c.want.error);
    if (c.want.Ok()) {
      EXPECT_EQ(got.value, c.want.value);
    }
    // Stops the test on a wrong count, since indexing an empty list below would be undefined.
    ASSERT_EQ(backend.Requests().size(), 1u);
    EXPECT_EQ(backend.Requests()[0].method, "GET");
    EXPECT_EQ(backend.Requests()[0].target, "/pelix/api/v1/firmware");
  }
}

TEST_F(GatexVersionTest, SuccessBodyIsLoggedAndBadJsonIsLoggedAsError) {
  // The broken JSON is served at the expected path alone; a request to another path would get 404
  // and miss the success entry checked below.
  LoopbackBackend backend([](const Seen& s) {
    return s.target == "/pelix/api/v1/firmware" ? Reply{200, "{bad"} : Reply{404, ""};
  });
  Fetch(backend.Base());
  EXPECT_THAT(log_.Entries(), Contains("info: getGatexFwVersion: Success API Response : {bad"));
  EXPECT_THAT(log_.Entries(), Contains("error: getGatexFwVersion: Failed to Unmarshal body"));

  backend.SetHandler([](const Seen&) { return Reply{503, "busy"}; });
  Fetch(backend.Base());
  // The log still holds the entries of the first fetch, so the check names the body "busy" and not
  // just the success prefix.
  EXPECT_THAT(log_.Entries(), Not(Contains("info: getGatexFwVersion: Success API Response : busy")));
}

TEST_F(GatexVersionTest, NoAnswerIsAnHttpError) {
  auto got = Fetch("http://127.0.0.1:" + std::to_string(hosttest::ClosedPort()));
  ASSERT_FALSE(got.Ok());
  EXPECT_THAT(*got.error, ::testing::StartsWith("getGatexFwVersion: httpErr "));
  EXPECT_GT(got.error->size(), std::string("getGatexFwVersion: httpErr ").size()) << "the client's description follows";
}

// The whole route: backend, reader and answer.
class CompareFirmwareTest : public ::testing::Test {
 protected:
  // The settings are filled in the body, when the directory and the backend already exist. Tests
  // later swap the backend's handler and leave its address as it is.
  CompareFirmwareTest() : backend_([](const Seen&) { return Reply{200, FirmwareBody(R"("1.2.3")")}; }) {
    settings_ = FirmwareSettings{backend_.Base(), dir_ / "getcfg", dir_ / "hubapp.conf"};
  }

  // The reader prints `printed` (a printf format) and exits with `status`,
  // leaving a mark that it ran.
  void Reader(const std::string& printed, int status = 0) {
    // The arguments are recorded before anything is printed, so a run that exits with an error
    // leaves its mark too. `printed` stands between single quotes in the script and must not
    // contain one; a percent sign would be taken as a printf directive. The C++ text "1.2.3\\n"
    // reaches the script as 1.2.3\n, which printf turns into a line feed.
    std::ofstream(settings_.getcfg) << "#!/bin/bash\necho \"$@\" >> '" << (dir_ / "ran") << "'\nprintf '" << printed
                                    << "'\nexit " << status << "\n";
    ::chmod(settings_.getcfg.c_str(), 0755);
  }
  // The mark is not removed between requests, so this tells whether the reader ran at any time in
  // the test.
  bool ReaderRan() const { return std::filesystem::exists(dir_ / "ran"); }

  // Runs the handler and returns the answer's body; the status is always 200.
  std::string Ask() {
    // Built anew for each request, so changes a test makes to settings_ or the script between two
    // calls take effect.
    auto handler = CompareFirmware(settings_, rig_.Client(), log_.Logger());
    EXPECT_EQ(handler.name, "host.CompareFirmware");
    return hosttest::AskJson(handler, "/any/api/v1/hbx/firmware_version?x=1", "127.0.0.1");
  }

  TempDir dir_;
  ClientRig rig_;
  CapturedLog log_;
  LoopbackBackend backend_;
  FirmwareSettings settings_;
};

TEST_F(CompareFirmwareTest, SameVersionsAnswerTheRecordInMemberOrder) {
  Reader("1.2.3\\n");
  EXPECT_EQ(
      Ask(),
      R"({"error_code":0,"error_message":"","result":{"new_version_device":"same","hubapp_version":"1.2.3","gatex_version":"1.2.3"}})");
  EXPECT_THAT(log_.Entries(), Contains("info: CompareFirmware result = {same 1.2.3 1.2.3}"));
  // Each run adds one line. echo joins the arguments with spaces, so this checks their order but
  // not where one ends and the next begins.
  std::ifstream ran(dir_ / "ran");
  std::string args;
  std::getline(ran, args);
  EXPECT_EQ(args, "-f " + settings_.hubappConf + " gatex Version");
}

TEST_F(CompareFirmwareTest, OutcomesByVersions) {
  struct Case {
    std::string gatex;    // JSON value of fw_ver
    std::string printed;  // what the reader prints
    std::string answer;
  };
  // For 2.50 against 1.9 the first parts decide, 1 being below 2, so gatex is newer. In the fifth
  // case the reader's line feed is trimmed to an empty text, which has one part against the two of
  // 1.2, hence 10062.
  const std::vector<Case> cases = {
      {R"("1.2.9")", "1.3.0\\n",
       R"({"error_code":0,"error_message":"","result":{"new_version_device":"hubapp","hubapp_version":"1.3.0","gatex_version":"1.2.9"}})"},
      {"2.50", "1.9\\n",  // the number 2.50 reads as 2.5
       R"({"error_code":0,"error_message":"","result":{"new_version_device":"gatex","hubapp_version":"1.9","gatex_version":"2.5"}})"},
      // Two line feeds: one stays, in the last part, which is not compared.
      {R"("1.2.3")", "1.2.3\\n\\n",
       R"({"error_code":0,"error_message":"","result":{"new_version_device":"same","hubapp_version":"1.2.3\n","gatex_version":"1.2.3"}})"},
      // A null version is one empty part; so is a lone line feed after trimming.
      {"null", "\\n",
       R"({"error_code":0,"error_message":"","result":{"new_version_device":"same","hubapp_version":"","gatex_version":""}})"},
      {R"("1.2")", "\\n", R"({"error_code":10062,"error_message":"HUBAPP GATEX version length is not the same"})"},
      {R"("1.2")", "1.2.3\\n", R"({"error_code":10062,"error_message":"HUBAPP GATEX version length is not the same"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gatex + " / " + c.printed);
    // The body is copied into the handler because the backend outlives the loop pass that made it.
    backend_.SetHandler([body = FirmwareBody(c.gatex)](const Seen&) { return Reply{200, body}; });
    Reader(c.printed);
    EXPECT_EQ(Ask(), c.answer);
  }
}

TEST_F(CompareFirmwareTest, RouterFailureAnswers10060WithoutReadingThePackage) {
  // A working reader is installed on purpose: the missing mark then shows that the request ended
  // at the backend's 503.
  Reader("1.2.3\\n");
  backend_.SetHandler([](const Seen&) { return Reply{503, "busy"}; });
  EXPECT_EQ(Ask(), R"({"error_code":10060,"error_message":"getGatexFwVersion: Failed to get version of gatex busy"})");
  EXPECT_FALSE(ReaderRan());
}

TEST_F(CompareFirmwareTest, UnreadablePackageVersionAnswers10061) {
  // With exit status 1 the printed version is ignored. Printing nothing is an error even with
  // status 0, whereas a lone line feed counts as an empty version, as the outcomes above show.
  for (auto [printed, status] : {std::pair<std::string, int>{"1.2.3\\n", 1}, {"", 0}}) {
    SCOPED_TRACE(printed + " exit " + std::to_string(status));
    Reader(printed, status);
    EXPECT_EQ(Ask(), R"({"error_code":10061,"error_message":"Could not get the version of HUBAPP"})");
  }
  std::filesystem::remove(settings_.getcfg);
  EXPECT_EQ(Ask(), R"({"error_code":10061,"error_message":"Could not get the version of HUBAPP"})");
}

// While host-name lookups hang on the same loop (more of them than the
// service has threads), the comparison answers in its own time.
TEST_F(CompareFirmwareTest, AnswersWhileOtherHostProgramsHang) {
  constexpr std::chrono::milliseconds LIMIT{2000};
  Reader("1.2.3\\n");
  // The configuration file is not created, as the hanging script ignores its arguments. The limit
  // belongs to these lookups; the comparison keeps the one in settings_.
  const HostPaths hung{dir_ / "hung-getcfg", dir_ / "sysbase.conf", {LIMIT, 0}};
  std::ofstream(hung.getcfg) << "#!/bin/bash\nexec sleep 600\n";
  ::chmod(hung.getcfg.c_str(), 0755);

  std::vector<std::pair<frame::NamedHandler, std::string>> asks;
  for (int i = 0; i < 5; ++i) asks.emplace_back(GetDeviceName(hung, log_.Logger()), "/x/api/v1/hbx/device_name");
  // Added last, after the five hanging lookups, so its answer is at index 5. Had it waited for one
  // of them, it would have taken at least 2000 ms, well over the 1000 ms allowed below.
  asks.emplace_back(CompareFirmware(settings_, rig_.Client(), log_.Logger()), "/x/api/v1/hbx/firmware_version");
  const auto answers = hosttest::AskAllJson(asks, "127.0.0.1");

  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(
      answers[5].body,
      R"({"error_code":0,"error_message":"","result":{"new_version_device":"same","hubapp_version":"1.2.3","gatex_version":"1.2.3"}})");
  EXPECT_LT(answers[5].after, LIMIT / 2) << "waited for a hung lookup";
  EXPECT_GE(answers[0].after, LIMIT);
}

TEST_F(CompareFirmwareTest, HungReaderIsCutOffAtTheTimeLimit) {
  // Prints a version, then never ends.
  std::ofstream(settings_.getcfg) << "#!/bin/bash\nprintf '1.2.3\\n'\nexec sleep 600\n";
  ::chmod(settings_.getcfg.c_str(), 0755);
  // Short, to keep the test quick. The version printed before the cut-off is dropped, so the
  // answer is 10061 and not a comparison.
  settings_.limits.time = std::chrono::milliseconds(200);
  EXPECT_EQ(Ask(), R"({"error_code":10061,"error_message":"Could not get the version of HUBAPP"})");
}

}  // namespace
}  // namespace host
