// Helpers of the debug object's tests: a published billboard on a test mall with a private diagnostics
// folder, debug requests as other processes post them, and replies read from the debug-reply ring.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/debug/query_exchange_debug.h"
#include "exchange/diagnostics/diagnostics_test_util.h"
#include "exchange/ring/ring_records.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::exchange::testing {

inline QueryExchangeDebug::Options NoControlFile() {
  QueryExchangeDebug::Options o;
  o.control_file = "";
  return o;
}

// A debug request: 100 code, 101 function, 110 target (when not 0), 102 key (when given).
inline void DebugRequest(records::QornLibClient* r, i32 code, const char* key, i32 function = 0, u32 target = 0) {
  r->Clear();
  r->StartRecord("DATS");
  r->AddLong(kDebugCodeField, static_cast<u32>(code));
  r->AddLong(kDebugFunctionField, static_cast<u32>(function));
  if (target != 0) r->AddLong(kDebugPidField, target);
  if (key != nullptr) r->AddCString(kDebugKeyField, key);
}

// Every record of fixed ring 4 from *cursor on, each as its bytes.
inline std::vector<std::vector<u8>> ReadReplies(Mall* mall, u32* cursor) {
  std::vector<std::vector<u8>> out;
  const Ring ring = mall->FixedRing(4);
  for (int n = 0; n < 10000; ++n) {
    records::QornLibClient r;
    const i32 result = ReadNextRecord(ring, cursor, &r, 0);
    if (result == kReadDelivered) {
      out.emplace_back(r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength());
    } else if (result != kReadOtherKey) {
      break;
    }
  }
  return out;
}

struct ReplyField {
  u32 id;
  std::string name;
  std::string text;
};

// The fields of a whole record (header included): number, name of a named field, value as text.
inline std::vector<ReplyField> Fields(const std::vector<u8>& record) {
  std::vector<ReplyField> rows;
  if (record.size() < 8) return rows;
  records::QornLibClientDecoder d(record.data(), static_cast<i32>(record.size()));
  while (d.Next()) rows.push_back({d.GetId(), d.GetName().GetText(), d.GetText().GetText()});
  return rows;
}

// The text of the first field `id` (named or not), or "-" when absent.
inline std::string FieldText(const std::vector<u8>& record, u32 id) {
  for (const auto& row : Fields(record)) {
    if (row.id == id) return row.text;
  }
  return "-";
}

inline std::string FieldName(const std::vector<u8>& record, u32 id) {
  for (const auto& row : Fields(record)) {
    if (row.id == id) return row.name;
  }
  return "-";
}

// A published billboard of this process on the test's own mall, with the diagnostic files in a private
// folder.
class DebugMallTest : public BillboardTest {
 protected:
  void SetUp() override {
    BillboardTest::SetUp();
    BeforePublish();
    billboard_ = Published();
    ASSERT_NE(billboard_->mall(), nullptr) << log_;
  }
  void TearDown() override {
    billboard_.reset();
    BillboardTest::TearDown();
  }
  // Runs before the billboard is made, while the process has no thread of the test's (a test forks here).
  virtual void BeforePublish() {}
  Mall* mall() const { return billboard_->mall(); }
  u32 ReplyCursor() const { return mall()->FixedRing(4).WritePos(); }

  testing_util::DiagnosticsFolder diagnostics_;
  std::unique_ptr<QueryExchangeBillboard> billboard_;
};

}  // namespace lw::exchange::testing
