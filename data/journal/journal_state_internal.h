// The journal object's own state: its open file and what its reads have learnt. QornLibFileDATI holds it
// behind a pointer, so that it changes without moving the public class's layout, which programs built
// against the client library compile in.
#pragma once

#include <vector>

#include "data/journal/journal_buffers.h"
#include "data/journal/journal_scan_index.h"
#include "platform/types.h"

namespace lw::data::internal {

struct JournalState {
  int fd = -1;
  i64 scanFrom = -1;  // see QornLibFileDATI::Resync
  i64 scanResult = -1;
  bool scanWhole = false;  // the kind of scan scanFrom and scanResult describe
  i64 wholeBudget = -1;    // body bytes FieldsRunToEnd may still read during scans (-1: not set yet)
  i64 budgetMark = 0;      // where the last record delivered ended
  std::vector<u8> body;    // FieldsRunToEnd's buffer, zeroed after each use
  u64 budgetRefusals = 0;  // checks that refused a walk for want of budget, ever
  // What the scans learnt of the bytes, so that every pass does not learn it again (ForgetScans).
  JournalHeaderIndex headers;
  JournalScanMemo memo;
  bool writable = false;
  bool append = false;
  i64 pos = 0;
  JournalReadCache cache;
  WipedBuffer record;  // the record being delivered, header included
};

}  // namespace lw::data::internal
