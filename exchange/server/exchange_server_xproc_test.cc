// The serving side against real clients in forked processes (each with a billboard of its own and the
// client side's request objects): the run control's stop, the idle budget, claims seen through the ring,
// the reply-size table (side record inline or in a file, the body embedded, paced with the client's
// acknowledgements, in a reply file, in parts), a request side file inlined and a foreign path refused,
// the envelope of a client killed while its large request waits passed over, a client killed during a
// paced reply and a client that never acknowledges.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/mall/mall.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/side_files.h"
#include "exchange/ring/ring_records.h"
#include "exchange/billboard/billboard_layout.h"
#include "exchange/server/exchange_server.h"
#include "exchange/server/query_exchange_task.h"
#include "exchange/server/request_claims.h"
#include "exchange/server/server_settings.h"
#include "exchange/server/server_test_util.h"
#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"
#include "exchange/testing/server_test_access.h"
#include "exchange/ring/ring_layout.h"
#include "platform/futex.h"
#include "platform/process_alive.h"
#include "platform/runtime_folder.h"
#include "platform/clock.h"
#include "platform/testing/poll_until.h"
#include "platform/testing/thread_park.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using testing::Fork;
using testing::kBoundMs;
using testing::WaitChild;

::testing::Environment* const kExchangeServerXprocCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

std::atomic<pid_t> g_kill_after_first_part{0};
std::atomic<u64> g_killed_at{0};

void KillClientAfterFirstPart(u32 part, u32) {
  const pid_t pid = g_kill_after_first_part.load();
  if (part == 0 && pid > 0) {
    kill(pid, SIGKILL);
    g_killed_at = plat::MonotonicNs();
  }
}

// A client process: its own billboard, one test request (RequestOnce's exit codes; 10 no mall).
int Client(const MallOptions& options, u32 seed, size_t request_bytes, u32 reply_bytes, u32 side_bytes) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(options);
  b->Publish(0, nullptr, 0, 0);
  if (b->mall() == nullptr) return 10;
  const int code = testing::RequestOnce(b.get(), seed, request_bytes, reply_bytes, side_bytes, kBoundMs / 1000);
  b.reset();
  testing::RemoveOwnSlotTable();
  return code;
}

// The client's side of a paced reply, played by the test: the reply ring's counter, an acknowledgement,
// and giving the request up (its ring record marked done, the server's waits woken), as a client does.
u32* ReplyCounterOf(Mall* mall) {
  u32 at = 0;
  std::memcpy(&at, mall->base() + mall::kReplyRingOffset, 4);
  return reinterpret_cast<u32*>(mall->base() + at + offsetof(RingHeader, reply_counter));
}
void AcknowledgeAsClient(Mall* mall, u32 times) {
  u32* counter = ReplyCounterOf(mall);
  __atomic_fetch_add(counter, times, __ATOMIC_ACQ_REL);
  plat::FutexWake(counter, 1 << 30);
}
void GiveUpAsClient(Mall* mall, u32 pos) {
  Ring ring = mall->RequestRing();
  (void)ring.SwapTagFromAny(pos, {TagWord("QERS")}, TagWord("QERD"));
  plat::FutexWake(ReplyCounterOf(mall), 1 << 30);
}

// The part hook of AClientThatGivesUpEndsEveryWaitOfItsServerAtOnce: after each part the client
// acknowledges (part 0 with the envelope before it), except at part g_give_up_at_part, where it gives the
// request up instead.
std::atomic<Mall*> g_hook_mall{nullptr};
std::atomic<u32> g_hook_pos{0};
std::atomic<i32> g_give_up_at_part{-1};
// A ring append hook: the client gives the request up while the server's envelope goes into the ring.
void GiveUpInAppend() { GiveUpAsClient(g_hook_mall.load(), g_hook_pos.load()); }

void AcknowledgeOrGiveUp(u32 part, u32) {
  if (static_cast<i32>(part) == g_give_up_at_part.load()) {
    GiveUpAsClient(g_hook_mall.load(), g_hook_pos.load());
  } else {
    AcknowledgeAsClient(g_hook_mall.load(), part == 0 ? 2 : 1);
  }
}

// How often the flow point has been reported in this process (code 0, kind 2).
i32 ServerFlowCount(u32 flow_point) {
  FlowRecordSnapshot snap;
  return GetFlowRecord(flow_point, 0, kFlowKindNone, &snap) ? snap.count : -1;
}

