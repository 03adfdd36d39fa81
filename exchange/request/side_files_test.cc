// Side files: which paths count as the spool folder's request and reply files, and new files that step
// over names left behind by an ended process with the same id.
#include "exchange/request/side_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "exchange/testing/exchange_test_util.h"
#include "platform/runtime_folder.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

class SideFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    SetExchangeSpoolFolder(dir_.path() + "/spool");
    ASSERT_TRUE(plat::MakePrivateFolder(ExchangeSpoolFolder()).ok());
  }
  void TearDown() override {
    for (const std::string& f : made_) unlink(f.c_str());
    rmdir(ExchangeSpoolFolder().c_str());
    SetExchangeSpoolFolder("");
  }
  testing_util::TempFolder dir_;
  std::vector<std::string> made_;
};

TEST_F(SideFiles, OnlyNamesOfTheirKindDirectlyInTheSpoolFolder) {
  const std::string spool = ExchangeSpoolFolder();
  struct Case {
    std::string path;
    bool reply;
    bool request;
  } cases[] = {
      {spool + "/QETfr_1_2_3.replydata", true, false},
      {spool + "/QETfr_1_2_3.reqdata", false, true},
      {spool + "/QETfr_1_2.replydata", false, false},
      {spool + "/QETfr_1_2_x.reqdata", false, false},
      {spool + "/QETfr_1_2_12345678901.reqdata", false, false},
      {spool + "/sub/QETfr_1_2_3.replydata", false, false},
      {spool + "/../QETfr_1_2_3.replydata", false, false},
      {spool + "x/QETfr_1_2_3.replydata", false, false},
      {"QETfr_1_2_3.replydata", false, false},
      {spool + "/QETfr_1_2_3.replydata.reqdata", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSpoolReplyPath(c.path), c.reply) << c.path;
    EXPECT_EQ(IsSpoolRequestPath(c.path), c.request) << c.path;
  }
}

TEST_F(SideFiles, ANewFileStepsOverNamesThatExist) {
  const u32 pid = static_cast<u32>(plat::CurrentProcessId());
  const u32 tid = static_cast<u32>(plat::CurrentThreadId());
  const u32 next = NextSideFileCounter() + 1;
  for (u32 n : {next, next + 1}) {
    made_.push_back(ExchangeSpoolFolder() + "/" + SideFileName(pid, tid, n, ".replydata"));
    std::ofstream(made_.back()) << "left behind";
  }
  const u8 bytes[] = {'r', 'e', 'p', 'l', 'y'};
  const std::string path = WriteReplySideFile(bytes, sizeof bytes);
  ASSERT_FALSE(path.empty());
  made_.push_back(path);
  EXPECT_EQ(path, ExchangeSpoolFolder() + "/" + SideFileName(pid, tid, next + 2, ".replydata"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, plat::RuntimeGroup() >= 0 ? 0660u : 0600u);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "reply");
  std::ifstream kept(made_[0]);
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "left behind");
  const std::string request = WriteRequestSideFile(bytes, sizeof bytes);
  made_.push_back(request);
  EXPECT_TRUE(IsSpoolRequestPath(request)) << request;
}

}  // namespace
}  // namespace lw::exchange
