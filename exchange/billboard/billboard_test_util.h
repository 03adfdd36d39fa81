// Helpers of the billboard and environment tests: a fixture that gives each test a private folder for
// the mall's start-up file and removes the mall's companion objects afterwards, member processes made
// with fork(), and removal of the objects a killed member leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "exchange/billboard/billboard.h"
#include "exchange/ring/ring_records.h"
#include "exchange/ring/ring_test_util.h"
#include "exchange/testing/exchange_test_wiring.h"
#include "foundation/shared/jovp_index.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/testing/poll_until.h"

namespace lw::exchange::testing {

constexpr int kBoundMs = 60000;

// The objects a member process `pid` (its main thread) makes and, when killed, leaves behind.
inline void RemoveObjectsOf(pid_t pid) {
  const std::string p = std::to_string(pid);
  for (const std::string& name : {"Global\\ZunBB_" + p, "Global\\JovpIndex_" + p, "JovpIndexProc_" + p}) {
    (void)plat::SharedMemory::Unlink(name);
  }
  for (char c = 'B'; c <= 'P'; ++c) (void)plat::SharedMemory::Unlink("Global\\ZunBB_" + p + c);
  for (const std::string& name : {"Global\\Zun.Doorbell." + p + "." + p, "Global\\Zun.B" + p + "p" + p}) {
    (void)plat::NamedEvent::Unlink(name);
  }
}

// A child's own slot table goes with it (the parent's stays).
inline void RemoveOwnSlotTable() {
  char name[96];
  foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
}

class BillboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lw_bb_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    options_.startup_file = dir_ + "/CrashStartupZun.txt";
    options_.resources = [] { return MachineResources{16ull << 30, 100ull << 30}; };
  }
  void TearDown() override {
    unlink(options_.startup_file.c_str());
    rmdir(dir_.c_str());
    for (bool global : {true, false}) {
      for (const char* b : MallNames::kBuckets) (void)plat::NamedEvent::Unlink(MallNames::Bucket(b, global));
      (void)plat::NamedMutex::Unlink(MallNames::ReplyMutex(global));
      (void)plat::NamedEvent::Unlink(MallNames::ReplyPacing(global));
      for (u32 n : {0u, 1u}) {
        (void)plat::NamedMutex::Unlink(MallNames::Holder(n, global));
      }
    }
  }

  // A published billboard of this process.
  std::unique_ptr<QueryExchangeBillboard> Published(u32 flags = 0, const char* listener = nullptr) {
    auto b = QueryExchangeBillboard::Create();
    b->SetMallOptions(options_);
    if (listener != nullptr) b->SetSetting(billboard::kBbedListener, listener);
    b->Publish(0, [this](const std::string& line) { log_ += line + "\n"; }, 0, flags);
    return b;
  }

  std::string dir_;
  std::string log_;
  MallOptions options_;
};

// A pipe a child says "ready" (one byte) on, and one the parent releases it with.
struct ChildPipes {
  int ready[2] = {-1, -1};
  int release[2] = {-1, -1};
  ChildPipes() {
    if (pipe(ready) != 0 || pipe(release) != 0) ADD_FAILURE() << "pipe";
  }
  ~ChildPipes() {
    for (int fd : {ready[0], ready[1], release[0], release[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  // In the child.
  void SayReady(char c = 'y') const {
    if (write(ready[1], &c, 1) != 1) _exit(90);
  }
  void AwaitRelease() const {
    char c;
    if (read(release[0], &c, 1) < 0) _exit(91);
  }
  // In the parent: the child's one byte, or 0 when it ended first.
  char AwaitReady() const {
    char c = 0;
    return read(ready[0], &c, 1) == 1 ? c : 0;
  }
  void Release() const {
    if (write(release[1], "x", 1) != 1) ADD_FAILURE() << "release";
  }
};

// Whether a forked child ended by SIGKILL (reaped); -1 while still running after `ms`.
inline int KilledBySigkill(pid_t pid, int ms) {
  int status = 0;
  if (!plat::test_support::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                     std::chrono::milliseconds(ms), std::chrono::milliseconds(5))) {
    return -1;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 1 : 0;
}

}  // namespace lw::exchange::testing
