// A small program for the diagnostics tests: in the folder given as its argument it opens two debug
// frames and makes a copy the checked copy refuses, so that a real process writes its pre-crash report
// into its working folder. The two-second pause of the report is skipped. Prints "refused" and exits 0
// when the copy was refused (and the program went on).
#include <unistd.h>

#include <cstdio>

#include "exchange/diagnostics/debug_frame.h"
#include "exchange/diagnostics/pre_crash_writer.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/system/checked_copy.h"
#include "platform/shared_memory.h"
#include "platform/clock.h"

namespace {
// The real clock without its pauses: the probe's report is not held up by the wait for other streams.
class NoPauses final : public plat::SystemClock {
 public:
  void SleepMs(u32) override {}
};

// The slot table the frames were registered through goes with the program.
void UnlinkSlotTable() {
  char name[96];
  lw::foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  lw::foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || chdir(argv[1]) != 0) return 2;
  lw::exchange::InstallDiagnostics();
  NoPauses no_pauses;
  plat::ScopedClockOverride skip_pauses(no_pauses);
  lw::exchange::DebugFrame outer("probe outer");
  lw::exchange::DebugFrame inner("probe inner");
  char target[8];
  const char source[8] = "source";
  const bool copied = lw::foundation::CheckedCopy(target, source, -1);
  UnlinkSlotTable();
  if (copied) return 1;
  std::puts("refused");
  return 0;
}
