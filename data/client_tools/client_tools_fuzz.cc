// libFuzzer target: every row tool over a record of arbitrary bytes. Built with -DLW_FUZZ=ON and clang;
// the saved inputs are replayed in every build.
#include <cstdlib>
#include <cstring>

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
    if (single.GroupBy(key) != merging.GroupByMerging(key)) std::abort();
    const QornLibClient* a = single.Current();
    const QornLibClient* b = merging.Current();
    if (a->GetTxLength() != b->GetTxLength() ||
        std::memcmp(a->GetTxBuffer(), b->GetTxBuffer(), static_cast<size_t>(a->GetTxLength())) != 0) {
      std::abort();
    }
  }
  QornLibClientTools tools(&client);
  QornLibClient copies;
  copies.StartRecord("COPY");
  tools.CopyField(101, &copies, 300);
  tools.CopyNamedField("Qty", &copies, 5);
  // Copies into the very record they read.
  QornLibClient self;
  self.AppendRaw(data, static_cast<int>(size));
  QornLibClientTools selfTools(&self);
  selfTools.CopyField(102, &self, 102);
  selfTools.CopyNamedField("Name", &self, 7);
  QornLibClient row;
  tools.FindRow(100, 1, &row);
  tools.FindRowIndex(101, 5);
  QornLibClientTools::FirstDifference(data, static_cast<int>(size), data + size / 2,
                                      static_cast<int>(size - size / 2), 11, 100);
  tools.TakeRow(101, 5, &row);
  tools.SortByField(102);
  tools.GroupBy(101);
  tools.HasGroupValue("5");
  tools.Search("2014");
  tools.Search("jan");
  tools.MergeByDate(103, 1);
  tools.FindRowByText(102, "n1", 8, &row);
  QornLibClient without;
  QornLibClientTools::CopyRecordWithout(&client, &without, 2);
  QornLibClientTools::SameField(&client, &without, 2);
  tools.AppendRows(&client);
  lw::foundation::FieldValue found;
  tools.FindByPath("customer address city", &found);
  tools.FindByPath("count", &found);
  QornLibClient reply;
  reply.SetReply(data, static_cast<int>(size));
  QornLibClientTools::CountRows(&reply, "ROWS");
  // The caller's record is never changed.
  if (client.GetTxLength() != keep.GetTxLength() ||
      (size && std::memcmp(client.GetTxBuffer(), keep.GetTxBuffer(), size) != 0)) {
    std::abort();
  }
  return 0;
}
