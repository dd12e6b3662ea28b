/*
 * Drives a monitor that watches a configuration file, looks the host's name up through an external
 * reader and, on a change, asks the router for names, combines them and pushes the result back
 * with a PATCH. The monitor's coroutines run on the rig's I/O thread while the test thread edits
 * the file and waits on states and log lines. A typical test sets the router's answers, starts the
 * monitor, changes the file, waits for the outcome line and settles before counting requests.
 * Changes to the settings must come before the first use of the monitor, which is built from them
 * then.
 */
#include "host/hostname_monitor.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/host_test_support.h"
#include "support/captured_log.h"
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
using namespace std::chrono_literals;

// Dashes are dropped from the last known and the new host name, never from the router's name. The
// bare last name NAS01 is found in NAS01Mesh and replaced by LabNAS, giving LabNASMesh; it is not
// found in NAS-01-Mesh, so LabNAS goes in front instead. Each occurrence is replaced, as AB-AB
// with Hub gives Hub-Hub.
TEST(CombineHostNameTest, WorkedExamples) {
  struct Case {
    std::string_view lastKnown, routerName, hbxName;
    std::string combined;
    // True when the bare last name was found and replaced, false when the new name was put in
    // front, even if that name is empty and changes nothing.
    bool replaced;
  };
  const Case cases[] = {
      {"NAS-01", "NAS01Mesh", "Lab-NAS", "LabNASMesh", true},
      {"NAS-01", "Mesh", "Lab-NAS", "LabNASMesh", false},
      {"NAS-01", "NAS-01-Mesh", "Lab-NAS", "LabNASNAS-01-Mesh", false},  // the router's dashes stay
      {"AB", "AB-AB", "Hub", "Hub-Hub", true},
      {"AB", "ABAB", "Hub", "HubHub", true},
      {"AA", "AAA", "X", "XA", true},  // scanned from the left, no overlaps
      {"NAS01", "Router", "", "Router", false},
      // hbx_hostname null reads as the empty text.
      {"NAS-01", "NAS01Mesh", "", "Mesh", true},
      {"NAS-01", "Mesh", "", "Mesh", false},
      // An empty bare last name is never contained: the host's name goes in front.
      {"", "ab", "X", "Xab", false},
      {"--", "ab", "X-Y", "XYab", false},
      {"", "", "X", "X", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lastKnown) + " | " + std::string(c.routerName) + " | " + std::string(c.hbxName));
    const CombinedName got = CombineHostName(c.lastKnown, c.routerName, c.hbxName);
    EXPECT_EQ(got.name, c.combined);
    EXPECT_EQ(got.replaced, c.replaced);
  }
}

// Both names are pasted in unescaped, so they must not hold quotes or backslashes. The combination
// takes the new host name from hbx_hostname here, so a test passes the same name that it writes to
// the file.
std::string RouterNames(std::string_view hostname, std::string_view hbxHostname) {
  return R"({"error_code":0,"result":{"hostname":")" + std::string(hostname) + R"(","hbx_hostname":")" +
         std::string(hbxHostname) + R"("}})";
}

// A host whose configuration reader reads an ini file in a temp dir, a
// loopback router and the monitor over both.
class HostnameMonitorTest : public ::testing::Test {
 protected:
  // The reader script must exist before the monitor's start-up lookup runs it. The 20 ms pause
  // keeps the wait for a replaced file short; tests that need another wait overwrite settings_
  // before they call Monitor().
  HostnameMonitorTest() {
    hosttest::WriteFakeGetcfg(paths_.getcfg);
    settings_ = MonitorSettings{paths_, backend_.Base(), 10, 20ms};
  }

  // Builds the monitor on the first call, so that a test can still adjust settings_ in its body.
  // There is no lock, so call it from the test thread only.
  HostnameMonitor& Monitor() {
    if (!monitor_) {
      monitor_ =
          std::make_unique<HostnameMonitor>(settings_, rig_.Context(), rig_.Client(), rig_.PushClient(), log_.Logger());
    }
    return *monitor_;
  }