class ServerTest : public testing::BillboardTest {
 protected:
  void SetUp() override {
    BillboardTest::SetUp();
    SetExchangeSpoolFolder(spool_.path() + "/spool");
    ASSERT_TRUE(plat::MakePrivateFolder(ExchangeSpoolFolder()).ok());
    billboard_ = Published();
    ASSERT_NE(billboard_->mall(), nullptr) << log_;
    mall_ = billboard_->mall();
    server_ = std::make_unique<ExchangeServer>(billboard_.get());
    cursor_ = mall_->RequestRing().WritePos();
    saved_ = GetServerSettings();
    ServerSettings s = saved_;
    s.idle_wait_ms = 50;
    SetServerSettings(s);
  }
  void TearDown() override {
    SetServerSettings(saved_);
    lw::exchange::testing::SetReplyPartHook(nullptr);
    for (pid_t p : children_) {
      if (waitpid(p, nullptr, WNOHANG) == 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      testing::RemoveObjectsOf(p);
    }
    server_.reset();
    billboard_.reset();
    testing_util::SegmentCleanup({}).TearDown();
    SetExchangeSpoolFolder("");
    BillboardTest::TearDown();
  }

  pid_t StartClient(u32 seed, size_t request_bytes, u32 reply_bytes, u32 side_bytes) {
    const MallOptions options = options_;
    const pid_t p = Fork([=] { return Client(options, seed, request_bytes, reply_bytes, side_bytes); });
    children_.push_back(p);
    return p;
  }

  // Takes the next request (bounded) into envelope_/desc_.
  bool TakeNext() {
    const u64 until = plat::MonotonicNs() + kBoundMs * 1000000ull;
    while (plat::MonotonicNs() < until) {
      i32 stop = 0;
      if (server_->GetNextRequest(&cursor_, &envelope_, desc_.get(), &stop) == 1 && stop == 0) return true;
    }
    return false;
  }

  // Serves the next test request as it asks; the outcome of the reply.
  ReplyOutcome ServeOne() {
    ReplyOutcome out;
    desc_ = std::make_unique<QueryExchangeRequestDesc>(billboard_.get());
    if (!TakeNext()) {
      ADD_FAILURE() << "no request came";
      return out;
    }
    EXPECT_EQ(TakeS(desc_.get(), 0, 0), 1);
    const u8* data = nullptr;
    i32 n = 0;
    EXPECT_TRUE(reply::FirstEmbedded(envelope_.GetTxBuffer(), static_cast<size_t>(envelope_.GetTxLength()), &data, &n));
    const testing::TestAsk ask = testing::ReadTestRequest(data, static_cast<size_t>(n));
    EXPECT_TRUE(ask.ok);
    const std::vector<u8> reply = testing::PatternRecord("RPLY", ask.seed, ask.reply_bytes);
    records::QornLibClient r, side;
    r.AttachTxBuffer(const_cast<u8*>(reply.data()), static_cast<i32>(reply.size()), 1);
    if (ask.side_bytes > 0) {
      const std::vector<u8> s = testing::PatternRecord("SIDE", ask.seed, ask.side_bytes);
      side.AttachTxBuffer(const_cast<u8*>(s.data()), static_cast<i32>(s.size()), 1);
    }
    server_->ReplyToDesc(*desc_, &r, ask.side_bytes > 0 ? &side : nullptr, &out);
    return out;
  }

  std::string TagAt(u32 pos) {
    std::vector<u8> body;
    Ring ring = mall_->RequestRing();
    if (ring.ReadAt(pos, &body) != 1 || body.size() < 4) return "";
    return std::string(body.begin(), body.begin() + 4);
  }

  bool SpoolEmpty() {
    std::error_code ec;
    return std::filesystem::is_empty(ExchangeSpoolFolder(), ec);
  }
  size_t SpoolFiles() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(ExchangeSpoolFolder(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // A process that lives on without reading anything, until the test kills it.
  pid_t StartIdleProcess() {
    const pid_t p = Fork([] {
      for (;;) pause();
      return 0;
    });
    children_.push_back(p);
    return p;
  }

  // Takes and claims the envelope appended at `pos`, then (after `after_claim`) replies `reply_bytes`
  // (and a side record of `side_bytes`) to it.
  ReplyOutcome ReplyTo(u32 pos, u32 reply_bytes, u32 side_bytes, const std::function<void()>& after_claim = {}) {
    ReplyOutcome out;
    desc_ = std::make_unique<QueryExchangeRequestDesc>(billboard_.get());
    if (!TakeNext() || desc_->ring_pos != pos || TakeS(desc_.get(), 0, 0) != 1) {
      ADD_FAILURE() << "the request at " << pos << " was not taken";
      return out;
    }
    if (after_claim) after_claim();
    const std::vector<u8> reply = testing::PatternRecord("RPLY", 1, reply_bytes);
    const std::vector<u8> side_bytes_record = side_bytes > 0 ? testing::PatternRecord("SIDE", 1, side_bytes) : std::vector<u8>();
    records::QornLibClient r, side;
    r.AttachTxBuffer(const_cast<u8*>(reply.data()), static_cast<i32>(reply.size()), 1);
    side.AttachTxBuffer(const_cast<u8*>(side_bytes_record.data()), static_cast<i32>(side_bytes_record.size()), 1);
    server_->ReplyToDesc(*desc_, &r, side_bytes > 0 ? &side : nullptr, &out);
    return out;
  }

  // An envelope appended by hand, as a client would.
  u32 AppendEnvelope(const ExchangeAddress& address, const char* side_path = nullptr) {
    records::QornLibClient env;
    env.StartRecord("QERQ");
    env.AddString(105, reinterpret_cast<const u8*>("TEST"), 4);
    env.AddString(109, reinterpret_cast<const u8*>(address.words), 32);
    if (side_path != nullptr) {
      env.AddCString(127, side_path);
    } else {
      const std::vector<u8> rec = testing::TestRequest(1, 200, 100, 0);
      env.EmbedRecordBytes(rec.data(), static_cast<i32>(rec.size()));
    }
    Ring ring = mall_->RequestRing();
    u32 pos = 0;
    EXPECT_EQ(AppendRecord(ring, env, RequestKey(address), &pos), 1);
    return pos;
  }

  testing_util::TempFolder spool_;
  std::unique_ptr<QueryExchangeBillboard> billboard_;
  Mall* mall_ = nullptr;
  std::unique_ptr<ExchangeServer> server_;
  u32 cursor_ = 0;
  records::QornLibClient envelope_;
  std::unique_ptr<QueryExchangeRequestDesc> desc_;
  std::vector<pid_t> children_;
  ServerSettings saved_;
};

TEST_F(ServerTest, RunControlThreeStopsWithAnEmptyBufferAndIdlePassesGiveZero) {
  QueryExchangeRequestDesc desc(billboard_.get());
  envelope_.StartRecord("JUNK");
  Mall::WriteTriple(mall_->base(), mall::kRunControl, 3);
  i32 stop = 0;
  EXPECT_EQ(server_->GetNextRequest(&cursor_, &envelope_, &desc, &stop), 1);
  EXPECT_EQ(stop, 1);
  EXPECT_EQ(envelope_.GetTxLength(), 0);
  Mall::WriteTriple(mall_->base(), mall::kRunControl, 0);
  // Nothing in the ring: five idle waits, then 0 and no request.
  EXPECT_EQ(server_->GetNextRequest(&cursor_, &envelope_, &desc, &stop), 0);
  EXPECT_EQ(stop, 0);
  EXPECT_FALSE(desc.ring_pos_valid);
}

// What a client reads of a reply is the envelope the record writer makes of it: the request's address
// as it came (a key-less one too) and the body embedded, for every body that goes whole and unpaced.
TEST_F(ServerTest, AWholeReplysEnvelopeIsTheRecordWritersBytes) {
  const u32 size = mall_->ReplyRing().size();
  ExchangeAddress self;
  self.words[1] = static_cast<u32>(getpid());
  struct Case {
    u32 reply;  // 0: no reply record
    i32 address_len;
  } cases[] = {{0, 32}, {200, 32}, {200, 20}, {4000, 32}, {size / 64, 32}};
  for (const Case& c : cases) {
    // A caller that asks for no outcome gets the same reply, and its request is ended alike.
    for (const bool with_outcome : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "reply " << c.reply << " address " << c.address_len
                                        << (with_outcome ? " with" : " without") << " an outcome");
      records::QornLibClient request, r, expected;
      request.StartRecord("QERQ");
      request.AddString(kEnvelopeAddress, reinterpret_cast<const u8*>(self.words), c.address_len);
      const std::vector<u8> reply = c.reply > 0 ? testing::PatternRecord("RPLY", 1, c.reply) : std::vector<u8>();
      if (!reply.empty()) r.AttachTxBuffer(const_cast<u8*>(reply.data()), static_cast<i32>(reply.size()), 1);
      expected.StartRecord("QERP");
      expected.AddString(kReplyRequestAddress, reinterpret_cast<const u8*>(self.words), c.address_len);
      if (!reply.empty()) expected.EmbedRecordBytes(reply.data(), static_cast<i32>(reply.size()));
      const u32 pos = AppendEnvelope(self);
      ReplyOutcome out;
      ASSERT_EQ(server_->Reply(&request, reply.empty() ? nullptr : &r, pos, true, nullptr, with_outcome ? &out : nullptr), 1);
      if (with_outcome) {
        EXPECT_EQ(out.client_pid, c.address_len == 32 ? self.words[1] : 0u);
      }
      EXPECT_EQ(TagAt(pos), "QERD");
      std::vector<u8> posted;
      ASSERT_EQ(mall_->ReplyRing().ReadRecent(1, [&](u32, const std::vector<u8>& body) { posted = body; }), 1);
      EXPECT_EQ(posted, std::vector<u8>(expected.GetTxBuffer(), expected.GetTxBuffer() + expected.GetTxLength()));
    }
  }
}

// A reply cut short (its client has ended before the side record's file was written) ends the request
// at its position only when the caller vouched for it: a position passed unmarked may be another
// client's request, which stays as it was.
TEST_F(ServerTest, AReplyCutShortMarksItsRecordOnlyWhenTheCallerVouchesForThePosition) {
  const pid_t ended = Fork([] { return 0; });
  ASSERT_EQ(WaitChild(ended, kBoundMs), 0);
  ExchangeAddress gone;
  gone.words[1] = static_cast<u32>(ended);
  const std::vector<u8> reply = testing::PatternRecord("RPLY", 1, 300);
  const std::vector<u8> side_bytes = testing::PatternRecord("SIDE", 1, 5000);
  for (const bool mark : {false, true}) {
    SCOPED_TRACE(mark ? "marked" : "unmarked");
    ExchangeAddress other;  // the client whose request lies at the position
    other.words[1] = static_cast<u32>(getpid());
    const u32 pos = AppendEnvelope(other);
    records::QornLibClient request, r, side;
    request.StartRecord("QERQ");
    request.AddString(kEnvelopeAddress, reinterpret_cast<const u8*>(gone.words), 32);
    r.AttachTxBuffer(const_cast<u8*>(reply.data()), static_cast<i32>(reply.size()), 1);
    side.AttachTxBuffer(const_cast<u8*>(side_bytes.data()), static_cast<i32>(side_bytes.size()), 1);
    ReplyOutcome out;
    EXPECT_EQ(server_->Reply(&request, &r, pos, mark, &side, &out), 0);
    EXPECT_TRUE(out.stopped);
    EXPECT_EQ(TagAt(pos), mark ? "QERD" : "QERQ");
    EXPECT_TRUE(SpoolEmpty());
  }
}

TEST_F(ServerTest, ClaimsStampTheClaimerAndReleaseOnlyTheirOwnKind) {
  ExchangeAddress a;
  a.words[1] = static_cast<u32>(getpid());
  const u32 pos = AppendEnvelope(a);
  desc_ = std::make_unique<QueryExchangeRequestDesc>(billboard_.get());
  ASSERT_TRUE(TakeNext());
  EXPECT_EQ(desc_->ring_pos, pos);
  EXPECT_EQ(desc_->ring_len, 0);
  ASSERT_EQ(TakeS(desc_.get(), 0, 0), 1);
  EXPECT_EQ(desc_->lock_state, QueryExchangeRequestDesc::kClaimedS);
  Ring ring = mall_->RequestRing();
  records::QornLibClient info;
  ASSERT_EQ(ReadInfoAt(ring, pos, &info), 1);
  i32 pid = 0, tid = 0;
  reply::Long(info.GetTxBuffer(), static_cast<size_t>(info.GetTxLength()), 206, &pid);
  reply::Long(info.GetTxBuffer(), static_cast<size_t>(info.GetTxLength()), 207, &tid);
  EXPECT_EQ(static_cast<u32>(pid), static_cast<u32>(plat::CurrentProcessId()));
  EXPECT_EQ(static_cast<u32>(tid), static_cast<u32>(plat::CurrentThreadId()));
  EXPECT_EQ(desc_->IsStillValid(), 1);

  QueryExchangeRequestDesc second(billboard_.get());
  second.root = desc_->root;
  second.ring_pos = pos;
  second.ring_pos_valid = true;
  EXPECT_EQ(TakeS(&second, 0, 0), 0);  // one winner
  EXPECT_EQ(ReleaseW(desc_.get()), 0);
  EXPECT_EQ(desc_->lock_state, QueryExchangeRequestDesc::kClaimedS);
  EXPECT_EQ(TagAt(pos), "QERS");
  EXPECT_EQ(ReleaseS(desc_.get()), 1);
  EXPECT_EQ(desc_->lock_state, QueryExchangeRequestDesc::kNotClaimed);
  EXPECT_EQ(TagAt(pos), "QERQ");
  EXPECT_EQ(TakeW(desc_.get(), 0, 0), 1);
  EXPECT_EQ(TagAt(pos), "QERW");
  EXPECT_EQ(desc_->lock_state, QueryExchangeRequestDesc::kClaimedW);

  QueryExchangeRequestDesc empty(billboard_.get());
  EXPECT_EQ(TakeS(&empty, 0, 0), 0);
  EXPECT_EQ(ReleaseS(&empty), 0);

  // A task carries its own copy of the request and the claim as taken; the envelope buffer may go.
  {
    QueryExchangeTask task(nullptr, desc_.get());
    envelope_.Clear();
    EXPECT_EQ(task.desc().billboard, billboard_.get());
    EXPECT_EQ(task.desc().ring_pos, pos);
    EXPECT_NE(task.desc().root, desc_->root);
    EXPECT_EQ(task.desc().IsStillValid(), 1);
    EXPECT_EQ(ReleaseW(&task.desc()), 1);
    EXPECT_EQ(task.desc().lock_state, QueryExchangeRequestDesc::kNotClaimed);
  }
  EXPECT_EQ(desc_->IsStillValid(), 0);  // the descriptor that claimed it no longer holds it
  EXPECT_EQ(TagAt(pos), "QERQ");
}

TEST_F(ServerTest, ClearThreadSlotsFreesOnlyTheSlotsOfThatThread) {
  u8* slots = billboard_->area() + billboard::kAreaSlotsAt;
  auto slot = [&](u32 i) { return slots + i * billboard::kRequestSlotBytes; };
  const u32 states[3] = {2, 9, 0};
  const u32 tids[3] = {77, 77, 77};
  for (u32 i = 0; i < 3; ++i) {
    request::StoreWord(slot(i), request::kLockStateAt, states[i]);
    request::StoreWord(slot(i), request::kAddressAt + 8, tids[i]);
  }
  request::StoreWord(slot(3), request::kLockStateAt, 2);
  request::StoreWord(slot(3), request::kAddressAt + 8, 78);
  server_->ClearThreadSlots(77);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(request::LoadWord(slot(i), request::kLockStateAt), 0u) << i;
  EXPECT_EQ(request::LoadWord(slot(3), request::kLockStateAt), 2u);
}

TEST_F(ServerTest, ReplySizeTable) {
  const u32 size = mall_->ReplyRing().size();
  ASSERT_EQ(size, 32u << 20);
  struct Case {
    u32 reply;
    u32 side;
    bool files;
    bool side_file, body_file, paced;
    u32 parts;
  } cases[] = {
      {300, 3999, true, false, false, false, 0},
      {300, 4000, true, true, false, false, 0},
      {1024, 0, true, false, false, false, 0},
      {65536, 0, true, false, false, false, 0},
      {524288, 0, true, false, false, false, 0},
      {524289, 0, true, false, false, true, 0},
      {1048576, 0, true, false, false, true, 0},
      {4194304, 0, true, false, false, true, 16},
      {4194305, 0, true, false, true, false, 0},
      {9000000, 0, false, false, false, true, 3},
      {16777216, 0, true, false, true, false, 0},
      {16777216, 0, false, false, false, true, 4},
  };
  u32 seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "reply " << c.reply << " side " << c.side << (c.files ? "" : " without reply files"));
    ServerSettings s = GetServerSettings();
    s.body_files = c.files;
    SetServerSettings(s);
    u32 notices = mall_->FixedRing(2).WritePos();
    const pid_t client = StartClient(++seed, 200, c.reply, c.side);
    const ReplyOutcome out = ServeOne();
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(!out.side_file.empty(), c.side_file);
    EXPECT_EQ(!out.body_file.empty(), c.body_file);
    EXPECT_EQ(out.paced, c.paced);
    EXPECT_EQ(out.parts, c.parts);
    EXPECT_EQ(WaitChild(client, kBoundMs), 0);
    EXPECT_EQ(TagAt(desc_->ring_pos), "QERD");
    EXPECT_TRUE(SpoolEmpty());
    // Parts that came whole and in order are no fault for the client to report.
    records::QornLibClient notice;
    while (ReadNextRecord(mall_->FixedRing(2), &notices, &notice, 0) == kReadDelivered) {
      const u8* text = nullptr;
      i32 length = 0;
      if (reply::Field(notice.GetTxBuffer(), static_cast<size_t>(notice.GetTxLength()), 20, &text, &length)) {
        ADD_FAILURE() << std::string(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), length));
      }
    }
  }
}

