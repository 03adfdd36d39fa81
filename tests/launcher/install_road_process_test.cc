// The install road: no engine and no arguments.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/launcher/lane.h"

namespace {

// A UI script is a run of JSON lines, one for each box or page in the order the launcher shows
// them, and the closing newline lets entries be joined with +. These two answer the box that
// follows a failed internet check. Its expected flags, 0x5, are MB_RETRYCANCEL, so the box has to
// offer both buttons.
const std::string kRetryBox = "{\"on\":\"messagebox\",\"expect_flags\":\"0x5\",\"answer\":\"IDRETRY\"}\n";
const std::string kCancelBox = "{\"on\":\"messagebox\",\"expect_flags\":\"0x5\",\"answer\":\"IDCANCEL\"}\n";

TEST(InstallRoadTest, RetriesUntilTheSiteAnswersThenWaitsForTheFolderPassAndRunsTheWizard) {
  Lane lane;
  // With internet_fail=2 the first two checks fail and the third passes, which gives three
  // internet steps, two boxes and then the page. The space after "internet_reason=" is part of the
  // value: the box text below ends in "install [timeout]". The folder pass reports 4 after 500 ms,
  // and the page step must log that same count and pause.
  lane.step_plan = "internet_fail=2\ninternet_reason= [timeout]\nfolder_scan_count=4\nfolder_scan_after_ms=500\n";
  lane.ui_script = kRetryBox + kRetryBox + "{\"on\":\"page\",\"close_value\":0}\n";
  ASSERT_EQ(lane.Run(), 4);  // the wizard installed nothing: no engine

  auto steps = lane.StepLog();
  // Find returns a negative number when nothing matches. Passing the last position on makes each
  // search carry on from the step before it, so the final comparison checks both presence and
  // order.
  int dns = Find(steps, {"\"name\":\"DnsScanThread\""});
  int folder = Find(steps, {"\"name\":\"FolderUsbScanThread\""}, dns);
  int lan = Find(steps, {"\"name\":\"LanScanThread\""}, folder);
  // This search has no start position, so a page opened before the scan threads started would be
  // found early and fail page > lan.
  int page = Find(steps, {"\"step\":\"page\"", "InstallMain2.htm", "\"paused_ms\":500", "\"folder_scan_count\":4",
                          "\"scan_status\":true"});
  int cont = Find(steps, {"\"text\":\"Continuing to normal start\""}, page);
  int update = Find(steps, {"\"step\":\"update_step\""}, cont);
  EXPECT_TRUE(dns >= 0 && folder > dns && lan > folder && page > lan && cont > page && update > cont)
      << ::testing::PrintToString(steps);
  EXPECT_EQ(Matching(steps, {"\"step\":\"internet\""}).size(), 3u);

  auto transcript = lane.Transcript();
  // This is an assertion because the entries are indexed below, and a shorter transcript would be
  // read out of bounds.
  ASSERT_EQ(transcript.size(), 3u) << ::testing::PrintToString(transcript);
  // The transcript holds JSON, where a line break in the message is written as a backslash and an
  // n, hence the doubled backslashes.
  EXPECT_NE(transcript[0].find("\"text\":\"We are unable to connect to the Tavelin website.  Perhaps your internet is "
                               "off or security is blocking this program?\\n\\nWe require an internet connection to "
                               "configure the first time you install [timeout]\""),
            std::string::npos)
      << transcript[0];
  EXPECT_NE(transcript[2].find("\"url\":\"https://www.tavelin.com/support/SorvelInstall/InstallMain2.htm\",\"title\":"
                               "\"Tavelin Sorvel Installation\""),
            std::string::npos);
  // The engine is still missing: its failure is quiet.
  EXPECT_TRUE(Matching(transcript, {"errordialog"}).empty());
  EXPECT_TRUE(Matching(transcript, {"unexpected"}).empty());
}

TEST(InstallRoadTest, WizardWaitsAtMostTenSecondsForTheFolderPass) {
  Lane lane;
  lane.ui_script = "{\"on\":\"page\",\"close_value\":0}\n";
  ASSERT_EQ(lane.Run(), 4);
  // The plan gives no folder_scan_count, so the wizard opens with a count of 0 after the full
  // 10000 ms. The match is exact and needs both fields side by side, so changing the limit or the
  // field order in the log means changing this line.
  EXPECT_GE(Find(lane.StepLog(), {"\"step\":\"page\"", "\"paused_ms\":10000,\"folder_scan_count\":0"}), 0)
      << ::testing::PrintToString(lane.StepLog());
}

TEST(InstallRoadTest, CancelEndsTheStart) {
  Lane lane;
  // With -1 neither check passes: Retry leads to the second one, and Cancel then ends the run with
  // exit code 3. That makes two internet steps and two boxes.
  lane.step_plan = "internet_fail=-1\n";
  lane.ui_script = kRetryBox + kCancelBox;
  ASSERT_EQ(lane.Run(), 3);
  auto steps = lane.StepLog();
  EXPECT_EQ(Matching(steps, {"\"step\":\"internet\""}).size(), 2u);
  // A negative position means the step was not logged, so cancelling must stop the launcher before
  // the wizard and before the update.
  EXPECT_LT(Find(steps, {"\"step\":\"page\""}), 0);
  EXPECT_LT(Find(steps, {"\"step\":\"auto_update\""}), 0);
  EXPECT_EQ(lane.Transcript().size(), 2u);
}

TEST(InstallRoadTest, InstalledProgramIsStartedAndTheLauncherEnds) {
  Lane lane;
  // The launcher starts the very file it checked (through its descriptor): a script sees itself as
  // /dev/fd/N, so it writes to a fixed place.
  lane.Write("installed/Sorvel.exe", "#!/bin/sh\necho \"$#\" > " + lane.Path("installed/started") + "\n", true);
  lane.step_plan = "folder_scan_count=1\nstart_program=" + lane.Path("installed/Sorvel.exe") + "\n";
  lane.ui_script = "{\"on\":\"page\",\"close_value\":0}\n";
  ASSERT_EQ(lane.Run(), 0);
  // The started script outlives the launcher, so it is collected before its output is read;
  // otherwise the file might not be written yet.
  ASSERT_EQ(lane.ReapOrphans(1), 1);
  auto started = lane.Lines("installed/started");
  ASSERT_EQ(started.size(), 1u);
  // The script wrote its argument count, so "0" means the program was started without arguments.
  EXPECT_EQ(started[0], "0");

  auto steps = lane.StepLog();
  // The chained searches require the file to be verified after it is chosen and before a process
  // is created from it.
  int pos = Find(steps, {"\"text\":\"StartPos: " + lane.Path("installed/Sorvel.exe") + "\""});
  int verify = Find(steps, {"\"step\":\"verify\"", "Sorvel.exe"}, pos);
  int proc = Find(steps, {"\"text\":\"CreateProc Stat=1 Pid="}, verify);
  EXPECT_TRUE(pos >= 0 && verify > pos && proc > verify) << ::testing::PrintToString(steps);
  EXPECT_LT(Find(steps, {"Continuing to normal start"}), 0);
  EXPECT_LT(Find(steps, {"\"step\":\"auto_update\""}), 0);
}

TEST(InstallRoadTest, UnsignedInstalledProgramIsNotStartedAndTheUserIsTold) {
  Lane lane;
  // The script leaves a marker file if it ever runs, and its absence below proves that the refused
  // program was not started.
  lane.Write("installed/Sorvel.exe", "#!/bin/sh\ntouch " + lane.Path("installed/started") + "\n", true);
  lane.step_plan = "folder_scan_count=1\nuntrusted=Sorvel.exe\ninternet_fail=1\nstart_program=" +
                   lane.Path("installed/Sorvel.exe") + "\n";
  // The first internet check fails (one Retry), the later ones pass.
  lane.ui_script = kRetryBox + "{\"on\":\"page\",\"close_value\":0}\n" +
                   "{\"on\":\"messagebox\",\"expect_flags\":\"0x0\",\"answer\":\"IDOK\"}\n";
  ASSERT_EQ(lane.Run(), 4);  // the normal start finds no engine
  auto steps = lane.StepLog();
  // Result 0 is the failed verification that "untrusted=Sorvel.exe" asks for.
  EXPECT_GE(Find(steps, {"\"step\":\"verify\"", "Sorvel.exe", "\"result\":0"}), 0);
  EXPECT_TRUE(Matching(lane.Transcript(), {"unexpected"}).empty());
  // No consent is asked: an OK box says why, the program is not started and the normal start follows.
  EXPECT_TRUE(Matching(lane.Transcript(), {"CodeNotSigned.htm"}).empty());
  EXPECT_EQ(Matching(lane.Transcript(), {"was not started"}).size(), 1u) << ::testing::PrintToString(lane.Transcript());
  EXPECT_GE(Find(steps, {"StartPos refused"}), 0);
  EXPECT_GE(Find(steps, {"Continuing to normal start"}), 0);
  EXPECT_FALSE(std::ifstream(lane.Path("installed/started")).good());
  EXPECT_TRUE(NoOrphans());
}

TEST(InstallRoadTest, InstalledProgramThatCannotRunIsReportedAndTheNormalStartFollows) {
  struct Case {
    const char* name;
    // Decides whether the file named by start_program exists; when false the launcher is pointed
    // at a missing path.
    bool create;
    std::string message;
  };
  const Case cases[] = {
      {"missing", false, "but I cannot see that file to start it."},
      // Not executable: the start fails and the user is told instead of ending with nothing running.
      {"cannot start", true, "but it could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    // Without the third argument that the other tests pass as true, the file is not made
    // executable.
    if (c.create) lane.Write("installed/Sorvel.exe", "not a program");
    lane.step_plan = "folder_scan_count=1\nstart_program=" + lane.Path("installed/Sorvel.exe") + "\n";
    lane.ui_script = "{\"on\":\"page\",\"close_value\":0}\n{\"on\":\"messagebox\",\"expect_flags\":\"0x0\",\"answer\":\"IDOK\"}\n";
    ASSERT_EQ(lane.Run(), 4);  // the normal start finds no engine
    auto transcript = lane.Transcript();
    // One entry is the wizard page and the second is the error box. A failed assertion here leaves
    // the whole test, so a later case would not run.
    ASSERT_EQ(transcript.size(), 2u) << ::testing::PrintToString(transcript);
    EXPECT_NE(transcript[1].find("Hmmm, something went wrong."), std::string::npos);
    EXPECT_NE(transcript[1].find(c.message), std::string::npos) << transcript[1];
    EXPECT_TRUE(Matching(transcript, {"unexpected"}).empty());
    auto steps = lane.StepLog();
    // The error text must reach the step log as well as the box, ahead of the normal start and its
    // update step.
    int trace = Find(steps, {"Hmmm, something went wrong."});
    int cont = Find(steps, {"Continuing to normal start"}, trace);
    int update = Find(steps, {"\"step\":\"auto_update\""}, cont);
    EXPECT_TRUE(trace >= 0 && cont > trace && update > cont) << ::testing::PrintToString(steps);
    EXPECT_TRUE(NoOrphans());
  }
}

}  // namespace
