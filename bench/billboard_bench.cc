// The exchange's member signalling and environment lists. A doorbell call (CallMembers: the call into
// fixed ring 5, the answering member woken on its doorbell, the answer read from fixed ring 6) against a
// SOCK_SEQPACKET ping-pong between the same two processes (target: at most twice its time); and a
// cached environment list against collecting and listing the member ring's "ENVR" records anew, with
// 2,000 "BBED" and 50 "ENVR" records in the ring (target: at most 0.05 of its time).
// Fair: the socket ping-pong carries the same call and answer between the same two processes, woken by the kernel.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "bench_mall.h"
#include "bench_ratio.h"
#include "data/wiring/client_wiring.h"
#include "exchange/billboard/billboard.h"
#include "exchange/billboard/member_record.h"
#include "exchange/ring/ring_records.h"
#include "headline.h"
#include "records/client/qorn_lib_decoder.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

namespace {

using lw::exchange::Mall;
using lw::exchange::MallNames;
using lw::exchange::MallOptions;
using lw::exchange::QueryExchangeBillboard;
using lw::records::QornLibClient;

const std::string& StartupFolder() { return lw_bench::BenchFolder(); }
MallOptions Options() { return lw_bench::BenchMallOptions(); }

// A member answering every doorbell call until its pipe closes.
[[noreturn]] void AnsweringMember(int ready_fd, int stop_fd) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(Options());
  b->Publish(0, nullptr, 0, lw::exchange::billboard::kFlagAnswersCalls);
  plat::NamedEvent bell;
  if (b->mall() == nullptr || !plat::NamedEvent::OpenExisting(b->doorbell_name(), &bell).ok()) _exit(1);
  u32 cursor = b->mall()->FixedRing(5).WritePos();
  if (write(ready_fd, "y", 1) != 1) _exit(2);
  for (;;) {
    pollfd stop{stop_fd, POLLIN, 0};
    if (poll(&stop, 1, 0) != 0) break;
    const u32 snapshot = bell.Snapshot();
    QornLibClient call;
    bool answered = false;
    while (b->mall()->ReadFixedRing(5, &cursor, &call) == 1) {
      QornLibClient answer;
      answer.StartRecord("ANSW");
      answer.AddCString(101, lw::exchange::RecordText(call, 101, 65).c_str());
      b->mall()->PostFixedRing(6, answer);
      answered = true;
    }
    if (!answered && bell.WaitSince(snapshot, 20)) bell.Reset();
  }
  b.reset();
  char table[96];
  std::snprintf(table, sizeof table, "Global\\JovpIndex_%d", static_cast<int>(getpid()));
  (void)plat::SharedMemory::Unlink(table);
  _exit(0);
}

double NsPerRound(int rounds, const std::function<void()>& round) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) round();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_DoorbellCall(benchmark::State& state) {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) return state.SkipWithError("pipe");
  const pid_t member = fork();
  if (member == 0) AnsweringMember(ready[1], stop[0]);
  char c;
  if (read(ready[0], &c, 1) != 1) return state.SkipWithError("member");
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(Options());
  b->Publish(0, nullptr, 0, 0);

  int sockets[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets);
  const pid_t echo = fork();
  if (echo == 0) {
    close(sockets[0]);
    char buf[256];
    for (;;) {
      const ssize_t n = recv(sockets[1], buf, sizeof buf, 0);
      if (n <= 0 || send(sockets[1], buf, static_cast<size_t>(n), 0) != n) _exit(0);
    }
  }
  close(sockets[1]);
  constexpr int kRounds = 2000;
  double ours = 0, reference = 0;
  int failures = 0;
  for (auto _ : state) {
    ours = NsPerRound(kRounds, [&] {
      QornLibClient request, answer;
      request.StartRecord("CALL");
      if (b->CallMembers(&request, &answer, 5000, 0) != 1) ++failures;
    });
    reference = NsPerRound(kRounds, [&] {
      char buf[64] = "CALL";
      if (send(sockets[0], buf, 48, 0) != 48 || recv(sockets[0], buf, sizeof buf, 0) <= 0) ++failures;
    });
  }
  close(sockets[0]);
  waitpid(echo, nullptr, 0);
  // A byte, not the pipe's end: the other children hold copies of its writing end.
  if (write(stop[1], "x", 1) != 1) kill(member, SIGKILL);
  waitpid(member, nullptr, 0);
  b.reset();
  if (failures != 0) return state.SkipWithError("a call went unanswered");
  state.counters["ours_ns"] = ours;
  state.counters["socket_ns"] = reference;
  lw_bench::Headline("doorbell call round trip vs socket ping-pong", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(reference), ours / reference, 2.0);
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) close(fd);
}

