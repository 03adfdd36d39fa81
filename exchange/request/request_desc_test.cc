// Request descriptors, keys and segments: the environment table, validity through the header and the
// ring (taken, requeued, inlined side file), events, a lock shared by copies, and segments seen by
// another process, rounded, and past the 32-entry table.
#include "exchange/request/request_desc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "exchange/billboard/address_tokens.h"
#include "exchange/billboard/billboard_test_util.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/request_memory.h"
#include "exchange/request/request_lock.h"
#include "exchange/request/request_segments.h"
#include "exchange/ring/ring_records.h"
#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

::testing::Environment* const kRequestDescCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

// Each row pins the order in which the environment is looked up: a nonzero forced value wins (5
// over 9 and 7), then field 107 of the record (9 over 7), then the header's word. A zero counts as
// not given, so the second row passes over field 107 and answers 7, and with no source at all the
// answer is 0.
TEST(RequestDesc, EnvironmentTable) {
  struct Case {
    i32 forced;
    i32 field107;  // -1: absent
    i32 header;    // -1: no header
    i32 expect;
  } cases[] = {{5, 9, 7, 5}, {0, 0, 7, 7}, {0, 9, 7, 9}, {0, -1, -1, 0}, {0, -1, 3, 3}};
  for (const Case& c : cases) {
    QueryExchangeRequestDesc d(c.forced, "text");
    records::QornLibClient root;
    root.StartRecord("QERQ");
    if (c.field107 >= 0) root.AddLong(107, static_cast<u32>(c.field107));
    d.root = &root;
    u8* header = nullptr;
    if (c.header >= 0) {
      header = AllocateRequestHeader();
      request::StoreWord(header, request::kEnvironmentAt, static_cast<u32>(c.header));
      d.header = header;
    }
    EXPECT_EQ(d.GetEnvironment(), c.expect) << c.forced << " " << c.field107 << " " << c.header;
    FreeRequestHeader(header);
  }
  QueryExchangeRequestDesc none(0, nullptr);
  EXPECT_EQ(none.IsEmpty(), 1);
  EXPECT_EQ(none.GetFlags(), 0u);
  char text[8];
  EXPECT_FALSE(none.GetCallerText(text, sizeof text));
}

// Follows one lock through creation, handover and copy, watching the owner word in the header to
// see when the claim ends. The header has to outlive the descriptors, because dropping the last
// lock reference clears that word in it.
TEST(RequestDesc, ALockSharedByACopyIsFreedOnce) {
  u8* header = AllocateRequestHeader();
  request::StoreWord(header, request::kLockStateAt, request::kStateClaimable);
  auto* lock = new QueryExchangeRequestLock(header, nullptr);
  ASSERT_EQ(lock->TryLock(), 1);
  records::QornLibClient root;
  root.StartRecord("QERQ");
  root.AddCString(112, "the caller");
  {
    auto first = std::make_unique<QueryExchangeRequestDesc>(nullptr);
    first->SetLock(lock);
    lock->ReleaseRef();  // the descriptor holds it now
    first->root = &root;
    QueryExchangeRequestDesc copy(nullptr);
    // The copy takes a reference of its own to the same lock object rather than making a second
    // claim, which is why destroying the original leaves the header owned.
    copy.CopyFrom(*first);
    EXPECT_EQ(copy.lock(), lock);
    char text[32];
    ASSERT_TRUE(copy.GetCallerText(text, sizeof text));
    EXPECT_STREQ(text, "the caller");
    first.reset();
    u64 owner;
    std::memcpy(&owner, header + request::kOwnerAt, 8);
    EXPECT_NE(owner, 0u) << "the copy still holds the claim";
  }
  // The copy is gone with the block, so the last reference has been dropped and all 8 owner bytes,
  // process id and thread id, read 0 again.
  u64 owner;
  std::memcpy(&owner, header + request::kOwnerAt, 8);
  EXPECT_EQ(owner, 0u);
  FreeRequestHeader(header);

  // A key takes its environment from field 107 of the request and its record from the RKEY
  // sub-record, whose own tag, not QERQ, comes first in the key's buffer.
  records::QornLibClient rkey;
  rkey.StartRecord("QERQ");
  rkey.AddLong(107, 4);
  rkey.OpenSubRecord("RKEY");
  rkey.AddLong(1, 2);
  rkey.CloseSubRecord();
  QueryExchangeRequestKey* key = QueryExchangeRequestKey::FromRequest(nullptr, &rkey);
  EXPECT_EQ(key->environment(), 4u);
  EXPECT_EQ(std::memcmp(key->record().GetTxBuffer(), "RKEY", 4), 0);
  key->AddRef();
  key->Release();
  key->Release();  // destroyed here (the sanitizer tree sees a leak otherwise)
}

