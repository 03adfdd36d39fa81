/*
 * Runs real shell commands through RunToolCapture and checks the captured text, the status and, in
 * several tests, that no child process remains.
 */
#include "platform/console_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace plat {
namespace {

// After a capture no child of this process may be left unreaped.
void ExpectNoChildren() {
  errno = 0;
  // Zero would mean a child still running and a process id one that had ended unreaped; only -1
  // with ECHILD proves there is none.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ConsoleToolTest, CapturesStdoutAndStderr) {
  std::string out;
  ASSERT_TRUE(RunToolCapture({"/bin/sh", "-c", "printf abc; printf def >&2"}, &out, 10000).ok());
  EXPECT_EQ(out, "abcdef");
  ExpectNoChildren();
}

TEST(ConsoleToolTest, LargeOutputArrivesWhole) {
  std::string out;
  // More than a Linux pipe holds by default, so the tool can finish only if the pipe is drained
  // while it runs.
  ASSERT_TRUE(RunToolCapture({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x"}, &out, 10000).ok());
  EXPECT_EQ(out, std::string(300000, 'x'));
}

TEST(ConsoleToolTest, ArgumentsAreNotInterpreted) {
  std::string out;
  ASSERT_TRUE(RunToolCapture({"/bin/echo", "$(id)", ";", "*"}, &out, 10000).ok());
  EXPECT_EQ(out, "$(id) ; *\n");
}

TEST(ConsoleToolTest, StartFailures) {
  // The old text shows that the output is cleared even when the start fails.
  std::string out = "old";
  EXPECT_FALSE(RunToolCapture({"/nonexistent/tool"}, &out, 1000).ok());
  EXPECT_EQ(out, "");
  EXPECT_FALSE(RunToolCapture({"echo", "relative"}, &out, 1000).ok());
  EXPECT_FALSE(RunToolCapture({}, &out, 1000).ok());
  ExpectNoChildren();
}

TEST(ConsoleToolTest, HungToolIsKilledAtTheTimeOut) {
  std::string out;
  auto start = std::chrono::steady_clock::now();
  // With exec, sleep takes over the shell's process id, so the kill hits the sleeper itself.
  Status s = RunToolCapture({"/bin/sh", "-c", "printf started; exec sleep 30"}, &out, 300);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(out, "started");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ExpectNoChildren();
}

// A child that closes its output but keeps running is still waited for, and killed at the time-out.
TEST(ConsoleToolTest, ChildThatOutlivesItsOutput) {
  std::string out;
  // The redirection drops the pipe's last writers, so reading ends early and the time-out must
  // strike during the wait for the exit.
  Status s = RunToolCapture({"/bin/sh", "-c", "exec >/dev/null 2>&1; exec sleep 30"}, &out, 300);
  EXPECT_FALSE(s.ok());
  ExpectNoChildren();
}

TEST(ConsoleToolTest, OurDescriptorsDoNotLeakIntoTheTool) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Descriptors 0 to 2 are redirected for the tool, so only a higher one can show a leak.
  ASSERT_GE(fd, 3);
  std::string out;
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo closed";
  ASSERT_TRUE(RunToolCapture({"/bin/sh", "-c", probe}, &out, 10000).ok());
  EXPECT_EQ(out, "closed\n");
  close(fd);
}

}  // namespace
}  // namespace plat
