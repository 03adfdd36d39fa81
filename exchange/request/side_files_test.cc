// Side files: which paths count as the spool folder's request and reply files, and new files that step
// over names left behind by an ended process with the same id.
#include "exchange/request/side_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

// Another process swaps the spool folder for a link to a folder of its choosing, again and again, while
// side files are written and read: the folder checked is the folder used, so nothing ever lands in (or
// is read from) the other folder.
TEST_F(SideFiles, AFolderSwappedBetweenCheckAndUseIsNeverWritten) {
  const std::string spool = ExchangeSpoolFolder();
  const std::string kept = dir_.path() + "/kept";
  const std::string elsewhere = dir_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t swapper = fork();
  if (swapper == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(1);
    for (;;) {
      if (rename(spool.c_str(), kept.c_str()) != 0) continue;
      (void)symlink(elsewhere.c_str(), spool.c_str());
      (void)unlink(spool.c_str());
      (void)rename(kept.c_str(), spool.c_str());
    }
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  const u8 bytes[64] = {1, 2, 3};
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string path = WriteRequestSideFile(bytes, sizeof bytes);
    if (!path.empty()) {
      ++written;
      RemoveSpoolFile(path);
    }
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  close(go[0]);
  close(go[1]);
  // The swapper may have been stopped half-way: put the real folder back.
  struct stat st {};
  if (lstat(spool.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(spool.c_str());
  if (lstat(kept.c_str(), &st) == 0) {
    ASSERT_EQ(rename(kept.c_str(), spool.c_str()), 0);
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere, ec)) << "a side file went through the link";
  EXPECT_GT(written, 0) << "no write ever found the folder in place";
  // A removal that found the folder moved away left its file in the real folder.
  for (const auto& e : std::filesystem::directory_iterator(spool, ec)) {
    EXPECT_TRUE(IsSpoolRequestPath(spool + "/" + e.path().filename().string())) << e.path();
    unlink(e.path().c_str());
  }
  rmdir(elsewhere.c_str());
}

}  // namespace
}  // namespace lw::exchange
