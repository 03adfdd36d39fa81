// Each kind of thread the library and the program start (request sender workers, the debug service, the
// pinned request's worker, grid receivers, the discovery service, the wizard's status thread) runs its
// first instructions into a stack overflow in a child process. The crash report is written on the
// thread's own signal stack, and its thread block of the faulting thread carries a start address that
// names the routine the thread was started with.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/crash/crash_reports.h"
#include "exchange/debug/query_exchange_debug.h"
#include "exchange/diagnostics/diagnostic_files.h"
#include "exchange/stack/code_address_name.h"
#include "gtest/gtest.h"
#include "launcher/discovery/discovery.h"
#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/run_wizard.h"
#include "launcher/wizard/scan_status.h"
#include "platform/message_queue.h"
#include "platform/testing/platform_test_access.h"
#include "platform/testing/poll_until.h"
#include "platform/thread_start.h"
#include "platform/testing/ui_scripted.h"
#include "transport/grid/qorn_lib_grid.h"
#include "transport/grid/udp_group.h"
#include "transport/pinned/qorn_lib_pinned_request.h"
#include "transport/sender/request_sender.h"
#include "transport/testing/transport_test_access.h"

namespace lw {
namespace {

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == INT32_MAX) return 0;  // never reached: the stack ends long before
  return Recurse(depth + 1) + pad[0];
}

void OverflowAtStart() { (void)Recurse(0); }

struct Kind {
  const char* name;
  const char* routine;  // a part of the start routine's undecorated name
  std::function<void(exchange::QueryExchangeBillboard*, const std::string& folder)> start;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ThreadCrashReport : public exchange::testing::BillboardTest {
 protected:
  void TearDown() override {
    billboard_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    exchange::testing::RemoveOwnSlotTable();
    BillboardTest::TearDown();
  }

  // Runs the kind's start in a child with the crash reports installed; the report's text.
  std::string CrashIn(const Kind& kind, pid_t* child) {
    const std::string folder = folder_ + "/" + kind.name;
    std::filesystem::create_directory(folder);
    exchange::QueryExchangeBillboard* billboard = billboard_.get();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      exchange::SetDiagnosticsFolder(folder.c_str());
      exchange::InstallCrashReports();
      plat::testing::SetThreadStartHook(&OverflowAtStart);
      kind.start(billboard, folder);
      plat::test_support::StayUntilKilled();  // the thread ends the process long before

    }
    *child = pid;
    int status = 0;
    bool ended = false;
    ended = plat::test_support::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                          std::chrono::seconds(60), std::chrono::milliseconds(5));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << kind.name << ": the child did not crash";
      return "";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << kind.name << " status " << status;
    return ReadAll(folder + "/Crash_" + std::to_string(pid) + ".txt");
  }

  std::string folder_;
  std::unique_ptr<exchange::QueryExchangeBillboard> billboard_;
};

TEST_F(ThreadCrashReport, EveryThreadKindReportsItsOverflowWithItsStartRoutine) {
  char tmpl[] = "/tmp/lw_thread_crash_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  folder_ = tmpl;
  billboard_ = Published();
  ASSERT_NE(billboard_->mall(), nullptr) << log_;

  const Kind kinds[] = {
      {"sender", "StartWorkers",
       [](exchange::QueryExchangeBillboard*, const std::string&) {
         auto* sender = new transport::RequestSender(nullptr, "queued");
         (void)sender->Send(nullptr, transport::RequestSender::kAsync);
       }},
      {"debug-service", "QueryExchangeDebug::StartService",
       [](exchange::QueryExchangeBillboard* billboard, const std::string&) {
         auto* debug = new exchange::QueryExchangeDebug(billboard);
         (void)debug->StartService();
       }},
      {"pinned", "StartThread",
       [](exchange::QueryExchangeBillboard*, const std::string&) {
         static plat::MessageQueue queue;
         auto* pinned = new transport::QornLibPinnedRequest(nullptr, nullptr, nullptr);
         (void)pinned->Start(transport::PostTarget{&queue, 1}, 0x400);
       }},
      {"grid", "QornLibGrid::AddInterfaces",
       [](exchange::QueryExchangeBillboard*, const std::string&) {
         lw::transport::testing::SetLocalAddressSource([] { return std::vector<in_addr_t>{inet_addr("127.0.0.2")}; });
         (void)transport::QornLibGrid::Get(47123);
       }},
      {"discovery", "Discovery::Start",
       [](exchange::QueryExchangeBillboard*, const std::string&) { (void)launcher::Discovery::Start(0); }},
      {"wizard", "RunWizardPage",
       [](exchange::QueryExchangeBillboard*, const std::string& folder) {
         plat::ScriptedUi ui(folder + "/no-script.jsonl", folder + "/transcript.jsonl");
         plat::PageRequest page;
         launcher::InstallChoice choice;
         launcher::FeederSources feeder;
         (void)launcher::RunWizardPage(ui, page, &choice, nullptr, &feeder);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    pid_t child = 0;
    const std::string report = CrashIn(kind, &child);
    exchange::testing::RemoveObjectsOf(child);
    std::smatch faulting;
    ASSERT_TRUE(std::regex_search(report, faulting, std::regex("Thread=([0-9a-f]{8})  Pid=")))
        << report.substr(0, 400);
    std::smatch block;
    ASSERT_TRUE(std::regex_search(report, block,
                                  std::regex("\nThread=" + faulting[1].str() + "\nStartAddress=([0-9A-F]{16})  \\[")))
        << "no thread block with a start address for the faulting thread " << faulting[1];
    // The child is a fork of this process: its code lies at the same addresses as ours.
    exchange::CodeAddressName name;
    ASSERT_TRUE(exchange::LookupCodeAddress(std::stoull(block[1].str(), nullptr, 16), &name));
    EXPECT_NE(std::string(name.name).find(kind.routine), std::string::npos) << name.name;
    EXPECT_NE(std::string(name.name).find("plat::Thread::Run"), std::string::npos) << name.name;
  }
}

}  // namespace
}  // namespace lw
