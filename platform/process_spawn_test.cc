#include "platform/process_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dynamic_library.h"

namespace plat {
namespace {

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessSpawnTest, PassesArgumentsVerbatimWithoutAShell) {
  pid_t pid = 0;
  // With no shell in between, "$1" and ";" reach the program as they are.
  ASSERT_TRUE(Spawn("/bin/sh", {"-c", "[ \"$1\" = 'a b;$x' ] && [ $# = 1 ]", "sh", "a b;$x"}, &pid).ok());
  EXPECT_EQ(Wait(pid), 0);
}

TEST(ProcessSpawnTest, HandsOnNoDescriptorBeyondTheStandardThree) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  int high = dup2(fd, 57);
  ASSERT_EQ(high, 57);
  pid_t pid = 0;
  ASSERT_TRUE(Spawn("/bin/sh", {"-c", "[ ! -e /proc/$$/fd/57 ] && [ -e /proc/$$/fd/2 ]"}, &pid).ok());
  EXPECT_EQ(Wait(pid), 0);
  close(fd);
  close(high);
}

TEST(ProcessSpawnTest, RefusesRelativePathsAndReportsMissingPrograms) {
  pid_t pid = 0;
  Status relative = Spawn("sh", {}, &pid);
  EXPECT_FALSE(relative.ok());
  EXPECT_EQ(relative.os_error(), -1);
  Status missing = Spawn("/nonexistent/program", {}, &pid);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.os_error(), ENOENT);
}

// The program that starts is the file that was opened (and checked), whatever its path names by then;
// it keeps no descriptor of ours beyond its own file.
TEST(ProcessSpawnTest, OpenFileStartsWhatWasOpenedNotWhatThePathNamesNow) {
  char dir[] = "/tmp/lw_spawn_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string program = std::string(dir) + "/prog";
  std::string mark = std::string(dir) + "/mark";
  auto write = [](const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  };
  write(program, "#!/bin/sh\n[ ! -e /proc/$$/fd/57 ] && echo \"checked $#\" > " + mark + "\n");
  int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int other = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(other, 57), 57);
  ASSERT_EQ(unlink(program.c_str()), 0);
  write(program, "#!/bin/sh\necho exchanged > " + mark + "\n");
  pid_t pid = 0;
  Status st = SpawnOpenFile(fd, program, {"one"}, &pid);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(Wait(pid), 0);
  char buf[64] = {};
  int m = open(mark.c_str(), O_RDONLY);
  ASSERT_GE(m, 0);
  ASSERT_GT(read(m, buf, sizeof buf - 1), 0);
  close(m);
  EXPECT_STREQ(buf, "checked 1\n");

  // A file that cannot run is reported, and nothing is left running.
  int notProgram = open("/dev/null", O_RDONLY | O_CLOEXEC);
  Status bad = SpawnOpenFile(notProgram, "/dev/null", {}, &pid);
  EXPECT_FALSE(bad.ok());
  close(notProgram);
  close(fd);
  close(other);
  close(57);
  unlink(program.c_str());
  unlink(mark.c_str());
  rmdir(dir);
}

// Both ways of starting put the child in the folder asked for, and a folder that cannot be entered
// is reported instead of starting the program somewhere else.
TEST(ProcessSpawnTest, ChildStartsInTheWorkingFolderOfTheOptions) {
  char dir[] = "/tmp/lw_spawn_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  SpawnOptions here;
  here.working_folder = dir;
  SpawnOptions missing;
  missing.working_folder = std::string(dir) + "/none";
  const std::string check = std::string("[ \"$(pwd)\" = '") + dir + "' ]";
  int sh = open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(sh, 0);
  for (bool open_file : {false, true}) {
    SCOPED_TRACE(open_file);
    pid_t pid = 0;
    auto start = [&](const SpawnOptions& o) {
      return open_file ? SpawnOpenFile(sh, "/bin/sh", {"-c", check}, &pid, o)
                       : Spawn("/bin/sh", {"-c", check}, &pid, o);
    };
    ASSERT_TRUE(start(here).ok());
    EXPECT_EQ(Wait(pid), 0);
    Status bad = start(missing);
    if (bad.ok()) {
      EXPECT_NE(Wait(pid), 0);  // posix_spawn reports the failed folder change as the child's exit
    } else {
      EXPECT_EQ(bad.os_error(), ENOENT);
    }
  }
  close(sh);
  rmdir(dir);
}

TEST(DynamicLibraryTest, LoadsOnlyByAbsolutePath) {
  DynamicLibrary lib;
  EXPECT_FALSE(lib.Load("libc.so.6").ok());  // would be found by the loader's search: refused
  EXPECT_FALSE(lib.loaded());
  Status missing = lib.Load("/nonexistent/lumo.dll");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("/nonexistent/lumo.dll"), std::string::npos);
  EXPECT_EQ(lib.Symbol("PosInit"), nullptr);
}

}  // namespace
}  // namespace plat
