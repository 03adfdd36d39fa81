// The chaos run of lw-exchange-peer: servers and clients of the exchange, each a process of this program,
// while members picked at random are killed (SIGKILL) at random instants and replaced. What must hold:
// every reply is byte-exact or a clean failure ("QERR", Execute 0); no client goes without an answer
// for longer than the stall bound; once every member has ended, nothing of the run is left in the
// shared-memory folder or the spool. The run prints one line of counts, then a line per problem found,
// and ends 0 only when all held.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::exchange::chaos {

struct ChaosOptions {
  std::string self;     // this program's path, for the members
  std::string spool;    // the spool folder of the run
  std::string startup;  // the mall's start-up file
  u32 seconds = 20;     // how long members are killed
  u32 kills = 40;
  u32 clients = 4;
  u32 servers = 2;
  u32 seed = 1;
  u32 deadline_s = 15;      // of every request
  u32 stall_ms = 45000;     // longest time a client may go without an answer
};

int RunChaos(const ChaosOptions& options);

}  // namespace lw::exchange::chaos
