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
