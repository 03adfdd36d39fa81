// The service thread answering a requester in another process: requests posted into fixed ring 3,
// replies read from fixed ring 4, and the trace ring mapped through /proc/<pid>/fd/<n>. Crash point
// requests go through the same thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <map>
#include <sstream>

#include "exchange/debug/debug_test_util.h"
#include "exchange/testing/exchange_test_util.h"
#include "exchange/describe/process_description.h"
#include "platform/clock.h"
#include "platform/testing/poll_until.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using testing::ChildPipes;
using testing::DebugMallTest;
using testing::DebugRequest;
using testing::FieldName;
using testing::FieldText;
using testing::NoControlFile;
using testing::ReadReplies;

::testing::Environment* const kDebugServiceXprocCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

constexpr u64 kReplyBoundMs = 20000;

// The texts of the "DATS" records in the trace ring of process `pid`, mapped the way an outside reader
// does: the descriptor number, ring size and mapping size come from the reply to request 300.
std::vector<std::string> TraceTexts(u32 pid, const std::vector<u8>& reply) {
  std::vector<std::string> texts;
  const int fd_number = std::atoi(FieldText(reply, kDebugRingFdField).c_str());
  const u32 size = static_cast<u32>(std::atol(FieldText(reply, kDebugRingSizeField).c_str()));
  const u32 map_size = static_cast<u32>(std::atol(FieldText(reply, kDebugMapSizeField).c_str()));
  if (size == 0 || map_size < size + 64) return texts;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd_number);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return texts;
  void* view = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return texts;
  u8* base = static_cast<u8*>(view);
  const Ring ring(reinterpret_cast<RingHeader*>(base + size), nullptr, base, base + map_size);
  u32 cursor = 0;
  for (int n = 0; n < 1000 && ring.valid(); ++n) {
    records::QornLibClient r;
    if (ReadNextRecord(ring, &cursor, &r, 0) != kReadDelivered) break;
    const std::vector<u8> bytes(r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength());
    texts.push_back(FieldText(bytes, 120));
  }
  munmap(view, map_size);
  return texts;
}

// "TAG:n": the tag of the first embedded record and how many there are ("-:0" for none).
std::string EmbeddedSummary(const std::vector<u8>& reply) {
  const auto embedded = testing_util::Embedded(reply.data(), static_cast<i32>(reply.size()));
  if (embedded.empty() || embedded[0].size() < 4) return "-:0";
  return std::string(embedded[0].begin(), embedded[0].begin() + 4) + ":" + std::to_string(embedded.size());
}

// The requester: posts the requests, waits for the replies to the keyed ones and a final marker, and
// writes one line a reply ("key code pid thread f120 name102 ms") and one a trace text to `out`.
int Requester(const MallOptions& options, const ChildPipes& pipes, int out, u32 server) {
  pipes.AwaitRelease();
  auto mall = Mall::Open(options);
  if (mall == nullptr) return 10;
  u32 cursor = mall->FixedRing(4).WritePos();
  std::ostringstream lines;
  struct Sent {
    i32 code;
    const char* key;
    i32 function;
    u32 target;
  };
  const Sent sent[] = {
      {300, "k1", 0, 0},          {kDescribeFlowHistory, "k2", 0, 0}, {70000, "k3", 0, server},
      {300, "other", 0, server + 1}, {300, "f1", 1, 0},                 {12345, "unknown", 0, 0},
      {kDescribeThreads, "d0", 0, 0},   {kDescribeWorkingSet, "d1", 0, 0},  {kDescribeModules, "d2", 0, 0},
      {kDescribeCounters, "d3", 0, 0},  {kDescribeModules, "d2f1", 1, 0},
      {300, "last", 0, 0},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Sent& s : sent) {
    records::QornLibClient r;
    DebugRequest(&r, s.code, s.key, s.function, s.target);
    if (mall->PostFixedRing(3, r) != 1) return 11;
  }
  std::vector<u8> trace_reply;
  bool last = false;
  plat::test_support::PollUntil(
      [&] {
        for (const auto& reply : ReadReplies(mall.get(), &cursor)) {
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
          const std::string key = FieldText(reply, 102);
          lines << "reply " << key << " " << FieldText(reply, 100) << " " << FieldText(reply, 110) << " "
                << FieldText(reply, 112) << " " << FieldText(reply, 120) << " " << FieldName(reply, 102) << " " << ms
                << " " << EmbeddedSummary(reply) << " " << FieldText(reply, 2101) << "\n";
          if (key == "k1") trace_reply = reply;
          last = last || key == "last";
        }
        return last;
      },
      std::chrono::milliseconds(kReplyBoundMs), std::chrono::milliseconds(5));
  for (const std::string& text : TraceTexts(server, trace_reply)) lines << "trace " << text << "\n";
  mall.reset();
  testing::RemoveOwnSlotTable();
  const std::string text = lines.str();
  return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 12;
}

