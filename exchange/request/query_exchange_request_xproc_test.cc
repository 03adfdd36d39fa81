// Requests through a real mall, answered by scripted servers in forked processes: the envelope, names,
// side files at an eighth of the ring, replies embedded, in reply files and in acknowledged parts, damaged
// and hostile replies, a server killed while it holds the request, and deadlines (the caller's, and the
// exchange's own for a request no server takes).
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/request_desc.h"
#include "exchange/request/request_test_util.h"
#include "exchange/request/side_files.h"
#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/clock.h"
#include "platform/runtime_folder.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/poll_until.h"
#include "platform/testing/thread_park.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using testing::AddressOf;
using testing::Fork;
using testing::kBoundMs;
using testing::PostReply;
using testing::RequestRecordOf;
using testing::StartReply;
using testing::TakeRequest;
using testing::WaitChild;
using testing_util::Fields;

::testing::Environment* const kQueryExchangeRequestXprocCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

std::vector<u8> Bytes(records::ByteRange r) { return {r.begin(), r.end()}; }
std::vector<u8> Tx(records::QornLibClient& c) { return {c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength()}; }

std::string Field20(records::ByteRange r) {
  const u8* data = nullptr;
  i32 n = 0;
  if (!reply::Field(r.data(), r.size(), 20, &data, &n)) return {};
  return std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), n));
}

class RequestTest : public testing::BillboardTest {
 protected:
  void SetUp() override {
    BillboardTest::SetUp();
    SetExchangeSpoolFolder(spool_.path() + "/spool");
    ASSERT_TRUE(plat::MakePrivateFolder(ExchangeSpoolFolder()).ok());
    billboard_ = Published();
    ASSERT_NE(billboard_->mall(), nullptr) << log_;
    mall_ = billboard_->mall();
    start_ = mall_->RequestRing().WritePos();
  }
  void TearDown() override {
    // A server a failed test left waiting must not take the next test's requests.
    for (pid_t pid : servers_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    billboard_.reset();
    testing_util::SegmentCleanup({}).TearDown();
    SetExchangeSpoolFolder("");
    BillboardTest::TearDown();
  }

  // A forked server: `body` runs with the mall and the request ring's position before this test's
  // requests; its result is the child's exit code.
  template <typename F>
  pid_t Serve(F body) {
    const u32 cursor = start_;
    const MallOptions options = options_;
    const pid_t pid = Fork([options, cursor, body]() {
      std::unique_ptr<Mall> mall = Mall::Open(options);
      if (mall == nullptr) return 50;
      u32 c = cursor;
      return body(*mall, &c);
    });
    servers_.push_back(pid);
    return pid;
  }

  // A request with the record attached; its deadline bounds a test whose server failed.
  std::unique_ptr<QueryExchangeRequest> Request(const records::QornLibClient& record) {
    auto r = QueryExchangeRequest::Acquire(billboard_.get());
    if (r) {
      r->AttachTx(record);
      r->SetDeadline(0, time(nullptr) + kBoundMs / 1000);
    }
    return r;
  }

  testing_util::TempFolder spool_;
  std::unique_ptr<QueryExchangeBillboard> billboard_;
  Mall* mall_ = nullptr;
  u32 start_ = 0;
  std::vector<pid_t> servers_;
};

// Answers `count` requests with their own record embedded, then marks them done.
int EchoServer(Mall& mall, u32* cursor, int count) {
  for (int i = 0; i < count; ++i) {
    u32 pos = 0;
    std::vector<u8> env;
    if (!TakeRequest(mall, cursor, &pos, &env)) return 10 + i;
    const std::vector<u8> record = RequestRecordOf(env);
    if (record.size() < 8) return 30 + i;
    records::QornLibClient r;
    StartReply(&r, AddressOf(env));
    r.EmbedRecordBytes(record.data(), static_cast<i32>(record.size()));
    if (!PostReply(mall, r, AddressOf(env))) return 40;
    mall.RequestRing().SwapTag(pos, TagWord("QERS"), TagWord("QERD"), false);
  }
  return 0;
}

TEST_F(RequestTest, EnvelopeCarriesTheRecordAndTheEchoComesBack) {
  const pid_t server = Serve([](Mall& m, u32* c) { return EchoServer(m, c, 1); });
  records::QornLibClient rec;
  rec.StartRecord("TUBS");
  for (u32 f = 101; f <= 106; ++f) rec.AddLong(f, f - 100);
  auto req = Request(rec);
  ASSERT_TRUE(req);
  req->SetEnvironment(7);
  req->SetText("caller");
  ASSERT_EQ(req->Execute(nullptr), 1) << Field20(req->MainReply());
  EXPECT_EQ(Bytes(req->MainReply()), Tx(rec));
  EXPECT_EQ(WaitChild(server, kBoundMs), 0);

  Ring ring = mall_->RequestRing();
  std::vector<u8> env;
  ASSERT_EQ(ring.ReadAt(req->ring_position(), &env), 1);
  EXPECT_EQ(std::string(env.begin(), env.begin() + 4), "QERD");
  std::vector<u32> order;
  std::string name;
  for (const auto& f : Fields(env.data(), static_cast<i32>(env.size()))) {
    order.push_back(f.id == static_cast<u32>(-1) ? 0 : f.id);
    if (f.id == 106) name = f.text;
  }
  EXPECT_EQ(order, (std::vector<u32>{105, 106, 107, 109, 110, 111, 112, 0}));
  EXPECT_EQ(name, "1,2,3,4,5,6");
  EXPECT_EQ(RingTestAccess::WordAt(ring, req->ring_position() + kRetryCountAt), 0u);
}

TEST_F(RequestTest, NamesOf127And128Characters) {
  const pid_t server = Serve([](Mall& m, u32* c) { return EchoServer(m, c, 2); });
  for (size_t len : {127u, 128u}) {
    records::QornLibClient rec;
    rec.StartRecord("OTHR");
    auto req = Request(rec);
    ASSERT_TRUE(req);
    const std::string name(len, 'n');
    ASSERT_EQ(req->Execute(name.c_str()), 1);
    std::vector<u8> env;
    ASSERT_EQ(mall_->RequestRing().ReadAt(req->ring_position(), &env), 1);
    std::string sent = "absent";
    for (const auto& f : Fields(env.data(), static_cast<i32>(env.size()))) {
      if (f.id == 106) sent = f.text;
    }
    EXPECT_EQ(sent, len == 127 ? name : "") << len;
    EXPECT_EQ(request::LoadWord(req->header(), request::kNameSummaryAt) >> 16, len);
    EXPECT_EQ(request::LoadWord(req->header(), request::kNameSummaryAt) & 0xFFFF, (len * 'n') & 0xFFFF);
  }
  EXPECT_EQ(WaitChild(server, kBoundMs), 0);
}

TEST_F(RequestTest, RepliesAreSaidToGoToTheCallerARelayedRequestSpeaksFor) {
  const pid_t server = Serve([](Mall& m, u32* c) { return EchoServer(m, c, 3); });
  ExchangeAddress set;
  for (u32 i = 0; i < 8; ++i) set.words[i] = 0x100 + i;
  u8 identity[records::QornLibClient::kIdentitySize];
  for (u32 i = 0; i < sizeof identity; ++i) identity[i] = static_cast<u8>(0x40 + i);
  records::QornLibClient caller;
  caller.SetIdentity(identity);
  records::QornLibClient plain;  // no caller address: it does not override
  struct Case {
    bool set_address;
    records::QornLibClient* bound;
    const u8* expect;  // null: the request's own address
  } cases[] = {{false, nullptr, nullptr},
               {true, &plain, reinterpret_cast<const u8*>(set.words)},
               {true, &caller, identity}};
  for (const Case& c : cases) {
    records::QornLibClient rec;
    rec.StartRecord("RLAY");
    auto req = Request(rec);
    ASSERT_TRUE(req);
    if (c.set_address) req->SetReplyAddress(set);
    req->BindClient(c.bound);
    ASSERT_EQ(req->Execute(nullptr), 1);
    std::vector<u8> env;
    ASSERT_EQ(mall_->RequestRing().ReadAt(req->ring_position(), &env), 1);
    const u8* to = nullptr;
    i32 n = 0;
    ASSERT_TRUE(reply::Field(env.data(), env.size(), 110, &to, &n));
    ASSERT_EQ(n, 32);
    const u8* expect = c.expect != nullptr ? c.expect : reinterpret_cast<const u8*>(req->address().words);
    EXPECT_EQ(std::memcmp(to, expect, 32), 0);
    EXPECT_EQ(std::memcmp(req->header() + request::kReplyAddressAt, expect, 32), 0);
  }
  EXPECT_EQ(WaitChild(server, kBoundMs), 0);
}

TEST_F(RequestTest, TheBucketWokenFollowsTheTag) {
  int ready[2], seen[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(seen), 0);
  // For each request: note the three buckets' generations, say so, and report the one that moved.
  const pid_t server = Serve([ready, seen](Mall& m, u32* c) {
    for (int i = 0; i < 3; ++i) {
      const u32 before[3] = {m.bucket(0).Snapshot(), m.bucket(4).Snapshot(), m.bucket(8).Snapshot()};
      if (write(ready[1], "r", 1) != 1) return 10;
      char woken = '?';
      plat::test_support::PollUntil(
          [&] {
            if (m.bucket(0).Snapshot() != before[0]) woken = 'B';
            if (m.bucket(4).Snapshot() != before[1]) woken = 'D';
            if (m.bucket(8).Snapshot() != before[2]) woken = 'O';
            return woken != '?';
          },
          std::chrono::milliseconds(kBoundMs));
      if (write(seen[1], &woken, 1) != 1) return 11;
      if (EchoServer(m, c, 1) != 0) return 12;
    }
    return 0;
  });
  std::string woken;
  for (const char* tag : {"BUCK", "DATI", "OTHR"}) {
    char x;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kBoundMs), 1);
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    records::QornLibClient rec;
    rec.StartRecord(tag);
    auto req = Request(rec);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Execute("n"), 1) << tag;
    ASSERT_EQ(read(seen[0], &x, 1), 1);
    woken += x;
  }
  EXPECT_EQ(woken, "BDO");
  EXPECT_EQ(WaitChild(server, kBoundMs), 0);
  for (int fd : {ready[0], ready[1], seen[0], seen[1]}) close(fd);
}

