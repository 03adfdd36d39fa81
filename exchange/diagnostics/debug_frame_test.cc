/*
 * Checks debug frames at two levels: the bytes a frame describes itself as, and the bookkeeping of
 * open frames per thread. The byte tests attach parameters to a local frame, serialise it through
 * Described and compare hex with a record built by hand or a literal. The list tests read the
 * calling thread's slots directly or through OpenFrameNames. Registry and slot table are
 * process-wide, so state carries over from test to test; the slot checks rely on no other frame
 * being open on that thread.
 */
#include "exchange/diagnostics/debug_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exchange/diagnostics/diagnostics_test_util.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime_types.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

namespace lw::exchange {
namespace {

using foundation::FieldValue;
using foundation::JovpIndex;
using foundation::RString;
using foundation::SystemTime;
using records::QornLibClient;
using records::rectest::Bytes;
using records::rectest::Hex;
using records::rectest::TxBytes;

// Describes into a fresh record, so a frame that writes nothing yields an empty vector. The index
// only matters to a frame with a callback.
std::vector<u8> Described(const DebugFrame& frame, i32 index = 0) {
  QornLibClient record;
  frame.Describe(&record, index);
  return TxBytes(record);
}

void ComputedValue(DebugFrameParam*, FieldValue* out) { out->SetString("computed"); }

// The expected record is built with the same writer calls Describe should choose: the named
// variant where the parameter has a name, the plain one where it is null.
TEST(DebugFrame, DescribesEveryValueKindWithTheRecordWriters) {
  i32 number = -7;
  const char host[8] = {'h', 'o', 's', 't', 'X', 'Y', 'Z', 'W'};  // no NUL: bounded by its capacity
  QornLibClient embedded;
  embedded.StartRecord("EMBD");
  embedded.AddLong(1, 5);
  f64 ratio = 2.5;
  i32 port = 9000;
  FieldValue fv;
  fv.SetString("value text");
  RString rs("rstring text");

  // Declared before its parameters, so they are destroyed first and detach from a frame that is
  // still alive.
  DebugFrame frame("QornLibHost::GetSocketTcp");
  DebugFrameParam p1(101, "Number", kDebugValueLong, &number);
  DebugFrameParam p2(110, "HostName", kDebugValueText, host, 4);
  DebugFrameParam p3(0, nullptr, kDebugValueRecord, &embedded);
  DebugFrameParam p4(104, nullptr, kDebugValueDouble, &ratio);
  DebugFrameParam p5(112, "HostPort", kDebugValueLong5, &port);
  DebugFrameParam p6(106, "Value", kDebugValueFieldValue, &fv);
  DebugFrameParam p7(107, nullptr, kDebugValueRString, &rs);
  DebugFrameParam p8(108, "Computed", kDebugValueComputed, nullptr);
  p8.valueCallback = &ComputedValue;
  // Value kind 99 matches no DebugValueKind. Nothing is added for it to the expected record, so
  // the parameter must be skipped without disturbing the fields before it.
  DebugFrameParam unknown(109, nullptr, 99, &number);
  // Adding order is slot order, and so the order of the fields in the record.
  for (DebugFrameParam* p : {&p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8, &unknown}) frame.AddParam(p);

  QornLibClient expected;
  expected.StartRecord("DBUG");
  expected.AddNamedCString(80, "QeName", "QornLibHost::GetSocketTcp");
  // Taken from the frame rather than the clock, so both records carry the same time.
  SystemTime st = frame.CreationTime();
  expected.AddNamedTime(81, "CreateDt", &st);
  expected.AddNamedLong(101, "Number", -7);
  expected.AddNamedString(110, "HostName", reinterpret_cast<const u8*>("host"), 4);
  expected.EmbedRecord(&embedded);
  expected.AddDouble(104, 2.5);
  expected.AddNamedLong(112, "HostPort", 9000);
  expected.AddNamedCString(106, "Value", "value text");
  expected.AddRString(107, rs);
  expected.AddNamedCString(108, "Computed", "computed");
  EXPECT_EQ(Hex(TxBytes(expected)), Hex(Described(frame)));
}

// Kind word 1 leaves out the creation time, which makes the record constant and lets it be
// compared with literal bytes. Its length word counts the whole record: 8 bytes of tag and length,
// 6 for the long and 3 for the empty text give 17, hex 11.
TEST(DebugFrame, OlderAndEmptyKindsAndNullValues) {
  DebugFrame frame(nullptr);
  DebugFrameParam count(5, nullptr, kDebugValueLong, nullptr);
  i32 seven = 7;
  count.value = &seven;
  DebugFrameParam nullRecord(0, nullptr, kDebugValueRecord, nullptr);
  DebugFrameParam nullValue(6, nullptr, kDebugValueFieldValue, nullptr);
  frame.AddParam(&count);
  frame.AddParam(&nullRecord);
  frame.AddParam(&nullValue);
  frame.SetKindWord(1);
  // No name, no creation time: the long, nothing for the null record, an empty text for the null value.
  EXPECT_EQ(Hex(Bytes("'DBUG' 11 00 00 00 45 05 07 00 00 00 74 06 00")), Hex(Described(frame)));
  frame.SetKindWord(0);
  EXPECT_TRUE(Described(frame).empty());
}

// The name buffer holds 32 bytes including the NUL, so 31 of the 40 characters remain.
TEST(DebugFrame, NamesAreCutTo31Characters) {
  const std::string forty(40, 'n');
  DebugFrame frame(forty.c_str());
  EXPECT_EQ(std::string(31, 'n'), frame.name());
}

std::atomic<i32> g_hookCalls{0};
i32 g_hookArgs[4];

void RecordingHook(i32 fp, i32 code, i32 kind, i32 zero) {
  g_hookArgs[0] = fp;
  g_hookArgs[1] = code;
  g_hookArgs[2] = kind;
  g_hookArgs[3] = zero;
  ++g_hookCalls;
}

// Values 0 to 31 fill the slots in order; the one at index 32 finds none free, which must call the
// hook once and leave its owner null.
TEST(DebugFrame, The33rdParameterIsRefusedAndReported) {
  JovpIndex::SetSlot(JovpIndex::kSlotFlowErrorHook, reinterpret_cast<uintptr_t>(&RecordingHook));
  DebugFrame frame("full");
  std::vector<i32> values(33, 1);
  std::vector<std::unique_ptr<DebugFrameParam>> params;
  for (i32 i = 0; i < 33; ++i) {
    params.push_back(std::make_unique<DebugFrameParam>(200 + i, nullptr, kDebugValueLong, &values[i]));
    frame.AddParam(params.back().get());
  }
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // hook installed for later tests.
  JovpIndex::SetSlot(JovpIndex::kSlotFlowErrorHook, 0);
  ASSERT_EQ(1, g_hookCalls.load());
  EXPECT_EQ(998170206, g_hookArgs[0]);
  EXPECT_EQ(0, g_hookArgs[1]);
  EXPECT_EQ(2, g_hookArgs[2]);
  EXPECT_EQ(0, g_hookArgs[3]);
  EXPECT_EQ(nullptr, params[32]->owner);
  EXPECT_EQ(31u, frame.RemoveParam(params[31].get()));
  DebugFrameParam stranger;
  EXPECT_EQ(32u, frame.RemoveParam(&stranger));
}

// Covers both destruction orders, since each side holds a pointer to the other and whichever dies
// first must clear it.
TEST(DebugFrame, ParametersAndFramesDetachWhicheverGoesFirst) {
  auto param = std::make_unique<DebugFrameParam>(1, nullptr, kDebugValueText, "x");
  {
    DebugFrame frame("short");
    frame.AddParam(param.get());
    EXPECT_EQ(&frame, param->owner);
  }
  EXPECT_EQ(nullptr, param->owner);  // the frame went first: no dangling owner
  DebugFrame frame("long");
  {
    DebugFrameParam local(2, nullptr, kDebugValueText, "y");
    frame.AddParam(&local);
  }
  EXPECT_EQ(nullptr, frame.ParamSlot(0));
}

void ThrowingCallback(void*, QornLibClient* record, i32) {
  record->AddLong(50, 1);
  throw std::runtime_error("describe failed");
}

// The field written before the throw stays (50 is hex 32), and the parameter still follows it (60
// is hex 3C). Two longs of 6 bytes plus the 8-byte header give the length 20, hex 14.
TEST(DebugFrame, ACallbackExceptionIsSwallowed) {
  DebugFrame frame(nullptr);
  frame.SetKindWord(1);
  frame.SetCallback(nullptr, &ThrowingCallback);
  i32 v = 3;
  DebugFrameParam p(60, nullptr, kDebugValueLong, &v);
  frame.AddParam(&p);
  EXPECT_EQ(Hex(Bytes("'DBUG' 14 00 00 00 45 32 01 00 00 00 45 3C 03 00 00 00")), Hex(Described(frame)));
}

// The thread's open frames, last slot first.
std::vector<std::string> OpenFrameNames() {
  std::vector<std::string> names;
  ThreadFrameList* list = DebugFrameRegistry::GetThreadFrames();
  if (list == nullptr) return names;
  // Slots may have gaps once a frame in the middle closes, so empty ones are skipped rather than
  // ending the walk.
  for (u32 i = list->capacity; i-- > 0;) {
    if (list->slots[i] != nullptr) names.emplace_back(list->slots[i]->name());
  }
  return names;
}

// With outer in slot 0 and inner in slot 1, closing inner frees slot 1 and next must take it
// instead of slot 2.
TEST(DebugFrame, NestedFramesAndSlotReuse) {
  DebugFrame outer("outer");
  const DebugFrame* innerAddress;
  {
    DebugFrame inner("inner");
    innerAddress = &inner;
    EXPECT_EQ((std::vector<std::string>{"inner", "outer"}), OpenFrameNames());
  }
  EXPECT_EQ((std::vector<std::string>{"outer"}), OpenFrameNames());
  DebugFrame next("next");
  ThreadFrameList* list = DebugFrameRegistry::GetThreadFrames();
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(&next, list->slots[1]);  // the inner frame's slot
  (void)innerAddress;
}

TEST(DebugFrame, AThreadWithoutFramesGetsNullAndTheRegistryExists) {
  // Starts as a non-null marker, so a null afterwards proves the thread stored the result.
  ThreadFrameList* seen = reinterpret_cast<ThreadFrameList*>(1);
  std::thread([&] { seen = DebugFrameRegistry::GetThreadFrames(); }).join();
  EXPECT_EQ(nullptr, seen);
  // Passing false creates nothing, so a non-null result means the registry was already there.
  DebugFrameRegistry* r = ProcessFrameRegistry(false);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(3u, r->kind);
  EXPECT_EQ(366u, r->capacity);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r), JovpIndex::GetSlot(JovpIndex::kSlotDebugFrames));
}

