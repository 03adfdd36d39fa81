/*
 * Tests ResolveModulePath against a real directory tree. The fixture builds a scratch root with an
 * exe folder, passed in as the launcher's, and a cwd folder that becomes the process's current
 * folder. Tests create files with Touch and compare each answer with the full path built by At.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "launcher/lumowin_app.h"

namespace lw::launcher {
namespace {

namespace fs = std::filesystem;

class ResolveModulePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / ("resolve_" + std::to_string(getpid()));
    fs::create_directories(root_ / "exe");
    fs::create_directories(root_ / "cwd/sub");
    old_ = fs::current_path();
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    // Step out first, so the process is not left standing in a folder that remove_all deletes.
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
  std::string Exe() const { return (root_ / "exe").string(); }
  std::string At(const std::string& rel) const { return (root_ / rel).string(); }
  fs::path root_, old_;
};

TEST_F(ResolveModulePathTest, BareNamesLookInTheLauncherFolderFirstThenTheCurrentFolder) {
  Touch(root_ / "exe/both.dll");
  Touch(root_ / "cwd/both.dll");
  Touch(root_ / "cwd/here.dll");
  Touch(root_ / "cwd/Mixed.DLL");
  EXPECT_EQ(ResolveModulePath("both.dll", Exe()), At("exe/both.dll"));
  EXPECT_EQ(ResolveModulePath("here.dll", Exe()), At("cwd/here.dll"));
  // No file has this exact name in either folder, so the match that ignores case finds it and
  // returns the spelling on disk.
  EXPECT_EQ(ResolveModulePath("mixed.dll", Exe()), At("cwd/Mixed.DLL"));
  EXPECT_EQ(ResolveModulePath("libc.so.6", Exe()), "");  // never the loader's search path
  EXPECT_EQ(ResolveModulePath("", Exe()), "");
}

TEST_F(ResolveModulePathTest, NamesWithAFolderAreTakenFromTheCurrentFolder) {
  Touch(root_ / "cwd/sub/e.dll");
  Touch(root_ / "exe/e.dll");
  EXPECT_EQ(ResolveModulePath("sub/e.dll", Exe()), At("cwd/sub/e.dll"));
  EXPECT_EQ(ResolveModulePath("sub\\e.dll", Exe()), At("cwd/sub/e.dll"));
  EXPECT_EQ(ResolveModulePath("./sub/../sub/e.dll", Exe()), At("cwd/sub/e.dll"));
  // An absolute path needs no launcher folder, so an empty one does no harm.
  EXPECT_EQ(ResolveModulePath(At("exe/e.dll"), ""), At("exe/e.dll"));
  EXPECT_EQ(ResolveModulePath("sub", Exe()), "");  // a folder is not a library
}

}  // namespace
}  // namespace lw::launcher
