// lw-proc-fixture: the other process of the cross-process tests. Usage:
//   lw-proc-fixture [--shm-instance=P] ROLE ARGS...
// Roles (results on standard output, one line each, flushed at once):
//   event-wait NAME MS [KEY]        "ready <tid> <word-address>", then "result 1|0" (with KEY: a wait for
//                                   that key's pulses, WaitSinceFor)
//   event-wait-any MS NAME...       "ready <tid>", then "result <index>|-1"
//   event-snapshot NAME GO          snapshot of NAME, "snapped", waits for GO, "result <WaitSince(s, 0)>"
//   event-signal NAME set|pulse|pulse-one|reset
//                                   "done"
//   mutex-hold NAME                 "held acquired|abandoned|...", then sleeps until killed
//   mutex-lock NAME MS              "result acquired|abandoned|timedout|failed"
//   hammer-cas64 SEG GO N           N increments of the 8-aligned word at 0 by CompareExchange64
//   hammer-lock2 SEG GO N           N increments of the counter at 64 under RSLockSystem2 on the word at 8
//   hammer-lock-tid SEG GO OFF CNT N
//                                   N increments of the counter at CNT under RSLockTidWord on the word at OFF
//   lock-tid-hold SEG OFF           takes RSLockTidWord on the word at OFF, "held <tid>", sleeps until killed
// The hammer roles print "ready", wait for the manual event GO so that the helpers run at once, then "done".
// Every wait is bounded (20 s): a helper never outlives a test that forgot it by much.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <atomic>

#include "foundation/system/rslock_system2.h"
#include "foundation/system/rslock_tid.h"
#include "foundation/system/rsplatform.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "platform/testing/platform_test_access.h"
#include "platform/thread_id.h"

