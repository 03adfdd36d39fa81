// libFuzzer target: a journal of arbitrary bytes through the reader and every finder, then the tail walk
// of an append open. Built with -DLW_FUZZ=ON and clang; the saved inputs are replayed in every build.
// fuzz-max-len: 32768
// fuzz-reaches: lw::data::QornLibFileDATI::FieldsRunToEnd
// fuzz-reaches: lw::data::QornLibFileDATI::WholeAt
#include <cstdlib>
#include <string>

#include "data/journal/memfd_path.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "foundation/values/field_value.h"

using lw::data::QornLibFileDATI;
using lw::records::QornLibClient;

// What an input needs is made once and kept: the in-memory file (refilled), the readers and the
// clients. Opening a journal forgets what the last one held (its position, size and scans), and every
// client is emptied before it is used, so one input never decides how the next is read; their buffers
// (the reader's read cache among them) are not made and wiped again for every input.
struct Kept {
  lw::data::fuzz_support::MemoryFile file;
  std::string path = file.path();
  QornLibFileDATI reader;
  QornLibFileDATI appender;
  QornLibClient record;
  QornLibClient all;
  QornLibClient lastOnes;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Kept* const kept = new Kept;
  if (!kept->file.ok() || !kept->file.Refill(data, size)) return 0;
  const char* const path = kept->path.c_str();
  QornLibFileDATI& j = kept->reader;
  if (!j.OpenRead(path)) return 0;
  QornLibClient& r = kept->record;
  r.Clear();
  i64 last = -1;
  i64 at = 0;
  size_t delivered = 0;
  // Every record delivered lies inside the file, after the one before it.
  while (j.ReadNext(&r, 0, &at)) {
    if (at <= last || at + r.GetTxLength() > j.FileSize || r.GetTxLength() < 8) std::abort();
    last = at;
    ++delivered;
  }
  if (delivered > size / 8) std::abort();
  j.Rewind();
  while (j.ReadNext(&r, 1)) {
  }
  j.FindByName("r1", &r);
  j.Rewind();
  while (j.ReadNextImage(&r)) {
  }
  j.Rewind();
  while (j.FindNextByTag("DATI", &r)) {
  }
  j.Rewind();
  while (j.FindNextByTagAndText("DATI", &r, 8, "abc")) {
  }
  j.Rewind();
  while (j.FindNextWhereText(&r, 100, "5")) {
  }
  lw::foundation::FieldValue five;
  five.SetLong(5);
  j.Rewind();
  while (j.FindNextWhere(100, five, nullptr, &r)) {
  }
  j.ExistsNumber(100, 5);
  QornLibClient& all = kept->all;
  all.Clear();
  j.ReadAll(&all);
  j.Rewind();
  QornLibClient& lastOnes = kept->lastOnes;
  lastOnes.Clear();
  lastOnes.StartRecord("ARAY");
  j.ReadLast(3, &lastOnes);
  j.Close();

  // The append open walks the headers and may cut a torn tail (of this in-memory copy only).
  QornLibFileDATI& w = kept->appender;
  if (w.OpenAppend(path, 0) && w.FileSize > static_cast<i64>(size)) std::abort();
  w.Close();
  return 0;
}