class DescMallTest : public testing::BillboardTest {
 protected:
  void TearDown() override {
    testing_util::SegmentCleanup({}).TearDown();
    BillboardTest::TearDown();
  }
};

// Checks descriptors against their request by ring record, by the envelope of a longer held record
// and by header, then looks at the events posted. IsStillValid decides afresh at each call, so
// each step changes one thing and asks again.
TEST_F(DescMallTest, ValidWhileTheClaimHoldsAndEventsCarryTheRequest) {
  auto b = Published();
  ASSERT_NE(b->mall(), nullptr);
  Ring ring = b->mall()->RequestRing();
  records::QornLibClient env;
  env.StartRecord("QERQ");
  env.AddLong(107, 6);
  u8 addr[32];
  for (int i = 0; i < 32; ++i) addr[i] = static_cast<u8>(i + 1);
  env.AddString(109, addr, 32);
  u32 pos = 0;
  ASSERT_EQ(AppendRecord(ring, env, 0, &pos), 1);
  // Taking a record means swapping its tag from QERQ to QERS, and a descriptor in state kClaimedS
  // is valid only while the ring still shows QERS at that position.
  ASSERT_EQ(ring.SwapTag(pos, TagWord("QERQ"), TagWord("QERS"), true), 1);
  QueryExchangeRequestDesc d(b.get());
  d.root = &env;
  d.ring_pos = pos;
  d.ring_pos_valid = true;
  d.lock_state = QueryExchangeRequestDesc::kClaimedS;
  EXPECT_EQ(d.IsStillValid(), 1);
  ASSERT_EQ(ring.Requeue(pos), 1);
  EXPECT_EQ(d.IsStillValid(), 0) << "given back by a client's requeue";
  d.lock_state = QueryExchangeRequestDesc::kNotClaimed;
  EXPECT_EQ(d.IsStillValid(), 1) << "unclaimed: the record as taken";

  // A record whose side file the server inlined: the held record is the ring's envelope with the file's
  // record behind it, so only the envelope's bytes after its first 8 are compared.
  records::QornLibClient sent;
  sent.StartRecord("QERQ");
  sent.AddLong(107, 8);
  sent.AddCString(127, "/spool/QETfr_1_2_3.reqdata");
  u32 sent_pos = 0;
  ASSERT_EQ(AppendRecord(ring, sent, 0, &sent_pos), 1);
  records::QornLibClient held;
  // The held record starts as the bytes of sent and grows by a BODY sub-record, so it is longer
  // than what the ring stores at sent_pos.
  held.AttachTxBuffer(sent.GetTxBuffer(), sent.GetTxLength(), 1);
  held.OpenSubRecord("BODY");
  held.AddLong(1, 1);
  held.CloseSubRecord();
  ASSERT_GT(held.GetTxLength(), sent.GetTxLength());
  QueryExchangeRequestDesc inlined(b.get());
  inlined.root = &held;
  inlined.ring_pos = sent_pos;
  inlined.ring_pos_valid = true;
  EXPECT_EQ(inlined.IsStillValid(), 0) << "lengths differ and no ring length is known";
  // ring_len tells how many of the held bytes came from the ring, which limits the comparison to
  // the envelope and leaves BODY out.
  inlined.ring_len = sent.GetTxLength();
  EXPECT_EQ(inlined.IsStillValid(), 1);
  ASSERT_EQ(ring.SwapTag(sent_pos, TagWord("QERQ"), TagWord("QERS"), true), 1);
  inlined.lock_state = QueryExchangeRequestDesc::kClaimedS;
  EXPECT_EQ(inlined.IsStillValid(), 1) << "claimed: the tag says so";
  inlined.lock_state = QueryExchangeRequestDesc::kClaimedW;
  EXPECT_EQ(inlined.IsStillValid(), 0) << "claimed as the other kind";

  // Through the header: the address as taken and a usable state.
  u8* header = AllocateRequestHeader();
  std::memcpy(header + request::kAddressAt, addr, 32);
  request::StoreWord(header, request::kLockStateAt, request::kStateHeldForOneProcess);
  request::StoreWord(header, request::kOwnerAt, plat::CurrentProcessId());
  QueryExchangeRequestDesc h(b.get());
  h.header = header;
  std::memcpy(h.address_copy.words, addr, 32);
  h.has_address_copy = true;
  EXPECT_EQ(h.IsStillValid(), 1);
  // Flips one bit of the first address byte, 1 to 0. All 32 bytes must equal the copy taken
  // earlier, so the header now counts as another request's.
  header[request::kAddressAt] ^= 1;
  EXPECT_EQ(h.IsStillValid(), 0);
  FreeRequestHeader(header);

  // Read before anything is posted, so that the loop below starts at this test's own events.
  u32 cursor = b->mall()->FixedRing(2).WritePos();
  records::QornLibClient ev;
  ev.StartRecord("EVNT");
  // ev has no field 40, so PostEvent fills in the request's environment, 6 from field 107, along
  // with the address from field 109.
  d.PostEvent(&ev, 0);
  records::QornLibClient kept;
  kept.StartRecord("EVNT");
  kept.AddLong(40, 99);
  d.PostEvent(&kept, 0);
  d.PostEvent(&kept, 2);  // not posted
  std::vector<std::vector<u8>> posted;
  records::QornLibClient r;
  while (ReadNextRecord(b->mall()->FixedRing(2), &cursor, &r, 0) == kReadDelivered) {
    posted.emplace_back(r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength());
  }
  ASSERT_EQ(posted.size(), 2u);
  i32 env40 = 0;
  records::QornLibClient first;
  first.AttachTxBuffer(posted[0].data(), static_cast<i32>(posted[0].size()), 1);
  ASSERT_EQ(first.GetLong(40, &env40, 0), 1);
  EXPECT_EQ(env40, 6);
  EXPECT_NE(std::string(posted[0].begin(), posted[0].end()).find(std::string(reinterpret_cast<char*>(addr), 32)),
            std::string::npos);
  records::QornLibClient second;
  second.AttachTxBuffer(posted[1].data(), static_cast<i32>(posted[1].size()), 1);
  ASSERT_EQ(second.GetLong(40, &env40, 0), 1);
  EXPECT_EQ(env40, 99) << "a present field 40 keeps its value";
}

