// The chaos run of lw-exchange-peer: servers and clients of the exchange, each a process of this program,
// while members picked at random are killed (SIGKILL) at random instants and replaced. What must hold:
// every reply is byte-exact or a clean failure ("QERR", Execute 0); no client goes without an answer
// for longer than the stall bound; once every member has ended, nothing of the run is left in the
// shared-memory folder or the spool. Asked to, it also holds the exchange as a whole to its callers'
// deadlines: while members are killed, no span without a successful request (machine-wide) is longer
// than `quiet_ms`, and no request returns more than `over_ms` after its deadline. The run prints one line
// of counts (with the longest such span and the latest return), then a line per problem found, and
// ends 0 only when all held.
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
  std::string mix = "mixed";  // the clients' sizes (lw-exchange-peer client --mix)
  bool paced = false;         // no server writes reply files: every large reply is paced
  u32 impatient = 0;          // of every `clients`, this many give their requests 0 s (they expire within
                              // the second, mostly while a server holds them or streams their reply)
  u32 quiet_ms = 0;           // longest span without a successful request; 0: not checked
  i32 over_ms = -1;           // latest return after a request's deadline; below 0: not checked
};

int RunChaos(const ChaosOptions& options);

}  // namespace lw::exchange::chaos