// The requester is forked before the billboard exists and before this process starts any thread.
class DebugServiceXprocTest : public DebugMallTest {
 protected:
  void BeforePublish() override {
    ASSERT_EQ(pipe(out_), 0);
    server_ = plat::CurrentProcessId();
    const MallOptions options = options_;
    child_ = testing::Fork([&] {
      close(out_[0]);
      return Requester(options, pipes_, out_[1], server_);
    });
    close(out_[1]);
  }
  void TearDown() override {
    if (out_[0] >= 0) close(out_[0]);
    if (child_ > 0) testing::WaitChild(child_, testing::kBoundMs);
    DebugMallTest::TearDown();
  }
  // Everything the requester wrote, once it has ended.
  std::string RequesterOutput() {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(out_[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    EXPECT_EQ(testing::WaitChild(child_, testing::kBoundMs), 0);
    child_ = -1;
    return text;
  }

  ChildPipes pipes_;
  int out_[2] = {-1, -1};
  pid_t child_ = -1;
  u32 server_ = 0;
};

TEST_F(DebugServiceXprocTest, ARequesterInAnotherProcessGetsRepliesAndMapsTheTraceRing) {
  {
    QueryExchangeDebug debug(billboard_.get(), NoControlFile());
    ASSERT_EQ(debug.StartTrace(nullptr, 1u << 16), 1);
    debug.LogText(7, "hello from the owner");
    debug.LogPair(8, "name=", "value");
    debug.LogNumber(9, -12);
    IgnoreEntry e;
    e.text = "listed";
    debug.ignore_list().Add(e);
    ASSERT_TRUE(debug.StartService());
    EXPECT_FALSE(debug.StartService());
    pipes_.Release();
    const std::string text = RequesterOutput();

    std::map<std::string, std::vector<std::string>> replies;
    std::vector<std::string> traces;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "trace") {
        traces.push_back(line.substr(6));
        continue;
      }
      std::vector<std::string> fields;
      std::string w;
      while (words >> w) fields.push_back(w);
      ASSERT_EQ(fields.size(), 9u) << line;
      replies[fields[0]] = fields;
      // The service polls every 100 ms; the bound only keeps a broken service from hanging the test.
      std::cout << "reply " << fields[0] << " after " << fields[6] << " ms\n";
    }
    const std::string pid = std::to_string(server_);
    // k1, k2, k3, the four descriptions and last; not "other", "f1", "d2f1" or "unknown"
    ASSERT_EQ(replies.size(), 8u) << text;
    for (const char* key : {"k1", "k2", "k3", "d0", "d1", "d2", "d3", "last"}) {
      SCOPED_TRACE(key);
      ASSERT_EQ(replies.count(key), 1u);
      EXPECT_EQ(replies[key][2], pid);
      EXPECT_NE(replies[key][3], pid);  // answered on the service thread
      EXPECT_EQ(replies[key][5], "RequestKey");
    }
    EXPECT_EQ(replies["k1"][1], "300");
    EXPECT_EQ(replies["k1"][4], "65536");
    EXPECT_EQ(replies["k2"][1], "25001");
    EXPECT_EQ(replies["k3"][1], "70000");
    // The process descriptions, answered once each by the same service thread.
    EXPECT_EQ(replies["d0"][1], "140200");
    EXPECT_EQ(replies["d0"][7].substr(0, 5), "THRD:") << text;  // at least the main and service threads
    EXPECT_GE(std::atoi(replies["d0"][7].substr(5).c_str()), 2) << text;
    EXPECT_EQ(replies["d1"][1], "140201");
    EXPECT_NE(replies["d1"][8], "-") << text;  // the resident-size limit
    EXPECT_EQ(replies["d2"][1], "140202");
    EXPECT_EQ(replies["d2"][7].substr(0, 5), "MODU:") << text;
    EXPECT_EQ(replies["d3"][1], "140203");
    EXPECT_EQ(replies["d3"][8], "-");
    EXPECT_EQ(traces, (std::vector<std::string>{"hello from the owner", "name=value", "-12"})) << text;
  }
  // The object's end stopped the service through the billboard's stop flag.
  EXPECT_EQ(billboard_->area()[billboard::kAreaDebugStopByte] & billboard::kAreaDebugStopBit,
            billboard::kAreaDebugStopBit);
}

