// Definition folders: which files load, in which order, once.
#include "data/folders/dmeg_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "data/testing/data_test_wiring.h"
#include "transport/host_spec.h"

namespace lw::data {
namespace {

// Each test works in a temporary folder of its own, made before it and removed with all its files
// after it, so the counts expected below come only from the files that test writes.
class DmegHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path().string() + "/lwdmeg-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ.data()));
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a handler can read it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  // A spec node whose definition part holds pattern.
  std::unique_ptr<transport::HostSpec> Node(const std::string& pattern) {
    auto node = std::make_unique<transport::HostSpec>();
    node->Parse(("dmeg(" + pattern + ")").c_str());
    return node;
  }
  std::string dir_;
};

// Of the five names, two load: c.def yields no column, d.txt does not match and e.def is a folder.
// b.def is written before a.DEF, so the order checked is the sorted one, not that of creation.
TEST_F(DmegHandler, MatchingFilesWithColumnsLoadInNameOrderOnce) {
  Write("b.def", "f10=beta\nfield=x\n");
  Write("a.DEF", "f10=alpha\nfield=x\nfield=y\n");
  Write("c.def", "f10=nocolumns\n");
  Write("d.txt", "f10=other\nfield=x\n");
  ASSERT_EQ(mkdir((dir_ + "/e.def").c_str(), 0700), 0);  // a folder that matches: skipped
  auto node = Node(dir_ + "/*.def");
  QornLibDmegHandler handler(5, node.get());
  EXPECT_FALSE(handler.IsLoaded());
  EXPECT_EQ(handler.EnsureLoaded(), 0);
  EXPECT_TRUE(handler.IsLoaded());
  ASSERT_EQ(handler.Count(), 2);
  EXPECT_STREQ(handler.At(0)->GetName(), "alpha");
  EXPECT_EQ(handler.At(0)->ColumnCount(), 2);
  EXPECT_EQ(handler.At(0)->GetEnvironment(), 5);
  EXPECT_STREQ(handler.At(1)->GetName(), "beta");
  EXPECT_EQ(handler.At(2), nullptr);
  // This file matches and has a column, so a second search would raise the count to 3.
  Write("aa.def", "f10=late\nfield=x\n");
  handler.EnsureLoaded();
  EXPECT_EQ(handler.Count(), 2) << "a second call does not search again";
}

TEST_F(DmegHandler, BackslashesUpperCasePatternsAndTheCurrentFolder) {
  Write("a.def", "f10=alpha\nfield=x\n");
  auto node = Node(dir_ + "\\*.DEF");
  QornLibDmegHandler handler(0, node.get());
  handler.EnsureLoaded();
  EXPECT_EQ(handler.Count(), 1);

  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto here = Node("*.def");
  QornLibDmegHandler local(0, here.get());
  local.EnsureLoaded();
  // The working folder belongs to the whole process, so it is put back before TearDown removes the
  // folder it points to.
  EXPECT_EQ(chdir(old), 0);
  EXPECT_EQ(local.Count(), 1);
}

TEST_F(DmegHandler, OverlongPathsAreSkippedAndNothingMatchedStillLoads) {
  Write("a.def", "f10=alpha\nfield=x\n");
  auto node = Node(dir_ + "/*.def");
  QornLibDmegHandler handler(0, node.get());
  const std::string folder = dir_ + "/";
  // The folder text with its '/' counts towards the limit: with a folder of 20 characters, this
  // name has 240 and the other 239.
  const std::string over(QornLibDmegHandler::kMaxPath + 1 - folder.size(), 'n');  // a 260-character path
  const std::string fits(QornLibDmegHandler::kMaxPath - folder.size(), 'f');      // 259 characters
  Write(over, "field=x\n");
  Write(fits, "field=x\n");
  handler.LoadFile(over);
  EXPECT_EQ(handler.Count(), 0);
  // The name does not end in ".def" and still loads: LoadFile takes the folder from the pattern
  // but does not match the name against it.
  handler.LoadFile(fits);
  EXPECT_EQ(handler.Count(), 1);

  auto none = Node(dir_ + "/*.nothing");
  QornLibDmegHandler empty(0, none.get());
  empty.EnsureLoaded();
  // A search that finds nothing still counts as the one load, so the flag and not the count tells
  // whether it ran.
  EXPECT_TRUE(empty.IsLoaded());
  EXPECT_EQ(empty.Count(), 0);
}

TEST_F(DmegHandler, TwoThreadsOnFirstUseLoadOnce) {
  // Without an f10 line a file still gives a definition, as its column is enough. If both threads
  // loaded, the count could reach 40.
  for (int i = 0; i < 20; ++i) Write("t" + std::to_string(i) + ".def", "field=x\n");
  auto node = Node(dir_ + "/*.def");
  QornLibDmegHandler handler(0, node.get());
  std::thread a([&] { handler.EnsureLoaded(); });
  std::thread b([&] { handler.EnsureLoaded(); });
  a.join();
  b.join();
  EXPECT_EQ(handler.Count(), 20);
}

}  // namespace
}  // namespace lw::data
