// Every allocation on the main roads of a record fails once in turn, and then every allocation from
// that point on: writing a record, walking it, rendering it as JSON and XML, and reading JSON into a
// record. Whatever allocation fails, nothing crashes or leaks (the sanitizer build checks that), the
// result is either the right one or a clean failure (a fault flag, an empty text, an empty value), and
// the objects stay usable: the same client writes the full record once memory is back.
//
// The heap blocks of strings, values and record buffers come from foundation's allocation seam; this
// program also sends the global operator new through the seam's plan, so that the standard containers
// inside the renderers and readers fail at the same count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/system/allocation.h"
#include "foundation/testing/foundation_test_access.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "platform/testing/fake_clock.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/text/json_render.h"
#include "records/text/record_json_reader.h"
#include "records/text/xml_render.h"

// The replacements below hand out and take back blocks of the C library on both sides.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// The test's own bookkeeping between the steps of a road is never failed.
thread_local bool t_bookkeeping = false;

void* PlannedNew(size_t n) {
  if (!t_bookkeeping && lw::foundation::testing::AllocationFails()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = PlannedNew(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = PlannedNew(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return PlannedNew(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return PlannedNew(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace lw::records {

using namespace ::lw::foundation;
namespace {

class Bookkeeping {
 public:
  Bookkeeping() : was_(t_bookkeeping) { t_bookkeeping = true; }
  ~Bookkeeping() { t_bookkeeping = was_; }

 private:
  bool was_;
};

std::string Bytes(const u8* p, i32 n) { return p != nullptr && n > 0 ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : ""; }
std::string TextOf(const RString& s) { return std::string(s.GetText(), static_cast<size_t>(s.GetLength())); }

const std::string& LongText() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < 60; ++i) t += "line " + std::to_string(i) + " <&\"\xC3\xA9\">\n";
    return t;
  }();
  return text;
}

void WriteRecord(QornLibClient* c) {
  c->StartRecord("ROAD");
  c->AddCString(1, "short");
  c->AddCString(2, LongText().c_str());  // beyond the inline buffer: the heap is needed
  c->AddLong(3, 42);
  c->AddDouble(4, 2.5);
  c->AddInt64(5, 0x89ABCDEFu, 0x01234567u);
  c->AddDecimalText(6, "1234.5678");
  c->OpenSubRecord("SUBR");
  c->AddCString(1, LongText().c_str());
  c->CloseSubRecord();
  c->AddCString(7, "tail");
}

std::string JsonInput() {
  return "{\"f1\":\"short \\u00e9\\n\",\"f2\":\"" + std::string(300, 'x') +
         "\",\"f3\":42,\"f4\":2.5,\"f8\":12345678901,\"Subs\":[{\"f1\":\"inner\"},{\"f2\":\"" + std::string(500, 'y') +
         "\"}]}";
}

struct Field {
  u32 id;
  u8 type;
  std::string text;
};

// What one run of the roads gave; filled between the steps, outside the plan.
struct RoadResult {
  u32 write_fault = 0;
  std::string record;
  std::vector<Field> walk;
  std::string json, xml;
  u32 read_fault = 0;
  std::string read_record;
  bool threw = false;
  const char* step = "";  // the step under way
};

RoadResult RunRoads(u64 nth, u64 count, u64* counted) {
  RoadResult r;
  {
    Bookkeeping b;
    r.walk.reserve(64);
    r.record.reserve(4096);
  }
  const std::string json_in = [] {
    Bookkeeping b;
    return JsonInput();
  }();
  lw::foundation::testing::FailAllocations(nth, count);
  try {
    r.step = "write";
    QornLibClient writer;
    WriteRecord(&writer);
    const u8* rec = writer.GetTxBuffer();
    const i32 rec_len = writer.GetTxLength();
    {
      Bookkeeping b;
      r.write_fault = writer.GetWriteFault();
      r.record = Bytes(rec, rec_len);
    }
    r.step = "walk";
    {
      QornLibClientDecoder walk(rec, rec_len);
      while (walk.Next() == 1) {
        RString text = walk.GetText();
        Bookkeeping b;
        r.walk.push_back({walk.GetId(), walk.GetType(), TextOf(text)});
      }
    }
    r.step = "JSON";
    RString json = RecordToJsonText(rec, rec_len, nullptr, 0);
    r.step = "XML";
    RString xml = RecordsToXml(rec, rec_len, 0, nullptr);
    r.step = "read JSON";
    QornLibClient reader;
    reader.StartRecord("READ");
    const auto* in = reinterpret_cast<const u8*>(json_in.data());
    JsonToRecordPlain(&reader, in, in + json_in.size());
    Bookkeeping b;
    r.json = TextOf(json);
    r.xml = TextOf(xml);
    r.read_fault = reader.GetWriteFault();
    r.read_record = Bytes(reader.GetTxBuffer(), reader.GetTxLength());
    *counted = lw::foundation::testing::AllocationsCounted();
    lw::foundation::testing::FailAllocations(0);
  } catch (const std::bad_alloc&) {
    *counted = lw::foundation::testing::AllocationsCounted();
    lw::foundation::testing::FailAllocations(0);
    r.threw = true;
  }
  return r;
}

// Where two byte strings part, for short failure messages.
std::string WhereTheyPart(const std::string& want, const std::string& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  std::string tail;
  for (size_t k = i; k < got.size() && k < i + 24; ++k) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", static_cast<unsigned char>(got[k]));
    tail += hex;
  }
  return "sizes " + std::to_string(want.size()) + " / " + std::to_string(got.size()) + ", parting at byte " +
         std::to_string(i) + ": " + tail;
}

// A text is the right one or cleanly empty.
void ExpectRightOrEmpty(const std::string& want, const std::string& got, const char* what, u64 nth) {
  if (!got.empty()) {
    EXPECT_TRUE(want == got) << what << " with allocation " << nth << " failing: " << WhereTheyPart(want, got);
  }
}

void CheckAgainst(const RoadResult& want, const RoadResult& got, u64 nth) {
  ASSERT_FALSE(got.threw) << "an allocation failure escaped as an exception at allocation " << nth << " ("
                          << got.step << ")";
  if (got.write_fault == 0) {
    EXPECT_TRUE(want.record == got.record)
        << "record written with allocation " << nth << " failing: " << WhereTheyPart(want.record, got.record);
  } else {
    EXPECT_EQ(QornLibClient::kFaultBuffer, got.write_fault);
  }
  // The walk reads the fields in place: with a whole record the same fields come back, and a text the
  // walk could not copy comes back empty, never cut or wrong.
  if (got.write_fault == 0) {
    ASSERT_EQ(want.walk.size(), got.walk.size()) << nth;
    for (size_t i = 0; i < want.walk.size(); ++i) {
      EXPECT_EQ(want.walk[i].id, got.walk[i].id) << nth;
      EXPECT_EQ(want.walk[i].type, got.walk[i].type) << nth;
      ExpectRightOrEmpty(want.walk[i].text, got.walk[i].text, "walked text", nth);
    }
    ExpectRightOrEmpty(want.json, got.json, "JSON", nth);
    ExpectRightOrEmpty(want.xml, got.xml, "XML", nth);
  }
  if (got.read_fault == 0) {
    EXPECT_TRUE(want.read_record == got.read_record) << "record read from JSON with allocation " << nth
                                                     << " failing: " << WhereTheyPart(want.read_record, got.read_record);
  } else {
    EXPECT_EQ(QornLibClient::kFaultBuffer, got.read_fault);
  }
}

class RecordRoadsAllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    u64 counted = 0;
    want_ = RunRoads(0, 0, &counted);
    ASSERT_FALSE(want_.threw);
    ASSERT_EQ(0u, want_.write_fault);
    ASSERT_FALSE(want_.json.empty());
    ASSERT_FALSE(want_.xml.empty());
    ASSERT_FALSE(want_.read_record.empty());
  }
  void TearDown() override {
    lw::foundation::testing::FailAllocations(0);
  }
  plat::test_support::FakeClock clock_;  // retries after a failed block cost no time here

  // Fails allocation n (and count - 1 after it) for n = 1, 2, ... until a run no longer reaches n:
  // every allocation point of the roads has then failed once.
  void LoopOverEveryAllocation(u64 count) {
    u64 n = 1;
    for (; n < 100000; ++n) {
      u64 counted = 0;
      RoadResult got = RunRoads(n, count, &counted);
      CheckAgainst(want_, got, n);
      if (HasFatalFailure()) return;
      if (counted < n) break;
    }
    EXPECT_GT(n, 20u) << "the roads should allocate more than this";
    RecordProperty("allocation_points", static_cast<int>(n - 1));
    // The objects of the roads are usable again once memory is back.
    u64 counted = 0;
    RoadResult again = RunRoads(0, 0, &counted);
    CheckAgainst(want_, again, 0);
    EXPECT_EQ(want_.json, again.json);
  }

  RoadResult want_;
};

TEST_F(RecordRoadsAllocationTest, EachSingleFailedAllocationFailsCleanly) { LoopOverEveryAllocation(1); }

TEST_F(RecordRoadsAllocationTest, MemoryRunningOutAtEachPointFailsCleanly) { LoopOverEveryAllocation(~0ull); }

// A client that ran out of memory writes the whole record once memory is back and it starts afresh.
TEST_F(RecordRoadsAllocationTest, ClientWritesTheWholeRecordAgainOnceMemoryIsBack) {
  QornLibClient writer;
  lw::foundation::testing::FailAllocations(1, ~0ull);
  WriteRecord(&writer);
  lw::foundation::testing::FailAllocations(0);
  EXPECT_EQ(QornLibClient::kFaultBuffer, writer.GetWriteFault());
  writer.Clear();
  WriteRecord(&writer);
  EXPECT_EQ(0u, writer.GetWriteFault());
  EXPECT_EQ(want_.record, Bytes(writer.GetTxBuffer(), writer.GetTxLength()));
}

}  // namespace
}  // namespace lw::records
