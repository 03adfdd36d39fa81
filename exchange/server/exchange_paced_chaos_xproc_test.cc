// The reply road under kill -9 with nothing but paced replies: the chaos run of lw-exchange-peer (its
// members real processes, started with posix_spawn through HelperProcess) with twelve clients (four in a
// sanitizer's build) whose replies all go in paced parts (no server writes reply files), short deadlines
// (a quarter of the clients give their requests 0 s, so that they expire within the second, mostly while
// a server holds them or streams their reply, and live on), and servers and clients killed at random
// for 30 s. Besides what every chaos run holds (replies exact or clean failures, nothing left behind), a
// client that gives up or dies must never hold the machine's reply road: while members are killed, some
// request succeeds at least every deadline plus a few seconds, and no request returns more than a
// second after its deadline. The counts, the longest span without a success and the latest return go to
// the test's output. The seed changes from run to run; a failure names it (LW_CHAOS_SEED repeats a run).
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

// The killing takes its 30 s, then the clients finish, the servers sweep and stop: all well inside this.
constexpr u32 kPacedChaosBoundMs = 300000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's build does the same work several times slower (its allocator maps and unmaps every reply
// of megabytes): fewer clients with longer deadlines load the reply road as much.
constexpr u32 kPacedChaosClients = 4;
constexpr u32 kPacedChaosDeadlineS = 6;
#else
constexpr u32 kPacedChaosClients = 12;
constexpr u32 kPacedChaosDeadlineS = 3;
#endif
// A request expires once the calendar is past its deadline's second: up to a second after the deadline
// counted from the send. A few seconds more cover a server killed while it holds a claim (its client
// sees it within a few idle checks and puts the request back).
constexpr u32 kPacedChaosQuietMs = (kPacedChaosDeadlineS + 1 + 4) * 1000;

TEST(PacedChaos, ClientsThatGiveUpOrDieNeverHoldTheReplyRoad) {
  const char* build = std::getenv("LW_BUILD_DIR");
  const std::string peer = std::string(build != nullptr ? build : ".") + "/tools/exchange_peer/lw-exchange-peer";
  const char* given = std::getenv("LW_CHAOS_SEED");
  const u32 seed = given != nullptr ? static_cast<u32>(std::strtoul(given, nullptr, 10))
                                    : static_cast<u32>(time(nullptr)) ^ static_cast<u32>(getpid());
  testing_util::TempFolder folder;
  const std::string spool = folder.path() + "/spool";
  ASSERT_TRUE(plat::MakePrivateFolder(spool).ok());

  plat::test_support::HelperProcess run;
  ASSERT_TRUE(run.Start(peer, {"--spool=" + spool, "--startup=" + folder.path() + "/CrashStartupZun.txt", "chaos",
                               "--seconds=30", "--kills=30", "--clients=" + std::to_string(kPacedChaosClients),
                               "--impatient=" + std::to_string(kPacedChaosClients / 4), "--servers=3",
                               "--mix=parts", "--paced",
                               "--deadline-s=" + std::to_string(kPacedChaosDeadlineS), "--stall-ms=20000",
                               "--quiet-ms=" + std::to_string(kPacedChaosQuietMs), "--over-ms=1000",
                               "--seed=" + std::to_string(seed)})
                  .ok());
  std::string counts;
  ASSERT_TRUE(run.ReadLineStartingWith("chaos ", &counts, kPacedChaosBoundMs)) << "seed " << seed << ": " << counts;
  std::string report = counts + "\n";
  std::string line;
  while (run.ReadLine(&line, kPacedChaosBoundMs)) report += line + "\n";
  int status = -1;
  ASSERT_TRUE(run.WaitExit(&status, kPacedChaosBoundMs)) << "seed " << seed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seed " << seed << "\n" << report;
  EXPECT_NE(counts.find(" kills=30 "), std::string::npos) << report;
  std::printf("%s", report.c_str());
}

}  // namespace
}  // namespace lw::exchange