TEST_F(ServerTest, ARequestSideFileIsInlinedAndAForeignPathIsNot) {
  const u32 big = mall_->RequestRing().size() / 8 + 1;
  const pid_t client = StartClient(7, big, 1000, 0);
  desc_ = std::make_unique<QueryExchangeRequestDesc>(billboard_.get());
  ASSERT_TRUE(TakeNext());
  std::vector<u8> ring_record;
  Ring ring = mall_->RequestRing();
  ASSERT_EQ(ring.ReadAt(desc_->ring_pos, &ring_record), 1);
  EXPECT_EQ(desc_->ring_len, static_cast<i32>(ring_record.size()));
  const u8* data = nullptr;
  i32 n = 0;
  ASSERT_TRUE(reply::FirstEmbedded(envelope_.GetTxBuffer(), static_cast<size_t>(envelope_.GetTxLength()), &data, &n));
  EXPECT_EQ(static_cast<u32>(n), big);
  EXPECT_TRUE(testing::ReadTestRequest(data, static_cast<size_t>(n)).ok);
  ASSERT_EQ(TakeS(desc_.get(), 0, 0), 1);
  EXPECT_EQ(desc_->IsStillValid(), 1);
  const std::vector<u8> reply = testing::PatternRecord("RPLY", 7, 1000);
  records::QornLibClient r;
  r.AttachTxBuffer(const_cast<u8*>(reply.data()), static_cast<i32>(reply.size()), 1);
  EXPECT_EQ(server_->ReplyToDesc(*desc_, &r, nullptr), 1);
  EXPECT_EQ(WaitChild(client, kBoundMs), 0);
  EXPECT_TRUE(SpoolEmpty());  // the client removed its request file

  // Paths that are not a request file directly in the spool folder are never opened, and an envelope
  // naming one is passed over: the next request handed out is the sound one behind them.
  const std::string outside = spool_.File("QETfr_1_2_3.reqdata");
  {
    const std::vector<u8> rec = testing::TestRequest(1, 200, 10, 0);
    FILE* f = fopen(outside.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(rec.data(), 1, rec.size(), f);
    fclose(f);
  }
  ExchangeAddress a;
  const i32 passed_before = ServerFlowCount(kFlowRequestUnreadable);
  for (const std::string& path : {outside, ExchangeSpoolFolder() + "/../QETfr_1_2_3.reqdata",
                                  ExchangeSpoolFolder() + "/QETfr_1_2_3.replydata", std::string("/etc/passwd")}) {
    AppendEnvelope(a, path.c_str());
  }
  ExchangeAddress self;
  self.words[1] = static_cast<u32>(getpid());
  const u32 sound = AppendEnvelope(self);
  desc_ = std::make_unique<QueryExchangeRequestDesc>(billboard_.get());
  ASSERT_TRUE(TakeNext());
  EXPECT_EQ(desc_->ring_pos, sound);
  EXPECT_EQ(desc_->ring_len, 0);
  EXPECT_TRUE(reply::FirstEmbedded(envelope_.GetTxBuffer(), static_cast<size_t>(envelope_.GetTxLength()), &data, &n));
  EXPECT_EQ(ServerFlowCount(kFlowRequestUnreadable) - passed_before, 4);
}

// A client killed while its large request waits in the ring leaves an envelope whose request is not to
// be had: its request file is still there (the sweep has not come yet), or the sweep took it. Either way
// the server passes the envelope over and hands out the sound request behind it.
TEST_F(ServerTest, AnEnvelopeOfAKilledClientsLargeRequestIsNeverHandedOut) {
  const u32 big = mall_->RequestRing().size() / 8 + 1;
  std::vector<u32> killed;
  for (bool swept : {false, true}) {
    SCOPED_TRACE(swept ? "swept" : "file still there");
    const u32 pos = mall_->RequestRing().WritePos();
    const pid_t client = StartClient(swept ? 31 : 30, big, 100, 0);
    ASSERT_TRUE(plat::test_support::PollUntil([&] { return TagAt(pos) == "QERQ"; }, std::chrono::milliseconds(kBoundMs),
                                              std::chrono::milliseconds(2)));
    kill(client, SIGKILL);
    ASSERT_EQ(waitpid(client, nullptr, 0), client);
    ASSERT_FALSE(SpoolEmpty());  // its request file
    if (swept) {
      EXPECT_GE(RemoveSideFilesOfEndedProcesses(0), 1);
      EXPECT_TRUE(SpoolEmpty());
    }
    killed.push_back(pos);
  }
  ExchangeAddress self;
  self.words[1] = static_cast<u32>(getpid());
  const u32 sound = AppendEnvelope(self);
  const i32 passed_before = ServerFlowCount(kFlowRequestUnreadable);
  desc_ = std::make_unique<QueryExchangeRequestDesc>(billboard_.get());
  ASSERT_TRUE(TakeNext());
  EXPECT_EQ(desc_->ring_pos, sound);
  EXPECT_NE(desc_->ring_pos, killed[0]);
  EXPECT_NE(desc_->ring_pos, killed[1]);
  EXPECT_EQ(ServerFlowCount(kFlowRequestUnreadable) - passed_before, 2);
  // Nobody claimed them: they stay as their clients left them until the ring wraps.
  EXPECT_EQ(TagAt(killed[0]), "QERQ");
  EXPECT_EQ(TagAt(killed[1]), "QERQ");
}

TEST_F(ServerTest, AClientKilledDuringAPacedReplyStopsItsServerWithinASecond) {
  ServerSettings s = GetServerSettings();
  s.body_files = false;
  SetServerSettings(s);
  const pid_t client = StartClient(9, 200, 9000000, 0);
  g_kill_after_first_part = client;
  lw::exchange::testing::SetReplyPartHook(KillClientAfterFirstPart);
  const ReplyOutcome out = ServeOne();
  const u64 stopped = plat::MonotonicNs();
  g_kill_after_first_part = 0;
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.paced);
  EXPECT_LT(out.parts, 3u);
  ASSERT_NE(g_killed_at.load(), 0u);
  EXPECT_LT(stopped - g_killed_at.load(), 1000000000ull);
  EXPECT_EQ(TagAt(desc_->ring_pos), "QERD");
  // The reply mutex is free for another thread at once.
  plat::NamedMutex m;
  ASSERT_TRUE(plat::NamedMutex::OpenExisting(MallNames::ReplyMutex(mall_->global()), &m).ok());
  bool free = false;
  std::thread([&] {
    free = plat::Holds(m.Lock(0));
    if (free) m.Unlock();
  }).join();
  EXPECT_TRUE(free);
}