  // Runs one of the monitor's steps on the rig's I/O thread and waits for it.
  template <class T>
  T Await(boost::asio::awaitable<T> step) {
    // get() blocks the test thread until the coroutine has finished and rethrows what it threw.
    // Called on the rig's own thread it would wait for itself forever.
    return boost::asio::co_spawn(rig_.Context(), std::move(step), boost::asio::use_future).get();
  }

  // With nullopt no file is written, so the test decides what start-up finds. Otherwise the file
  // has to be there before Systeminit, which looks the name up and sets the watch.
  void Start(const std::optional<std::string>& hostName) {
    if (hostName) WriteInPlace(*hostName);
    Monitor().Systeminit();
    ASSERT_TRUE(WaitState([](MonitorState s) { return s != MonitorState::Starting; }));
  }

  // Polls every 5 ms and gives false after 30 s, so that a state never reached fails the caller's
  // assertion instead of hanging the run.
  bool WaitState(const std::function<bool(MonitorState)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!want(Monitor().State())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Keeps the same inode, so an existing watch stays valid. The truncation and the write can
  // arrive as separate events, so one call may be noticed more than once.
  void WriteInPlace(const std::string& hostName) {
    std::ofstream(paths_.sysbaseConf, std::ios::trunc) << hosttest::SysbaseIni(hostName);
  }
  // Puts a different inode at the path, which ends the watch on the old file. The new content is
  // complete before the rename, and the temporary file lies in the same directory because rename()
  // cannot cross file systems.
  void ReplaceByRename(const std::string& hostName) {
    const std::string tmp = paths_.sysbaseConf + ".new";
    std::ofstream(tmp) << hosttest::SysbaseIni(hostName);
    ASSERT_EQ(std::rename(tmp.c_str(), paths_.sysbaseConf.c_str()), 0);
  }

  // Changes the file's mode and waits until the monitor has logged it: by
  // then every earlier event has been handled.
  void Settle() {
    // The path has to be watched at this point, otherwise the line never comes and the wait fails.
    // After a replacement this also proves that the watch was set again.
    const std::string line = "debug: hostnameMonitor: Chmod : " + paths_.sysbaseConf;
    // Counted before the chmod, so that lines of earlier calls do not satisfy the wait: with two
    // already logged it waits for the third.
    const auto seen = log_.Count(line);
    ::chmod(paths_.sysbaseConf.c_str(), (++flip_ % 2) ? 0640 : 0600);
    ASSERT_TRUE(log_.WaitFor(line, seen + 1));
  }

  // Keeps the order of the backend's record, so back() is the latest request of that method. The
  // record spans the whole test, whatever routes were set in between.
  std::vector<Seen> Requests(const std::string& method) const {
    std::vector<Seen> out;
    for (auto& r : backend_.Requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  // The names and the push share one target and are told apart by method alone. The bodies are
  // captured by value because the handler outlives this call. A test may call this again to change
  // the answers midway.
  void Route(std::string namesBody, Reply patchReply = {200, R"({"error_code":0})"}) {
    backend_.SetHandler([namesBody, patchReply](const Seen& s) {
      // A request to a wrong path gets a 404 and so shows up as a failure in the log, not as a
      // success.
      if (s.target != "/pelix/api/v1/system/device_name") return Reply{404, "no route"};
      return s.method == "PATCH" ? patchReply : Reply{200, namesBody};
    });
  }

  // Members are destroyed from the last to the first: the monitor, the rig with its thread, the
  // backend, the log and then the directory. Keep this order, so that what still runs does not
  // lose what it uses.
  TempDir dir_;
  // Only names the paths. The configuration file does not exist until a test writes it.
  HostPaths paths_{dir_ / "getcfg", dir_ / "sysbase.conf"};
  CapturedLog log_;
  // Answers 500 until a test sets a route, so an unplanned request cannot pass for a success.
  LoopbackBackend backend_{[](const Seen&) { return Reply{500, "unexpected"}; }};
  ClientRig rig_{std::chrono::seconds(2)};  // a silent router fails the push soon
  MonitorSettings settings_;
  // Counts the calls of Settle(): odd ones set mode 0640 and even ones 0600, so each call changes
  // the mode the one before it set.
  int flip_ = 0;
  std::unique_ptr<HostnameMonitor> monitor_;  // goes first: it waits on the clients
};

// Needs no route, because the start-up name comes from the configuration reader and not from the
// router.
TEST_F(HostnameMonitorTest, SysteminitRecordsTheNameAndStartsWatching) {
  Start("NAS-01");
  EXPECT_EQ(Monitor().State(), MonitorState::Watching);
  EXPECT_EQ(Monitor().HostName(), "NAS-01");
  const auto entries = log_.Entries();
  EXPECT_THAT(entries, Contains("info: Systeminit"));
  EXPECT_THAT(entries, Contains("info: Systeminit: hbx hostname : NAS-01"));
}

TEST_F(HostnameMonitorTest, RenameByWritePushesTheCombinedNameOnce) {
  Route(RouterNames("NAS01Mesh", "Lab-NAS"));
  Start("NAS-01");
  WriteInPlace("Lab-NAS");
  ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: hostname is changed successfully"));
  // By now a second event of the same write has been handled too, so a duplicate push would be in
  // the counts below.
  Settle();

  const auto patches = Requests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"name":"LabNASMesh"})");
  EXPECT_EQ(patches[0].contentType, "application/json");
  EXPECT_EQ(Requests("GET").size(), 1u);
  // The recorded name keeps its dash; only the name that is pushed has it dropped.
  EXPECT_EQ(Monitor().HostName(), "Lab-NAS");

  const auto entries = log_.Entries();
  EXPECT_THAT(entries, Contains("info: hostnameMonitor: Write : " + paths_.sysbaseConf));
  EXPECT_THAT(entries, Contains("info: hostnameMonitor: hostname is changed : Lab-NAS"));
  EXPECT_THAT(entries,
              Contains("info: getCombinedHostName: Success API Response : " + RouterNames("NAS01Mesh", "Lab-NAS")));
  EXPECT_THAT(entries,
              Contains("info: getCombinedHostName: start to replace with new HBX hostname  from NAS01 to Lab-NAS"));
  EXPECT_THAT(entries, Contains("info: hostnameMonitor: match case: combinedHostname LabNASMesh"));
  EXPECT_THAT(entries, Contains(R"(info: changeNameFlow: Success API Response : {"error_code":0})"));
}

// The router's name Mesh does not contain NAS01, so LabNAS goes in front. The rename over the old
// file is reported as its removal, and the monitor has to find the new file and watch it again.
TEST_F(HostnameMonitorTest, ReplaceByRenameIsFollowedAndPushedOnce) {
  Route(RouterNames("Mesh", "Lab-NAS"));
  Start("NAS-01");
  ReplaceByRename("Lab-NAS");
  ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: hostname is changed successfully"));
  Settle();  // the path is watched again

  const auto patches = Requests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"name":"LabNASMesh"})");
  const auto entries = log_.Entries();
  EXPECT_THAT(entries, Contains("info: hostnameMonitor: Rename or Remove : " + paths_.sysbaseConf));
  EXPECT_THAT(entries, Contains("info: hostnameMonitor: Remove or Rename case: hostname is changed : Lab-NAS"));
  EXPECT_THAT(entries, Contains("info: hostnameMonitor: no match case: combinedHostname LabNASMesh"));

  // And a later write to the new file is seen.
  Route(RouterNames("LabNASMesh", "Hub"));
  // The last known name is Lab-NAS by now, so its bare form is found in LabNASMesh and replaced by
  // Hub, giving HubMesh.
  WriteInPlace("Hub");
  // The success line of the first push is still in the log, so this waits for the second one.
  ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: hostname is changed successfully", 2));
  Settle();
  ASSERT_EQ(Requests("PATCH").size(), 2u);
  EXPECT_EQ(Requests("PATCH")[1].body, R"({"name":"HubMesh"})");
}

