// libFuzzer entry: the text readers (posstring, XML, JSON), the record file reader and the record gate
// with every walker of an accepted record, over arbitrary bytes.
// fuzz-reaches: lw::records::rectest::WalkAllReaders
// fuzz-reaches: lw::records::MergeChangeRecord
// fuzz-reaches: lw::records::SkipJsonValue
#include <cstdlib>

#include "records/testing/text_reader_test_util.h"
#include "records/testing/text_reader_walk.h"

using namespace lw::foundation;
using namespace lw::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QornLibClient* dictionary = [] {
    auto* d = new QornLibClient;
    rectest::AddDefinition(d, 40, "Price", {"cost"});
    return d;
  }();
  static const u8 change[] = {'C', 'H', 'N', 'G', 14, 0, 0, 0, 'E', 100, 1, 0, 0, 0};
  if (!rectest::ReadAllTexts(data, size, dictionary)) std::abort();
  if (!rectest::GateAndWalk(data, size, change, sizeof change)) std::abort();
  if (!rectest::ReadAsFile(data, size)) std::abort();
  return 0;
}