// A record of exactly `total` bytes.
void RecordOfSize(records::QornLibClient* rec, size_t total) {
  std::vector<u8> filler(total, 'z');
  rec->StartRecord("BIGR");
  rec->AddString(1, filler.data(), static_cast<i32>(total - 64));
  const size_t overhead = static_cast<size_t>(rec->GetTxLength()) - (total - 64);
  rec->Clear();
  rec->StartRecord("BIGR");
  rec->AddString(1, filler.data(), static_cast<i32>(total - overhead));
}

TEST_F(RequestTest, AnEighthOfTheRingStaysInItOneByteMoreGoesToASideFile) {
  const u32 eighth = mall_->RequestRing().size() / 8;
  ASSERT_EQ(eighth, 2097152u);
  const pid_t server = Serve([](Mall& m, u32* c) { return EchoServer(m, c, 2); });
  for (size_t total : {size_t{eighth}, size_t{eighth} + 1}) {
    records::QornLibClient rec;
    RecordOfSize(&rec, total);
    ASSERT_EQ(static_cast<size_t>(rec.GetTxLength()), total);
    auto req = Request(rec);
    ASSERT_TRUE(req);
    ASSERT_EQ(req->Execute("big"), 1) << Field20(req->MainReply());
    EXPECT_EQ(Bytes(req->MainReply()), Tx(rec)) << total;
    std::vector<u8> env;
    ASSERT_EQ(mall_->RequestRing().ReadAt(req->ring_position(), &env), 1);
    const u8* path = nullptr;
    i32 n = 0;
    const bool side = reply::Field(env.data(), env.size(), kReplyFilePath, &path, &n);
    EXPECT_EQ(side, total > eighth);
    if (side) {
      const std::string file(reinterpret_cast<const char*>(path), strnlen(reinterpret_cast<const char*>(path), n));
      EXPECT_EQ(file.rfind(ExchangeSpoolFolder() + "/QETfr_", 0), 0u) << file;
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      req.reset();
      EXPECT_NE(stat(file.c_str(), &st), 0) << "the request file goes with the request";
    }
  }
  EXPECT_EQ(WaitChild(server, kBoundMs), 0);
}