// The process-wide segment table has to be empty at the start: LiveCount must reach exactly 33
// after 33 creations and fall back to 0. A segment left over from an earlier test would break both
// counts.
TEST(RequestSegments, SeenByAnotherProcessRoundedAndReleasedPastTheTable) {
  RequestSegments& s = RequestSegments::OfProcess();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  RequestSegments::Created c;
  ASSERT_TRUE(s.Create(page, &c));
  EXPECT_EQ(c.mapped_size, 2 * page) << "an exact multiple still gains a page";
  EXPECT_EQ(c.name, "Global\\QEGps" + std::to_string(plat::CurrentProcessId()) + "_" + std::to_string(c.number));
  std::memcpy(c.view, "segment bytes", 14);
  const std::string name = c.name;
  // The child opens the segment by name instead of using the mapping it inherited, as an unrelated
  // process would. Its result says what failed: 1 when the segment can't be opened at two pages, 2
  // when the bytes differ, 0 when they match.
  const pid_t child = testing::Fork([name, page] {
    plat::SharedMemory seen;
    if (!plat::SharedMemory::Open(name, 2 * page, plat::ShmMode::kOpenExisting, &seen).ok()) return 1;
    return std::memcmp(seen.data(), "segment bytes", 14) == 0 ? 0 : 2;
  });
  EXPECT_EQ(testing::WaitChild(child, testing::kBoundMs), 0);

  std::vector<u32> numbers{c.number};
  // Adds 32 to the one above, which makes 33, one more than the table has entries.
  for (int i = 1; i < 33; ++i) {
    RequestSegments::Created more;
    ASSERT_TRUE(s.Create(100, &more));
    numbers.push_back(more.number);
  }
  EXPECT_EQ(s.LiveCount(), 33);
  EXPECT_TRUE(s.Release(numbers.back())) << "the 33rd is released like the others";
  for (size_t i = 0; i + 1 < numbers.size(); ++i) EXPECT_TRUE(s.Release(numbers[i]));
  EXPECT_EQ(s.LiveCount(), 0);
  EXPECT_FALSE(s.Release(numbers[0]));
}