void BM_EnvironmentList(benchmark::State& state) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(Options());
  b->Publish(0, nullptr, 0, 0);
  lw::exchange::Ring ring = b->mall()->MemberRing();
  for (int i = 0; i < 2000; ++i) {
    QornLibClient r;
    r.StartRecord("BBED");
    r.AddCString(100, ("member-" + std::to_string(i) + std::string(40, 'x')).c_str());
    r.AddLong(101, 1);
    r.AddLong(102, 100000 + i);
    r.AddCString(105, "Global\\ZunBB_1");
    r.AddCString(110, "Global\\Zun.Doorbell.1.1");
    lw::exchange::AppendRecord(ring, r, 0, nullptr);
  }
  for (int i = 0; i < 50; ++i) {
    QornLibClient r;
    r.StartRecord("ENVR");
    r.AddCString(110, ("environment " + std::to_string(i)).c_str());
    r.AddCString(130, "ODBC;DSN=Shop;Database=Sales;Server=Srv1");
    b->RegisterEnvironment(&r);
  }
  constexpr int kRounds = 200;
  double ours = 0, reference = 0;
  i32 listed = 0;
  for (auto _ : state) {
    ours = NsPerRound(kRounds, [&] {
      QornLibClient out;
      listed = b->ListEnvironments(&out);
    });
    // The list as an uncached call builds it: collect every "ENVR" record, keep the newest per number.
    reference = NsPerRound(kRounds, [&] {
      QornLibClient all;
      lw::exchange::CollectRecords(ring, lw::exchange::TagWord("ENVR"), false, &all);
      QornLibClient out;
      out.StartRecord("ARAY");
      std::set<i32> seen;
      lw::records::QornLibClientDecoder d(all.GetTxBuffer(), all.GetTxLength());
      while (d.Next()) {
        if (d.GetType() != '+') continue;
        QornLibClient r;
        r.AttachTxBuffer(const_cast<u8*>(d.GetData()), d.GetLength(), 1);
        if (seen.insert(lw::exchange::RecordNumber(r, 101, 0)).second) out.EmbedRecordBytes(d.GetData(), d.GetLength());
      }
    });
  }
  if (listed != 50) return state.SkipWithError("wrong environment count");
  state.counters["cached_ns"] = ours;
  state.counters["rebuild_ns"] = reference;
  lw_bench::Headline("cached environment list vs rebuild (2000 BBED, 50 ENVR)", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(reference), ours / reference, 0.05);
}

BENCHMARK(BM_DoorbellCall)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EnvironmentList)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The client library's process-wide registrations, as any program that uses it makes them.
  lw::data::WireClientLibrary();
  // Objects of this run only: another program's mall must not be met.
  plat::SetShmInstancePrefix("lwb." + std::to_string(getpid()) + ".");
  StartupFolder();  // made once here, before any member process is forked
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (bool global : {true, false}) {
    for (const char* name : MallNames::kBuckets) (void)plat::NamedEvent::Unlink(MallNames::Bucket(name, global));
    (void)plat::NamedMutex::Unlink(MallNames::ReplyMutex(global));
    (void)plat::NamedEvent::Unlink(MallNames::ReplyPacing(global));
    (void)plat::NamedMutex::Unlink(MallNames::Holder(0, global));
  }
  (void)plat::SharedMemory::Unlink("Global\\ZunEnvPoola");
  char name[96];
  std::snprintf(name, sizeof name, "Global\\JovpIndex_%d", static_cast<int>(getpid()));
  (void)plat::SharedMemory::Unlink(name);
  unlink((StartupFolder() + "/CrashStartupZun.txt").c_str());
  rmdir(StartupFolder().c_str());
  return 0;
}