TEST_F(HostnameMonitorTest, UnchangedWriteAsksNothingOfTheRouter) {
  Route(RouterNames("Mesh", "NAS-01"));
  Start("NAS-01");
  WriteInPlace("NAS-01");
  // That no request was made can be checked only once the write has been handled.
  Settle();
  EXPECT_THAT(log_.Entries(), Contains("info: hostnameMonitor: Write : " + paths_.sysbaseConf));
  EXPECT_TRUE(backend_.Requests().empty());
  EXPECT_EQ(Monitor().State(), MonitorState::Watching);
}

// Four bytes of LabN and eleven of Mesh-Router make exactly 15, which is still accepted. The
// router's dash counts towards the length.
TEST_F(HostnameMonitorTest, FifteenByteNameIsPushed) {
  Route(RouterNames("Mesh-Router", "Lab-N"));  // LabN + Mesh-Router
  Start("NAS-01");
  WriteInPlace("Lab-N");
  ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: hostname is changed successfully"));
  ASSERT_EQ(Requests("PATCH").size(), 1u);
  EXPECT_EQ(Requests("PATCH")[0].body, R"({"name":"LabNMesh-Router"})");
}

// One byte more, five and eleven, is over the limit. The length is known only after the router has
// answered, hence one GET and no PATCH, and the new name is recorded all the same.
TEST_F(HostnameMonitorTest, SixteenByteNameEndsTheMonitor) {
  Route(RouterNames("Mesh-Router", "Lab-NA"));  // LabNA + Mesh-Router
  Start("NAS-01");
  WriteInPlace("Lab-NA");
  ASSERT_TRUE(log_.WaitFor("error: hostnameMonitor: Exceed length 15"));
  ASSERT_TRUE(WaitState([](MonitorState s) { return s == MonitorState::Ended; }));
  EXPECT_TRUE(Requests("PATCH").empty());
  EXPECT_EQ(Requests("GET").size(), 1u);
  EXPECT_EQ(Monitor().HostName(), "Lab-NA");
}

