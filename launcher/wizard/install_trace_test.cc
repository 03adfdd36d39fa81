/*
 * Writes lines through InstallTrace into a temporary folder and reads the trace file back byte for
 * byte, to pin down what a line looks like on disk and when it is dropped. SetUp makes the folder
 * and points the trace at it; the tests then call InstallTrace and compare. The trace folder is
 * one setting for the whole process, so a test may point it elsewhere, and TearDown puts it back
 * before the folder is deleted.
 */
#include "launcher/wizard/install_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace lw::launcher {
namespace {

namespace fs = std::filesystem;

class InstallTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp overwrites the six X in place, so the template must be a writable string that ends
    // in them. An unset or empty TMPDIR gives /tmp.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/lw_trace_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    SetInstallTraceFolder(root_.string());
  }
  void TearDown() override {
    SetInstallTraceFolder("");
    fs::remove_all(root_);
  }
  std::string Read() const {
    std::ifstream in(root_ / kInstallTraceFile, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
};

TEST_F(InstallTraceTest, LinesAreAppendedWithCrLfToAnOwnerOnlyFileAndKept) {
  std::ofstream(root_ / kInstallTraceFile, std::ios::binary) << "earlier run\r\n";
  fs::permissions(root_ / kInstallTraceFile, fs::perms::owner_read | fs::perms::owner_write);
  InstallTrace("Unzipped kit with 12 files");
  InstallTrace("Unzipped kit with 12 files");
  EXPECT_EQ(Read(), "earlier run\r\nUnzipped kit with 12 files\r\nUnzipped kit with 12 files\r\n");

  // With the old file gone the next call has to create it, so the mode checked below is the one
  // the trace chooses.
  fs::remove(root_ / kInstallTraceFile);
  InstallTrace("x");
  struct stat st {};
  ASSERT_EQ(stat((root_ / kInstallTraceFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A hard link to a file elsewhere or a FIFO at the trace's name is neither written through nor waited
// on, and a folder others may write (sticky or not) gets no trace.
TEST_F(InstallTraceTest, NoHardLinkFifoOrFolderOthersMayWriteIsWritten) {
  const fs::path outside = root_ / "outside.txt";
  std::ofstream(outside) << "outside";
  fs::create_directory(root_ / "lane");
  SetInstallTraceFolder((root_ / "lane").string());
  // A hard link shares its contents with outside.txt, so a line written through this name would
  // show in the comparison at the end.
  ASSERT_EQ(::link(outside.c_str(), (root_ / "lane" / kInstallTraceFile).c_str()), 0);
  InstallTrace("secret line");
  ASSERT_EQ(::unlink((root_ / "lane" / kInstallTraceFile).c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ / "lane" / kInstallTraceFile).c_str(), 0600), 0);
  InstallTrace("secret line");  // returns at once
  ASSERT_EQ(::unlink((root_ / "lane" / kInstallTraceFile).c_str()), 0);
  ASSERT_EQ(::chmod((root_ / "lane").c_str(), 01777), 0);
  InstallTrace("secret line");
  EXPECT_FALSE(fs::exists(root_ / "lane" / kInstallTraceFile));
  std::ifstream in(outside);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "outside");
}

TEST_F(InstallTraceTest, ConcurrentWritersKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Thread 3 writes "thread 3 " and a hundred times d, 109 characters, so a torn or mixed line
      // fails the comparison below.
      std::string line = "thread " + std::to_string(t) + " " + std::string(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) InstallTrace(line);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Read());
  std::string line;
  int counts[kThreads] = {};
  int total = 0;
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    // The number follows the seven characters of "thread ". One digit is read, so kThreads must
    // not go above 10.
    int t = line[7] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, "thread " + std::to_string(t) + " " + std::string(100, static_cast<char>('a' + t)));
    ++counts[t];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int c : counts) EXPECT_EQ(c, kLines);
}

TEST_F(InstallTraceTest, ALinkOrFifoAtTheNameDropsTheLine) {
  // The text has no line end, so anything appended through the link would land on the first line,
  // which getline reads.
  std::ofstream(root_ / "elsewhere") << "keep";
  fs::create_symlink(root_ / "elsewhere", root_ / kInstallTraceFile);
  InstallTrace("line");
  std::ifstream in(root_ / "elsewhere");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep");

  // Removes the link itself, not the file it leads to, and frees the name for the FIFO.
  fs::remove(root_ / kInstallTraceFile);
  ASSERT_EQ(mkfifo((root_ / kInstallTraceFile).c_str(), 0600), 0);
  InstallTrace("line");  // returns instead of waiting for a reader
}

}  // namespace
}  // namespace lw::launcher
