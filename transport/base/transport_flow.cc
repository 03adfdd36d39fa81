#include "transport/base/transport_flow.h"

#include <atomic>

#include "exchange/diagnostics/flow_error.h"

namespace lw::transport {
namespace {
// The flow log of the exchange diagnostics from the first instruction of the process on: a constant
// initialiser, so no report made during static initialisation or on an early thread can miss it.
constexpr FlowReporter kLibraryReporter = &exchange::ReportError;
std::atomic<FlowReporter> g_reporter{kLibraryReporter};
}  // namespace

FlowReporter SetFlowReporter(FlowReporter reporter) {
  return g_reporter.exchange(reporter != nullptr ? reporter : kLibraryReporter);
}

void ReportFlow(u32 flowPoint, i32 code, i32 kind) { g_reporter.load(std::memory_order_acquire)(flowPoint, code, kind); }

}  // namespace lw::transport
