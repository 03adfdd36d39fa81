/*
 * Checks which install folders are refused, first by calling InstallFolderProblem and
 * ResolveFolder directly, then through a whole RunInstall. Each test gets its own temporary tree,
 * in which usb plays the removable drive, fixed the local disk, and a link leads from the second
 * to the first. The drive is simulated by passing its path as a removable root, so no mount is
 * needed.
 */
#include "launcher/wizard/install_folder_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "launcher/wizard/install_worker.h"
#include "launcher/wizard/work_pos.h"

namespace lw::launcher {
namespace {

namespace fs = std::filesystem;

class InstallFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lw_folder_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolved up front because the expected paths below are built from dir_: if /tmp were itself
    // a link, ResolveFolder's result would not match them.
    dir_ = fs::canonical(tmpl).string();
    fs::create_directories(dir_ + "/usb/kit");
    fs::create_directories(dir_ + "/fixed/pos");
    fs::create_directory_symlink(dir_ + "/usb", dir_ + "/fixed/to_usb");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(InstallFolderTest, FoldersOnAStickOrInsideTheKitAreRefusedHoweverTheyAreSpelled) {
  const std::vector<std::string> removable = {dir_ + "/usb"};
  struct Row {
    std::string folder;
    std::string kit;
    bool refused;
  } rows[] = {
      {dir_ + "/fixed/pos", "", false},
      {dir_ + "/fixed/new/sub/", "", false},                 // not made yet: resolved by name
      {dir_ + "/usb", "", true},
      {dir_ + "/usb/kit/", "", true},
      {dir_ + "/usb/not/yet", "", true},
      {dir_ + "/fixed/to_usb/inst", "", true},               // a link onto the stick
      {dir_ + "/fixed/../usb//inst/.", "", true},
      {dir_ + "/usbx", "", false},                           // a name that only begins like the stick's
      {dir_ + "/fixed/pos", dir_ + "/fixed", true},          // inside the kit's folder
      {dir_ + "/fixed", dir_ + "/fixed/pos", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.folder + " kit " + r.kit);
    // An empty problem text means the folder is accepted.
    EXPECT_EQ(!InstallFolderProblem(r.folder, removable, r.kit).empty(), r.refused);
  }
  // The link is followed, a/.. cancels out and the final separator goes, though neither a nor b
  // exists.
  EXPECT_EQ(ResolveFolder(dir_ + "/fixed/to_usb/a/../b/"), dir_ + "/usb/b");
  EXPECT_EQ(ResolveFolder("/"), "/");
}

// A stick's instructions name where its lane is: never the stick itself.
TEST_F(InstallFolderTest, UsbInstallNamesNoProgramOnTheStick) {
  struct Row {
    std::string outputpath;
    std::string start;  // empty: nothing to start
  } rows[] = {
      {dir_ + "/usb/inst", ""},
      {dir_ + "/fixed/to_usb/inst", ""},
      {dir_ + "/fixed/pos", dir_ + "/fixed/pos/Sorvel.exe"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.outputpath);
    // The temporary stream is closed at the end of this statement, so RunInstall finds a complete
    // file; each row overwrites the last one.
    std::ofstream(dir_ + "/usb/TavelinInstall.txt") << "outputpath=" << r.outputpath << "\n";
    WorkPos entry;
    entry.m_nKind = kPosUsbKit;
    entry.m_szDrive = dir_ + "/usb";
    std::vector<std::string> issues;
    InstallWork w;
    w.system_root = dir_ + "/root";
    w.removable_roots = [this] { return std::vector<std::string>{dir_ + "/usb"}; };
    w.issue = [&issues](const std::string& text) { issues.push_back(text); };
    InstallResult result = RunInstall(entry, w);
    EXPECT_EQ(result.start_program, r.start);
    // A refused row must also report at least one issue, an accepted row none.
    EXPECT_EQ(issues.empty(), !r.start.empty()) << (issues.empty() ? "" : issues[0]);
    if (!r.start.empty()) {
      EXPECT_EQ(result.start_folder, dir_ + "/fixed/pos");
    }
  }
}

}  // namespace
}  // namespace lw::launcher
