// The billboard of one process: its section, area and "BBED" record, a second billboard and a stale
// section, settings, stop times, the event-name forms accepted from shared memory, reads of other
// members' areas, and the address tokens.
#include "exchange/billboard/billboard.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <atomic>
#include <map>
#include <thread>
#include <random>
#include <vector>

#include "exchange/billboard/address_tokens.h"
#include "exchange/billboard/billboard_test_util.h"
#include "exchange/testing/exchange_test_util.h"
#include "exchange/billboard/event_names.h"
#include "exchange/billboard/member_record.h"
#include "foundation/shared/jovp_index.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using namespace billboard;
using testing::BillboardTest;

::testing::Environment* const kBillboardCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

u32 WordAt(const u8* base, u32 offset) {
  u32 v;
  std::memcpy(&v, base + offset, 4);
  return v;
}

// The newest record of the member ring with `tag`.
bool NewestRecord(Mall* mall, const char* tag, records::QornLibClient* out) {
  Ring ring = mall->MemberRing();
  bool found = false;
  ring.Collect(TagWord("BBED"), false, [&](u32, const std::vector<u8>& body) {
    // Collect hands over the newest record first, so the first match is kept and `found` lets the
    // older ones pass.
    if (found || std::memcmp(body.data(), tag, 4) != 0) return;
    out->AttachTxBuffer(const_cast<u8*>(body.data()), static_cast<i32>(body.size()), 1);
    found = true;
  });
  return found;
}

// Publishes one billboard and checks it from outside, through a second mapping of the section and
// through the member ring, then checks what its destructor leaves in the ring.
TEST_F(BillboardTest, PublishLaysOutSectionAreaAndRecord) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(options_);
  b->SetIdentity("Till 4", 17, "front");
  b->SetSetting(kBbedListener, "3");
  b->Publish(0, nullptr, 0, kFlagAnswersCalls);
  ASSERT_TRUE(b->published());
  ASSERT_NE(b->mall(), nullptr);
  const u32 pid = plat::CurrentProcessId();
  EXPECT_EQ(b->section_name(), "Global\\ZunBB_" + std::to_string(pid));

  plat::SharedMemory section;
  // 381672 bytes round up to 94 pages of 4096, which is 385024.
  ASSERT_TRUE(plat::SharedMemory::Open(b->section_name(), 385024, plat::ShmMode::kOpenExisting, &section).ok());
  EXPECT_EQ(section.size(), 385024u);
  EXPECT_EQ(WordAt(section.data(), 0), 1u);
  // For pid 1000 the remainder is 1, so the area would start at 128.
  EXPECT_EQ(WordAt(section.data(), 4), (pid % 3 + 1) * 64);
  const u8* area = section.data() + WordAt(section.data(), 4);
  EXPECT_EQ(WordAt(area, kAreaVersionAt), 21u);
  EXPECT_EQ(WordAt(area, kAreaSizeAt), 301672u);
  EXPECT_EQ(WordAt(area, kAreaPidAt), pid);
  EXPECT_EQ(WordAt(area, kAreaSlotCountAt), 8u);
  // The first eight entries are slot starts relative to offset 3556, the last being 7 x 37264 =
  // 260848. The rest are -1, which FindAreaOfHeader skips as negative.
  for (u32 i = 0; i < 600; ++i) {
    const i32 expected = i < 8 ? static_cast<i32>(i * 37264) : -1;
    ASSERT_EQ(static_cast<i32>(WordAt(area, kAreaSlotOffsetsAt + 4 * i)), expected) << i;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area + kAreaEventNameAt)),
            "Global\\Zun.B" + std::to_string(pid) + "p" + std::to_string(plat::CurrentThreadId()));
  section.Close();  // the billboard's last user removes the name

  records::QornLibClient record;
  ASSERT_TRUE(NewestRecord(b->mall(), "BBED", &record));
  EXPECT_EQ(RecordText(record, kBbedId, 64), b->id_text());
  EXPECT_EQ(std::strlen(b->id_text()), 48u);
  char tail[17];
  // The last 16 of the id's 48 characters are the pid and thread id in eight hex digits each, so
  // pid 1000 reads 000003e8.
  std::snprintf(tail, sizeof tail, "%8.8x%8.8x", pid, plat::CurrentThreadId());
  EXPECT_EQ(std::string(b->id_text() + 32), tail);
  EXPECT_EQ(RecordNumber(record, kBbedState, 0), 1);
  EXPECT_EQ(static_cast<u32>(RecordNumber(record, kBbedPid, 0)), pid);
  EXPECT_EQ(RecordText(record, kBbedName, 200), "Till 4");
  EXPECT_EQ(RecordText(record, kBbedSection, 200), b->section_name());
  EXPECT_EQ(RecordText(record, kBbedDoorbell, 200), b->doorbell_name());
  EXPECT_EQ(RecordText(record, kBbedText, 200), "front");
  EXPECT_EQ(RecordText(record, kBbedNumberText, 200), "17");
  // The setting was given as the text "3" and is read back as a number. PostNotice rings members
  // whose value here is above 0.
  EXPECT_EQ(RecordNumber(record, kBbedListener, 0), 3);
  EXPECT_EQ(RecordNumber(record, kBbedFlags, 0), 4);
  EXPECT_TRUE(record.HasField(kBbedFourNumbers));
  // Publish raised this word to 1, and the PublishRecord call below raises it to 2.
  EXPECT_EQ(WordAt(b->mall()->base(), mall::kBoardChanged), 1u);
  EXPECT_EQ(QueryExchangeBillboard::GetProcessBillboard(), b.get());

  // The destructor says the process is gone, with its id alone.
  b->PublishRecord();
  EXPECT_EQ(WordAt(b->mall()->base(), mall::kBoardChanged), 2u);
  // The second billboard has to exist before the first goes, because its mall is used to read the
  // ring afterwards. The id is copied for the same reason: id_text() belongs to the object being
  // destroyed.
  auto second = Published();
  const std::string id = b->id_text();
  b.reset();
  ASSERT_TRUE(NewestRecord(second->mall(), "BBED", &record));
  EXPECT_EQ(RecordText(record, kBbedId, 64), id);
  EXPECT_EQ(RecordNumber(record, kBbedState, 0), 4);
  // RefreshMembers drops a gone member by its id, so the record can do without a pid.
  EXPECT_FALSE(record.HasField(kBbedPid));
}

