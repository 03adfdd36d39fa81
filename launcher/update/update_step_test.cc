/*
 * Runs the whole update step on small trees in a temporary current folder and judges it by the
 * files left behind. A test writes the lane, calls RunUpdateStep, then compares contents or the
 * sorted listing, often calling it again to see what the next start would do. The clock, the
 * settings and the fault and signature hooks are shared state that the fixture sets up and resets
 * around each test. The table at the end skips the step and hands one command file at a time to
 * RunUpdateControlFile.
 */
#include "launcher/testing/hooks/launcher_test_access.h"
#include "launcher/update/update_step.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>

#include "launcher/update/update_commands.h"
#include "launcher/update/update_test_util.h"

namespace lw::launcher {
namespace {

class UpdateStepTest : public lwtest::UpdateTree {};

TEST_F(UpdateStepTest, NewEngineKeepsTheFirstOldCopyOfTheDay) {
  // The kept copy is stamped by the real clock when it is made, so "today" is the real day here.
  const std::time_t real_now = std::time(nullptr);
  // The fixture's clock stands at a fixed date. Left there, the copy just made would count as
  // another day's, and the second update would overwrite "v1" with "v2".
  clock_.SetWall(plat::WallTime{static_cast<i64>(real_now), 0});
  Write("lumo.dll", "v1");
  Write("lumo.dll_new", "v2");
  RunUpdateStep();
  EXPECT_EQ(Read("lumo.dll"), "v2");
  EXPECT_EQ(Read("lumo.dll_old"), "v1");
  EXPECT_FALSE(Exists("lumo.dll_new"));

  // A second update on the same day leaves the morning's copy alone.
  Write("lumo.dll_new", "v3");
  // FromToday finds today's date on lumo.dll_old, so no copy is made and "v2" is kept nowhere.
  RunUpdateStep();
  EXPECT_EQ(Read("lumo.dll"), "v3");
  EXPECT_EQ(Read("lumo.dll_old"), "v1");

  // A kept copy from yesterday is replaced.
  Touch("lumo.dll_old", internal::ToLocal(static_cast<i64>(real_now) - 24 * 3600));
  Write("lumo.dll_new", "v4");
  RunUpdateStep();
  // The copy holds the version that was just replaced, "v3", not the "v2" that was passed over.
  EXPECT_EQ(Read("lumo.dll_old"), "v3");
  EXPECT_EQ(Read("lumo.dll"), "v4");
}

// A target is kept when its name has at most four characters, or when its fourth character from
// the end is a dot followed by e or d in either case. "abcd" has four and is kept; "abcde" has
// five and a 'b' in that place. In "x.ctl" the dot is followed by 'c', and in "long.e" the fourth
// from the end is 'n'.
TEST_F(UpdateStepTest, KeptCopiesOnlyForShortNamesExecutablesAndLibraries) {
  struct Row {
    const char* target;
    bool kept;
  } rows[] = {{"notes.txt", false}, {"app.exe", true}, {"lib.DLL", true}, {"abcd", true},
              {"abcde", false},     {"x.ctl", false},  {"long.e", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    std::string t = r.target;
    Write(t, "old");
    Write(t + "_new", "new");
    RunUpdateStep();
    EXPECT_EQ(Read(t), "new");
    EXPECT_EQ(Exists(t + "_old"), r.kept);
    EXPECT_FALSE(Exists(t + "_new"));
  }
}

// Cutting four characters off "LUMO.DLL_NEW" gives "LUMO.DLL", which FindNameAt turns into the
// existing "lumo.dll". The kept name is built from that found name, so it is in small letters too.
TEST_F(UpdateStepTest, NamesMatchWithoutRegardToCase) {
  Write("lumo.dll", "old");
  Write("LUMO.DLL_NEW", "new");
  RunUpdateStep();
  EXPECT_EQ(Read("lumo.dll"), "new");
  EXPECT_EQ(Read("lumo.dll_old"), "old");
  // A case-sensitive lookup would have left a second file, LUMO.DLL, beside the old one.
  EXPECT_EQ(Listing(), "lumo.dll lumo.dll_old");
}

TEST_F(UpdateStepTest, FailureBetweenCopyAndRenameLeavesTheOldEngineWhole) {
  Write("lumo.dll", "old engine bytes");
  Write("lumo.dll_new", std::string(200000, 'n'));
  // The hook returns false to make a replacement fail. The kept copy has a different target name
  // and goes through, which is why lumo.dll_old is in the listing below.
  lw::launcher::testing::SetReplaceFault([](const std::string& target) { return target != "lumo.dll"; });
  RunUpdateStep();
  EXPECT_EQ(Read("lumo.dll"), "old engine bytes");
  EXPECT_TRUE(Exists("lumo.dll_new"));  // tried again on the next start
  EXPECT_EQ(Listing(), "lumo.dll lumo.dll_new lumo.dll_old");  // no temporary file left behind
  lw::launcher::testing::SetReplaceFault(nullptr);
  RunUpdateStep();
  EXPECT_EQ(Read("lumo.dll"), std::string(200000, 'n'));
}

// The mode comes from the "_new" file, not from the file it replaces, and is cut down to the nine
// permission bits: 04755 becomes 0755 and 02750 becomes 0750.
TEST_F(UpdateStepTest, InstalledCopiesKeepTheSourcesPermissionsWithoutSpecialBits) {
  struct Row {
    const char* name;
    mode_t source;
    mode_t installed;
  } rows[] = {
      {"secret.txt", 0600, 0600},  // never more readable than it came, whatever the old file allowed
      {"tool.exe", 0755, 0755},
      {"setuid.exe", 04755, 0755},  // set-user-id, set-group-id and sticky never survive the copy
      {"setgid.exe", 02750, 0750},
      {"sticky.txt", 01644, 0644},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string t = r.name;
    Write(t, "old");
    // Set explicitly because the mode of a newly written file depends on the umask. 0644 also
    // differs from the 0600 expected for secret.txt, so a mode taken over from the old file would
    // show.
    ASSERT_EQ(::chmod(t.c_str(), 0644), 0);
    Write(t + "_new", "new");
    ASSERT_EQ(::chmod((t + "_new").c_str(), r.source), 0);
    RunUpdateStep();
    struct stat sb {};
    ASSERT_EQ(::stat(t.c_str(), &sb), 0);
    // The mask includes the set-id and sticky bits; with 0777 a surviving one would go unnoticed.
    EXPECT_EQ(sb.st_mode & 07777, r.installed);
    EXPECT_EQ(Read(t), "new");
  }
}

TEST_F(UpdateStepTest, FullDiskForTheKeptCopyKeepsTheOldEngineAndTheUpdate) {
  Write("lumo.dll", "old engine");
  Write("lumo.dll_new", "new engine");
  // This hook returns an errno value, 0 meaning no fault. Only the "_old" copy fails, and the step
  // must then give up on this file before it touches lumo.dll.
  lw::launcher::testing::SetCopyFault([](const std::string& target) { return target == "lumo.dll_old" ? ENOSPC : 0; });
  RunUpdateStep();
  EXPECT_EQ(Read("lumo.dll"), "old engine");
  EXPECT_EQ(Read("lumo.dll_new"), "new engine");  // waits for the next start
  EXPECT_EQ(Listing(), "lumo.dll lumo.dll_new");   // and no temporary copy is left
  lw::launcher::testing::SetCopyFault(nullptr);
  RunUpdateStep();
  EXPECT_EQ(Read("lumo.dll"), "new engine");
  EXPECT_EQ(Read("lumo.dll_old"), "old engine");
}

// A failed signature check renames the update to ".untrusted". That name no longer matches
// "*_new", so later starts pass it by.
TEST_F(UpdateStepTest, UntrustedCodeUpdateIsSetAsideAndNotTriedAgain) {
  Write("lumo.dll", "trusted engine");
  Write("lumo.dll_new", "foreign engine");
  Write("notes.txt_new", "notes");
  // The helper libraries the engine's client library loads from the program's folder are code as well.
  Write("SKARROW.DLL_new", "foreign mesh library");
  Write("jovdqe.dll_new", "foreign query library");
  int checks = 0;
  lw::launcher::testing::SetSourceTrust([&checks](int, const std::string&) {
    ++checks;
    return false;
  });
  RunUpdateStep();
  EXPECT_EQ(Read("lumo.dll"), "trusted engine");
  EXPECT_EQ(Read("lumo.dll_new.untrusted"), "foreign engine");
  EXPECT_EQ(Read("notes.txt"), "notes");  // not code: no signature needed
  // One check for each of the three libraries. Neither notes.txt nor the kept copy of lumo.dll
  // asks for one.
  EXPECT_EQ(checks, 3);
  RunUpdateStep();
  EXPECT_EQ(checks, 3);
  // lumo.dll_old exists although nothing was installed, because the copy is made before the
  // signature is checked. The other two libraries had no installed file to keep.
  EXPECT_EQ(Listing(), "SKARROW.DLL_new.untrusted jovdqe.dll_new.untrusted lumo.dll lumo.dll_new.untrusted lumo.dll_old notes.txt");
}

// Every command in the post file names a path that leaves the lane: an absolute path, one through
// the link, one with "..", or one with a drive letter. Each must be refused by itself without
// ending the file.
TEST_F(UpdateStepTest, CommandsNeverReachOutsideTheLaneOrThroughALink) {
  char templ[] = "/tmp/lw_outside_XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string outside = templ;
  Write(outside + "/victim", "not the lane's");
  std::filesystem::create_directory_symlink(outside, "link");
  Write("a.txt", "A");
  Write("upgradepost.ctl", "delete " + outside + "/victim\ncopy a.txt\nto " + outside + "/victim\nmove " + outside +
                               "/victim\nto stolen\ncopy a.txt\nto link/victim\ndelete link/victim\n"
                               "move link/victim\nto stolen\ncopy a.txt\nto sub/../../victim\nmkdir link/made\n"
                               "mkdir " + outside + "/made\ndelete c:\\victim\n");
  RunUpdateStep();
  EXPECT_EQ(Read(outside + "/victim"), "not the lane's");
  EXPECT_EQ(Listing(outside), "victim");
  // No "stolen" appeared, and the post file is gone because it was read to its end, refused
  // commands included. The link has no trailing slash since Listing marks only real folders.
  EXPECT_EQ(Listing(), "a.txt link");
  // This folder lies beside the fixture's root, so TearDown does not remove it.
  std::filesystem::remove_all(outside);
}

// Another user's update, or one that another user could have written, is set aside and never used.
TEST_F(UpdateStepTest, UpdateInputsOthersCouldWriteAreSetAside) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    std::function<void()> spoil;
    // A refused "_new" file does not stop the post file, so a.txt is still deleted in those rows.
    // A refused post file leaves a.txt in place while x.txt is updated. With an open lane the step
    // returns before it looks at any file.
    const char* listing;
    const char* installed;  // x.txt afterwards
  } rows[] = {
      {"new file writable by the group", [] { ::chmod("x.txt_new", 0664); }, "x.txt x.txt_new.refused", "old"},
      {"new file writable by others", [] { ::chmod("x.txt_new", 0646); }, "x.txt x.txt_new.refused", "old"},
      {"post file writable by others", [] { ::chmod("upgradepost.ctl", 0666); }, "a.txt upgradepost.ctl.refused x.txt",
       "new"},
      // A lane others may write gets nothing from the step, nor anything written into it.
      {"lane open to others, sticky", [] { ::chmod(".", 01777); }, "a.txt upgradepost.ctl x.txt x.txt_new", "old"},
      {"lane open to the group", [] { ::chmod(".", 0775); }, "a.txt upgradepost.ctl x.txt x.txt_new", "old"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Set-aside files from the row before would otherwise show up in this row's listing.
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    ASSERT_EQ(::chmod(".", 0700), 0);
    Write("a.txt", "A");
    Write("x.txt", "old");
    Write("x.txt_new", "new");
    Write("upgradepost.ctl", "delete a.txt\n");
    ASSERT_EQ(::chmod("x.txt_new", 0644), 0);
    ASSERT_EQ(::chmod("upgradepost.ctl", 0644), 0);
    // Runs after the modes above are set, so that the one bad mode of the row is the last word.
    r.spoil();
    RunUpdateStep();
    ASSERT_EQ(::chmod(".", 0700), 0);
    EXPECT_EQ(Listing(), r.listing);
    EXPECT_EQ(Read("x.txt"), r.installed);
  }
  // Giving a file to another user needs root, so this part is passed over for ordinary users.
  if (root) {
    // A file of another user in our own lane.
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    Write("x.txt", "old");
    Write("x.txt_new", "new");
    // If this file were run, x.txt would vanish, so its survival shows that the commands were not
    // used.
    Write("upgradepost.ctl", "delete x.txt\n");
    ASSERT_EQ(::chown("x.txt_new", 65534, 65534), 0);
    ASSERT_EQ(::chown("upgradepost.ctl", 65534, 65534), 0);
    RunUpdateStep();
    EXPECT_EQ(Listing(), "upgradepost.ctl.refused x.txt x.txt_new.refused");
    EXPECT_EQ(Read("x.txt"), "old");
  }
}

// A leftover copy is named with a leading dot, the target's name, ".lwupd." and six characters;
// "toolong7" has eight and stays. Each folder is swept as the step reaches it, the lane first and
// "sub" during the walk.
TEST_F(UpdateStepTest, TemporariesOfAKilledUpdateAreRemovedAtTheNextStart) {
  Write(".lumo.dll.lwupd.Ab12Cd", "half a copy");
  Write("sub/.a.txt.lwupd.xY9zQ1", "half a copy");
  Write(".notes.lwupd.toolong7", "not our pattern");
  Write(".outside/.x.lwupd.AAAAAA", "outside");  // dotted: never walked
  std::filesystem::create_symlink(".outside/.x.lwupd.AAAAAA", ".link.lwupd.BBBBBB");
  Write("sub/a.txt_new", "new");
  // The lane itself has no "_new" file, so without the trigger "sub" would be neither swept nor
  // updated.
  Write("bisupd.trig", "");
  RunUpdateStep();
  EXPECT_FALSE(Exists(".lumo.dll.lwupd.Ab12Cd"));
  EXPECT_FALSE(Exists("sub/.a.txt.lwupd.xY9zQ1"));
  EXPECT_TRUE(Exists(".notes.lwupd.toolong7"));
  EXPECT_TRUE(Exists(".link.lwupd.BBBBBB"));  // a link is not one of our copies
  EXPECT_EQ(Read(".outside/.x.lwupd.AAAAAA"), "outside");
}

// Sub-folders are walked when the count is above zero. The trigger is looked for only while the
// count is at most two, and then adds one and is deleted. With two new files it is used up and the
// count becomes three; with three it is never looked at and stays, but the walk happens anyway.
TEST_F(UpdateStepTest, SubfoldersAreWalkedWhenSomethingWasInstalledOrTriggered) {
  struct Row {
    const char* name;
    int topNewFiles;
    bool trigger;
    bool walked;
    bool triggerLeft;
  } rows[] = {
      {"nothing", 0, false, false, false},   {"trigger only", 0, true, true, false},
      {"one new file", 1, false, true, false}, {"two and trigger", 2, true, true, false},
      {"three and trigger", 3, true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int i = 0; i < r.topNewFiles; ++i) Write("f" + std::to_string(i) + ".txt_new", "x");
    if (r.trigger) Write("bisupd.trig", "");
    // Two levels down, so that the walk has to go on from "sub" into its own sub-folders.
    Write("sub/deeper/a.dll", "old");
    Write("sub/deeper/a.dll_new", "new");
    RunUpdateStep();
    EXPECT_EQ(Read("sub/deeper/a.dll"), r.walked ? "new" : "old");
    EXPECT_EQ(Exists("bisupd.trig"), r.triggerLeft);
    // The f0.txt files of earlier rows may stay, since only names ending in "_new" are counted.
    std::filesystem::remove_all("sub");
    std::filesystem::remove("bisupd.trig");
  }
}

// The walk lists "*.", which leaves out names with a dot, such as "v1.2". Links are not entered
// whatever their name, and that is also what stops the loops through "up" and "again".
TEST_F(UpdateStepTest, WalkSkipsDottedNamesLinksAndLoops) {
  Write("bisupd.trig", "");
  Write("v1.2/a.txt_new", "dotted folder: not walked");
  Write(".hidden/a.txt_new", "not walked");
  Write("sub/a.txt_new", "walked");
  std::filesystem::create_directory_symlink("..", "sub/up");       // a loop through a link
  std::filesystem::create_directory_symlink("../sub", "sub/again");
  Write("elsewhere/b.txt_new", "reached only through a link");
  std::filesystem::create_directory_symlink("../elsewhere", "sub/link");
  std::filesystem::rename("elsewhere", ".elsewhere");  // keep it out of the walk by name
  // This name has no dot and would match the pattern, so being a link is what keeps the walk out.
  std::filesystem::create_directory_symlink(".elsewhere", "viaLink");
  RunUpdateStep();
  EXPECT_EQ(Read("sub/a.txt"), "walked");
  EXPECT_TRUE(Exists("v1.2/a.txt_new"));
  EXPECT_TRUE(Exists(".hidden/a.txt_new"));
  EXPECT_TRUE(Exists(".elsewhere/b.txt_new"));
}

// The clock stands at 10:30, so the wait for 10:31 stops the pre file with 0 and the step returns
// at once. Commands above the wait have already run by then, which is why gone.txt is missing
// after the first start.
TEST_F(UpdateStepTest, WaitInThePreFileHoldsBackTheWholeStep) {
  Write("upgradepre.ctl_new", "delete gone.txt\nwait 2026-12-14 10:31\ndelete kept.txt\n");
  Write("upgradepre.ctl", "previous");
  Write("gone.txt", "");
  Write("kept.txt", "");
  Write("lumo.dll", "old");
  Write("lumo.dll_new", "new");
  Write("upgradepost.ctl", "delete kept.txt\n");
  RunUpdateStep();
  EXPECT_FALSE(Exists("gone.txt"));
  EXPECT_EQ(Read("lumo.dll"), "old");
  EXPECT_EQ(Read("upgradepre.ctl"), "previous");
  EXPECT_TRUE(Exists("upgradepost.ctl"));
  EXPECT_TRUE(Exists("kept.txt"));

  // 10:31 would not be enough: a wait still holds during the very minute it names.
  SetNow({2026, 12, 14, 10, 32, 0});
  // The pre file starts again from its first line, so commands above a wait must bear being
  // repeated. Deleting the absent gone.txt does not stop it.
  RunUpdateStep();
  EXPECT_FALSE(Exists("kept.txt"));
  EXPECT_EQ(Read("lumo.dll"), "new");
  // Not deleted after running: it ends in "_new", so the install pass moves it to upgradepre.ctl
  // like any other update.
  EXPECT_FALSE(Exists("upgradepre.ctl_new"));
  EXPECT_TRUE(Exists("upgradepre.ctl"));  // the pre file of this update, installed from "_new"
  EXPECT_FALSE(Exists("upgradepost.ctl"));
}

TEST_F(UpdateStepTest, PipesUnderWellKnownNamesDoNotHoldUpTheStart) {
  // Opening a pipe for reading normally blocks until something opens it for writing. Nothing here
  // does, so a blocking open would hang the test instead of failing it.
  for (const char* name : {"upgradepre.ctl_new", "upgradepost.ctl", "bisupd.trig", "x.dll_new"})
    ASSERT_EQ(::mkfifo(name, 0600), 0) << name;
  Write("lumo.dll_new", "new");
  RunUpdateStep();  // returns: nothing waits for a writer
  EXPECT_EQ(Read("lumo.dll"), "new");
}

// This depends on the order of the step: the post file is looked up only after the "_new" files
// are installed.
TEST_F(UpdateStepTest, PostFileArrivingAsNewRunsInTheSameStep) {
  Write("upgradepost.ctl_new", "mkdir made\n");
  RunUpdateStep();
  EXPECT_TRUE(Exists("made"));
  EXPECT_FALSE(Exists("upgradepost.ctl"));
  EXPECT_FALSE(Exists("upgradepost.ctl_new"));
}

// Command files: each row runs one file over a fresh tree of a.txt, b.txt, emptydir/ and sub/.
struct CommandCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  std::string script;
  // 0 when a wait stopped the file, 1 when it was read to its end, even if commands in it were
  // refused or dropped.
  int result;
  // Shows the top level only: a file moved into sub/ is seen just by its absence.
  const char* listing;  // of the working folder afterwards, without cmd.ctl
};

class CommandFileTest : public lwtest::UpdateTree, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandFileTest, RunsTheCommands) {
  const CommandCase& c = GetParam();
  Write("a.txt", "A");
  Write("b.txt", "B");
  std::filesystem::create_directory("emptydir");
  std::filesystem::create_directory("sub");
  Write("cmd.ctl", c.script);
  std::FILE* f = std::fopen("cmd.ctl", "r");
  ASSERT_NE(f, nullptr);
  // The suffix is joined to the keyword, so folders are removed by "rmdir_dir" in any case, and
  // plain "rmdir" does nothing.
  int r = RunUpdateControlFile(f, "_dir");
  std::fclose(f);
  std::filesystem::remove("cmd.ctl");
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(Listing(), c.listing);
}