// Serves one request by its tag: "FILE" a reply file, "PART" 9,000,000 bytes in three acknowledged
// parts, and the damaged replies "GAPS" (part 1 missing), "OFFS" (a part past the end), "ZERO" (total 0),
// "FORN" (a reply file outside the spool folder), "CUTS" (an embedded record cut short).
std::vector<u8> Pattern(size_t n) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 7 + i / 4093);
  return v;
}

int ScriptedServer(Mall& m, u32* cursor, int count, std::string foreign) {
  for (int i = 0; i < count; ++i) {
    u32 pos = 0;
    std::vector<u8> env;
    if (!TakeRequest(m, cursor, &pos, &env)) return 10;
    const std::vector<u8> record = RequestRecordOf(env);
    const ExchangeAddress a = AddressOf(env);
    if (record.size() < 8) return 11;
    const std::string tag(record.begin(), record.begin() + 4);
    records::QornLibClient r;
    StartReply(&r, a);
    if (tag == "FILE") {
      const std::string path = ExchangeSpoolFolder() + "/" + SideFileName(getpid(), 1, i, ".replydata");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(record.data()), record.size());
      r.AddCString(kReplyFilePath, path.c_str());
    } else if (tag == "FORN") {
      r.AddCString(kReplyFilePath, foreign.c_str());
    } else if (tag == "ZERO") {
      r.AddLong(kReplyTotal, 0);
    } else if (tag == "CUTS") {
      r.OpenSubRecord("ECHO");
      r.AddLong(1, 1);
      r.CloseSubRecord();
      // The embedded record's length word claims more than the reply holds.
      u8* tx = r.GetTxBuffer();
      const u32 huge = 0x7000;
      std::memcpy(tx + r.GetTxLength() - 12 + 4, &huge, 4);
    } else {
      const size_t total = tag == "PART" ? 9000000 : 100;
      const u32 part = tag == "PART" ? 4194304 : 40;
      std::vector<u8> bytes = Pattern(total);
      bytes.resize(total + part);  // a part sent past the end ("OFFS") still reads from here
      std::vector<u32> numbers = {0, 1, 2};
      if (tag == "GAPS") numbers = {0, 2};
      for (size_t k = 0; k < numbers.size(); ++k) {
        const u32 n = numbers[k];
        const size_t off = tag == "OFFS" && n == 2 ? total - 10 : size_t{n} * part;
        const size_t len = std::min<size_t>(part, total - std::min(total, size_t{n} * part));
        records::QornLibClient p;
        StartReply(&p, a);
        if (k == 0) {
          p.AddLong(kReplyTotal, static_cast<u32>(total));
          p.AddLong(kReplyPartSize, part);
        }
        p.AddLong(kReplyWantsAck, 1);
        p.AddLong(kReplyPartOffset, static_cast<u32>(off));
        p.AddLong(kReplyPartNumber, n);
        p.AddString(kReplyPartBytes, bytes.data() + std::min(off, total), static_cast<i32>(len));
        if (k + 1 == numbers.size()) p.AddLong(kReplyPartLast, 1);
        if (!PostReply(m, p, a)) return 20;
      }
      m.RequestRing().SwapTag(pos, TagWord("QERS"), TagWord("QERD"), false);
      continue;
    }
    if (!PostReply(m, r, a)) return 21;
    m.RequestRing().SwapTag(pos, TagWord("QERS"), TagWord("QERD"), false);
  }
  return 0;
}

u32 ReplyCounter(Mall* m) {
  u32 at;
  std::memcpy(&at, m->base() + mall::kReplyRingOffset, 4);
  return __atomic_load_n(reinterpret_cast<u32*>(m->base() + at + offsetof(RingHeader, reply_counter)), __ATOMIC_ACQUIRE);
}

TEST_F(RequestTest, RepliesInAFileAndInAcknowledgedParts) {
  const pid_t server = Serve([](Mall& m, u32* c) { return ScriptedServer(m, c, 2, ""); });
  records::QornLibClient rec;
  rec.StartRecord("FILE");
  rec.AddCString(3, "payload");
  auto req = Request(rec);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->Execute(nullptr), 1) << Field20(req->MainReply());
  EXPECT_EQ(Bytes(req->MainReply()), Tx(rec));
  EXPECT_TRUE(std::filesystem::is_empty(ExchangeSpoolFolder())) << "the reply file was read and deleted";

  records::QornLibClient parts;
  parts.StartRecord("PART");
  auto preq = Request(parts);
  ASSERT_TRUE(preq);
  const u32 counter = ReplyCounter(mall_);
  ASSERT_EQ(preq->Execute(nullptr), 1) << Field20(preq->MainReply());
  EXPECT_TRUE(Bytes(preq->MainReply()) == Pattern(9000000));
  EXPECT_EQ(ReplyCounter(mall_) - counter, 3u) << "one acknowledgement per part";
  EXPECT_EQ(WaitChild(server, kBoundMs), 0);
}

