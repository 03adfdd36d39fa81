#include "launcher/wiring.h"

#include "exchange/crash/crash_reports.h"
#include "exchange/diagnostics/pre_crash_writer.h"

namespace lw::launcher {

// In order, before any other thread starts or any buffer is copied.
void WireLauncher() {
  // A refused buffer copy (foundation) writes the full pre-crash report (frames, registers, call
  // stack) of the exchange's diagnostics in place of the foundation's short one.
  exchange::InstallDiagnostics();
  // Fatal signals and std::terminate write a crash report; the main thread gets its alternate signal
  // stack here.
  exchange::InstallCrashReports();
  // The launcher joins no exchange, so it has no mall for its crash reports to end with: a program that
  // does gets that from its billboard when the mall opens (QueryExchangeBillboard::OpenMall), not here.
}

}  // namespace lw::launcher