TEST_F(HostnameMonitorTest, FailedPushIsLoggedAndWatchingGoesOn) {
  Route(RouterNames("Mesh", "Lab"), Reply{500, "boom"});
  Start("NAS-01");
  WriteInPlace("Lab");
  ASSERT_TRUE(log_.WaitFor(
      "error: hostnameMonitor: Failed to change hostname due to changeNameFlow: Failed to change hostname boom "));
  Settle();
  // The name is recorded although the push failed, so the next change is compared with Lab and not
  // with NAS-01.
  EXPECT_EQ(Monitor().HostName(), "Lab");
  EXPECT_EQ(Requests("PATCH").size(), 1u) << "no retry";
  EXPECT_THAT(log_.Entries(), Not(Contains("info: hostnameMonitor: hostname is changed successfully")));

  // With Lab as the last known name, LabMesh becomes HubMesh.
  Route(RouterNames("LabMesh", "Hub"));
  WriteInPlace("Hub");
  ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: hostname is changed successfully"));
  EXPECT_EQ(Requests("PATCH").back().body, R"({"name":"HubMesh"})");
}

// However a push failed, the monitor goes on: the next change is noticed,
// pushed and its outcome logged.
TEST_F(HostnameMonitorTest, ChangesAfterAFailedPushArePushedAgain) {
  struct Case {
    std::string name;
    Reply patchReply;
    std::string error;  // how the failure line's error begins
  };
  // The silent router answers nothing, so that push ends at the rig's limit of two seconds and
  // gives an httpErr text instead of a status failure.
  const std::vector<Case> cases = {
      {"refused", Reply{500, "boom"}, "changeNameFlow: Failed to change hostname boom"},
      {"not found", Reply{404, ""}, "changeNameFlow: Failed to change hostname "},
      {"silent router", Reply{200, "", true}, "changeNameFlow: httpErr "},
  };
  Start("NAS-01");
  int renames = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round uses new names, Fail1 and Ok1, then Fail2 and Ok2, because a name equal to the
    // recorded one counts as unchanged and is not pushed.
    const std::string failing = "Fail" + std::to_string(++renames);
    // Has to come before the write: the waits and counts below must see lines of this round only.
    log_.Clear();
    Route(RouterNames("Mesh", failing), c.patchReply);
    WriteInPlace(failing);
    ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: hostname is changed : " + failing));
    const std::string failureLine = "error: hostnameMonitor: Failed to change hostname due to " + c.error;
    // Matches by prefix, because the end of the line depends on how the push failed.
    const auto failed = [&] {
      const auto entries = log_.Entries();
      return std::count_if(entries.begin(), entries.end(),
                           [&](const std::string& e) { return e.starts_with(failureLine); });
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (failed() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(failed(), 1) << "no failure line";

    const std::string later = "Ok" + std::to_string(renames);
    Route(RouterNames("Mesh", later));
    // Clearing the log does not clear the backend's record, so pushes of earlier rounds are
    // subtracted.
    const auto pushes = Requests("PATCH").size();
    WriteInPlace(later);
    ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: hostname is changed : " + later));
    ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: hostname is changed successfully"));
    Settle();
    ASSERT_EQ(Requests("PATCH").size(), pushes + 1);
    EXPECT_EQ(Requests("PATCH").back().body, R"({"name":")" + later + R"(Mesh"})");
    EXPECT_EQ(Monitor().HostName(), later);
    EXPECT_EQ(Monitor().State(), MonitorState::Watching);
  }
}

// Only hostname is given and hbx_hostname is absent. Unlike a failed push, this ends the monitor,
// with the new name already recorded.
TEST_F(HostnameMonitorTest, RouterAnswerWithoutNamesEndsTheMonitor) {
  Route(R"({"result":{"hostname":"Mesh"}})");
  Start("NAS-01");
  WriteInPlace("Lab");
  ASSERT_TRUE(WaitState([](MonitorState s) { return s == MonitorState::Ended; }));
  EXPECT_EQ(Monitor().HostName(), "Lab");
  EXPECT_TRUE(Requests("PATCH").empty());
}

// Without the file both the name lookup and the watch fail, yet neither ends the monitor: it
// reaches Watching with an empty name.
TEST_F(HostnameMonitorTest, FailedStartupLookupLeavesTheNameEmptyAndPrefixes) {
  Route(RouterNames("Mesh", "Lab"));
  Start(std::nullopt);  // no configuration file yet
  EXPECT_EQ(Monitor().HostName(), "");
  EXPECT_THAT(log_.Entries(), Not(Contains(::testing::StartsWith("info: Systeminit: hbx hostname"))));
  EXPECT_THAT(log_.Entries(), Contains("error: Systeminit: Failed to add " + paths_.sysbaseConf + " to watcher"));
  EXPECT_EQ(Monitor().State(), MonitorState::Watching) << "it waits, idle";
}

TEST_F(HostnameMonitorTest, EmptyLastNameCountsAsChangeAndPrefixes) {
  Route(RouterNames("Mesh", "Lab"));
  // The file has to exist before the start so that the watch can be set; only the reader, which is
  // not executable for now, fails.
  WriteInPlace("NAS-01");
  ::chmod(paths_.getcfg.c_str(), 0644);  // the start-up lookup fails
  Start(std::nullopt);
  EXPECT_EQ(Monitor().HostName(), "");
  ::chmod(paths_.getcfg.c_str(), 0755);
  // The reader works again before this write, so the lookup gives Lab. That differs from the empty
  // name, and an empty name is never found in Mesh, so the result is LabMesh.
  WriteInPlace("Lab");
  ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: hostname is changed successfully"));
  EXPECT_EQ(Requests("PATCH").back().body, R"({"name":"LabMesh"})");
}

// The monitor goes away while it waits for a removed file: the wait ends at
// once instead of after all its tries, and nothing else is done.
TEST_F(HostnameMonitorTest, StoppingDuringTheFileWaitEndsTheMonitor) {
  Route(RouterNames("Mesh", "Lab"));
  // Long enough that the test would hang if destroying the monitor waited for even one pause to
  // run out.
  settings_.filePause = std::chrono::hours(1);
  Start("NAS-01");
  ASSERT_EQ(::unlink(paths_.sysbaseConf.c_str()), 0);
  ASSERT_TRUE(log_.WaitFor("info: hostnameMonitor: Rename or Remove : " + paths_.sysbaseConf));
  // The removal has been logged but the file is still missing, so the monitor is inside its wait
  // when it is destroyed.
  EXPECT_EQ(Monitor().State(), MonitorState::Handling);
  monitor_.reset();
  EXPECT_TRUE(backend_.Requests().empty());
}

// Runs single steps through Await() without Start(), so no file is watched and no last name has
// been looked up.
class CombinedNameRequestTest : public HostnameMonitorTest {};

TEST_F(CombinedNameRequestTest, RouterAnswersGiveTheirErrorTexts) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // The last two rows show that one missing key is enough for the error that speaks of both.
  const std::vector<Case> cases = {
      {{503, "busy"}, "getCombinedHostName: Failed to change hostname busy"},
      {{200, "not json"}, "getCombinedHostName: Failed to Unmarshal body"},
      {{200, R"({"result":{"hostname":"Mesh"}})"}, "getCombinedHostName: key hostname and hbx_hostname are not exist"},
      {{200, R"({"result":{"hbx_hostname":"x"}})"}, "getCombinedHostName: key hostname and hbx_hostname are not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Holding the row by reference is enough, because Await() returns only after the request is
    // over.
    backend_.SetHandler([&](const Seen&) { return c.reply; });
    auto got = Await(Monitor().getCombinedHostName());
    EXPECT_EQ(got.error, c.error);
  }
  EXPECT_THAT(log_.Entries(), Contains("error: getCombinedHostName: Failed to Unmarshal body"));

  // A null hbx_hostname counts as present and reads as empty, so nothing is put in front of Mesh.
  backend_.SetHandler([](const Seen&) { return Reply{200, R"({"result":{"hostname":"Mesh","hbx_hostname":null}})"}; });
  auto got = Await(Monitor().getCombinedHostName());
  ASSERT_TRUE(got.Ok()) << *got.error;
  EXPECT_EQ(got.value, "Mesh");
}

TEST_F(CombinedNameRequestTest, NoAnswerIsAnHttpError) {
  // Set before Monitor() is first called, as the monitor is built with this base address.
  settings_.backendBase = "http://127.0.0.1:" + std::to_string(hosttest::ClosedPort());
  auto combined = Await(Monitor().getCombinedHostName());
  ASSERT_FALSE(combined.Ok());
  // Only the beginning is compared, since the rest is the text of the network error.
  EXPECT_THAT(*combined.error, ::testing::StartsWith("getCombinedHostName: httpErr "));
  auto pushed = Await(Monitor().changeNameFlow("x"));
  ASSERT_TRUE(pushed.has_value());
  EXPECT_THAT(*pushed, ::testing::StartsWith("changeNameFlow: httpErr "));
}

TEST_F(CombinedNameRequestTest, PushSendsEscapedJsonAndReportsOtherStatuses) {
  backend_.SetHandler([](const Seen& s) {
    return s.body.find("bad") != std::string::npos ? Reply{400, "no"} : Reply{200, "ok"};
  });
  // No value means success. The quote in the name must reach the router escaped, as checked in the
  // body below.
  EXPECT_EQ(Await(Monitor().changeNameFlow("a\"b")), std::nullopt);
  EXPECT_EQ(Await(Monitor().changeNameFlow("bad")), "changeNameFlow: Failed to change hostname no");
  const auto seen = backend_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].target, "/pelix/api/v1/system/device_name");
  EXPECT_EQ(seen[0].body, R"({"name":"a\"b"})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  // The answer to a push need not be JSON: any body that comes with status 200 is logged as it is.
  EXPECT_THAT(log_.Entries(), Contains("info: changeNameFlow: Success API Response : ok"));
}

TEST_F(HostnameMonitorTest, CheckFileReportsOnlyAPresentOrUnexaminablePath) {
  // Three tries 1 ms apart let the missing path run out of tries quickly.
  settings_.fileTries = 3;
  settings_.filePause = 1ms;
  std::ofstream(dir_ / "present") << "x";
  struct Case {
    std::string path;
    int calls;
  };
  const std::vector<Case> cases = {
      {dir_ / "present", 1},
      {dir_ / "missing", 0},
      {dir_ / "present" + "/below", 1},  // not a directory: fails, but not as absent
  };
  for (const auto& c : cases) {
    int calls = 0;
    bool value = false;
    // The callback runs on the rig's thread and writes to locals of this one, which is fine
    // because Await() blocks until the step is done.
    Await(Monitor().checkFile(c.path, [&](bool v) {
      ++calls;
      value = v;
    }));
    EXPECT_EQ(calls, c.calls) << c.path;
    if (calls > 0) {
      // The callback gets true even for the path that could not be examined, so true does not
      // prove that the file exists.
      EXPECT_TRUE(value);
    }
  }
}

}  // namespace
}  // namespace host