TEST(RequestDesc, AClientForARequestSpeaksForIt) {
  // Through the header: its environment word and bytes 8-43.
  u8* header = AllocateRequestHeader();
  // Fills offsets 8 to 43 with 1 to 36: the 32 address bytes and the word after them, just short
  // of the tag at 44.
  for (u32 i = 0; i < 36; ++i) header[request::kAddressAt + i] = static_cast<u8>(i + 1);
  request::StoreWord(header, request::kEnvironmentAt, 12);
  QueryExchangeRequestDesc h(nullptr);
  h.header = header;
  records::QornLibClient c;
  InitClientFromRequest(h, &c);
  EXPECT_EQ(c.GetEnvironment(), 12u);
  EXPECT_EQ(std::memcmp(c.GetIdentity(), header + request::kAddressAt, 36), 0);
  FreeRequestHeader(header);

  // Through the request record: fields 107 and 110, unless the environment is forced.
  u8 reply_to[32];
  for (u32 i = 0; i < 32; ++i) reply_to[i] = static_cast<u8>(200 - i);
  records::QornLibClient root;
  root.StartRecord("QERQ");
  root.AddLong(107, 9);
  root.AddString(110, reply_to, 32);
  // Forcing replaces only the environment: 9 from field 107 becomes 5, while the identity comes
  // from field 110 both times. That field has 32 bytes and the identity 36, so the last four must
  // be zero rather than left over.
  for (i32 forced : {0, 5}) {
    QueryExchangeRequestDesc r(forced, nullptr);
    r.root = &root;
    records::QornLibClient client;
    InitClientFromRequest(r, &client);
    EXPECT_EQ(client.GetEnvironment(), forced != 0 ? 5u : 9u);
    EXPECT_EQ(std::memcmp(client.GetIdentity(), reply_to, 32), 0);
    const u8 zeros[4] = {};
    EXPECT_EQ(std::memcmp(client.GetIdentity() + 32, zeros, 4), 0);
  }
}

TEST(RequestMemory, FreedHeadersAreKeptForReuseAndComeBackZeroed) {
  std::vector<u8*> taken;
  // Takes one header more than the cache has room for, so that freeing them all overfills it and
  // at least one can't be kept.
  for (int i = 0; i < kRequestMemoryCacheEntries + 1; ++i) taken.push_back(AllocateRequestHeader());
  const int before = testing::CachedRequestHeaders();
  for (u8* h : taken) {
    // kOwnerAt is 60, which is 4 past a multiple of 8, so the header itself has to start 4 bytes
    // past one for the owner word to be aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h + request::kOwnerAt) % 8, 0u) << "the owner word is 8-aligned";
    std::memset(h, 0xAB, request::kWrittenBytes);  // every byte a request writes
    FreeRequestHeader(h);
  }
  EXPECT_EQ(testing::CachedRequestHeaders(), kRequestMemoryCacheEntries) << "no more than the cache holds";
  EXPECT_GE(before, 0);
  u8* again = AllocateRequestHeader();
  std::vector<u8> zeros(request::kHeaderBytes, 0);
  EXPECT_EQ(std::memcmp(again, zeros.data(), zeros.size()), 0);
  EXPECT_EQ(testing::CachedRequestHeaders(), kRequestMemoryCacheEntries - 1);
  FreeRequestHeader(again);
}