// A client that gives its request up (marks it done) while its server holds the claim and the client
// process lives on ends whichever wait of the paced reply the server is in, at once: the wait for the
// reply mutex (nothing is posted then), between parts, after the last part, after a single paced reply.
// The server frees the mutex and reports the stop. Its bounds are far beyond the test's, so a wait that
// misses the give-up shows.
TEST_F(ServerTest, AClientThatGivesUpEndsEveryWaitOfItsServerAtOnce) {
  enum When { kAwaitingMutex, kAfterSingleReply, kAtPart };
  struct Case {
    const char* what;
    u32 reply;
    bool files;
    When when;
    i32 part;  // kAtPart: the part after which the client gives up
    bool paced;
    u32 parts;
  };
  const Case cases[] = {
      {"while the server awaits the reply mutex", 600000, true, kAwaitingMutex, -1, false, 0},
      {"after a single paced reply", 600000, true, kAfterSingleReply, -1, true, 0},
      {"between parts", 9000000, false, kAtPart, 0, true, 1},
      {"after the last part", 9000000, false, kAtPart, 2, true, 3},
  };
  plat::NamedMutex mutex;
  ASSERT_TRUE(plat::NamedMutex::OpenExisting(MallNames::ReplyMutex(mall_->global()), &mutex).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerSettings s = GetServerSettings();
    s.body_files = c.files;
    s.ack_wait_ms = 600000;
    s.reply_mutex_wait_ms = 600000;
    SetServerSettings(s);
    ExchangeAddress self;  // a live process that does not read its replies
    self.words[1] = static_cast<u32>(getpid());
    const u32 pos = AppendEnvelope(self);
    desc_ = std::make_unique<QueryExchangeRequestDesc>(billboard_.get());
    ASSERT_TRUE(TakeNext());
    ASSERT_EQ(desc_->ring_pos, pos);
    ASSERT_EQ(TakeS(desc_.get(), 0, 0), 1);
    g_hook_mall = mall_;
    g_hook_pos = pos;
    g_give_up_at_part = c.part;
    lw::exchange::testing::SetReplyPartHook(AcknowledgeOrGiveUp);
    if (c.when == kAwaitingMutex) {
      ASSERT_TRUE(plat::Holds(mutex.Lock(0)));
    }
    const u32 posted_from = mall_->ReplyRing().WritePos();
    const std::vector<u8> reply = testing::PatternRecord("RPLY", 1, c.reply);
    std::atomic<bool> returned{false};
    std::atomic<plat::ThreadId> tid{0};
    ReplyOutcome out;
    i32 result = -1;
    std::thread server([&] {
      tid = plat::CurrentThreadId();
      records::QornLibClient r;
      r.AttachTxBuffer(const_cast<u8*>(reply.data()), static_cast<i32>(reply.size()), 1);
      result = server_->ReplyToDesc(*desc_, &r, nullptr, &out);
      returned = true;
    });
    if (c.when == kAwaitingMutex) {
      EXPECT_TRUE(plat::test_support::PollUntil([&] { return tid.load() != 0; }, std::chrono::milliseconds(kBoundMs)));
      EXPECT_TRUE(plat::test_support::WaitUntilParkedInFutex(plat::CurrentProcessId(), tid.load(), nullptr, kBoundMs));
      GiveUpAsClient(mall_, pos);
    } else if (c.when == kAfterSingleReply) {
      EXPECT_TRUE(plat::test_support::PollUntil([&] { return mall_->ReplyRing().WritePos() != posted_from; },
                                                std::chrono::milliseconds(kBoundMs)));
      GiveUpAsClient(mall_, pos);
    }
    EXPECT_TRUE(plat::test_support::PollUntil([&] { return returned.load(); }, std::chrono::milliseconds(kBoundMs)))
        << "the server still waits";
    if (c.when == kAwaitingMutex) mutex.Unlock();
    // A server that missed the give-up is let go: acknowledged until it returns.
    while (!returned.load()) {
      AcknowledgeAsClient(mall_, 1);
      plat::test_support::PollUntil([&] { return returned.load(); }, std::chrono::milliseconds(100));
    }
    server.join();
    lw::exchange::testing::SetReplyPartHook(nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(out.stopped);
    EXPECT_EQ(out.paced, c.paced);
    EXPECT_EQ(out.parts, c.parts);
    EXPECT_EQ(TagAt(pos), "QERD");
    bool free = false;
    std::thread([&] {
      free = plat::Holds(mutex.Lock(0));
      if (free) mutex.Unlock();
    }).join();
    EXPECT_TRUE(free) << "the reply mutex is still held";
  }
}

TEST_F(ServerTest, AClientThatNeverAcknowledgesHoldsTheServerOnlyForTheBound) {
  ServerSettings s = GetServerSettings();
  s.ack_wait_ms = 300;
  SetServerSettings(s);
  ExchangeAddress self;  // a live process that never reads its replies
  self.words[1] = static_cast<u32>(getpid());
  AppendEnvelope(self);
  desc_ = std::make_unique<QueryExchangeRequestDesc>(billboard_.get());
  ASSERT_TRUE(TakeNext());
  ASSERT_EQ(TakeS(desc_.get(), 0, 0), 1);
  const std::vector<u8> reply = testing::PatternRecord("RPLY", 1, 600000);
  records::QornLibClient r;
  r.AttachTxBuffer(const_cast<u8*>(reply.data()), static_cast<i32>(reply.size()), 1);
  ReplyOutcome out;
  EXPECT_EQ(server_->ReplyToDesc(*desc_, &r, nullptr, &out), 0);
  EXPECT_TRUE(out.paced);
  EXPECT_EQ(TagAt(desc_->ring_pos), "QERD");
}

// The server keeps the reply files it wrote until their clients take them or end: a sweep while the
// client lives keeps each entry whole, so the sweep after the client's end still finds and removes them.
TEST_F(ServerTest, ReplyFilesOfAClientThatEndsWithoutTakingThemGoAtTheSweepAfterItsEnd) {
  const pid_t client = StartIdleProcess();
  ExchangeAddress address;
  address.words[1] = static_cast<u32>(client);
  for (u32 i = 0; i < 3; ++i) {
    const ReplyOutcome out = ReplyTo(AppendEnvelope(address), (4u << 20) + 1000 * (i + 1), 0);
    ASSERT_EQ(out.result, 1);
    ASSERT_FALSE(out.body_file.empty());
  }
  ASSERT_EQ(SpoolFiles(), 3u);
  ExchangeServerTestAccess::SweepWrittenReplyFiles(*server_);
  EXPECT_EQ(SpoolFiles(), 3u) << "its client still lives";
  kill(client, SIGKILL);
  ASSERT_EQ(waitpid(client, nullptr, 0), client);
  ExchangeServerTestAccess::SweepWrittenReplyFiles(*server_);
  EXPECT_TRUE(SpoolEmpty());
}

// A reply file is written only while its client waits, and none stays behind a client that gave the
// request up (and lives on): given up before the reply, while its envelope went into the ring (before
// the server's own done mark), or while a paced reply with a side file awaited its acknowledgement.
TEST_F(ServerTest, NoReplyFileOutlivesAClientThatGaveTheRequestUp) {
  struct Case {
    const char* what;
    u32 reply, side;
    bool in_append;  // else before the reply
    i32 result;
  } cases[] = {
      {"body and side file, given up before the reply", (4u << 20) + 1, 5000, false, 0},
      {"side file, given up before the reply", 1000, 5000, false, 0},
      {"body file, given up while its envelope went in", (4u << 20) + 1, 0, true, 1},
      {"body and side file, given up while their envelope went in", (4u << 20) + 1, 5000, true, 1},
      {"paced reply with a side file, given up while it went in", 600000, 5000, true, 0},
  };
  ExchangeAddress self;  // a live process that does not read its replies
  self.words[1] = static_cast<u32>(getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 pos = AppendEnvelope(self);
    g_hook_mall = mall_;
    g_hook_pos = pos;
    ReplyOutcome out;
    if (c.in_append) {
      lw::exchange::testing::SetRingAppendHook(GiveUpInAppend);
      out = ReplyTo(pos, c.reply, c.side);
    } else {
      out = ReplyTo(pos, c.reply, c.side, [&] { GiveUpAsClient(mall_, pos); });
    }
    lw::exchange::testing::SetRingAppendHook(nullptr);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(TagAt(pos), "QERD");
    EXPECT_TRUE(SpoolEmpty()) << SpoolFiles() << " file(s) left";
  }
}

// A client that gives its request up after the server had posted the whole reply and marked the
// request done (its give-up finds the mark already there) removes the reply files it will not read.
TEST_F(ServerTest, AClientThatGivesUpAfterItsReplyWasPostedRemovesItsReplyFiles) {
  std::atomic<bool> posted{false};
  ReplyOutcome out;
  std::thread server([&] {
    out = ServeOne();
    posted = true;
  });
  auto request = QueryExchangeRequest::Acquire(billboard_.get());
  ASSERT_NE(request, nullptr);
  const std::vector<u8> ask = testing::TestRequest(61, 200, (4u << 20) + 1, 5000);
  request->AttachTxBytes(ask.data(), static_cast<i32>(ask.size()));
  // Asked before the reply ring is first read: it waits for the posted reply, then gives the request up.
  request->SetCancelCallback([&](QueryExchangeRequest&) {
    EXPECT_TRUE(plat::test_support::PollUntil([&] { return posted.load(); }, std::chrono::milliseconds(kBoundMs)));
    return 1;
  });
  EXPECT_EQ(request->Execute(nullptr), 0);
  server.join();
  EXPECT_EQ(out.result, 1);
  EXPECT_FALSE(out.body_file.empty());
  EXPECT_FALSE(out.side_file.empty());
  EXPECT_TRUE(SpoolEmpty()) << SpoolFiles() << " file(s) left";
}

// A child that forks after its parent's first request sends its own requests under its own process id:
// once the parent has ended, the child's paced reply is served whole, not stopped as for a gone client.
TEST_F(ServerTest, AChildForkedAfterItsParentsFirstRequestIsServedAfterTheParentEnded) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const MallOptions options = options_;
  const pid_t parent = Fork([=] {
    close(report[0]);
    auto b = QueryExchangeBillboard::Create();
    b->SetMallOptions(options);
    b->Publish(0, nullptr, 0, 0);
    if (b->mall() == nullptr) return 10;
    if (const int code = testing::RequestOnce(b.get(), 71, 200, 1000, 0, kBoundMs / 1000); code != 0) return code;
    const pid_t self = getpid();
    const pid_t child = fork();
    if (child < 0) return 12;
    if (child > 0) _exit(0);  // the parent ends at once, as a launcher that hands its work to a child
    const pid_t me = getpid();
    int code = write(report[1], &me, sizeof me) == sizeof me ? 0 : 13;
    if (code == 0 && !plat::test_support::PollUntil([&] { return getppid() != self; }, std::chrono::milliseconds(kBoundMs))) {
      code = 14;
    }
    if (code == 0) code = testing::RequestOnce(b.get(), 72, 200, 600000, 0, kBoundMs / 1000);
    testing::RemoveOwnSlotTable();
    (void)!write(report[1], &code, sizeof code);
    _exit(0);
  });
  children_.push_back(parent);
  close(report[1]);
  auto read_word = [&](i32* out) {
    return plat::test_support::PollUntil(
        [&] {
          pollfd p{report[0], POLLIN, 0};
          return poll(&p, 1, 0) == 1;
        },
        std::chrono::milliseconds(kBoundMs)) &&
           read(report[0], out, sizeof *out) == sizeof *out;
  };
  EXPECT_EQ(ServeOne().result, 1);
  i32 child = 0;
  ASSERT_TRUE(read_word(&child));
  EXPECT_EQ(WaitChild(parent, kBoundMs), 0);
  const ReplyOutcome out = ServeOne();
  EXPECT_EQ(out.result, 1);
  EXPECT_TRUE(out.paced);
  EXPECT_FALSE(out.stopped);
  i32 code = -1;
  EXPECT_TRUE(read_word(&code));
  EXPECT_EQ(code, 0);
  // Not this process's child (its parent ended): its end is waited for, so that it holds the mall no
  // longer when the test's billboard closes it (the last user removes its name).
  kill(child, SIGKILL);
  EXPECT_TRUE(plat::test_support::PollUntil([&] { return !plat::ProcessIsAlive(static_cast<plat::ProcessId>(child)); },
                                            std::chrono::milliseconds(kBoundMs)));
  testing::RemoveObjectsOf(child);
  close(report[0]);
}

}  // namespace
}  // namespace lw::exchange
