// Site keys across processes: a key search under another host name (a child in a UTS namespace of its
// own), Create in a folder mounted read-only, and a writer killed in the middle of Create.
#include <gtest/gtest.h>

#include <filesystem>

#include "data/sitekeys/qorn_lib_key.h"
#include "data/sitekeys/site_key_test_support.h"
#include "platform/testing/helper_process.h"

namespace lw::data {
namespace {

using journal_test::ReadFileBytes;
using journal_test::TempFolder;
using key_test::FieldsOf;
using key_test::Find;
using plat::test_support::HelperProcess;

constexpr u32 kLineMs = 20000;

std::string FixturePath() {
  const char* build = std::getenv("LW_BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/data_fixture/lw-data-fixture";
}

// Runs the fixture and returns its first line; "refused ..." when the kernel would not make the namespace.
std::string RunFixture(const std::vector<std::string>& args) {
  HelperProcess p;
  if (!p.Start(FixturePath(), args).ok()) return "start failed";
  std::string line;
  if (!p.ReadLine(&line, kLineMs)) line = "no answer";
  int status = 0;
  p.WaitExit(&status, kLineMs);
  return line;
}

struct Site {
  u32 id[4];
  std::string master, active;
};

Site NewKeySite(const std::string& folder) {
  QornLibKey key;
  key.Mode = 1;
  EXPECT_EQ(key.Create(folder.c_str(), nullptr), 1);
  Site s;
  std::copy_n(key.SiteId, 4, s.id);
  const std::string stem = folder + "/Site_" + std::to_string(s.id[0]) + "_" + std::to_string(s.id[1]) + "_" +
                           std::to_string(s.id[2]) + "_" + std::to_string(s.id[3]);
  s.master = stem + ".MasterKey";
  s.active = stem + ".ActiveKey";
  return s;
}

TEST(SiteKeyHosts, AnotherComputerTurnsTheMasterIntoItsOwnActiveKey) {
  TempFolder dir;
  const Site site = NewKeySite(dir.path());
  const std::string other = "lw-other-host-" + std::to_string(::getpid());

  const std::string load = RunFixture({"uts", other, "key-load", site.active});
  if (load.rfind("refused", 0) == 0) GTEST_SKIP() << "no UTS namespace for the other computer (" << load << ")";
  EXPECT_EQ(load, "load 0");  // bound to this computer's name

  const std::vector<u8> material = Find(FieldsOf(site.master), 111)->value;
  EXPECT_EQ(RunFixture({"uts", other, "key-find", dir.path() + "/"}),
            "key " + std::to_string(site.id[0]) + " " + std::to_string(site.id[1]) + " " +
                std::to_string(site.id[2]) + " " + std::to_string(site.id[3]));
  EXPECT_FALSE(std::filesystem::exists(site.master));
  const auto fields = FieldsOf(site.active);
  ASSERT_NE(Find(fields, 122), nullptr);
  EXPECT_EQ(Find(fields, 122)->value, std::vector<u8>(other.begin(), other.end()));
  EXPECT_EQ(Find(fields, 111)->value, material);
  EXPECT_EQ(key_test::ModeBits(site.active), 0600u);
  // Here the copy belongs to the other computer.
  QornLibKey here;
  EXPECT_EQ(here.Load(site.active.c_str()), 0);
  EXPECT_EQ(RunFixture({"uts", other, "key-load", site.active}), "load 1");
}

TEST(SiteKeyFailures, AReadOnlyFolderDeletesNothing) {
  TempFolder dir;
  const Site site = NewKeySite(dir.path());
  const std::vector<u8> master = ReadFileBytes(site.master);
  const std::vector<u8> active = ReadFileBytes(site.active);
  const std::string name = std::filesystem::path(site.master).filename();
  // As root the folder's mode would not stop a write, so the folder is mounted read-only for the child.
  const std::string copy = RunFixture({"readonly", dir.path(), "key-create", dir.path(), name, "2"});
  if (copy.rfind("refused", 0) == 0) GTEST_SKIP() << "no mount namespace for a read-only folder (" << copy << ")";
  EXPECT_EQ(copy, "result 0");
  EXPECT_EQ(RunFixture({"readonly", dir.path(), "key-create", dir.path(), "-", "1"}), "result 0");
  EXPECT_EQ(RunFixture({"readonly", dir.path(), "key-create", dir.path(), "-", "17"}), "result 0");
  EXPECT_EQ(ReadFileBytes(site.master), master);
  EXPECT_EQ(ReadFileBytes(site.active), active);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(SiteKeyFailures, AWriterKilledInCreateLeavesTheOldFiles) {
  TempFolder dir;
  const Site site = NewKeySite(dir.path());
  const std::vector<u8> master = ReadFileBytes(site.master);
  const std::vector<u8> active = ReadFileBytes(site.active);
  HelperProcess writer;
  const std::string name = std::filesystem::path(site.active).filename();
  ASSERT_TRUE(writer.Start(FixturePath(), {"key-create", dir.path(), name, "1", "pause"}).ok());
  std::string line;
  ASSERT_TRUE(writer.ReadLine(&line, kLineMs));
  ASSERT_EQ(line, "paused");
  writer.Kill();
  EXPECT_EQ(ReadFileBytes(site.master), master);
  EXPECT_EQ(ReadFileBytes(site.active), active);
  QornLibKey key;
  EXPECT_EQ(key.Load(site.active.c_str()), 1);
}

}  // namespace
}  // namespace lw::data
