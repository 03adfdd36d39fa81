/*
 * Runs the auto-update on real files and checks both ends: what the working folder holds
 * afterwards and what is left in "autoupdate". The tests cover the control file's date and file
 * lines, patterns and links that lead outside, copies that fail and sources that are not trusted.
 * What remains in "autoupdate" matters as much as the copy, because a second run in the same tree
 * starts from it.
 */
#include "launcher/testing/hooks/launcher_test_access.h"
#include "launcher/update/auto_update.h"

#include <functional>

#include "launcher/update/update_test_util.h"

namespace lw::launcher {
namespace {

class AutoUpdateTest : public lwtest::UpdateTree {};

// None of the three control lines yields a pattern: two are comments, the second one behind
// blanks, and the third has an unknown keyword. With no pattern the run falls back to "*".
TEST_F(AutoUpdateTest, WithoutFileLinesEverythingIsAppliedAndRemoved) {
  Write("lumo.dll", "old engine");
  Write("autoupdate/sorvelauto.ctl", "; comment\n  !other comment\nunknown keyword\n");
  Write("autoupdate/lumo.dll", "new engine");
  Write("autoupdate/readme.txt", "readme");
  RunAutoUpdate();
  EXPECT_EQ(Read("lumo.dll"), "new engine");
  EXPECT_EQ(Read("readme.txt"), "readme");
  EXPECT_FALSE(Exists("sorvelauto.ctl"));  // the control file is excluded from the copy ...
  EXPECT_EQ(Listing("autoupdate"), "");    // ... and removed with the rest
}

// A file is held back only by a date that parses and lies after now. The very minute, 10:30,
// counts as reached, and text that is no date, such as 31 February, holds nothing back.
TEST_F(AutoUpdateTest, AfterDateDecidesWhetherFilesAreApplied) {
  // The fixed clock says 2026-12-14 10:30 local time.
  struct Row {
    const char* after;
    bool applied;
  } rows[] = {
      {"after 2026-12-15 00:00", false},  {"after 2026-12-14T10:31", false}, {"after 15/12/2026", false},
      {"AFTER 15.12.2026 08:00", false},  {"after   2027-01-01", false},     {"after 2026-12-14 10:30", true},
      {"after 2026-12-14 10:29:59", true}, {"after 14/12/2026", true},       {"after tomorrow", true},
      {"after 2026-13-01", true},         {"after 31/02/2027", true},        {"after", true},
  };
  // The rows share one tree, so each round writes all three files anew over whatever the round
  // before left.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.after);
    Write("lumo.dll", "old");
    // The "\r" checks that a Windows line end does not become part of the date.
    Write("autoupdate/sorvelauto.ctl", std::string(r.after) + "\r\n");
    Write("autoupdate/lumo.dll", "new");
    RunAutoUpdate();
    EXPECT_EQ(Read("lumo.dll"), r.applied ? "new" : "old");
    EXPECT_EQ(Exists("autoupdate/lumo.dll"), !r.applied);
    // A date still ahead returns before any copying, so the control file stays as well and is read
    // again at the next start.
    EXPECT_EQ(Exists("autoupdate/sorvelauto.ctl"), !r.applied);
  }
}

TEST_F(AutoUpdateTest, FileLinesSelectFilesAndKeepTheirSubfolder) {
  Write("sub/a.dll", "old a");
  // The backslash is turned into '/' before the pattern is split, which gives the folder "sub" and
  // the name pattern "*.DLL"; that has to match "a.dll" in spite of the case.
  Write("autoupdate/sorvelauto.ctl", "file sub\\*.DLL\nfile top.txt\n");
  Write("autoupdate/sub/a.dll", "new a");
  Write("autoupdate/sub/b.txt", "not selected");
  Write("autoupdate/top.txt", "top");
  Write("autoupdate/other.txt", "not selected");
  RunAutoUpdate();
  EXPECT_EQ(Read("sub/a.dll"), "new a");
  EXPECT_EQ(Read("top.txt"), "top");
  EXPECT_FALSE(Exists("other.txt"));
  // The control file is removed only when a pattern matches it. Neither file line does, so here it
  // stays, unlike in a run with "*".
  EXPECT_EQ(Listing("autoupdate"), "other.txt sorvelauto.ctl sub/");
  EXPECT_EQ(Listing("autoupdate/sub"), "b.txt");
}

TEST_F(AutoUpdateTest, FailedCopyKeepsTheSourceForTheNextStart) {
  // The destination folder "missing" does not exist in the working folder, so the copy fails.
  Write("autoupdate/sorvelauto.ctl", "file missing/*\n");
  Write("autoupdate/missing/x.dll", "x");
  RunAutoUpdate();
  EXPECT_EQ(Read("autoupdate/missing/x.dll"), "x");
  std::filesystem::create_directory("missing");
  RunAutoUpdate();
  EXPECT_EQ(Read("missing/x.dll"), "x");
  EXPECT_FALSE(Exists("autoupdate/missing/x.dll"));
}

TEST_F(AutoUpdateTest, PatternsThatLeaveTheFolderAreRefused) {
  Write("autoupdate/sorvelauto.ctl", "file ../*\nfile /etc/host*\nfile sub/../../*\n");
  Write("keep.txt", "mine");
  RunAutoUpdate();
  EXPECT_EQ(Read("keep.txt"), "mine");
  EXPECT_EQ(Listing("."), "autoupdate/ keep.txt");
  EXPECT_EQ(Listing("autoupdate"), "sorvelauto.ctl");
}

// Links on the way are never followed: a linked pattern folder in the auto-update folder, a linked
// destination folder and a linked auto-update folder leave everything outside untouched.
TEST_F(AutoUpdateTest, LinkedFoldersLeaveTheOutsideUntouched) {
  struct Row {
    const char* name;
    std::function<void()> setup;
  } rows[] = {
      {"pattern folder is a link",
       [] {
         Write("autoupdate/sorvelauto.ctl", "file sub/*\n");
         // The destination is a real folder, so the link on the source side is the only thing that
         // can stop the copy.
         std::filesystem::create_directory("sub");
         // A relative link is resolved from the folder that holds it, so "../outside" means
         // "outside" in the working folder.
         std::filesystem::create_directory_symlink("../outside", "autoupdate/sub");
       }},
      {"destination folder is a link",
       [] {
         Write("autoupdate/sorvelauto.ctl", "file sub/*\n");
         Write("autoupdate/sub/a.txt", "update");
         std::filesystem::create_directory_symlink("outside", "sub");
       }},
      {"auto-update folder is a link",
       [] {
         std::filesystem::remove_all("autoupdate");
         // With an empty control file behind the link, following it would apply "*": "a.txt" would
         // appear in the working folder and vanish from "outside".
         Write("outside/sorvelauto.ctl", "");
         std::filesystem::create_directory_symlink("outside", "autoupdate");
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Write("outside/a.txt", "outside");
    r.setup();
    // Taken after the setup, because the last row itself adds a file to "outside".
    std::string before = Listing("outside");
    RunAutoUpdate();
    EXPECT_EQ(Listing("outside"), before);
    EXPECT_EQ(Read("outside/a.txt"), "outside");
    EXPECT_FALSE(Exists("a.txt"));
    // For a link this removes the link and not its target; the names must be free before the next
    // row creates its own.
    for (const char* p : {"autoupdate", "sub", "outside", "a.txt"}) std::filesystem::remove_all(p);
  }
}

TEST_F(AutoUpdateTest, UntrustedCodeIsSetAsideAndTheInstalledEngineStays) {
  Write("lumo.dll", "trusted engine");
  Write("autoupdate/sorvelauto.ctl", "");
  Write("autoupdate/lumo.dll", "foreign engine");
  // From here on every source is judged untrusted, so the copy is refused and the source is
  // renamed instead of being kept for another try.
  lw::launcher::testing::SetSourceTrust([](int, const std::string&) { return false; });
  RunAutoUpdate();
  EXPECT_EQ(Read("lumo.dll"), "trusted engine");
  // The control file is gone because the fallback "*" matched it, and excluded names are removed
  // without being copied.
  EXPECT_EQ(Listing("autoupdate"), "lumo.dll.untrusted");
  RunAutoUpdate();  // without a control file nothing runs; with one the set-aside file is passed over
  Write("autoupdate/sorvelauto.ctl", "");
  // The set-aside name also matches "*", but its suffix makes the run skip it; otherwise it would
  // be tried at every start.
  RunAutoUpdate();
  EXPECT_EQ(Read("lumo.dll"), "trusted engine");
  EXPECT_FALSE(Exists("lumo.dll.untrusted"));
}

TEST_F(AutoUpdateTest, NoControlFileDoesNothing) {
  Write("autoupdate/lumo.dll", "new");
  RunAutoUpdate();
  EXPECT_FALSE(Exists("lumo.dll"));
  EXPECT_TRUE(Exists("autoupdate/lumo.dll"));
}

}  // namespace
}  // namespace lw::launcher
