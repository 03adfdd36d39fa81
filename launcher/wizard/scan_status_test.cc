/*
 * Checks the status text and the thread that queues it, against a hand-made found list. Sources
 * owns the list, the DNS state and the counters, and Get hands out pointers into it, so it has to
 * outlive a feeder using them. The text test calls ScanStatusText directly after changing that
 * state; the thread tests run ScanStatusThread with short or very long waits and look at what the
 * dialog holds and how soon a stop takes effect.
 */
#include "launcher/testing/hooks/launcher_test_access.h"
#include "launcher/wizard/scan_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/wizard/dlg_acco.h"
#include "platform/testing/poll_until.h"
#include "platform/testing/thread_park.h"
#include "platform/thread_id.h"

namespace lw::launcher {
namespace {

struct Sources {
  FoundList found;
  DnsScanState dns;
  std::atomic<i32> folder_count{0};
  std::atomic<int> removable_asks{0};
  bool kit_present = true;
  FeederSources Get() {
    FeederSources s;
    s.found = &found;
    s.dns = &dns;
    s.folder_count = &folder_count;
    s.is_removable = [this](const std::string&) {
      // Asked once in a pass for each entry of kind kPosUsbKit, so with a single kit the count is
      // the number of passes that reached it.
      ++removable_asks;
      return kit_present;
    };
    return s;
  }
  // Entries go in without the lock, so add them before a feeder thread runs. The place in the list
  // is the Index the text shows.
  WorkPos* Add(i32 kind, const std::string& name) {
    auto* p = new WorkPos;
    p->m_nKind = kind;
    p->m_strName = name;
    found.m_arrFound.push_back(p);
    return p;
  }
};

constexpr const char* kHead = "PgmCall|{ \"Text\":\"Scanning\"";

TEST(ScanStatusTest, GroupsFollowTheScans) {
  Sources s;
  // Nothing finished: only the network group.
  EXPECT_EQ(ScanStatusText(s.Get()), std::string(kHead) + ", \"NETWORK\": { \"Text\": \"Monitoring Network\" }}");
  s.dns.g_bDnsScanDone = true;
  s.folder_count = -1;
  EXPECT_EQ(ScanStatusText(s.Get()), std::string(kHead) +
                                         ", \"DNS\": { \"Text\": \"Not present\" }"
                                         ", \"FOLDERS\": { \"Text\": \"Not Found\" }"
                                         ", \"NETWORK\": { \"Text\": \"Monitoring Network\" }"
                                         ", \"USB\": { \"Text\": \"Not found<br><Small>Insert USB key if "
                                         "available</small>\" }}");
  // With the kinds mixed, an entry's Index is its place in the whole list and not in its group:
  // the two kits come out as 4 and 6.
  s.Add(kPosDns, "srv1.store.test")->m_nPort = 8099;
  WorkPos* folder = s.Add(kPosFolder, "");
  folder->m_strFolder = "/opt/Tavelin \"A\"\\Pos";
  WorkPos* lan = s.Add(kPosNetwork, "");
  lan->m_strAddress = "10.0.0.7";
  std::snprintf(lan->m_szPassword, sizeof lan->m_szPassword, "pw");
  s.Add(kPosNetwork, "Back \"office\"");
  s.Add(kPosUsbKit, "");
  s.Add(kPosNotAvailable, "gone");
  s.Add(kPosUsbKit, "Store 12");
  EXPECT_EQ(ScanStatusText(s.Get()),
            std::string(kHead) +
                ", \"DNS\": { \"Text\": \"Found\", \"Pos\": [ {\"Name\": \"srv1.store.test\", \"Index\": 0, "
                "\"Password\": \"\"} ] }"
                ", \"FOLDERS\": { \"Text\": \"Found\", \"Pos\": [ {\"Name\": \"\", \"Index\": 1, \"Path\": "
                "\"/opt/Tavelin \\u0022A\\u0022\\\\Pos\"} ] }"
                ", \"NETWORK\": { \"Text\": \"Found\", \"Pos\": [ {\"Name\": \"10.0.0.7\", \"Index\": 2, "
                "\"Password\": \"pw\"},{\"Name\": \"Back \\u0022office\\u0022\", \"Index\": 3, \"Password\": \"\"} ] }"
                ", \"USB\": { \"Text\": \"Found\", \"Pos\": [ {\"Name\": \"USB Install Kit\", \"Index\": 4},"
                "{\"Name\": \"Store 12\", \"Index\": 6} ] }}");
  // The kits are taken out: their entries become "not available" and never come back.
  s.kit_present = false;
  std::string out = ScanStatusText(s.Get());
  EXPECT_NE(out.find(", \"USB\": { \"Text\": \"Not found<br>"), std::string::npos) << out;
  EXPECT_EQ(s.found.m_arrFound[4]->m_nKind, kPosNotAvailable);
  s.kit_present = true;
  // The drive is back, but the entries are no longer of the kit kind, so they are not even asked
  // about.
  EXPECT_NE(ScanStatusText(s.Get()).find("\"USB\": { \"Text\": \"Not found"), std::string::npos);
}

TEST(ScanStatusTest, NullDialogEndsAtOnce) {
  Sources s;
  // A default stop token can never be stopped, so the call has to return by itself.
  EXPECT_EQ(ScanStatusThread(nullptr, s.Get(), std::stop_token()), 0);
}

TEST(ScanStatusTest, AStableStateIsHandedOverOnceAndAStopEndsTheWait) {
  Sources s;
  s.folder_count = 1;
  s.Add(kPosUsbKit, "kit");
  InstallChoice choice;
  DlgAcco dlg(&choice, nullptr);
  FeederSources src = s.Get();
  src.first_wait_ms = 0;
  src.pass_ms = 1;
  {
    // Leaving the block makes the jthread request a stop and join, so the checks after it read the
    // dialog with no feeder running.
    std::jthread feeder([&](std::stop_token stop) { ScanStatusThread(&dlg, src, stop); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.removable_asks < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Ten asks mean ten passes over the same state, of which just the first may queue a status
    // text.
    ASSERT_GE(s.removable_asks.load(), 10);
  }
  EXPECT_EQ(lw::launcher::DlgAccoTestAccess::QueuedCalls(dlg), 1u);  // "Getting Ready"
  EXPECT_NE(lw::launcher::DlgAccoTestAccess::CurrentCall(dlg).find("\"Name\": \"kit\""), std::string::npos);
  // Posts: WM_APP+1 for "Getting Ready", the timer start and WM_APP+1 for the one status text.
  int posts = 0;
  plat::Message m;
  while (plat::ThisThreadQueue().Peek(&m)) ++posts;
  EXPECT_EQ(posts, 3);

  // A stop during a long wait ends the thread within that wait, not after it: the stop comes once the
  // thread is seen parked in the wait.
  src.pass_ms = 60000;
  src.first_wait_ms = 60000;
  auto start = std::chrono::steady_clock::now();
  {
    // Stays 0 until the thread has written its own id, which the poll below waits for.
    std::atomic<plat::ThreadId> tid{0};
    std::jthread feeder([&](std::stop_token stop) {
      tid = plat::CurrentThreadId();
      ScanStatusThread(&dlg, src, stop);
    });
    ASSERT_TRUE(plat::test_support::PollUntil([&] { return tid.load() != 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(plat::test_support::WaitUntilParkedInFutex(plat::CurrentProcessId(), tid.load(), nullptr, 10000));
  }
  // Half the 60-second wait: getting here sooner shows that the stop, not the timeout, ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace lw::launcher
