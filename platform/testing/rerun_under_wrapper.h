// Runs one test again in a child process under a wrapper (for example `unshare --net` and a set-up
// script), so that the test's body runs in namespaces of its own while the parent only waits. The child
// is the leader of a new process group; when it does not end in time the whole group is killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace plat::test_support {

// Starts `wrapper` (wrapper[0] is the program's path, the rest its arguments) followed by this program's
// own path and `gtest_filter` (e.g. "--gtest_filter=Suite.Name"), and waits for it up to `limit`.
// Returns the waitpid status, or -1 when it could not start or did not end in time (then killed).
int RerunUnderWrapper(const std::vector<std::string>& wrapper, const std::string& gtest_filter,
                      std::chrono::milliseconds limit);

}  // namespace plat::test_support