namespace {

constexpr u32 kBoundMs = 20000;
constexpr size_t kHammerSegmentBytes = 8192;

using lw::foundation::RSLockSystem2;
using lw::foundation::RSLockTidWord;
using lw::foundation::RSPlatform;

void Say(const std::string& line) {
  std::string out = line + "\n";
  ssize_t ignored = ::write(STDOUT_FILENO, out.data(), out.size());
  (void)ignored;
}

[[noreturn]] void Fail(const std::string& why) {
  Say("error " + why);
  std::exit(2);
}

u64 Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

plat::NamedEvent OpenEvent(const std::string& name) {
  plat::NamedEvent ev;
  plat::Status st = plat::NamedEvent::OpenExisting(name, &ev);
  if (!st.ok()) Fail(st.ToString());
  return ev;
}

[[noreturn]] void SleepUntilKilled() {
  for (int i = 0; i < 20; ++i) ::sleep(1);
  std::exit(3);
}

const char* ResultName(plat::NamedMutex::LockResult r) {
  switch (r) {
    case plat::NamedMutex::LockResult::kAcquired: return "acquired";
    case plat::NamedMutex::LockResult::kAbandoned: return "abandoned";
    case plat::NamedMutex::LockResult::kTimedOut: return "timedout";
    default: return "failed";
  }
}

u8* OpenHammerSegment(const std::string& name, plat::SharedMemory* seg) {
  plat::Status st = plat::SharedMemory::Open(name, kHammerSegmentBytes, plat::ShmMode::kOpenExisting, seg);
  if (!st.ok()) Fail(st.ToString());
  return seg->data();
}

void WaitForGo(const std::string& go) {
  plat::NamedEvent ev = OpenEvent(go);
  Say("ready");
  if (!ev.Wait(kBoundMs)) Fail("no go");
}

int Run(const std::vector<std::string>& a) {
  const std::string& role = a[0];
  auto need = [&](size_t n) {
    if (a.size() < n + 1) Fail("too few arguments for " + role);
  };
  if (role == "event-wait") {
    need(2);
    plat::NamedEvent ev = OpenEvent(a[1]);
    char line[96];
    std::snprintf(line, sizeof line, "ready %" PRIu32 " %" PRIxPTR, plat::CurrentThreadId(),
                  reinterpret_cast<uintptr_t>(plat::NamedEventTestAccess::WaitWord(ev)));
    Say(line);
    const u32 ms = static_cast<u32>(Number(a[2]));
    const bool woken = a.size() > 3 ? ev.WaitSinceFor(ev.Snapshot(), ms, static_cast<u32>(Number(a[3]))) : ev.Wait(ms);
    Say(std::string("result ") + (woken ? "1" : "0"));
    return 0;
  }
  if (role == "event-wait-any") {
    need(2);
    std::vector<plat::NamedEvent> events;
    for (size_t i = 2; i < a.size(); ++i) events.push_back(OpenEvent(a[i]));
    std::vector<plat::NamedEvent*> ptrs;
    for (plat::NamedEvent& e : events) ptrs.push_back(&e);
    Say("ready " + std::to_string(plat::CurrentThreadId()));
    const int r = plat::NamedEvent::WaitAny(ptrs.data(), static_cast<int>(ptrs.size()),
                                            static_cast<u32>(Number(a[1])));
    Say("result " + std::to_string(r));
    return 0;
  }
  if (role == "event-snapshot") {
    need(2);
    plat::NamedEvent ev = OpenEvent(a[1]);
    const u32 snapshot = ev.Snapshot();
    plat::NamedEvent go = OpenEvent(a[2]);
    Say("snapped");
    if (!go.Wait(kBoundMs)) Fail("no go");
    Say(std::string("result ") + (ev.WaitSince(snapshot, 0) ? "1" : "0"));
    return 0;
  }
  if (role == "event-signal") {
    need(2);
    plat::NamedEvent ev = OpenEvent(a[1]);
    if (a[2] == "set") ev.Set();
    else if (a[2] == "pulse") ev.Pulse();
    else if (a[2] == "pulse-one") ev.PulseOne();
    else if (a[2] == "reset") ev.Reset();
    else Fail("unknown signal " + a[2]);
    Say("done");
    return 0;
  }
  if (role == "mutex-hold" || role == "mutex-lock") {
    need(role == "mutex-hold" ? 1 : 2);
    plat::NamedMutex m;
    plat::Status st = plat::NamedMutex::OpenExisting(a[1], &m);
    if (!st.ok()) Fail(st.ToString());
    if (role == "mutex-hold") {
      Say(std::string("held ") + ResultName(m.Lock(kBoundMs)));
      SleepUntilKilled();
    }
    const plat::NamedMutex::LockResult r = m.Lock(static_cast<u32>(Number(a[2])));
    if (plat::Holds(r)) m.Unlock();
    Say(std::string("result ") + ResultName(r));
    return 0;
  }
  if (role == "hammer-cas64") {
    need(3);
    plat::SharedMemory seg;
    auto* word = reinterpret_cast<u64*>(OpenHammerSegment(a[1], &seg));
    const u64 n = Number(a[3]);
    WaitForGo(a[2]);
    for (u64 i = 0; i < n;) {
      const u64 seen = std::atomic_ref<u64>(*word).load(std::memory_order_relaxed);
      const u64 next = seen + 1;
      if (RSPlatform::CompareExchange64(word, static_cast<u32>(next), static_cast<u32>(next >> 32),
                                        static_cast<u32>(seen), static_cast<u32>(seen >> 32))) {
        ++i;
      }
    }
    Say("done");
    return 0;
  }
  if (role == "hammer-lock2" || role == "hammer-lock-tid") {
    const bool tid = role == "hammer-lock-tid";
    need(tid ? 5 : 3);
    plat::SharedMemory seg;
    u8* base = OpenHammerSegment(a[1], &seg);
    const size_t lock_off = tid ? Number(a[3]) : 8;
    const size_t counter_off = tid ? Number(a[4]) : 64;
    if (lock_off + 8 > kHammerSegmentBytes || counter_off + 8 > kHammerSegmentBytes || counter_off % 8 != 0) {
      Fail("offsets outside the segment");
    }
    const u64 n = Number(a[tid ? 5 : 3]);
    // A plain (non-atomic) read-modify-write: only the lock keeps increments from being lost.
    auto* counter = reinterpret_cast<volatile u64*>(base + counter_off);
    WaitForGo(a[2]);
    for (u64 i = 0; i < n; ++i) {
      if (tid) {
        RSLockTidWord lock(base + lock_off, 1);
        *counter = *counter + 1;
      } else {
        RSLockSystem2 lock(reinterpret_cast<u64*>(base + lock_off), 1);
        *counter = *counter + 1;
      }
    }
    Say("done");
    return 0;
  }
  if (role == "lock-tid-hold") {
    need(2);
    plat::SharedMemory seg;
    u8* base = OpenHammerSegment(a[1], &seg);
    const size_t off = Number(a[2]);
    if (off + 8 > kHammerSegmentBytes) Fail("offset outside the segment");
    RSLockTidWord lock(base + off, 0);
    if (!lock.TryLock(1000)) Fail("lock busy");
    Say("held " + std::to_string(plat::CurrentThreadId()));
    SleepUntilKilled();
  }
  Fail("unknown role " + role);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // The starting test's instance prefix, so that this process meets that test's objects only.
    const std::string arg = argv[i];
    const std::string instance = "--shm-instance=";
    if (arg.compare(0, instance.size(), instance) == 0) {
      plat::SetShmInstancePrefix(arg.substr(instance.size()));
      continue;
    }
    args.emplace_back(argv[i]);
  }
  if (args.empty()) Fail("no role");
  return Run(args);
}