TEST_F(RequestTest, DamagedOrHostileRepliesGiveQerr) {
  const std::string foreign = spool_.File("victim.replydata");
  std::ofstream(foreign) << "keep me";
  const char* tags[] = {"GAPS", "OFFS", "ZERO", "FORN", "CUTS"};
  const pid_t server = Serve([foreign](Mall& m, u32* c) { return ScriptedServer(m, c, 5, foreign); });
  u32 notices = mall_->FixedRing(2).WritePos();
  for (const char* tag : tags) {
    records::QornLibClient rec;
    rec.StartRecord(tag);
    auto req = Request(rec);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Execute(nullptr), 0) << tag;
    const records::ByteRange reply = req->MainReply();
    ASSERT_GE(reply.size(), 8u) << tag;
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 4), "QERR") << tag;
    EXPECT_FALSE(Field20(reply).empty()) << tag;
  }
  EXPECT_EQ(WaitChild(server, kBoundMs), 0);
  std::ifstream in(foreign);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me") << "a path outside the spool folder is neither read nor deleted";
  // The gap's part 2 after part 0 was reported on fixed ring 2.
  records::QornLibClient notice;
  bool seen = false;
  while (ReadNextRecord(mall_->FixedRing(2), &notices, &notice, 0) == kReadDelivered) {
    const std::string text = Field20(records::ByteRange(notice.GetTxBuffer(), notice.GetTxLength()));
    if (text.find("Ring packet sequence issue Exp=1 Got=2") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST_F(RequestTest, AKilledServerIsReplacedAndTheRequestRequeued) {
  int claimed[2];
  int go[2];
  ASSERT_EQ(pipe(claimed), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t first = Serve([claimed](Mall& m, u32* c) {
    u32 pos = 0;
    std::vector<u8> env;
    if (!TakeRequest(m, c, &pos, &env)) return 10;
    if (write(claimed[1], "c", 1) != 1) return 11;
    plat::test_support::StayUntilKilled();  // holds the request
  });
  const pid_t second = Serve([go](Mall& m, u32* c) {
    char x;
    if (read(go[0], &x, 1) != 1) return 12;  // released once the first server is gone
    u32 pos = 0;
    std::vector<u8> env;
    if (!TakeRequest(m, c, &pos, &env, kBoundMs, true)) return 13;
    records::QornLibClient r;
    StartReply(&r, AddressOf(env));
    r.OpenSubRecord("RTRY");
    r.AddLong(2, RingTestAccess::WordAt(m.RequestRing(), pos + kRetryCountAt));
    r.AddLong(3, static_cast<u32>(getpid()));
    r.CloseSubRecord();
    PostReply(m, r, AddressOf(env));
    m.RequestRing().SwapTag(pos, TagWord("QERS"), TagWord("QERD"), false);
    return 0;
  });
  std::thread killer([&] {
    pollfd p{claimed[0], POLLIN, 0};
    char x;
    if (poll(&p, 1, kBoundMs) != 1 || read(claimed[0], &x, 1) != 1) return;
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    testing::RemoveObjectsOf(first);
    if (write(go[1], "g", 1) != 1) ADD_FAILURE();
  });
  records::QornLibClient rec;
  rec.StartRecord("KILL");
  auto req = Request(rec);
  ASSERT_TRUE(req);
  req->SetDeadline(0, time(nullptr) + kBoundMs / 1000);
  EXPECT_EQ(req->Execute(nullptr), 1) << Field20(req->MainReply());
  killer.join();
  records::QornLibClient got;
  got.AttachTxBuffer(const_cast<u8*>(req->MainReply().data()), static_cast<i32>(req->MainReply().size()), 1);
  i32 retries = -1;
  i32 pid = 0;
  got.GetLong(2, &retries, 0);
  got.GetLong(3, &pid, 0);
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(pid, second);
  EXPECT_EQ(WaitChild(second, kBoundMs), 0);
  for (int fd : {claimed[0], claimed[1], go[0], go[1]}) close(fd);
}

// Posts the parts of `bytes` to `a` from number `first` on (all when `count` is 0), 3 parts in all.
bool PostParts(Mall& m, const ExchangeAddress& a, const std::vector<u8>& bytes, u32 first, u32 count) {
  const u32 part = static_cast<u32>((bytes.size() + 2) / 3);
  for (u32 n = first; n < 3 && (count == 0 || n < first + count); ++n) {
    const size_t off = size_t{n} * part;
    const size_t len = std::min<size_t>(part, bytes.size() - off);
    records::QornLibClient p;
    StartReply(&p, a);
    if (n == 0) {
      p.AddLong(kReplyTotal, static_cast<u32>(bytes.size()));
      p.AddLong(kReplyPartSize, part);
    }
    p.AddLong(kReplyPartOffset, static_cast<u32>(off));
    p.AddLong(kReplyPartNumber, n);
    p.AddString(kReplyPartBytes, bytes.data() + off, static_cast<i32>(len));
    if (n == 2) p.AddLong(kReplyPartLast, 1);
    if (!PostReply(m, p, a)) return false;
  }
  return true;
}

TEST_F(RequestTest, AServerKilledBetweenPartsIsReplacedAndTheReplyStartsAgain) {
  RequestSettings s = GetRequestSettings();
  const RequestSettings saved = s;
  s.part_wait_ms = kBoundMs;  // the request must not wait for a part that cannot come
  SetRequestSettings(s);
  int claimed[2], go[2];
  ASSERT_EQ(pipe(claimed), 0);
  ASSERT_EQ(pipe(go), 0);
  const std::vector<u8> bytes = Pattern(30000);
  const u32 generation = mall_->bucket(8).Snapshot();
  const pid_t first = Serve([claimed, &bytes](Mall& m, u32* c) {
    u32 pos = 0;
    std::vector<u8> env;
    if (!TakeRequest(m, c, &pos, &env)) return 10;
    if (!PostParts(m, AddressOf(env), bytes, 0, 1)) return 11;
    if (write(claimed[1], "c", 1) != 1) return 12;
    plat::test_support::StayUntilKilled();  // the rest never comes
  });
  const pid_t second = Serve([go, &bytes, generation](Mall& m, u32* c) {
    char x;
    if (read(go[0], &x, 1) != 1) return 13;
    // Woken by the put-back request: the announcement and the requeue each move the bucket on.
    if (!plat::test_support::PollUntil([&] { return m.bucket(8).Snapshot() - generation >= 2; },
                                       std::chrono::milliseconds(kBoundMs))) {
      return 14;
    }
    u32 pos = 0;
    std::vector<u8> env;
    if (!TakeRequest(m, c, &pos, &env, kBoundMs, true)) return 15;
    if (!PostParts(m, AddressOf(env), bytes, 0, 0)) return 16;
    m.RequestRing().SwapTag(pos, TagWord("QERS"), TagWord("QERD"), false);
    return 0;
  });
  std::thread killer([&] {
    pollfd p{claimed[0], POLLIN, 0};
    char x;
    if (poll(&p, 1, kBoundMs) != 1 || read(claimed[0], &x, 1) != 1) return;
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    testing::RemoveObjectsOf(first);
    if (write(go[1], "g", 1) != 1) ADD_FAILURE();
  });
  records::QornLibClient rec;
  rec.StartRecord("PRTK");
  auto req = Request(rec);
  ASSERT_TRUE(req);
  const u64 started = plat::MonotonicNs();
  EXPECT_EQ(req->Execute(nullptr), 1) << Field20(req->MainReply());
  killer.join();
  EXPECT_TRUE(Bytes(req->MainReply()) == bytes);
  EXPECT_LT(plat::MonotonicNs() - started, 20000000000ull) << "found the ended server, not the part time-out";
  EXPECT_EQ(RingTestAccess::WordAt(mall_->RequestRing(), req->ring_position() + kRetryCountAt), 1u);
  EXPECT_EQ(WaitChild(second, kBoundMs), 0);
  for (int fd : {claimed[0], claimed[1], go[0], go[1]}) close(fd);
  SetRequestSettings(saved);
}

std::atomic<time_t> g_now{1700000000};
std::atomic<int> g_now_reads{0};
// The real clock, but for a calendar that stands at g_now and counts the looks at it.
class FixedCalendar final : public plat::SystemClock {
 public:
  plat::WallTime WallNow() override {
    g_now_reads.fetch_add(1);
    return plat::WallTime{static_cast<i64>(g_now.load()), 0};
  }
};

// Waits until the request has read the clock `n` more times: each read was a look at the deadline
// that did not end the request.
void AwaitClockReads(int n) {
  const int from = g_now_reads.load();
  if (!plat::test_support::PollUntil([&] { return g_now_reads.load() >= from + n; },
                                     std::chrono::milliseconds(kBoundMs))) {
    ADD_FAILURE() << "the request stopped looking at the clock";
  }
}

// The thread `tid` of this process is seen waiting (in a futex): the request it runs is under way.
void AwaitParked(plat::ThreadId tid) {
  if (!plat::test_support::WaitUntilParkedInFutex(plat::CurrentProcessId(), tid, nullptr, kBoundMs)) {
    ADD_FAILURE() << "the request never waited";
  }
}

TEST_F(RequestTest, ADeadlineOfTheCurrentSecondHoldsOneSecondLaterItExpires) {
  FixedCalendar calendar;
  plat::ScopedClockOverride fixed(calendar);
  records::QornLibClient rec;
  rec.StartRecord("LATE");
  auto req = Request(rec);
  ASSERT_TRUE(req);
  req->SetDeadline(0, g_now.load());
  std::atomic<bool> moved{false};
  std::thread clock([&] {
    AwaitClockReads(3);
    moved = true;
    g_now += 1;
  });
  EXPECT_EQ(req->Execute(nullptr), 0);
  EXPECT_TRUE(moved.load()) << "expired before the second was over";
  clock.join();
  EXPECT_EQ(std::string(req->MainReply().begin(), req->MainReply().begin() + 4), "QERR");
  std::vector<u8> env;
  ASSERT_EQ(mall_->RequestRing().ReadAt(req->ring_position(), &env), 1);
  EXPECT_EQ(std::string(env.begin(), env.begin() + 4), "QERD");
}

// A wake of the reply event that brings no reply is followed by a look at the deadline before the
// request waits again: however often others' pulses wake it, a request past its deadline ends at once.
TEST_F(RequestTest, WakesWithoutAReplyDoNotCarryARequestPastItsDeadline) {
  FixedCalendar calendar;
  plat::ScopedClockOverride fixed(calendar);
  records::QornLibClient rec;
  rec.StartRecord("WOKE");
  auto req = Request(rec);
  ASSERT_TRUE(req);
  req->SetDeadline(0, g_now.load() - 1);
  const plat::ThreadId requester = plat::CurrentThreadId();
  std::atomic<bool> ended{false};
  std::atomic<int> wakes{0};
  constexpr int kReplyBucket = 12;  // "REPL", the event replies are announced on
  ASSERT_STREQ(MallNames::kBuckets[kReplyBucket], "REPL");
  std::thread pulser([&] {
    // One pulse each time the request sleeps on the reply event anew, as long as it waits.
    u64 sleeps = 0;
    while (!ended.load() && plat::test_support::WaitUntilParkedAgainInFutex(plat::CurrentProcessId(), requester,
                                                                            nullptr, &sleeps, kBoundMs)) {
      if (ended.load()) break;
      mall_->bucket(kReplyBucket).Pulse();
      ++wakes;
    }
  });
  EXPECT_EQ(req->Execute(nullptr), 0);
  ended = true;
  pulser.join();
  // The first wait goes before any look (as it always has); the wake after it is the last.
  EXPECT_LE(wakes.load(), 2) << "woken passes went on past the deadline";
  EXPECT_EQ(std::string(req->MainReply().begin(), req->MainReply().begin() + 4), "QERR");
}

TEST_F(RequestTest, ARequestWhoseRecordLeftTheRingEndsWithinTheBound) {
  RequestSettings s = GetRequestSettings();
  const RequestSettings saved = s;
  s.lost_record_wait_ms = 200;
  SetRequestSettings(s);
  for (u32 flags : {request::kFlagGiveUpWhenLost, 0u}) {
    records::QornLibClient rec;
    rec.StartRecord("LOST");
    auto req = Request(rec);
    ASSERT_TRUE(req);
    req->SetFlags(flags);
    const plat::ThreadId requester = plat::CurrentThreadId();
    std::thread flood([&] {
      // Once the request waits on its record, other requests push that record out of the ring.
      AwaitParked(requester);
      Ring ring = mall_->RequestRing();
      std::vector<u8> junk(2000000, 'j');
      std::memcpy(junk.data(), "JUNK", 4);
      for (int i = 0; i < 12; ++i) {
        u32 pos;
        ring.Append(junk.data(), static_cast<u32>(junk.size()), 0, &pos);
      }
    });
    EXPECT_EQ(req->Execute(nullptr), 0) << flags;
    flood.join();
    EXPECT_EQ(std::string(req->MainReply().begin(), req->MainReply().begin() + 4), "QERR");
  }
  SetRequestSettings(saved);
}

// With no deadline of its own and no server that takes it, a request ends at the exchange's own
// deadline with "QERR" and a reason, and its record is done, so that a server that comes later does not
// take it up. (The cancel callback only bounds a wait that would not end.)
TEST_F(RequestTest, ARequestNoServerTakesEndsAtTheExchangesOwnDeadline) {
  RequestSettings s = GetRequestSettings();
  const RequestSettings saved = s;
  s.unserved_wait_ms = 100;
  SetRequestSettings(s);
  records::QornLibClient rec;
  rec.StartRecord("NONE");
  auto req = QueryExchangeRequest::Acquire(billboard_.get());
  ASSERT_TRUE(req);
  req->AttachTx(rec);
  const u64 bound = plat::MonotonicNs() + kBoundMs * 1000000ull;
  req->SetCancelCallback([bound](QueryExchangeRequest&) { return plat::MonotonicNs() > bound ? 1 : 0; });
  EXPECT_EQ(req->Execute(nullptr), 0);
  EXPECT_EQ(std::string(req->MainReply().begin(), req->MainReply().begin() + 4), "QERR");
  EXPECT_EQ(Field20(req->MainReply()), "No server took the request");
  std::vector<u8> env;
  ASSERT_EQ(mall_->RequestRing().ReadAt(req->ring_position(), &env), 1);
  EXPECT_EQ(std::string(env.begin(), env.begin() + 4), "QERD");

  // A server that marks the request done without claiming it and never answers ends it the same way.
  const pid_t server = Serve([](Mall& m, u32* cursor) {
    Ring ring = m.RequestRing();
    std::vector<u8> e;
    const bool marked = plat::test_support::PollUntil(
        [&] {
          const u32 at = *cursor;
          if (ring.ReadNext(cursor, &e, 0) != kReadDelivered) return false;
          return e.size() >= 8 && std::memcmp(e.data(), "QERQ", 4) == 0 &&
                 ring.SwapTag(at, TagWord("QERQ"), TagWord("QERD"), false) == 1;
        },
        std::chrono::milliseconds(kBoundMs));
    return marked ? 0 : 10;
  });
  auto second = QueryExchangeRequest::Acquire(billboard_.get());
  ASSERT_TRUE(second);
  second->AttachTx(rec);
  second->SetCancelCallback([bound](QueryExchangeRequest&) { return plat::MonotonicNs() > bound ? 1 : 0; });
  EXPECT_EQ(second->Execute(nullptr), 0);
  SetRequestSettings(saved);
  EXPECT_EQ(Field20(second->MainReply()), "The request was ended and no reply came");
  EXPECT_EQ(WaitChild(server, kBoundMs), 0);
}

// The real clock, set back by kBehindNs and moved on by g_skew_ns. The product's pauses longer than an
// idle slice take no real time but move the clock on (g_pause_end_* keep the latest moment one ended).
// (Set back, not ahead: the event waits hand the kernel absolute deadlines of this clock, which must not
// lie in the real future by more than their slice.) Its state lives outside it, so that a reading taken
// while it is installed but not yet (or no longer) whole is still sound.
std::atomic<u64> g_skew_ns{0};
std::atomic<u64> g_pause_end_ns{0};
std::atomic<i64> g_pause_end_wall_ms{0};
class SkewedClock final : public plat::test_support::RealTimeClock {
 public:
  // More than the test moves it on; less than the system has been up.
  static constexpr u64 kBehindNs = 120ull * 1000000000u;
  SkewedClock() : RealTimeClock([this](u32 ms) { Pause(ms); }) {}
  plat::WallTime WallNow() override { return Skewed(SystemClock::WallNow()); }
  plat::WallTime WallNowCoarse() override { return Skewed(SystemClock::WallNowCoarse()); }
  u64 MonotonicNs() override { return SystemClock::MonotonicNs() - kBehindNs + g_skew_ns.load(); }
  u64 MonotonicCoarseNs() override { return SystemClock::MonotonicCoarseNs() - kBehindNs + g_skew_ns.load(); }

 private:
  void Pause(u32 ms) {
    g_skew_ns += static_cast<u64>(ms) * 1000000u;
    if (ms <= 10) return;
    g_pause_end_ns = std::max(g_pause_end_ns.load(), MonotonicNs());
    g_pause_end_wall_ms = std::max(g_pause_end_wall_ms.load(), WallNow().Milliseconds());
  }
  static plat::WallTime Skewed(plat::WallTime t) {
    const i64 ns = static_cast<i64>(t.nanoseconds) + static_cast<i64>(g_skew_ns.load()) - static_cast<i64>(kBehindNs);
    t.seconds += ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
    t.nanoseconds = static_cast<u32>((ns % 1000000000 + 1000000000) % 1000000000);
    return t;
  }
};

// No server serves here. The exchange's own deadline bounds only a wait the caller left open: a request
// with a deadline of its caller, even one far longer than that bound, waits to it. A request whose
// record later requests pushed out of the ring before any server claimed it is as unserved as one whose
// record stands: with no deadline of its caller it ends at the same bound, in the same words (not
// minutes later, as one whose reply was lost); its pauses never reach past the end of its wait. Nor does
// the lost-record wait cut a caller's deadline that is longer: the request ends at that deadline, in the
// words of one whose record stands.
TEST_F(RequestTest, TheExchangesOwnDeadlineBoundsOnlyAWaitTheCallerLeftOpen) {
  struct Case {
    const char* name;
    bool overwritten;   // pushed out of the ring on the first pass of the wait
    i64 deadline_s;     // the caller's, from now; 0: none
    u32 unserved_ms;
    u32 lost_ms;        // the lost-record wait
    const char* reason;
  };
  const Case cases[] = {
      {"record stands, caller's deadline longer than the bound", false, 30, 300, 60000, "The request expired"},
      {"record overwritten, no deadline of the caller", true, 0, 5000, 60000, "No server took the request"},
      {"record overwritten, caller's deadline longer than the bound", true, 30, 300, 60000, "The request expired"},
      {"record overwritten, caller's deadline longer than the lost-record wait", true, 30, 300, 2000,
       "The request expired"},
  };
  ASSERT_GT(plat::RealClock().MonotonicNs(), SkewedClock::kBehindNs);
  const RequestSettings saved = GetRequestSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSettings s = saved;
    s.unserved_wait_ms = c.unserved_ms;
    s.lost_record_wait_ms = c.lost_ms;
    SetRequestSettings(s);
    records::QornLibClient rec;
    rec.StartRecord("NONE");
    auto req = QueryExchangeRequest::Acquire(billboard_.get());
    ASSERT_TRUE(req);
    req->AttachTx(rec);
    g_skew_ns = 0;
    g_pause_end_ns = 0;
    g_pause_end_wall_ms = 0;
    SkewedClock clock;
    const time_t deadline = static_cast<time_t>(plat::WallClockSeconds()) + c.deadline_s;
    if (c.deadline_s != 0) req->SetDeadline(0, deadline);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    int passes = 0;
    req->SetCancelCallback([&](QueryExchangeRequest&) {
      ++passes;
      if (passes == 1) {
        // Past the exchange's bound at once, so that it ends the request on its first look.
        g_skew_ns += 1000000000u;
        if (c.overwritten) {
          Ring ring = mall_->RequestRing();
          std::vector<u8> junk(2000000, 'j');
          std::memcpy(junk.data(), "JUNK", 4);
          for (int i = 0; i < 12; ++i) {
            u32 pos;
            ring.Append(junk.data(), static_cast<u32>(junk.size()), 0, &pos);
          }
        }
      } else if (passes == 300 && !c.overwritten) {
        // Well after that first look: past the caller's deadline.
        g_skew_ns += static_cast<u64>(c.deadline_s + 10) * 1000000000u;
      }
      return std::chrono::steady_clock::now() > bound ? 1 : 0;
    });
    const u64 started = plat::MonotonicNs();
    EXPECT_EQ(req->Execute(nullptr), 0);
    EXPECT_EQ(Field20(req->MainReply()), c.reason);
    if (!c.overwritten) {
      std::vector<u8> env;
      ASSERT_EQ(mall_->RequestRing().ReadAt(req->ring_position(), &env), 1);
      EXPECT_EQ(std::string(env.begin(), env.begin() + 4), "QERD");
    } else if (c.deadline_s == 0) {
      // (The request's own start lies a little after `started`.)
      EXPECT_LE(g_pause_end_ns.load(), started + (c.unserved_ms + 1000) * 1000000ull);
    } else {
      // The deadline has passed once the calendar is past its second.
      EXPECT_LE(g_pause_end_wall_ms.load(), (static_cast<i64>(deadline) + 1) * 1000 + 500);
    }
  }
  SetRequestSettings(saved);
}

// Answers the next collecting request ("QERM", left unclaimed so that every server may answer): with
// `tag`'s record embedded, or with parts assembling to it when `in_parts` (with an "ANSI" answer between
// them) and then a part series whose bytes are no record, which the collection leaves out. Writes a byte
// to `done` when it has answered.
int CollectingServer(Mall& m, u32* cursor, const char* tag, bool in_parts, int done) {
  Ring ring = m.RequestRing();
  const u64 until = plat::MonotonicNs() + kBoundMs * 1000000ull;
  std::vector<u8> env;
  for (;;) {
    if (plat::MonotonicNs() > until) return 10;
    i32 r = 0;
    plat::test_support::PollUntil([&] { return (r = ring.ReadNext(cursor, &env, 0)) == kReadDelivered; },
                                  std::chrono::milliseconds(kBoundMs));
    if (r == kReadDelivered && env.size() >= 8 && std::memcmp(env.data(), "QERM", 4) == 0) break;
  }
  const ExchangeAddress a = AddressOf(env);
  records::QornLibClient answer;
  answer.StartRecord(tag);
  answer.AddLong(1, static_cast<u32>(getpid()));
  if (!in_parts) {
    records::QornLibClient r;
    StartReply(&r, a);
    r.EmbedRecordBytes(answer.GetTxBuffer(), answer.GetTxLength());
    if (!PostReply(m, r, a)) return 11;
  } else {
    const std::vector<u8> noise(24, 'n');  // no length word of its own: not a record
    const std::vector<u8> good(answer.GetTxBuffer(), answer.GetTxBuffer() + answer.GetTxLength());
    for (const std::vector<u8>* series : {&good, &noise}) {
      const std::vector<u8>& bytes = *series;
      const u32 half = static_cast<u32>(bytes.size() / 2);
      for (u32 k = 0; k < 2; ++k) {
        records::QornLibClient p;
        StartReply(&p, a);
        if (k == 0) {
          p.AddLong(kReplyTotal, static_cast<u32>(bytes.size()));
          p.AddLong(kReplyPartSize, static_cast<u32>(bytes.size()));
        }
        p.AddLong(kReplyPartOffset, k * half);
        p.AddLong(kReplyPartNumber, k);
        p.AddString(kReplyPartBytes, bytes.data() + k * half, static_cast<i32>(k == 0 ? half : bytes.size() - half));
        if (k == 1) p.AddLong(kReplyPartLast, 1);
        if (!PostReply(m, p, a)) return 12;
        if (k == 0 && series == &good) {
          // Another answer lands between the parts, as one from a second server may.
          records::QornLibClient other;
          other.StartRecord("ANSI");
          records::QornLibClient r;
          StartReply(&r, a);
          r.EmbedRecordBytes(other.GetTxBuffer(), other.GetTxLength());
          if (!PostReply(m, r, a)) return 14;
        }
      }
    }
  }
  return write(done, "d", 1) == 1 ? 0 : 13;
}

std::vector<std::string> EmbeddedTags(records::ByteRange aray) {
  std::vector<std::string> tags;
  for (const std::vector<u8>& e : testing_util::Embedded(aray.data(), static_cast<i32>(aray.size()))) {
    tags.emplace_back(e.begin(), e.begin() + 4);
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

TEST_F(RequestTest, ACollectingRequestGathersTheAnswersUntilEightSecondsHavePassed) {
  FixedCalendar calendar;
  plat::ScopedClockOverride fixed(calendar);
  const time_t start = g_now.load();
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const pid_t a = Serve([done](Mall& m, u32* c) { return CollectingServer(m, c, "ANSA", false, done[1]); });
  const pid_t b = Serve([done](Mall& m, u32* c) { return CollectingServer(m, c, "ANSB", true, done[1]); });
  records::QornLibClient rec;
  rec.StartRecord("WHOS");
  auto req = QueryExchangeRequest::Acquire(billboard_.get());
  ASSERT_TRUE(req);
  req->AttachTx(rec);
  req->SetCollecting();
  std::atomic<bool> moved{false};
  std::thread clock([&] {
    char x;
    for (int i = 0; i < 2; ++i) {
      pollfd p{done[0], POLLIN, 0};
      if (poll(&p, 1, kBoundMs) != 1 || read(done[0], &x, 1) != 1) break;
    }
    // Eight seconds on is the deadline itself, not past it: the answers are still gathered. Every answer
    // is in the ring by now, but a slow client may still be taking them in, and each delivery (and each
    // part) looks at the clock: with six replies, fifteen looks include at least three idle passes, and
    // an idle pass comes only once the ring holds nothing new for the request.
    g_now = start + 8;
    AwaitClockReads(15);
    moved = true;
    g_now = start + 9;
  });
  EXPECT_EQ(req->Execute(nullptr), 1) << Field20(req->MainReply());
  EXPECT_TRUE(moved.load()) << "ended before the deadline had passed";
  clock.join();
  const records::ByteRange aray = req->MainReply();
  ASSERT_GE(aray.size(), 8u);
  EXPECT_EQ(std::string(aray.begin(), aray.begin() + 4), "ARAY");
  EXPECT_EQ(EmbeddedTags(aray), (std::vector<std::string>{"ANSA", "ANSB", "ANSI"})) << "the noise is left out";
  std::vector<u8> env;
  ASSERT_EQ(mall_->RequestRing().ReadAt(req->ring_position(), &env), 1);
  EXPECT_EQ(std::string(env.begin(), env.begin() + 4), "QERD");
  EXPECT_EQ(WaitChild(a, kBoundMs), 0);
  EXPECT_EQ(WaitChild(b, kBoundMs), 0);
  for (int fd : done) close(fd);
}

TEST_F(RequestTest, ACancelCallbackEndsTheWaitAndACollectionKeepsWhatItGathered) {
  // Nobody answers: the callback gives up after a few passes.
  records::QornLibClient rec;
  rec.StartRecord("CANC");
  auto req = Request(rec);
  ASSERT_TRUE(req);
  int asked = 0;
  req->SetCancelCallback([&asked](QueryExchangeRequest&) { return ++asked >= 20 ? 1 : 0; });
  EXPECT_EQ(req->Execute(nullptr), 0);
  EXPECT_EQ(asked, 20);
  EXPECT_NE(Field20(req->MainReply()).find("cancelled"), std::string::npos) << Field20(req->MainReply());
  std::vector<u8> env;
  ASSERT_EQ(mall_->RequestRing().ReadAt(req->ring_position(), &env), 1);
  EXPECT_EQ(std::string(env.begin(), env.begin() + 4), "QERD");

  // A collecting request cancelled once an answer is in returns what it has.
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const pid_t server = Serve([done](Mall& m, u32* c) { return CollectingServer(m, c, "ANSC", false, done[1]); });
  auto collect = Request(rec);
  ASSERT_TRUE(collect);
  collect->SetCollecting();
  // The answer is in the ring before the server says so; the pass that sees the word reads it, the next
  // one cancels.
  bool answered = false;
  collect->SetCancelCallback([&done, &answered](QueryExchangeRequest&) {
    if (answered) return 1;
    pollfd p{done[0], POLLIN, 0};
    answered = poll(&p, 1, 0) == 1;
    return 0;
  });
  EXPECT_EQ(collect->Execute(nullptr), 1) << Field20(collect->MainReply());
  EXPECT_EQ(EmbeddedTags(collect->MainReply()), std::vector<std::string>{"ANSC"});
  EXPECT_EQ(WaitChild(server, kBoundMs), 0);
  for (int fd : done) close(fd);
}

TEST_F(RequestTest, ARequestMadeForAnotherGivesUpOnceThatOneIsNoLongerHeld) {
  // The request being served: in the ring and claimed as "QERS" by this process.
  Ring ring = mall_->RequestRing();
  records::QornLibClient parent_env;
  parent_env.StartRecord("QERQ");
  parent_env.AddLong(107, 3);
  u32 parent_pos = 0;
  ASSERT_EQ(AppendRecord(ring, parent_env, 0, &parent_pos), 1);
  ASSERT_EQ(ring.SwapTag(parent_pos, TagWord("QERQ"), TagWord("QERS"), true), 1);
  QueryExchangeRequestDesc parent(billboard_.get());
  parent.root = &parent_env;
  parent.ring_pos = parent_pos;
  parent.ring_pos_valid = true;
  parent.lock_state = QueryExchangeRequestDesc::kClaimedS;
  ASSERT_EQ(parent.IsStillValid(), 1);

  records::QornLibClient rec;
  rec.StartRecord("CHLD");
  auto child = Request(rec);
  ASSERT_TRUE(child);
  child->SetParent(&parent);
  std::atomic<bool> requeued{false};
  const plat::ThreadId requester = plat::CurrentThreadId();
  std::thread client([&] {
    AwaitParked(requester);
    requeued = true;
    Ring r = mall_->RequestRing();
    r.Requeue(parent_pos);  // its client took it back
  });
  EXPECT_EQ(child->Execute(nullptr), 0);
  client.join();
  EXPECT_TRUE(requeued.load());
  EXPECT_NE(Field20(child->MainReply()).find("no longer held"), std::string::npos) << Field20(child->MainReply());
  std::vector<u8> env;
  ASSERT_EQ(ring.ReadAt(child->ring_position(), &env), 1);
  EXPECT_EQ(std::string(env.begin(), env.begin() + 4), "QERD");
}

TEST(RequestNames, ByTag) {
  struct Case {
    const char* tag;
    u32 field;
    const char* expect;
  } cases[] = {{"BUCK", 3, "b"}, {"OQUE", 3, "b"}, {"DATI", 8, "b"},  {"DATG", 10, "b"}, {"DATP", 10, "b"},
               {"DATR", 21, "b"}, {"SQL2", 101, "b"}, {"PINR", 19, "b"}, {"CHPQ", 110, "b"}, {"XXXX", 3, ""}};
  for (const Case& c : cases) {
    records::QornLibClient r;
    r.StartRecord(c.tag);
    r.AddCString(c.field, "b");
    EXPECT_EQ(RequestNameFor(r.GetTxBuffer(), r.GetTxLength()), c.expect) << c.tag;
  }
  records::QornLibClient t;
  t.StartRecord("TUBL");
  t.AddLong(111, 4);
  t.AddLong(110, 9);
  EXPECT_EQ(RequestNameFor(t.GetTxBuffer(), t.GetTxLength()), "4,9");
  EXPECT_EQ(NameSummary("\xff" "a", 2), ((0x61u - 1u) & 0xFFFF) | 2u << 16);
}

}  // namespace
}  // namespace lw::exchange
