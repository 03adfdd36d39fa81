// The debug object's part of a crash report: the requests in progress, the flow ring, the descriptors
// it knows and its trace ring. It runs in a dying process: every lock is taken by a bounded attempt
// (a crashed thread may hold it) and the section is left out with a note when the attempt fails.
// Records are rendered from masked copies, so no password reaches the report.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "exchange/crash/crash_helper.h"
#include "exchange/crash/secret_mask.h"
#include "exchange/debug/query_exchange_debug.h"
#include "exchange/diagnostics/crash_text.h"
#include "exchange/request/request_desc.h"
#include "exchange/ring/ring_layout.h"
#include "foundation/system/rslock_tid.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/xml_render.h"

namespace lw::exchange {

namespace {

constexpr i32 kDescriptorDumpMax = 10000;
constexpr size_t kDescriptorsListedFirst = 16;
constexpr int kLockAttempts = 200;  // with 1 ms between them

void EmitMaskedXml(CrashHelper& helper, const u8* data, i32 length) {
  if (data == nullptr || length < 8) return;
  std::vector<u8> copy(data, data + length);
  MaskRecordSecrets(copy.data(), length);
  records::QornLibClient masked;
  masked.AttachTxBuffer(copy.data(), length, 1);
  helper.Emit(ToXmlIndented(masked).GetCStr());
  helper.Emit("\n");
}

void DumpDescriptor(CrashHelper& helper, const QueryExchangeRequestDesc& d) {
  records::QornLibClient* copy = d.root == &const_cast<QueryExchangeRequestDesc&>(d).own_record() ? d.root : nullptr;
  LineBuilder line;
  line.Str("\nQueryExchangeRequestDesc ").Ptr(reinterpret_cast<uintptr_t>(&d)).Char('\n');
  line.Str(" pRootReq=").Ptr(reinterpret_cast<uintptr_t>(d.root)).Str(" RingRO=").Unsigned(d.ring_pos);
  // Descriptors carry no magic word here; the field stays for readers of the layout.
  line.Str(" Magic=0 RingROValid=").Dec(d.ring_pos_valid ? 1 : 0).Str(" RingLen=").Dec(d.ring_len).Char('\n');
  line.Str(" pReqHeader=").Ptr(reinterpret_cast<uintptr_t>(d.header)).Str(" pReqCopy=").Ptr(reinterpret_cast<uintptr_t>(copy)).Char('\n');
  line.Str(" LockState=").Dec(d.lock_state).Char('\n');
  line.Str(" ForcedEnv=").Dec(d.forced_environment).Str(" pBill=").Ptr(reinterpret_cast<uintptr_t>(d.billboard));
  line.Str(" pLock=").Ptr(reinterpret_cast<uintptr_t>(d.lock())).Str(" DebugState=").Dec(d.debug_state()).Char('\n');
  helper.Emit(line);
  if (d.root == nullptr) return;
  const u8* data = d.root->GetTxBuffer();
  i32 length = d.root->GetTxLength();
  if (data == nullptr || length <= 0) return;
  if (length > kDescriptorDumpMax) length = kDescriptorDumpMax;
  // The whole record is masked (its length word says how far), then the first bytes are dumped.
  const i32 whole = d.root->GetTxLength();
  std::vector<u8> masked(data, data + whole);
  MaskRecordSecrets(masked.data(), whole);
  HexDump(helper.Sink(), masked.data(), length);
  helper.Settle();
}

template <typename TryOnce>
bool TryForAWhile(TryOnce attempt) {
  for (int i = 0; i < kLockAttempts; ++i) {
    if (attempt()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

void QueryExchangeDebug::WriteCrashSection(CrashHelper& helper) {
  for (auto& slot : active_requests) {
    const QueryExchangeRequestDesc* desc = slot.load(std::memory_order_acquire);
    if (desc != nullptr) DumpDescriptor(helper, *desc);
  }

  helper.Emit("\n\n***** QeDebug RingBuffer ****************\n");
  {
    records::QornLibClient flow;
    WriteFlowRing(&flow);
    EmitMaskedXml(helper, flow.GetTxBuffer(), flow.GetTxLength());
  }

  std::unique_lock<std::mutex> descs(descs_lock_, std::defer_lock);
  if (!TryForAWhile([&] { return descs.try_lock(); })) {
    helper.Emit("\n** Request descriptors not listed: their list stays locked\n");
  }
  const bool overflow = descs.owns_lock() && request_descs_.size() >= kDescriptorsListedFirst;
  if (descs.owns_lock() && !overflow) {
    for (const QueryExchangeRequestDesc* d : request_descs_) DumpDescriptor(helper, *d);
  }
  if (overflow) helper.Emit("\n** Overflow Requests Written Last\n");

  // The trace ring, newest first. Its lock is re-entrant for this thread, so once the bounded attempt
  // holds it the collection passes it at once.
  if (trace_ring_.started()) {
    Ring ring = trace_ring_.ring();
    foundation::RSLockTidWord lock(trace_ring_.header()->lock_word, 0);
    if (TryForAWhile([&] { return lock.TryLock(64) != 0; })) {
      helper.Emit("\n\n***** QeDebug Trace Ring (newest first) ****************\n");
      ring.Collect(0, false, [&](u32, const std::vector<u8>& body) {
        EmitMaskedXml(helper, body.data(), static_cast<i32>(body.size()));
      });
    } else {
      helper.Emit("\n** Trace ring not written: its lock stays held\n");
    }
  }

  if (overflow) {
    for (const QueryExchangeRequestDesc* d : request_descs_) DumpDescriptor(helper, *d);
  }
}

void QueryExchangeDebug::WriteCrashSectionOf(CrashHelper& helper, QueryExchangeDebug* debug) {
  if (debug != nullptr) debug->WriteCrashSection(helper);
}

}  // namespace lw::exchange
