/*
 * Hands flow points to one swappable global reporter, dropping them while it is null.
 */
#include "transport/transport_flow.h"

#include <atomic>

namespace lw::transport {
namespace {
std::atomic<FlowReporter> g_reporter{nullptr};
}  // namespace

FlowReporter SetFlowReporter(FlowReporter reporter) { return g_reporter.exchange(reporter); }

void ReportFlow(u32 flowPoint, i32 code, i32 kind) {
  // A single load serves both test and call, so a concurrent swap can't null it in between.
  if (FlowReporter r = g_reporter.load(std::memory_order_acquire)) r(flowPoint, code, kind);
}

}  // namespace lw::transport
