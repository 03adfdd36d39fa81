// libFuzzer target: a journal of arbitrary bytes through every replay, the query on both paths and the
// record test. Built with -DLW_FUZZ=ON and clang; the saved inputs are replayed in every build.
// fuzz-reaches: lw::data::QornLibFileDATIQuery::QueryInMemory
// fuzz-reaches: lw::data::QornLibFileDATIQuery::QueryTwoPass
#include <cstdlib>
#include <memory>

#include "data/journal/memfd_path.h"
#include "data/journal_query/qorn_lib_file_dati_query.h"
#include "data/testing/data_test_access.h"

using lw::data::QornLibFileDATIQuery;
using lw::data::QornZunHttpPredicate;
using lw::records::QornLibClient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::data::fuzz_support::MemoryFile file(data, size);
  if (!file.ok()) return 0;
  QornLibFileDATIQuery j;
  if (!j.OpenRead(file.path().c_str())) return 0;
  QornZunHttpPredicate set;
  set.SetOwnsChildren();
  for (const char* c : {"f130>=5", "f101 like a", "f102=1"}) {
    auto* p = new QornZunHttpPredicate;
    p->Parse(c, 0);
    set.AddChild(p);
  }
  QornLibClient out;
  j.ReplayAllByNumber(&out, 102);
  for (const unsigned flags : {0u, 1u, 2u}) {
    out.Clear();
    j.ReplayAllByText(&out, 101, flags);
    out.Clear();
    j.ReplayAllByTextOrAlt(&out, 101, 102, flags);
  }
  j.ReplayKey(&out, 102, 1);
  out.Clear();
  j.ReplayKeyByText(&out, 101, "a");
  out.Clear();
  j.ReplayKeyByTextOrNumber(&out, 101, "a", 102, 1);
  out.Clear();
  j.ReplayKeyByTextAllFields(&out, 101, "a");
  QornLibClient a, b;
  const int na = j.Query(&a, 101, 0, &set);
  lw::data::testing::SetStreamingThreshold(&j, 0);
  const int nb = j.Query(&b, 101, 0, &set);
  // Both paths give the same answer, whatever the bytes.
  if (na != nb || a.GetTxLength() != b.GetTxLength()) std::abort();
  j.QueryByTextOrAlt(&out, 101, 102, 0, &set);
  j.SelectRecordsWhere(&out, &set);
  j.SelectGroupsWhere(&out, 130, &set);
  QornLibClient input;
  input.StartRecord("ARAY");
  j.MergeWithImages(&a, 102, &out);
  j.GetCachedImage(3, &out, 102);
  j.Rewind();
  QornLibClient r;
  while (j.ReadNext(&r, 1)) QornLibFileDATIQuery::RecordMatches(&r, &set);
  return 0;
}
