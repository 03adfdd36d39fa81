// libFuzzer target: the picking record check (the serving step's gate for request envelopes) against the
// full check over arbitrary bytes after a record header: both must judge the record alike, and where it
// is sound the picks must be the fields a plain walk finds first (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::records::IsValidRecordPicking
#include <cstdlib>
#include <cstring>
#include <memory>

#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/tools/record_checks.h"

using namespace lw::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  // The input's first four bytes are the tag; the length word is the record's own, as a sender's is.
  const u32 n = static_cast<u32>(size + 4);
  std::unique_ptr<u8[]> rec(new u8[n]);
  std::memcpy(rec.get(), data, 4);
  std::memcpy(rec.get() + 4, &n, 4);
  std::memcpy(rec.get() + 8, data + 4, size - 4);

  QornLibClient full;
  std::unique_ptr<u8[]> copy(new u8[n]);
  std::memcpy(copy.get(), rec.get(), n);
  full.AttachTxBuffer(copy.get(), static_cast<i32>(n), 1);
  const bool sound_full = IsValidRecord(full) == 1;

  const u32 ids[] = {109, 1, 5, 7};
  FieldPick picks[4];
  for (int i = 0; i < 4; ++i) picks[i].id = ids[i];
  bool picked = false;
  const bool sound = IsValidRecordPicking(rec.get(), n, picks, 4, &picked);
  if (sound != sound_full) std::abort();
  // One or two picks (the serving step's) take a road of their own: the same verdict and the same picks.
  for (int few = 1; few <= 2; ++few) {
    FieldPick some[2];
    for (int i = 0; i < few; ++i) some[i].id = ids[i];
    bool some_picked = false;
    if (IsValidRecordPicking(rec.get(), n, some, few, &some_picked) != sound) std::abort();
    if (!sound || !picked) continue;
    if (!some_picked) std::abort();
    for (int i = 0; i < few; ++i) {
      if (some[i].found != picks[i].found || some[i].data != picks[i].data || some[i].length != picks[i].length) {
        std::abort();
      }
    }
  }
  if (!sound || !picked) return 0;
  for (int i = 0; i < 4; ++i) {
    FieldView f;
    const bool found = FindField(FieldsAfterHeader(rec.get(), static_cast<i64>(n)), ids[i], &f);
    if (found != picks[i].found) std::abort();
    if (found && (f.data != picks[i].data || f.length != picks[i].length)) std::abort();
  }
  return 0;
}
