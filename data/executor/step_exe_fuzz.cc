// libFuzzer target: a reference-data cache file through the step executor. The first byte picks the key
// (a column selector, or the second column by name) and the operand; the rest is the file, which is also
// judged as the server's answer the cache would store.
// fuzz-reaches: lw::data::QornLibQueryStepExe::ReadHead
// fuzz-reaches: lw::data::QornLibQueryStepExe::ChooseKeyColumn
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "data/executor/qorn_lib_query_step_exe.h"
#include "data/refcache/reference_cache_store.h"
#include "data/steps/query_step.h"
#include "foundation/values/field_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 20) return 0;
  const uint8_t pick = data[0];
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  lw::data::ClassifyReferenceAnswer(data + 1, static_cast<i32>(size - 1));
  FILE* stream = fmemopen(file.data(), file.size(), "rb");
  if (!stream) return 0;
  lw::data::QornLibQueryStep step;
  const i32 id[8] = {1, 2, 3, 4, 5, pick & 7, 7, 8};
  step.SetGlobalId(id);
  step.SetLeft((pick & 8) ? "b" : "a");
  step.SetRight((pick & 16) ? "7" : "A");
  step.SetOperator(lw::data::QornLibQueryStep::kEqual);
  lw::data::QornLibQueryStepExe exe(0, nullptr);
  exe.SetStep(&step);
  exe.OpenStream(stream);
  lw::foundation::FieldValue v;
  for (int rows = 0; !exe.IsEnd() && rows < 10000; ++rows) {
    for (i32 c = 0; c < exe.GetColumnCount(); ++c) exe.GetValue(c, &v);
    exe.ReadBlock();
  }
  return 0;
}
