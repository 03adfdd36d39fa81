// Billboards of several real processes (children made with fork()): the member list, notices on the
// doorbell, doorbell calls answered by other members, a forged doorbell name, and the all-stop with a
// verified member, an exempt one and a stale record naming an unrelated process.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "exchange/billboard/billboard.h"
#include "exchange/billboard/billboard_test_util.h"
#include "exchange/testing/exchange_test_util.h"
#include "exchange/billboard/member_record.h"
#include "platform/process_alive.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/poll_until.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using namespace billboard;
using testing::BillboardTest;
using testing::ChildPipes;
using testing::Fork;
using testing::kBoundMs;
using testing::WaitChild;

::testing::Environment* const kBillboardXprocCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

// A member that answers doorbell calls: every call in fixed ring 5 gets an "ANSW" record in fixed ring 6
// with the call's id (field 101) and this process's pid (field 2). Ends when released.
int AnsweringMember(const MallOptions& options, const ChildPipes& pipes, u32 flags) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(options);
  b->Publish(0, nullptr, 0, flags);
  if (b->mall() == nullptr) return 10;
  plat::NamedEvent bell;
  if (!plat::NamedEvent::OpenExisting(b->doorbell_name(), &bell).ok()) return 11;
  u32 cursor = b->mall()->FixedRing(5).WritePos();
  pipes.SayReady();
  const u64 deadline = plat::MonotonicNs() + kBoundMs * 1000000ull;
  while (plat::MonotonicNs() < deadline) {
    pollfd released{pipes.release[0], POLLIN, 0};
    if (poll(&released, 1, 0) != 0) break;
    const u32 snapshot = bell.Snapshot();
    records::QornLibClient call;
    bool answered = false;
    while (b->mall()->ReadFixedRing(5, &cursor, &call) == 1) {
      const std::string id = RecordText(call, 101, 65);
      if (id.empty()) continue;
      records::QornLibClient answer;
      answer.StartRecord("ANSW");
      answer.AddCString(101, id.c_str());
      answer.AddLong(2, plat::CurrentProcessId());
      b->mall()->PostFixedRing(6, answer);
      answered = true;
    }
    if (!answered && bell.WaitSince(snapshot, 20)) bell.Reset();
  }
  b.reset();
  testing::RemoveOwnSlotTable();
  return 0;
}

// A member that publishes and waits to be released (or killed).
int IdleMember(const MallOptions& options, const ChildPipes& pipes, bool exempt, const char* listener) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(options);
  if (listener != nullptr) b->SetSetting(kBbedListener, listener);
  b->Publish(0, nullptr, 0, 0);
  if (b->mall() == nullptr) return 10;
  if (exempt) b->area()[kAreaFlagsAt] |= kAreaFlagExempt;
  pipes.SayReady();
  pipes.AwaitRelease();
  b.reset();
  testing::RemoveOwnSlotTable();
  return 0;
}