TEST(RequestMemory, GivenBackBuffersComeBackEmptyOnTheirThreadAndOutliveItsEnd) {
  // Whatever is kept from earlier tests goes first, so that what comes back is what was given here.
  while (TakeRequestBuffer().capacity() != 0) {
  }
  std::vector<u8> mine(300, 7);
  // Moving a vector hands over its storage, so an unchanged data pointer proves that the same
  // allocation went out and came back.
  const u8* block = mine.data();
  GiveBackRequestBuffer(std::move(mine));
  std::vector<u8> again = TakeRequestBuffer();
  EXPECT_EQ(again.data(), block) << "the thread takes back the buffer it gave";
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(TakeRequestBuffer().capacity(), 0u) << "one buffer was kept, and it was taken";
  // A request takes it into its empty read buffer in place.
  GiveBackRequestBuffer(std::move(again));
  std::vector<u8> into;
  internal::TakeRequestBufferInto(&into);
  EXPECT_EQ(into.data(), block);
  EXPECT_TRUE(into.empty());
  EXPECT_EQ(TakeRequestBuffer().capacity(), 0u) << "taken in place, it is no longer kept";
  std::vector<u8> none;
  internal::TakeRequestBufferInto(&none);
  EXPECT_EQ(none.capacity(), 0u) << "nothing kept, nothing taken";

  const u8* theirs = nullptr;
  std::thread worker([&theirs] {
    std::vector<u8> b;
    b.reserve(5000);
    theirs = b.data();
    GiveBackRequestBuffer(std::move(b));
  });
  // The worker's buffer is passed on as its thread ends, so the join has to come before the take.
  // It also orders the worker's write of theirs before the read below.
  worker.join();
  std::vector<u8> left = TakeRequestBuffer();
  EXPECT_EQ(left.data(), theirs) << "an ended thread's kept buffer goes to the process";
  EXPECT_GE(left.capacity(), 5000u);
}

TEST(RequestMemory, AReadBufferKeepsItsSizeForTheThreadsNextRequestOnly) {
  while (TakeRequestBuffer().capacity() != 0) {
  }
  internal::GiveBackReadBuffer(std::vector<u8>(300));  // the thread's box made, this one emptied
  std::vector<u8> into;
  internal::TakeRequestBufferInto(&into);
  // Size and contents are both set, 300 sevens, so that a buffer that was cleared or resized on
  // its way back shows up in the comparison.
  into.assign(300, 7);
  const u8* block = into.data();
  internal::GiveBackReadBuffer(std::move(into));
  internal::TakeRequestBufferInto(&into);
  EXPECT_EQ(into.data(), block);
  EXPECT_EQ(into, std::vector<u8>(300, 7)) << "the next ring read copies into it as it is";
  // Every other taker gets it empty, on this thread and after it ended.
  internal::GiveBackReadBuffer(std::move(into));
  EXPECT_TRUE(TakeRequestBuffer().empty());
  std::thread worker([] {
    internal::GiveBackReadBuffer(std::vector<u8>(64, 1));  // the thread's first: kept, but emptied
    std::vector<u8> mine;
    internal::TakeRequestBufferInto(&mine);
    mine.assign(64, 1);
    internal::GiveBackReadBuffer(std::move(mine));  // kept sized as the thread ends
  });
  worker.join();
  std::vector<u8> left = TakeRequestBuffer();
  EXPECT_GE(left.capacity(), 64u);
  EXPECT_TRUE(left.empty());
}

// A billboard that is never published is waited for no longer than the setting (none at all with 0).
TEST_F(DescMallTest, AcquireWaitsForPublicationOnlyAsLongAsTheSettingSays) {
  // The settings are shared by the process, so they are put back below before the published case
  // and any later test run.
  const RequestSettings saved = GetRequestSettings();
  auto unpublished = QueryExchangeBillboard::Create();
  for (const u32 wait_ms : {0u, 20u}) {
    RequestSettings bounded = saved;
    bounded.publish_wait_ms = wait_ms;
    SetRequestSettings(bounded);
    EXPECT_EQ(QueryExchangeRequest::Acquire(unpublished.get()), nullptr) << wait_ms;
  }
  SetRequestSettings(saved);
  auto b = Published();
  EXPECT_NE(QueryExchangeRequest::Acquire(b.get()), nullptr);
}