using DebugServiceTest = DebugMallTest;

// Posts `request` into ring 3 followed by a marker, and waits for the marker's reply.
bool PostAndSettle(Mall* mall, records::QornLibClient& request, const char* marker) {
  u32 cursor = mall->FixedRing(4).WritePos();
  records::QornLibClient m;
  DebugRequest(&m, 300, marker);
  if (mall->PostFixedRing(3, request) != 1 || mall->PostFixedRing(3, m) != 1) return false;
  return plat::test_support::PollUntil(
      [&] {
        for (const auto& reply : ReadReplies(mall, &cursor)) {
          if (FieldText(reply, 102) == marker) return true;
        }
        return false;
      },
      std::chrono::milliseconds(kReplyBoundMs), std::chrono::milliseconds(5));
}

void ServiceCrashPointRequest(records::QornLibClient* r, i32 limit) {
  DebugRequest(r, kDebugCrashPoint, nullptr);
  r->AddCString(kDebugRoutineField, "Rt");
  r->AddCString(kDebugDetailField, "Dt");
  r->AddLong(kDebugLimitField, static_cast<u32>(limit));
}

TEST_F(DebugServiceTest, CrashPointRequestsThroughTheRingNeedTheOwnersConsent) {
  QueryExchangeDebug debug(billboard_.get(), NoControlFile());
  ASSERT_TRUE(debug.StartService());
  records::QornLibClient r;
  ServiceCrashPointRequest(&r, 7);
  ASSERT_TRUE(PostAndSettle(mall(), r, "m1"));
  EXPECT_TRUE(debug.crash_points().Empty());

  debug.AllowRemoteCrashPoints(true);
  ASSERT_TRUE(PostAndSettle(mall(), r, "m2"));
  ServiceCrashPointRequest(&r, 3);
  ASSERT_TRUE(PostAndSettle(mall(), r, "m3"));
  auto points = debug.crash_points().Snapshot();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].limit, 3);
  ServiceCrashPointRequest(&r, 0);
  ASSERT_TRUE(PostAndSettle(mall(), r, "m4"));
  EXPECT_TRUE(debug.crash_points().Empty());

  // Stopped, and started again: requests posted meanwhile are not served.
  debug.StopService();
  EXPECT_FALSE(debug.ServiceRunning());
  DebugRequest(&r, 300, "while stopped");
  ASSERT_EQ(mall()->PostFixedRing(3, r), 1);
  u32 cursor = mall()->FixedRing(4).WritePos();
  ASSERT_TRUE(debug.StartService());
  records::QornLibClient none;
  DebugRequest(&none, 12345, nullptr);
  ASSERT_TRUE(PostAndSettle(mall(), none, "m5"));
  for (const auto& reply : ReadReplies(mall(), &cursor)) EXPECT_NE(FieldText(reply, 102), "while stopped");
}

TEST_F(DebugServiceTest, TheStopFlagInTheBillboardAreaEndsTheServiceWhicheverSideSetsIt) {
  QueryExchangeDebug debug(billboard_.get(), NoControlFile());
  ASSERT_TRUE(debug.StartService());
  std::atomic_ref<u8>(billboard_->area()[billboard::kAreaDebugStopByte])
      .fetch_or(billboard::kAreaDebugStopBit, std::memory_order_acq_rel);
  plat::test_support::PollUntil([&] { return !debug.ServiceRunning(); }, std::chrono::milliseconds(testing::kBoundMs),
                                std::chrono::milliseconds(5));
  EXPECT_FALSE(debug.ServiceRunning());
  // Started again: the flag is cleared and requests are served.
  ASSERT_TRUE(debug.StartService());
  records::QornLibClient none;
  DebugRequest(&none, 12345, nullptr);
  EXPECT_TRUE(PostAndSettle(mall(), none, "after the restart"));
}

TEST_F(DebugServiceTest, ALappedCursorGoesOnAtTheOldestRecord) {
  QueryExchangeDebug debug(billboard_.get(), NoControlFile());
  ASSERT_TRUE(debug.StartService());
  // More than the ring holds, faster than one pass: the service is lapped and must carry on.
  records::QornLibClient filler;
  DebugRequest(&filler, 12345, nullptr);
  filler.AddString(300, std::vector<u8>(4000, 'f').data(), 4000);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(mall()->PostFixedRing(3, filler), 1);
  records::QornLibClient none;
  DebugRequest(&none, 12345, nullptr);
  EXPECT_TRUE(PostAndSettle(mall(), none, "after the lap"));
}

}  // namespace
}  // namespace lw::exchange