TEST_F(BillboardTest, SecondBillboardTakesTheLetterAndAStaleSectionIsReused) {
  const pid_t parent = getpid();
  // A member that held this process's unlettered name and was killed leaves its section behind.
  testing::ChildPipes pipes;
  const pid_t child = testing::Fork([&] {
    plat::SharedMemory shm;
    if (!plat::SharedMemory::Open("Global\\ZunBB_" + std::to_string(parent), 385024, plat::ShmMode::kOpenOrCreate,
                                  &shm)
             .ok()) {
      return 1;
    }
    // These 64 bytes cover the section's two leading words. The area never starts before offset
    // 64, so the junk stops short of it.
    std::memset(shm.data(), 0x5A, 64);
    pipes.SayReady();
    // The child stays alive until SIGKILL ends it, so its SharedMemory is never destroyed and the
    // name remains.
    for (;;) pause();
  });
  // Waiting for the child's byte makes sure the section exists before the kill.
  ASSERT_EQ(pipes.AwaitReady(), 'y');
  kill(child, SIGKILL);
  EXPECT_EQ(testing::KilledBySigkill(child, testing::kBoundMs), 1);

  auto first = Published();
  EXPECT_EQ(first->section_name(), "Global\\ZunBB_" + std::to_string(parent));
  // The log must stay silent here: a section left by a dead process does not count as a billboard
  // already published.
  EXPECT_EQ(log_.find("already exists"), std::string::npos) << log_;
  EXPECT_EQ(WordAt(first->area(), kAreaPidAt), static_cast<u32>(parent));

  // Now the first billboard is alive and holds the plain name, so the second one gets the name
  // with B added and the log says so.
  auto second = Published();
  EXPECT_EQ(second->section_name(), "Global\\ZunBB_" + std::to_string(parent) + "B");
  EXPECT_NE(log_.find("Billboard publish already exists for my Pid : Global\\ZunBB_" + std::to_string(parent) + "\n"),
            std::string::npos)
      << log_;
}

