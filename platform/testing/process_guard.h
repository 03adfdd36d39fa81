// A guard around a test program (or a whole test run): whatever the program starts dies with it.
// The guard becomes a child subreaper, so that a process orphaned inside the run is re-parented to the
// guard instead of leaving it; the program itself gets SIGKILL if the guard dies. When the program ends,
// every process still below the guard a few seconds later is named on standard error and killed, and
// the guard fails: a
// helper that outlives its test would otherwise hold the test runner's output pipe, or leak into the
// next test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace plat::test_support {

// Runs argv[0] (searched in PATH) with argv and the guard's environment, then kills and names what it
// left behind. Returns the exit code to hand on: the program's own, 1 when it exited 0 but left
// processes behind, 128+N when it ended on signal N.
int RunGuarded(const std::vector<std::string>& argv);

// Every live process below `root` (children, their children ...), read from /proc.
std::vector<pid_t> DescendantsOf(pid_t root);

// "<pid> <command line>" of a process, for messages (the command line cut to a readable length).
std::string DescribeProcess(pid_t pid);

// Ends every process below the calling one and reaps its children before the program ends: for a test
// program whose libraries start helper processes (a browser engine's) that would otherwise end only
// some time after it, on a loaded machine later than its guard waits. Each is asked to end (SIGTERM),
// killed once `grace` has passed, and each child is waited for; one still there after `bound` (it waits
// inside the kernel, where SIGKILL does not reach it) is named on standard error and left to the guard.
// Returns how many processes it asked to end.
int EndProcessesBelowSelf(std::chrono::milliseconds grace = std::chrono::seconds(2),
                          std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace plat::test_support