TEST(DebugFrame, EachThreadSeesOnlyItsOwnFrames) {
  constexpr i32 kThreads = 50;
  // Used twice per thread: the first wait holds everyone until all 50 frames are open, the second
  // keeps each frame open until every thread has compared its list.
  std::barrier allOpen(kThreads);
  std::atomic<i32> wrong{0};
  std::vector<std::thread> threads;
  for (i32 t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "thread " + std::to_string(t);
      DebugFrame frame(name.c_str());
      allOpen.arrive_and_wait();  // every frame is open at once
      if (OpenFrameNames() != std::vector<std::string>{name}) ++wrong;
      allOpen.arrive_and_wait();
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

TEST(DebugFrame, ThreadsThatComeAndGoNeverUseUpTheRegistry) {
  std::atomic<i32> unregistered{0};
  // Far more threads than the 366 entries, but joined one by one. Without entries being given back
  // at thread end, later frames would find no list and be counted as unregistered.
  for (i32 i = 0; i < 2000; ++i) {
    std::thread([&] {
      DebugFrame frame("short-lived");
      ThreadFrameList* list = DebugFrameRegistry::GetThreadFrames();
      if (list == nullptr || list->slots[0] != &frame) ++unregistered;
    }).join();
  }
  EXPECT_EQ(0, unregistered.load());
  // entriesUsed never shrinks, so it shows the peak; staying under 366 means freed entries were
  // taken again.
  EXPECT_LT(ProcessFrameRegistry(false)->entriesUsed.load(), 366u);
}

}  // namespace
}  // namespace lw::exchange