TEST(BillboardArea, OffsetFollowsThePidModThree) {
  // The remainders of 300, 301 and 302 are 0, 1 and 2, which covers every offset the formula can
  // give.
  EXPECT_EQ(AreaOffsetFor(300), 64u);
  EXPECT_EQ(AreaOffsetFor(301), 128u);
  EXPECT_EQ(AreaOffsetFor(302), 192u);
}

TEST_F(BillboardTest, IdentityOnlyBeforePublishAndStopTimes) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(options_);
  b->SetIdentity("before", 1, nullptr);
  b->Publish(0, nullptr, 0, 0);
  // Once published, the identity is fixed, so none of these three values may show up in the
  // settings below.
  b->SetIdentity("after", 2, "x");
  records::QornLibClient settings;
  b->GetSettings(&settings);
  EXPECT_EQ(RecordText(settings, kBbedName, 100), "before");
  // The null text passed before publishing reads back as an empty string.
  EXPECT_EQ(RecordText(settings, kBbedText, 100), "");
  EXPECT_EQ(RecordNumber(settings, kBbedNumberText, 0), 1);

  EXPECT_EQ(b->SetStopTime("not a date at all"), 0);
  // A refused time leaves the stored words untouched, here still zero.
  EXPECT_EQ(WordAt(b->area(), kAreaStopHighAt), 0u);
  EXPECT_EQ(b->SetStopTime("14-Dec-2026 21:30:15"), 1);
  EXPECT_EQ(WordAt(b->area(), kAreaStopHighAt), 2026u | (1u << 24));
  // Worked out: 12 x 32 + 14 = 398, then x 32 + 21 = 12757, x 64 + 30 = 816478, x 64 + 15 =
  // 52254607.
  EXPECT_EQ(WordAt(b->area(), kAreaStopLowAt), ((((12u * 32 + 14) * 32 + 21) * 64 + 30) * 64) + 15);
  // The raw form stores both words as given and does not add bit 24.
  b->SetStopTimeRaw(7, 9);
  EXPECT_EQ(WordAt(b->area(), kAreaStopHighAt), 7u);
  EXPECT_EQ(WordAt(b->area(), kAreaStopLowAt), 9u);
}

