// libFuzzer target: every row tool over a record of arbitrary bytes. Built with -DLW_FUZZ=ON and clang;
// the saved inputs are replayed in every build.
// fuzz-reaches: lw::data::(anonymous namespace)::AppendMergedGroup
// fuzz-reaches: lw::data::(anonymous namespace)::WalkSearch
#include <cstdlib>
#include <cstring>

#include "foundation/values/field_value.h"

#include "data/client_tools/qorn_lib_client_tools.h"

using lw::data::QornLibClientTools;
using lw::records::QornLibClient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  QornLibClient client;
  client.AppendRaw(data, static_cast<int>(size));
  QornLibClient keep;
  keep.AppendRaw(data, static_cast<int>(size));
  // Grouping in one pass gives what merging row by row gives, for a key of each common kind.
  for (const unsigned key : {101u, 102u, 11u}) {
    QornLibClientTools single(&client);
    QornLibClientTools merging(&client);
    QornLibClient a, b;
    if (single.GroupBy(key, &a) != merging.GroupByMerging(key, &b)) std::abort();
    if (a.GetTxLength() != b.GetTxLength() ||
        std::memcmp(a.GetTxBuffer(), b.GetTxBuffer(), static_cast<size_t>(a.GetTxLength())) != 0) {
      std::abort();
    }
  }
  QornLibClientTools tools(&client);
  QornLibClient copies;
  copies.StartRecord("COPY");
  tools.CopyField(101, &copies, 300);
  tools.CopyNamedField("Qty", &copies, 5);
  tools.AppendRows(&copies);
  // Copies into the very record they read.
  QornLibClient self;
  self.AppendRaw(data, static_cast<int>(size));
  QornLibClientTools selfTools(&self);
  selfTools.CopyField(102, &self, 102);
  selfTools.CopyNamedField("Name", &self, 7);
  selfTools.AppendRows(&self);
  QornLibClient row;
  tools.FindRow("ROWS", &row, 100, 1, 1);
  tools.FindRowIndex(nullptr, 101, 5);
  tools.FindRowByText(nullptr, &row, 102, 8, "n1", 0);
  QornLibClientTools::FirstDifference(data, static_cast<int>(size), data + size / 2,
                                      static_cast<int>(size - size / 2), 11, 100);
  tools.Search("2014");
  tools.Search("j");
  const uint8_t* found = nullptr;
  int foundLength = 0;
  uint8_t foundType = 0;
  tools.FindByPath("customer address city", &found, &foundLength, &foundType);
  tools.FindByPath("Box Count", &found, &foundLength, &foundType);
  QornLibClient without;
  tools.CopyRecordWithout(&without, 2);
  tools.SameField(&without, 2);
  lw::foundation::FieldValue five;
  five.SetLong(5);
  tools.TakeRow(101, five, &row);
  // The caller's record is never changed by taking rows.
  if (client.GetTxLength() != keep.GetTxLength() ||
      (size && std::memcmp(client.GetTxBuffer(), keep.GetTxBuffer(), size) != 0)) {
    std::abort();
  }
  tools.SortByField(102);
  tools.MergeByDate(103, 1);
  QornLibClientTools callers(&client);
  callers.SortByField(102);
  callers.MergeByDate(103, 0);
  QornLibClient grouped;
  callers.GroupBy(101, &grouped);
  QornLibClient reply;
  reply.SetReply(data, static_cast<int>(size));
  QornLibClientTools replyTools(&reply);
  replyTools.CountRows("ROWS");
  return 0;
}
