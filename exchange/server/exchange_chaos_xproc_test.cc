// Kill -9 at any instant: the chaos run of lw-exchange-peer (two servers, four clients, 40 members killed
// at random over 20 s and replaced) must end with every reply exact or a clean failure, no client
// without an answer beyond the stall bound, and nothing of the run left in the shared-memory folder or
// the spool. The seed changes from run to run; a failure names it (LW_CHAOS_SEED repeats a run).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "exchange/testing/exchange_test_util.h"
#include "platform/runtime_folder.h"
#include "platform/testing/helper_process.h"

namespace lw::exchange {
namespace {

using plat::test_support::HelperProcess;

// The run takes its 20 s, then its clients finish, the servers sweep and stop: all well inside this.
constexpr u32 kChaosBoundMs = 300000;

TEST(ExchangeChaos, MembersKilledAtRandomLeaveEveryReplyExactAndNothingBehind) {
  const char* build = std::getenv("LW_BUILD_DIR");
  const std::string peer = std::string(build != nullptr ? build : ".") + "/tools/exchange_peer/lw-exchange-peer";
  const char* given = std::getenv("LW_CHAOS_SEED");
  const u32 seed = given != nullptr ? static_cast<u32>(std::strtoul(given, nullptr, 10))
                                    : static_cast<u32>(time(nullptr)) ^ static_cast<u32>(getpid());
  testing_util::TempFolder folder;
  const std::string spool = folder.path() + "/spool";
  ASSERT_TRUE(plat::MakePrivateFolder(spool).ok());

  HelperProcess run;
  ASSERT_TRUE(run.Start(peer, {"--spool=" + spool, "--startup=" + folder.path() + "/CrashStartupZun.txt", "chaos",
                               "--seconds=20", "--kills=40", "--clients=4", "--servers=2",
                               "--seed=" + std::to_string(seed)})
                  .ok());
  std::string counts;
  ASSERT_TRUE(run.ReadLineStartingWith("chaos ", &counts, kChaosBoundMs)) << "seed " << seed << ": " << counts;
  std::string report = counts + "\n";
  std::string line;
  while (run.ReadLine(&line, kChaosBoundMs)) report += line + "\n";
  int status = -1;
  ASSERT_TRUE(run.WaitExit(&status, kChaosBoundMs)) << "seed " << seed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seed " << seed << "\n" << report;
  // The killing happened (that the exchange went on is the run's stall check).
  EXPECT_NE(counts.find(" kills=40 "), std::string::npos) << report;
}

}  // namespace
}  // namespace lw::exchange