TEST(EventNames, OnlyTheFormsTheExchangeMakes) {
  // Global doorbell names carry two numbers and Local ones three; a Local billboard name likewise
  // has an extra part, e2. The refused rows each break one thing: a missing or extra number, a
  // path after the name, or 11 digits where a 32-bit number has at most 10.
  struct Row {
    const char* name;
    bool doorbell;
    bool billboard;
  } rows[] = {
      {"Global\\Zun.Doorbell.123.456", true, false},
      {"Local\\Zun.Doorbell.1.2.13", true, false},
      {"Local\\Zun.Doorbell.1.2", false, false},
      {"Global\\Zun.Doorbell.1.2.3", false, false},
      {"Global\\Zun.Doorbell.1.", false, false},
      {"Global\\Zun.Doorbell..1", false, false},
      {"Global\\Zun.Doorbell.1.2/../../x", false, false},
      {"Global\\Zun.Doorbell.12345678901.1", false, false},
      {"Global\\Zun.Evil", false, false},
      {"", false, false},
      {"Global\\Zun.B12p34", false, true},
      {"Local\\Zun.B12p34e2", false, true},
      {"Global\\Zun.B12p34e2", false, false},
      {"Global\\Zun.B12q34", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(IsDoorbellEventName(r.name), r.doorbell);
    EXPECT_EQ(IsBillboardEventName(r.name), r.billboard);
  }
}

TEST_F(BillboardTest, MemberTextAndSlotLookupStayInsideTheMembersMapping) {
  auto b = Published();
  // A plain buffer stands in for another process's mapping, so each header word can be set to any
  // value.
  std::vector<u8> area(kAreaBytes, 0);
  records::QornLibClient kept;
  kept.StartRecord("DATS");
  kept.AddCString(5, "kept text");
  const u32 at = 400;
  std::memcpy(area.data() + at, kept.GetTxBuffer(), static_cast<size_t>(kept.GetTxLength()));
  auto put = [&](u32 offset, u32 value) { std::memcpy(area.data() + offset, &value, 4); };
  put(kAreaKeptRecordOffsetAt, at);
  put(kAreaKeptRecordLengthAt, static_cast<u32>(kept.GetTxLength()));
  put(kAreaSlotCountAt, 8);
  // 0xFFFFFFFF reads as -1 in the signed offset table and marks the slot as unused.
  for (u32 i = 0; i < 600; ++i) put(kAreaSlotOffsetsAt + 4 * i, i < 8 ? i * kRequestSlotBytes : 0xFFFFFFFFu);
  b->AddMember({1234, area.data(), area.size()});

  char text[64] = {};
  EXPECT_EQ(b->GetMemberText(0, 5, text, sizeof text), 1);
  EXPECT_STREQ(text, "kept text");
  EXPECT_EQ(b->GetMemberText(1, 5, text, sizeof text), 0);
  EXPECT_EQ(b->GetMemberText(-1, 5, text, sizeof text), 0);
  // In turn: only 4 bytes are left for 16; a 32-bit sum would wrap round to 16 and look small; the
  // length exceeds the area; the length is under the minimum of 8; and an offset equal to the
  // area's size passes the offset test but leaves no bytes.
  struct Bad {
    u32 offset;
    u32 length;
  } bad[] = {{kAreaBytes - 4, 16}, {0xFFFFFFF0u, 32}, {at, 0xFFFFFFFFu}, {at, 4}, {kAreaBytes, 8}};
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.offset);
    put(kAreaKeptRecordOffsetAt, row.offset);
    put(kAreaKeptRecordLengthAt, row.length);
    EXPECT_EQ(b->GetMemberText(0, 5, text, sizeof text), 0);
  }

  EXPECT_EQ(b->FindAreaOfHeader(area.data() + kAreaSlotsAt + 3 * kRequestSlotBytes), area.data());
  // Four bytes into slot 3 is not the start of a slot, and only an exact start matches.
  EXPECT_EQ(b->FindAreaOfHeader(area.data() + kAreaSlotsAt + 3 * kRequestSlotBytes + 4), nullptr);
  // A slot count and offsets that point past the area find nothing there.
  put(kAreaSlotCountAt, 0xFFFFFFFFu);
  // Entry 9 is out of reach with a count of 8, so the count is raised too; the lookup cuts it to
  // 600. The offset is positive as an i32, so it is the comparison with the area's size that
  // rejects it.
  put(kAreaSlotOffsetsAt + 4 * 9, 0x7FFFFFF0u);
  EXPECT_EQ(b->FindAreaOfHeader(area.data() + kAreaSlotsAt + 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(b->Sync(), 0);
}

TEST(AddressTokens, NonZeroDistinctAndForgotten) {
  int a = 0;
  int b = 0;
  const u32 ta = RegisterAddressToken(&a);
  const u32 tb = RegisterAddressToken(&b);
  EXPECT_NE(ta, 0u);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(LookupAddressToken(ta), &a);
  ReleaseAddressToken(ta);
  // A released token finds nothing, as 0 does, while the other token still finds its object.
  EXPECT_EQ(LookupAddressToken(ta), nullptr);
  EXPECT_EQ(LookupAddressToken(0), nullptr);
  EXPECT_EQ(LookupAddressToken(tb), &b);
  ReleaseAddressToken(tb);

  QueryExchangeBillboard board;
  // A billboard has a token for itself as soon as it is constructed; no Publish is needed.
  EXPECT_EQ(LookupAddressToken(board.address_template().billboard_token), &board);
  EXPECT_EQ(board.address_template().pid, plat::CurrentProcessId());
  const u32 s = board.NextAddressSequence();
  EXPECT_EQ(board.NextAddressSequence(), s + 1);
}

// Tokens live and die in every order, in numbers that make the table grow and that put many live tokens
// on one home slot: each lookup answers as a plain map of the same tokens does.
TEST(AddressTokens, EveryLiveTokenFindsItsObjectThroughGrowthAndRelease) {
  std::map<u32, const void*> live;
  // With only 512 objects, many live tokens point at the same one. Tokens must differ even then.
  std::vector<int> objects(512);
  std::mt19937 rng(79);
  for (int step = 0; step < 40000; ++step) {
    // Phases of growth and of shrinking, so that long-lived tokens meet new ones a table's width later.
    const bool grow = (step / 2000) % 2 == 0;
    // Growing phases register in about 70 of 100 steps and shrinking ones in about 30, so 2000
    // steps add or remove roughly 800 tokens. An empty map forces a registration, as there is
    // nothing to release.
    if (live.empty() || rng() % 100 < (grow ? 70u : 30u)) {
      const void* object = &objects[rng() % objects.size()];
      const u32 token = RegisterAddressToken(object);
      ASSERT_NE(token, 0u);
      ASSERT_EQ(live.count(token), 0u) << "a live token given again";
      live[token] = object;
    } else {
      auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(rng() % live.size()));
      ReleaseAddressToken(it->first);
      // Looked up before the map entry is erased, because erasing it would end the life of `it`.
      ASSERT_EQ(LookupAddressToken(it->first), nullptr);
      live.erase(it);
    }
    // Every 97th step compares all live tokens with the map, so a token lost through some other
    // token's release comes to light.
    if (step % 97 == 0) {
      for (const auto& [token, object] : live) ASSERT_EQ(LookupAddressToken(token), object) << "step " << step;
    }
  }
  // The map itself is not changed in this loop, so releasing while iterating is fine. It leaves
  // none of this test's tokens behind.
  for (const auto& [token, object] : live) {
    EXPECT_EQ(LookupAddressToken(token), object);
    ReleaseAddressToken(token);
    EXPECT_EQ(LookupAddressToken(token), nullptr);
  }
  ReleaseAddressToken(0);  // never issued: changes nothing
}

