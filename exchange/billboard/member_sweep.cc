#include "exchange/billboard/member_sweep.h"

#include "platform/shared_memory.h"

namespace lw::exchange {

int RemoveObjectsOfEndedMembers() {
  struct Stem {
    const char* name;
    const char* after_pid;  // what may follow the pid besides the end of the name
  };
  // Billboards "ZunBB_<pid>[B-P]" and "ZunBB2_<pid><P-_>"; events "Zun.B<pid>p<tid>" and
  // "Zun.Doorbell.<pid>.<tid>" (stored with ".evt"); request segments "QEGps<pid>_<n>".
  static const Stem kStems[] = {
      {"Global\\ZunBB_", "BCDEFGHIJKLMNOP"}, {"ZunBB2_", "PQRSTUVWXYZ[\\]^_"},
      {"Global\\Zun.B", "p"},               {"Local\\Zun.B", "p"},
      {"Global\\Zun.Doorbell.", "."},       {"Local\\Zun.Doorbell.", "."},
      {"Global\\QEGps", "_"},
  };
  int removed = 0;
  for (const Stem& s : kStems) removed += plat::RemoveSegmentsOfEndedProcesses(s.name, false, s.after_pid);
  return removed;
}

}  // namespace lw::exchange