class MemberProcessTest : public BillboardTest {
 protected:
  void TearDown() override {
    for (pid_t p : children_) {
      // A child the test has not reaped yet is ended now; one reaped already is left alone.
      if (waitpid(p, nullptr, WNOHANG) == 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      testing::RemoveObjectsOf(p);
    }
    BillboardTest::TearDown();
  }
  pid_t Start(const std::function<int()>& body) {
    const pid_t p = Fork(body);
    children_.push_back(p);
    return p;
  }
  std::vector<pid_t> children_;
};

std::vector<u32> ListedPids(QueryExchangeBillboard& b) {
  std::vector<u32> pids;
  for (i32 i = 0; i < b.MemberRecordCount(); ++i) {
    records::QornLibClient r;
    b.MemberRecord(i, &r);
    pids.push_back(static_cast<u32>(RecordNumber(r, kBbedPid, 0)));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

void AppendBbed(Mall* mall, const std::string& id, i32 state, u32 pid, const std::string& doorbell = "",
                i32 listener = 0, const std::string& section = "") {
  records::QornLibClient r;
  r.StartRecord("BBED");
  r.AddCString(kBbedId, id.c_str());
  r.AddLong(kBbedState, static_cast<u32>(state));
  if (pid != 0) r.AddLong(kBbedPid, pid);
  if (!section.empty()) r.AddCString(kBbedSection, section.c_str());
  if (!doorbell.empty()) r.AddCString(kBbedDoorbell, doorbell.c_str());
  if (listener != 0) r.AddLong(kBbedListener, static_cast<u32>(listener));
  Ring ring = mall->MemberRing();
  AppendRecord(ring, r, 0, nullptr);
}

TEST_F(MemberProcessTest, RefreshMembersKeepsTheFirstSeenNewestRecordAndDropsGoneMembers) {
  ChildPipes pipes;
  const pid_t child = Start([&] { return IdleMember(options_, pipes, false, nullptr); });
  ASSERT_EQ(pipes.AwaitReady(), 'y');
  auto b = Published();
  Mall* mall = b->mall();
  // Two records of one (made-up) pid: the newer one is listed.
  AppendBbed(mall, "older", 1, 777001, "Global\\Zun.Doorbell.1.1");
  AppendBbed(mall, "newer", 1, 777001, "Global\\Zun.Doorbell.2.2");
  // A record that is not well formed, and a gone record without a pid, are never listed.
  std::vector<u8> broken = {'B', 'B', 'E', 'D', 200, 0, 0, 0, 's', 100};
  Ring ring = mall->MemberRing();
  ring.Append(broken.data(), static_cast<u32>(broken.size()), 0, nullptr);
  AppendBbed(mall, "ghost", 4, 0);
  b->RefreshMembers();
  EXPECT_EQ(ListedPids(*b), (std::vector<u32>{static_cast<u32>(getpid()), static_cast<u32>(child), 777001u}));
  records::QornLibClient listed;
  for (i32 i = 0; i < b->MemberRecordCount(); ++i) {
    b->MemberRecord(i, &listed);
    if (RecordNumber(listed, kBbedPid, 0) == 777001) {
      EXPECT_EQ(RecordText(listed, kBbedId, 64), "newer");
    }
  }
  // A record posted later for a listed process is not picked up.
  AppendBbed(mall, "newest", 1, 777001);
  b->RefreshMembers();
  for (i32 i = 0; i < b->MemberRecordCount(); ++i) {
    b->MemberRecord(i, &listed);
    if (RecordNumber(listed, kBbedPid, 0) == 777001) {
      EXPECT_EQ(RecordText(listed, kBbedId, 64), "newer");
    }
  }
  // The child ends: its "gone" record drops it from the list.
  pipes.Release();
  EXPECT_EQ(WaitChild(child, kBoundMs), 0);
  b->RefreshMembers();
  EXPECT_EQ(ListedPids(*b), (std::vector<u32>{static_cast<u32>(getpid()), 777001u}));
  records::QornLibClient all;
  b->ListRecords(&all);
  EXPECT_EQ(testing_util::Embedded(all.GetTxBuffer(), all.GetTxLength()).size(), 2u);
}

TEST_F(MemberProcessTest, NoticeWakesAListeningMemberButNeverAForgedName) {
  // An event whose name a forged record gives: it must stay unset.
  plat::NamedEvent forged;
  ASSERT_TRUE(plat::NamedEvent::Create("Global\\Zun.Evil", true, false, &forged).ok());
  ChildPipes pipes;
  const pid_t child = Start([&] {
    auto b = QueryExchangeBillboard::Create();
    b->SetMallOptions(options_);
    b->SetSetting(kBbedListener, "1");
    b->Publish(0, nullptr, 0, 0);
    plat::NamedEvent bell;
    if (b->mall() == nullptr || !plat::NamedEvent::OpenExisting(b->doorbell_name(), &bell).ok()) return 10;
    Ring notices = b->mall()->FixedRing(0);
    u32 cursor = notices.WritePos();
    pipes.SayReady();
    if (!bell.Wait(kBoundMs)) return 11;
    records::QornLibClient notice;
    if (ReadNextRecord(notices, &cursor, &notice, 0) != kReadDelivered) return 12;
    const int result = RecordText(notice, 5, 20) == "wake up" ? 0 : 13;
    pipes.AwaitRelease();
    b.reset();
    testing::RemoveOwnSlotTable();
    return result;
  });
  ASSERT_EQ(pipes.AwaitReady(), 'y');
  auto b = Published();
  AppendBbed(b->mall(), "forged", 1, 777002, "Global\\Zun.Evil", 1);
  records::QornLibClient notice;
  notice.StartRecord("NOTE");
  notice.AddCString(5, "wake up");
  EXPECT_EQ(b->PostNotice(notice), 1);
  pipes.Release();
  EXPECT_EQ(WaitChild(child, kBoundMs), 0);
  EXPECT_FALSE(forged.Wait(0));
  forged = plat::NamedEvent();
  (void)plat::NamedEvent::Unlink("Global\\Zun.Evil");
}

TEST_F(MemberProcessTest, CallMembersGetsTheAnswerOrNothingAfterRinging) {
  ChildPipes pipes;
  const pid_t child = Start([&] { return AnsweringMember(options_, pipes, kFlagAnswersCalls); });
  ASSERT_EQ(pipes.AwaitReady(), 'y');
  auto b = Published();
  records::QornLibClient request;
  request.StartRecord("CALL");
  records::QornLibClient answer;
  EXPECT_EQ(b->CallMembers(&request, &answer, kBoundMs, 0), 1);
  const std::string id = RecordText(request, 101, 65);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(RecordText(answer, 101, 65), id);
  EXPECT_EQ(RecordNumber(answer, 2, 0), child);

  // With time-out 0 the doorbells are rung but nobody has answered yet.
  pipes.Release();
  EXPECT_EQ(WaitChild(child, kBoundMs), 0);
  records::QornLibClient late;
  late.StartRecord("CALL");
  late.AddCString(101, "no.such.call");
  EXPECT_EQ(b->CallMembers(&late, &answer, 0, 0), 0);
}

TEST_F(MemberProcessTest, CallMembersCollectGathersEveryAnswer) {
  ChildPipes first_pipes;
  ChildPipes second_pipes;
  const pid_t first = Start([&] { return AnsweringMember(options_, first_pipes, kFlagAnswersCalls); });
  const pid_t second = Start([&] { return AnsweringMember(options_, second_pipes, kFlagAnswersCalls | 8); });
  ASSERT_EQ(first_pipes.AwaitReady(), 'y');
  ASSERT_EQ(second_pipes.AwaitReady(), 'y');
  auto b = Published();
  records::QornLibClient request;
  request.StartRecord("CALL");
  records::QornLibClient answers;
  {
    plat::test_support::RealTimeClock short_pauses(
        [](u32) { plat::test_support::StandInForProductSleep(std::chrono::milliseconds(2)); });
    EXPECT_EQ(b->CallMembersCollect(&request, &answers, 2000, kFlagAnswersCalls), -2);
  }
  std::vector<i32> pids;
  for (const auto& e : testing_util::Embedded(answers.GetTxBuffer(), answers.GetTxLength())) {
    records::QornLibClient a;
    a.AttachTxBuffer(const_cast<u8*>(e.data()), static_cast<i32>(e.size()), 1);
    pids.push_back(RecordNumber(a, 2, 0));
  }
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<i32>{std::min(first, second), std::max(first, second)}));
  first_pipes.Release();
  second_pipes.Release();
  // Ended before this process's billboard goes, so that it is the mall's last user.
  EXPECT_EQ(WaitChild(first, kBoundMs), 0);
  EXPECT_EQ(WaitChild(second, kBoundMs), 0);
}

// Writes the mall's all-stop time as `delta` seconds from now, local time, and arms the all-stop.
void ArmAllStop(Mall* mall, i64 delta) {
  const time_t when = time(nullptr) + delta;
  struct tm t;
  localtime_r(&when, &t);
  u16 st[8] = {static_cast<u16>(t.tm_year + 1900), static_cast<u16>(t.tm_mon + 1), static_cast<u16>(t.tm_wday),
               static_cast<u16>(t.tm_mday),        static_cast<u16>(t.tm_hour),    static_cast<u16>(t.tm_min),
               static_cast<u16>(t.tm_sec),         0};
  u32 words[4];
  std::memcpy(words, st, 16);
  for (u32 i = 0; i < 4; ++i) {
    const u32 v = words[i];
    const u32 c = ~v;
    std::memcpy(mall->base() + mall::kAllStopTime + 32 + 4 * i, &v, 4);
    std::memcpy(mall->base() + mall::kAllStopTime + 16 + 4 * i, &c, 4);
    std::memcpy(mall->base() + mall::kAllStopTime + 4 * i, &v, 4);
  }
  Mall::WriteTriple(mall->base(), mall::kRunControl, 2);
}

TEST_F(MemberProcessTest, AllStopEndsVerifiedMembersOnlyOnceItsTimeHasCome) {
  ChildPipes plain_pipes;
  ChildPipes exempt_pipes;
  ChildPipes bystander_pipes;
  const pid_t plain = Start([&] { return IdleMember(options_, plain_pipes, false, nullptr); });
  const pid_t exempt = Start([&] { return IdleMember(options_, exempt_pipes, true, nullptr); });
  // An unrelated process that a stale record names: it has no billboard at all.
  const pid_t bystander = Start([&] {
    bystander_pipes.SayReady();
    bystander_pipes.AwaitRelease();
    return 0;
  });
  ASSERT_EQ(plain_pipes.AwaitReady(), 'y');
  ASSERT_EQ(exempt_pipes.AwaitReady(), 'y');
  ASSERT_EQ(bystander_pipes.AwaitReady(), 'y');
  auto b = Published();
  AppendBbed(b->mall(), "stale", 1, static_cast<u32>(bystander), "", 0,
             "Global\\ZunBB_" + std::to_string(bystander));
  AppendBbed(b->mall(), "stale-with-live-section", 1, static_cast<u32>(bystander), "", 0,
             "Global\\ZunBB_" + std::to_string(plain));
  std::optional<plat::test_support::RealTimeClock> no_pauses(std::in_place, [](u32) {});

  // Armed for a time still ahead: only the own flag changes.
  ArmAllStop(b->mall(), 60);
  b->AllStopCheck();
  EXPECT_NE(b->area()[kAreaFlagsAt] & kAreaFlagExempt, 0);
  EXPECT_EQ(testing::KilledBySigkill(plain, 50), -1);

  // The time has come.
  ArmAllStop(b->mall(), -1);
  b->AllStopCheck();
  no_pauses.reset();
  EXPECT_EQ(testing::KilledBySigkill(plain, kBoundMs), 1);
  EXPECT_EQ(testing::KilledBySigkill(exempt, 100), -1);
  EXPECT_EQ(testing::KilledBySigkill(bystander, 100), -1);
  EXPECT_TRUE(plat::ProcessIsAlive(getpid()));
  exempt_pipes.Release();
  bystander_pipes.Release();
  EXPECT_EQ(WaitChild(exempt, kBoundMs), 0);
  EXPECT_EQ(WaitChild(bystander, kBoundMs), 0);
}

}  // namespace
}  // namespace lw::exchange