// Threads that register, look up and release at once (a request's pair on every thread of a client,
// through the table's growth) each find their own objects: the lock lets no probe see a half-moved run.
TEST(AddressTokens, ThreadsRegisteringAtOnceEachFindTheirOwn) {
  constexpr int kThreads = 4;
  // The threads only count mismatches; the one expectation is checked after all have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong] {
      // Only the addresses matter, so the values are never set or read.
      int objects[64];
      u32 tokens[64] = {};
      for (int round = 0; round < 2000; ++round) {
        // Runs from 1 in round 0 to 64 in round 63, then starts at 1 again. Four threads can thus
        // hold up to 256 tokens together.
        const int held = 1 + round % 64;  // up to 64 live tokens a thread: the table grows and shrinks back
        for (int i = 0; i < held; ++i) tokens[i] = RegisterAddressToken(&objects[i]);
        for (int i = 0; i < held; ++i) {
          if (LookupAddressToken(tokens[i]) != &objects[i]) wrong.fetch_add(1);
        }
        for (int i = 0; i < held; ++i) ReleaseAddressToken(tokens[i]);
        for (int i = 0; i < held; ++i) {
          // Other threads register meanwhile, so this also requires that a token just released is
          // not handed out again at once.
          if (LookupAddressToken(tokens[i]) != nullptr) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace lw::exchange