// Longer than the 4095 characters a command line may have.
const std::string kLong(5000, 'x');

// Waits are measured against the fixture's 2026-12-14 10:30. A move or copy uses up the line after
// it even when that line is no "to": "delete b.txt" after "move a.txt" is lost, and so is an
// over-long line in that place. In LongLineIsDroppedWhole the semicolon and 4094 filler characters
// make exactly 4095, so a reader that cut the line there would take the rest, "delete a.txt", for
// a new command.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandFileTest,
    ::testing::Values(
        CommandCase{"Delete", "delete a.txt\n", 1, "b.txt emptydir/ sub/"},
        CommandCase{"CapitalsAndCrLf", "DELETE a.txt\r\nCoPy b.txt\r\nTO sub\\c.txt\r\n", 1, "b.txt emptydir/ sub/"},
        CommandCase{"MoveWithTo", "move a.txt\nto sub/a.txt\n", 1, "b.txt emptydir/ sub/"},
        CommandCase{"MoveWithoutToDropsAndUsesUpTheNextLine", "move a.txt\ndelete b.txt\n", 1,
                    "a.txt b.txt emptydir/ sub/"},
        CommandCase{"MoveAtTheEnd", "move a.txt", 1, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"CopyOverwrites", "copy a.txt\nto b.txt\n", 1, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"Comments", ";delete a.txt\n/delete a.txt\n!delete a.txt\n\n", 1, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"MissingArgumentSkips", "delete\ndelete \nmkdir\n", 1, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"UnknownKeyword", "erase a.txt\n", 1, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"Mkdir", "mkdir new\nmkdir sub\\inner\n", 1, "a.txt b.txt emptydir/ new/ sub/"},
        CommandCase{"RmdirNeedsTheGuardSuffix", "rmdir emptydir\n", 1, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"RmdirWithSuffix", "RMDIR_DIR emptydir\n", 1, "a.txt b.txt sub/"},
        CommandCase{"WaitInTheFuture", "wait 2026-12-14 10:31\ndelete a.txt\n", 0, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"WaitSameMinuteStops", "wait 2026/12/14 10:30\ndelete a.txt\n", 0, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"WaitInThePast", "wait 2026-12-14 10:29\ndelete a.txt\n", 1, "b.txt emptydir/ sub/"},
        CommandCase{"WaitYearOnlyPast", "wait 2025\ndelete a.txt\n", 1, "b.txt emptydir/ sub/"},
        CommandCase{"WaitNextMonth", "wait 2026-12-15\ndelete a.txt\n", 0, "a.txt b.txt emptydir/ sub/"},
        // The tail of an over-long line must never run as a command of its own.
        CommandCase{"LongLineIsDroppedWhole", ";" + std::string(4094, 'x') + "delete a.txt\n", 1,
                    "a.txt b.txt emptydir/ sub/"},
        CommandCase{"LongestLineStillRuns", "delete a.txt" + std::string(4095 - 12, ' ') + "\n", 1,
                    "a.txt b.txt emptydir/ sub/"},
        CommandCase{"LongLineCountsAsTheToLine", "move a.txt\n" + kLong + "\ndelete b.txt\n", 1,
                    "a.txt emptydir/ sub/"},
        // Only files are moved, copied over or deleted; every path stays inside the lane.
        CommandCase{"MoveOfAFolderIsRefused", "move sub\nto moved\nmove emptydir\nto sub/x\n", 1,
                    "a.txt b.txt emptydir/ sub/"},
        CommandCase{"MoveOfTheLaneIsRefused", "move .\nto sub/lane\nmove ./\nto x\n", 1, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"CopyOrMoveOverAFolderIsRefused", "copy a.txt\nto sub\nmove b.txt\nto emptydir\n", 1,
                    "a.txt b.txt emptydir/ sub/"},
        CommandCase{"DeleteOfAFolderIsRefused", "delete emptydir\ndelete sub/\n", 1, "a.txt b.txt emptydir/ sub/"},
        CommandCase{"DotDotIsRefusedEvenWhenItStaysInside", "move a.txt\nto sub/../c.txt\ndelete sub/../b.txt\n", 1,
                    "a.txt b.txt emptydir/ sub/"},
        CommandCase{"DotsAndDoubledSeparatorsAreDropped", "move ./a.txt\nto .//sub//a.txt\ndelete .\\b.txt\n", 1,
                    "emptydir/ sub/"},
        CommandCase{"OverLongSourceDropsTheCommand", "copy " + std::string(300, 'a') + "\nto c.txt\ndelete b.txt\n", 1,
                    "a.txt emptydir/ sub/"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::launcher
