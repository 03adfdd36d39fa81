// The "TUEV" event of a first report, delivered to a stand-in mesh library copied into a private folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/diagnostics/debug_frame.h"
#include "exchange/diagnostics/diagnostics_test_util.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/diagnostics/flow_internal.h"
#include "exchange/machine/machine_id.h"
#include "exchange/testing/exchange_test_access.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

namespace fs = std::filesystem;
using records::QornLibClient;

u32 g_flags = 0;
bool g_known = true;
// Bytes 1 to 3 are 0, so byte 0 alone keeps the first word from being 0. The last test relies on
// this to have the id left out.
u8 g_id[16] = {0x11, 0, 0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

// Fills in flags and id even when g_known is false; ReadFlowFlags clears both again in that case.
bool TestFlags(u32* flags, u8 installationId[16]) {
  *flags = g_flags;
  std::memcpy(installationId, g_id, 16);
  return g_known;
}

struct Event {
  std::vector<i32> args;  // the six integer arguments
  std::vector<u8> id;
  std::vector<u8> record;
};

// Gives each test its own copy of the stub library and points the reporter at it. Whether a flow
// point was reported is remembered for the whole process, so each test needs flow points of its
// own.
class FlowEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path target = fs::path(folder_.path()) / "Skarrow.dll";
    fs::copy_file(MESH_STUB_PATH, target);
    // Replaces the copied mode with owner-only access, so the group and other write check before
    // loading passes whatever mode the built stub has.
    fs::permissions(target, fs::perms::owner_all);
    stubPath_ = target.string();
    // Also drops the cached export. Without that, events would still go to the stub loaded by an
    // earlier test.
    lw::exchange::testing::SetMeshFolder(folder_.path());
    SetFlowFlagsProvider(&TestFlags);
    g_flags = kFlowFlagEvents;
    g_known = true;
  }
  void TearDown() override {
    SetFlowFlagsProvider(nullptr);
    lw::exchange::testing::SetMeshFolder("");
  }

  // What the stub received (it stays loaded once the reporter loaded it).
  i32 EventCount() {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so null means that no
    // event was delivered. The dlclose below releases just this extra reference.
    void* h = dlopen(stubPath_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return 0;
    auto count = reinterpret_cast<int (*)()>(dlsym(h, "Skarrow_EventCount"));
    const i32 n = count();
    dlclose(h);
    return n;
  }
  Event LastEvent() {
    Event e;
    void* h = dlopen(stubPath_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return e;
    auto last = reinterpret_cast<int (*)(int*, u8*, u8*, int)>(dlsym(h, "Skarrow_LastEvent"));
    e.args.resize(6);
    e.id.resize(16);
    e.record.resize(65536);
    // The stub returns the record's length, and the buffer shrinks to it, so the size of e.record
    // can be compared with the length argument.
    e.record.resize(static_cast<size_t>(last(e.args.data(), e.id.data(), e.record.data(), 65536)));
    dlclose(h);
    return e;
  }

  // Returns -999 for a missing field, a value no check expects, so an absent field isn't mistaken
  // for one holding 0.
  static i32 LongField(const std::vector<u8>& record, u32 id) {
    const u8* data = nullptr;
    i32 length = 0;
    if (!QornLibClient::FindFieldInRecord(record.data(), static_cast<i32>(record.size()), id, &data, &length)) {
      return -999;
    }
    return QornLibClient::FieldToLong(data, length, 'E');
  }

  testing_util::DiagnosticsFolder folder_;
  std::string stubPath_;
};

TEST_F(FlowEventTest, TheFirstReportOfAFlowPointIsForwardedOnce) {
  DebugFrame frame("forwarding");
  ReportError(3001, 2, kFlowKindOs);
  ASSERT_EQ(1, EventCount());
  const Event e = LastEvent();
  // The six integers in call order, without the two pointers: the second is the record's length,
  // and 1 and 261 are the fixed values Send passes.
  EXPECT_EQ((std::vector<i32>{0, static_cast<i32>(e.record.size()), 1, 261, 0, 0}), e.args);
  EXPECT_EQ(std::vector<u8>(g_id, g_id + 16), e.id);
  ASSERT_GE(e.record.size(), 8u);
  EXPECT_EQ(0, std::memcmp(e.record.data(), "TUEV", 4));
  struct Expect {
    u32 field;
    i32 value;
  } fields[] = {{100, 1001}, {102, 36}, {103, 604800}, {300, 17}, {304, static_cast<i32>(plat::CurrentProcessId())},
                {301, 261},  {308, static_cast<i32>(plat::CurrentThreadId())}, {369, 3001}, {370, 2}, {371, 0}};
  for (const Expect& f : fields) EXPECT_EQ(f.value, LongField(e.record, f.field)) << f.field;
  const u8* data = nullptr;
  i32 length = 0;
  ASSERT_TRUE(QornLibClient::FindFieldInRecord(e.record.data(), static_cast<i32>(e.record.size()), 350, &data,
                                               &length));
  EXPECT_EQ("No such file or directory", std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
  ASSERT_TRUE(QornLibClient::FindFieldInRecord(e.record.data(), static_cast<i32>(e.record.size()), 107, &data,
                                               &length));
  EXPECT_EQ(0, std::memcmp(data, g_id, 16));
  ASSERT_TRUE(QornLibClient::FindFieldInRecord(e.record.data(), static_cast<i32>(e.record.size()), 113, &data,
                                               &length));
  EXPECT_EQ(std::string(ProcessMachineIdText()), std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
  EXPECT_EQ(26, length);
  // The thread's frame travels embedded.
  const std::string bytes(e.record.begin(), e.record.end());
  EXPECT_NE(std::string::npos, bytes.find("DBUG"));
  EXPECT_NE(std::string::npos, bytes.find("forwarding"));

  // The reported flag belongs to the flow point's chain and not to a record. Code 3 therefore
  // creates a second record but no second event.
  ReportError(3001, 2, kFlowKindOs);
  ReportError(3001, 3, kFlowKindOs);  // another code of the same flow point: not a first report either
  EXPECT_EQ(1, EventCount());
}

// 100 frames of over 1000 bytes each far exceed the limit. EmbedFrame adds a frame before it
// compares the length, so the record ends at or just past the limit, by less than one frame: the
// 1100 covers 1000 bytes of text plus the framing.
TEST_F(FlowEventTest, ManyFramesAreCappedNear32000Bytes) {
  std::vector<std::unique_ptr<DebugFrame>> frames;
  std::vector<std::unique_ptr<DebugFrameParam>> params;
  const std::string big(1000, 'b');
  for (i32 i = 0; i < 100; ++i) {
    frames.push_back(std::make_unique<DebugFrame>("big"));
    params.push_back(std::make_unique<DebugFrameParam>(5, nullptr, kDebugValueText, big.c_str()));
    frames.back()->AddParam(params.back().get());
  }
  ReportFlowPoint(3002);
  ASSERT_EQ(1, EventCount());
  const Event e = LastEvent();
  EXPECT_GE(e.record.size(), static_cast<size_t>(internal::kEventFrameLimit));
  EXPECT_LT(e.record.size(), static_cast<size_t>(internal::kEventFrameLimit) + 1100);
}

// A report marks its flow point as seen whether or not it can be forwarded, so turning events on
// later doesn't bring back a missed first report.
TEST_F(FlowEventTest, NothingIsForwardedWithoutTheFlagOrTheExchange) {
  g_flags = 0;
  ReportFlowPoint(3003);
  g_flags = kFlowFlagEvents;
  g_known = false;
  ReportFlowPoint(3004);
  EXPECT_EQ(0, EventCount());
  g_known = true;
  ReportFlowPoint(3003);  // seen before: its first report was not forwarded, and none later is
  EXPECT_EQ(0, EventCount());
}

TEST_F(FlowEventTest, AMissingLibraryIsLookedForAgainAtTheNextEvent) {
  fs::remove(stubPath_);
  // The lookup fails at stat and caches nothing. This event is lost, and since 3005 now counts as
  // reported, the retry below needs a new flow point.
  ReportFlowPoint(3005);
  EXPECT_EQ(0, EventCount());
  fs::copy_file(MESH_STUB_PATH, stubPath_);
  fs::permissions(stubPath_, fs::perms::owner_all);
  ReportFlowPoint(3006);
  EXPECT_EQ(1, EventCount());
}

TEST_F(FlowEventTest, ALibraryOthersCouldChangeIsNotLoaded) {
  // Adds group write to the owner-only mode, which is enough for Trustworthy to refuse the file
  // before it is loaded.
  fs::permissions(stubPath_, fs::perms::group_write, fs::perm_options::add);
  ReportFlowPoint(3007);
  EXPECT_EQ(0, EventCount());
}

TEST_F(FlowEventTest, StartAndSendAnEventOfOurOwn) {
  QornLibClient record;
  StartEventRecord(&record);
  record.AddLong(301, 5);
  // SendEventToMesh looks neither at the event flag nor at the first-report rule; it takes the id
  // from the provider and passes on the library's result.
  EXPECT_EQ(7, SendEventToMesh(&record));  // the stub's answer
  const Event e = LastEvent();
  EXPECT_EQ(1001, LongField(e.record, 100));
  EXPECT_EQ(5, LongField(e.record, 301));
  g_id[0] = 0;  // an installation id whose first word is 0 is left out
  QornLibClient second;
  StartEventRecord(&second);
  EXPECT_EQ(0u, second.HasField(107));
  // SetUp doesn't restore g_id, so it is put back here for the tests that expect field 107.
  g_id[0] = 0x11;
}

}  // namespace
}  // namespace lw::exchange
