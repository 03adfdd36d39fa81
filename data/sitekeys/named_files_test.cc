// Every file the library writes by a name someone else may have prepared: a link, a pipe or a folder
// standing at the name is never followed, never waited on, never emptied nor written through. The
// sound case (nothing there) makes a regular file of ours, mode 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "data/columns/column_file_builder.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "data/sitekeys/key_file_io.h"
#include "exchange/environment/zun_ctl.h"
#include "foundation/system/pre_crash_report.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "transport/mail_sink.h"

namespace lw::data {
namespace {

constexpr char kVictimText[] = "victim: must stay as it is\n";

class NamedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lwnamed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    victim_ = dir_ + "/victim.txt";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  std::string ReadAll(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }
  void WriteVictim() {
    const int fd = open(victim_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kVictimText, sizeof kVictimText - 1), static_cast<ssize_t>(sizeof kVictimText - 1));
    close(fd);
  }
  std::string dir_;
  std::string victim_;
};

// One writer of the library, by name: whether it says it wrote.
struct Writer {
  const char* what;
  std::function<bool(const std::string& path)> write;
};

const u8 kRecord[16] = {'D', 'A', 'T', 'S', 16, 0, 0, 0, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};

std::vector<Writer> Writers() {
  return {
      {"journal append",
       [](const std::string& p) {
         QornLibFileDATI f;
         const bool ok = f.OpenAppend(p.c_str(), 0) == 1 && f.AppendBytes(kRecord, sizeof kRecord) == sizeof kRecord;
         f.Close();
         return ok;
       }},
      {"journal update",
       [](const std::string& p) {
         QornLibFileDATI f;
         const bool ok = f.OpenUpdate(p.c_str(), 0) == 1 && f.WriteAt(0, kRecord, sizeof kRecord) == sizeof kRecord;
         f.Close();
         return ok;
       }},
      {"disk sink", [](const std::string& p) { return transport::AppendRequestToDisk(p, kRecord, sizeof kRecord) == 1; }},
      {"column output",
       [](const std::string& p) {
         QornLibFileDATC_MultipleBuilder builder;
         FILE* f = builder.OpenOutput(p.c_str());
         return f != nullptr && std::fputs("column", f) >= 0 && std::fflush(f) == 0;
       }},
  };
}

// Runs `fn` bounded: a writer that blocks on the pipe is released (a reader opens it) and reported.
bool RunBounded(const std::function<bool()>& fn, const std::string& fifo, bool* blocked) {
  auto done = std::async(std::launch::async, fn);
  *blocked = done.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
  int reader = -1;
  if (*blocked) reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const bool result = done.get();
  if (reader >= 0) close(reader);
  return result;
}

TEST_F(NamedFilesTest, NoWriterFollowsALinkWaitsOnAPipeOrWritesIntoAFolder) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.what);
    // A link to a file of ours: the file keeps its bytes, the link stays a link.
    WriteVictim();
    const std::string soft = dir_ + "/link";
    ASSERT_EQ(symlink(victim_.c_str(), soft.c_str()), 0);
    EXPECT_FALSE(w.write(soft));
    EXPECT_EQ(ReadAll(victim_), kVictimText);
    struct stat st {};
    ASSERT_EQ(lstat(soft.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(soft.c_str());

    // A dangling link: nothing is made where it points.
    const std::string dangling = dir_ + "/dangling", target = dir_ + "/made-through-link";
    ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(w.write(dangling));
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    unlink(dangling.c_str());

    // A pipe nobody reads: a blocking open would wait for ever.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bool blocked = false;
    EXPECT_FALSE(RunBounded([&] { return w.write(fifo); }, fifo, &blocked));
    EXPECT_FALSE(blocked) << "waited on the pipe";
    unlink(fifo.c_str());

    // A folder.
    const std::string folder = dir_ + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_FALSE(w.write(folder));
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    rmdir(folder.c_str());

    // A second name of a file of ours (a hard link): the file is not touched through it.
    WriteVictim();
    const std::string hard = dir_ + "/hard";
    ASSERT_EQ(link(victim_.c_str(), hard.c_str()), 0);
    EXPECT_FALSE(w.write(hard));
    EXPECT_EQ(ReadAll(victim_), kVictimText);
    unlink(hard.c_str());

    // Nothing there: a regular file of ours, owner-only whatever the umask (the update needs a file).
    const std::string fresh = dir_ + "/fresh";
    if (std::string(w.what) == "journal update") {
      const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, kRecord, sizeof kRecord), static_cast<ssize_t>(sizeof kRecord));
      close(fd);
    }
    const mode_t old_mask = umask(0);
    EXPECT_TRUE(w.write(fresh));
    umask(old_mask);
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(fresh.c_str());
  }
}

// A file of another user at the name is neither written nor emptied.
TEST_F(NamedFilesTest, AFileOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.what);
    WriteVictim();
    ASSERT_EQ(chown(victim_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(w.write(victim_));
    EXPECT_EQ(ReadAll(victim_), kVictimText);
    unlink(victim_.c_str());
  }
}

// The control file is read, never waited on: a pipe at its name counts as no file.
TEST_F(NamedFilesTest, ControlFileReaderDoesNotWaitOnAPipe) {
  const std::string fifo = dir_ + "/zun.ctl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  bool blocked = false;
  EXPECT_FALSE(RunBounded([&] { return exchange::ReadEnvironmentCountFile(fifo.c_str()) != 0; }, fifo, &blocked));
  EXPECT_FALSE(blocked);
}

// The pre-crash report (in the current folder, replaced each time) takes no link, pipe or folder.
TEST_F(NamedFilesTest, PreCrashReportTakesNoLinkPipeOrFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::optional<plat::test_support::FakeClock> no_pauses(std::in_place);
  const std::string name = "CrashPre_" + std::to_string(getpid()) + ".txt";
  WriteVictim();
  ASSERT_EQ(symlink(victim_.c_str(), name.c_str()), 0);
  foundation::WriteDefaultPreCrashReport("label", nullptr, 0, nullptr, 0);
  EXPECT_EQ(ReadAll(victim_), kVictimText);
  unlink(name.c_str());
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  bool blocked = false;
  RunBounded([] {
    foundation::WriteDefaultPreCrashReport("label", nullptr, 0, nullptr, 0);
    return true;
  }, dir_ + "/" + name, &blocked);
  EXPECT_FALSE(blocked);
  unlink(name.c_str());
  foundation::WriteDefaultPreCrashReport("label", nullptr, 0, nullptr, 0);
  struct stat st {};
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  no_pauses.reset();
  ASSERT_EQ(chdir(cwd), 0);
}

// The site keys' sub-folder is adopted only when it is ours and closed to others.
TEST_F(NamedFilesTest, SiteKeyFolderIsAdoptedOnlyWhenOursAndPrivate) {
  const std::string made = dir_ + "/keys";
  EXPECT_TRUE(MakePrivateFolder(made + "/"));
  struct stat st {};
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakePrivateFolder(made)) << "our own folder again";

  const std::string open_to_others = dir_ + "/open";
  ASSERT_EQ(mkdir(open_to_others.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_to_others.c_str(), 0755), 0);
  EXPECT_FALSE(MakePrivateFolder(open_to_others));

  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
  EXPECT_FALSE(MakePrivateFolder(link + "/"));

  if (geteuid() == 0) {
    const std::string foreign = dir_ + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(MakePrivateFolder(foreign));
  }
}

}  // namespace
}  // namespace lw::data