// Headers are made only for a published billboard; an unpublished one and null both give null.
TEST_F(DescMallTest, NewRequestHeadersOfAPublishedBillboard) {
  auto unpublished = QueryExchangeBillboard::Create();
  EXPECT_EQ(NewRequestHeader(unpublished.get()), nullptr);
  EXPECT_EQ(NewRequestHeader(nullptr), nullptr);
  auto b = Published();
  u8* first = NewRequestHeader(b.get());
  u8* second = NewRequestHeader(b.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const QueryExchangeBillboard::AddressTemplate& t = b->address_template();
  // Address word 0 is the sequence, one higher for the second header. The words at +4, +12 and +16
  // are the process id, the billboard's token and the header's own token, by which the header is
  // found again.
  EXPECT_EQ(request::LoadWord(second, request::kAddressAt), request::LoadWord(first, request::kAddressAt) + 1);
  EXPECT_EQ(request::LoadWord(first, request::kAddressAt + 4), t.pid);
  EXPECT_EQ(request::LoadWord(first, request::kAddressAt + 12), t.billboard_token);
  const u32 token = request::LoadWord(first, request::kAddressAt + 16);
  EXPECT_EQ(LookupAddressToken(token), first);
  EXPECT_EQ(request::LoadWord(first, request::kReplyAreaOffsetAt), request::kReplyAreaAt);
  EXPECT_EQ(request::LoadWord(first, request::kReplyAreaCapacityAt), request::kReplyAreaCapacity);
  EXPECT_EQ(request::LoadWord(first, request::kWord364At), request::kWord364Value);
  EXPECT_EQ(request::LoadWord(first, request::kLockStateAt), 0u);
  DeleteRequestHeader(first);
  DeleteRequestHeader(second);
  EXPECT_EQ(LookupAddressToken(token), nullptr) << "the header's token goes with it";
}

// The reply event wakes a waiting client by the low five bits of its request's key: 32 requests made one
// after another must not share one (a shared bit wakes one client at every reply to the other), and the
// key must stay the hash of the address that a server computes from the envelope.
TEST_F(DescMallTest, RequestsMadeTogetherWakeByDifferentBits) {
  auto b = Published();
  std::vector<u8*> headers;
  u32 bits = 0;
  for (int i = 0; i < 32; ++i) {
    u8* h = NewRequestHeader(b.get());
    ASSERT_NE(h, nullptr);
    headers.push_back(h);
    ExchangeAddress a;
    std::memcpy(a.words, h + request::kAddressAt, sizeof a.words);
    EXPECT_EQ(a.words[0], request::LoadWord(headers[0], request::kAddressAt) + static_cast<u32>(i));
    EXPECT_EQ(a.words[1], b->address_template().pid);
    // Sets one bit per request, so after 32 requests the mask is full only if no two keys share
    // their low five bits.
    bits |= 1u << (RequestKey(a) % 32);
  }
  EXPECT_EQ(bits, 0xFFFFFFFFu);
  for (u8* h : headers) DeleteRequestHeader(h);

  // Every wanted bit is reached by changing the last byte only.
  for (u32 seed : {0u, 1u, 0x9E3779B9u}) {
    // Going up to 63 shows that only the low five bits of want count: 33 asks for the same bit as
    // 1.
    for (u32 want = 0; want < 64; ++want) {
      ExchangeAddress a;
      for (u32 w = 0; w < 8; ++w) a.words[w] = seed * (w + 7) + w;
      const ExchangeAddress before = a;
      SteerKeyBits(&a, want);
      EXPECT_EQ(RequestKey(a) % 32, want % 32) << seed << " " << want;
      // The first 31 bytes must stay untouched, since they hold the sequence, process id and
      // tokens that name the request.
      EXPECT_EQ(std::memcmp(a.words, before.words, 31), 0);
    }
  }
}

}  // namespace
}  // namespace lw::exchange
