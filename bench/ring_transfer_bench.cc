// Records from a writer process to a reader process through a shared-memory ring, against a
// SOCK_SEQPACKET socket pair carrying the same records (the ring should take at most half its time)
// and a plain memcpy of the bytes (the floor). The writer keeps at most half a ring ahead of the reader,
// so no record is lost and every run moves the same bytes. The socket carries the records at its best,
// 32 at a time with sendmmsg and recvmmsg (the target's rows); the rows with one send and one blocking recv
// a record stay for information. Each reader's processor time per record is shown beside the rows
// (counter reader_cpu_ns, and a row for information): the ring's reader polls, the socket's sleeps.
// Fair: the SOCK_SEQPACKET pair carries the same records between the same two processes, batched with
// sendmmsg/recvmmsg as a socket moving a stream of records is best used; memcpy is the floor. Both readers'
// processor time is shown, so that a ring reader that polls a core is charged for it. Each reader waits as
// it is best used: the socket's sleeps in recvmmsg and takes what came meanwhile in one call; the ring's,
// finding nothing new, pauses 2 us before it looks again and then reads what came meanwhile. On both roads the
// reader process and the channel are set up once before the timing and have carried one ring's worth of
// records, as a channel in use has: a run times the records' way, not a fork, a fresh process's first touch
// of the ring's pages or a socket's creation.
#include <sys/mman.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "exchange/ring/mapped_rings.h"
#include "exchange/ring/ring_buffer.h"
#include "foundation/system/lock_schedule.h"

namespace {

using lw::exchange::Ring;
using lw::exchange::RingHeader;

constexpr u32 kRingBytes = 16u << 20;
constexpr int kRecords = 20000;
constexpr int kBatch = 32;  // records a sendmmsg/recvmmsg call moves at most

// Processor nanoseconds the reader process `pid` has used so far; 0 when its clock cannot be read.
double ReaderCpuNs(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The readers' processor time per record by record size, as each benchmark measured it last.
std::map<u32, double>& RingReaderCpu() {
  static std::map<u32, double> m;
  return m;
}

std::string SizeText(u32 n) { return n >= 1024 ? std::to_string(n / 1024) + " KiB" : std::to_string(n) + " B"; }

struct Shared {
  RingHeader header;
  // On lines of their own: the writer reads the reader's cursor only when it may be held back.
  alignas(64) std::atomic<u32> reader_cursor;
  alignas(64) std::atomic<u32> quit;
};

// A polling reader that found nothing new (or a record still being written) waits a short while before
// it looks again, pausing without touching the ring: every look reads the header's line (and the
// unfinished record's first line), which the writer must then fetch back to write it, so a reader looking
// as fast as it can holds the writer up at every append. Records that came meanwhile are read in one go
// after the wait, as recvmmsg takes those that came while its reader slept.
void AwaitNextLook() {
  constexpr auto kLookEvery = std::chrono::microseconds(2);
  const auto until = std::chrono::steady_clock::now() + kLookEvery;
  do {
    for (int i = 0; i < 16; ++i) lw::foundation::LockPauseHint();
  } while (std::chrono::steady_clock::now() < until);
}

// The writer's side of one run: `records` records of the same body, at most half a ring ahead of the
// reader, then a wait until the reader has taken the last.
void WriteRecords(Ring& ring, Shared* shared, const std::vector<u8>& record, int records) {
  // The reader's cursor is read again only when the last value read holds the writer back, so the
  // flow control does not pull the reader's line over for every record.
  u32 seen = shared->reader_cursor.load(std::memory_order_acquire);
  for (int i = 0; i < records; ++i) {
    while (ring.WritePos() - seen > kRingBytes / 2) seen = shared->reader_cursor.load(std::memory_order_acquire);
    ring.Append(record.data(), static_cast<u32>(record.size()), 0, nullptr);
  }
  while (shared->reader_cursor.load(std::memory_order_acquire) != ring.WritePos()) {
  }
}

void BM_Ring(benchmark::State& state) {
  const u32 n = static_cast<u32>(state.range(0));
  const size_t bytes = sizeof(Shared) + 64 + kRingBytes;
  auto* base = static_cast<u8*>(
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_POPULATE, -1, 0));
  if (base == MAP_FAILED) {
    state.SkipWithError("mmap");
    return;
  }
  auto* shared = new (base) Shared();
  u8* data = base + ((sizeof(Shared) + 63) / 64 * 64);
  Ring::Init(&shared->header, data, kRingBytes);
  Ring ring(&shared->header, nullptr, base, base + bytes);
  // Kept as the mall keeps its rings, so that appends pay each page's first write once.
  lw::exchange::KeepMappedRings(base, bytes, &ring, 1);
  const pid_t reader = fork();
  if (reader == 0) {
    Ring mine(&shared->header, nullptr, base, base + bytes);
    u32 cursor = 0;
    std::vector<u8> body;
    while (shared->quit.load(std::memory_order_acquire) == 0) {
      if (mine.ReadNext(&cursor, &body, 0) == lw::exchange::kReadDelivered) {
        shared->reader_cursor.store(cursor, std::memory_order_release);
      } else {
        AwaitNextLook();
      }
    }
    _exit(0);
  }
  std::vector<u8> record(n, 0x5A);
  // One lap of the ring before the timing, so that both processes have touched every page.
  WriteRecords(ring, shared, record, static_cast<int>(kRingBytes / lw::exchange::RecordTotal(n)) + 1);
  const double cpu_before = ReaderCpuNs(reader);
  for (auto _ : state) WriteRecords(ring, shared, record, kRecords);
  const double cpu = (ReaderCpuNs(reader) - cpu_before) / (static_cast<double>(state.iterations()) * kRecords);
  state.counters["reader_cpu_ns"] = cpu;
  RingReaderCpu()[n] = cpu;
  shared->quit.store(1, std::memory_order_release);
  waitpid(reader, nullptr, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * n);
  lw::exchange::DropMappedRings(base);
  munmap(base, bytes);
}

// The writer's side of one SOCK_SEQPACKET run: `records` sends, then the reader's one-byte word that it
// has received them all.
bool SendRecords(int fd, const std::vector<u8>& record, int records) {
  for (int i = 0; i < records; ++i) {
    if (send(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) return false;
  }
  u8 ack = 0;
  return recv(fd, &ack, 1, 0) == 1;
}

void BM_SeqPacket(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const int sndbuf = 4 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  const int batch = static_cast<int>(kRingBytes / lw::exchange::RecordTotal(static_cast<u32>(n))) + 1;
  const pid_t reader = fork();
  if (reader == 0) {
    close(fds[0]);
    std::vector<u8> body(n);
    // The warm-up batch, then kRecords a run, each answered with one byte; the writer's close ends it.
    for (int round = 0;; ++round) {
      const int records = round == 0 ? batch : kRecords;
      for (int got = 0; got < records; ++got) {
        if (recv(fds[1], body.data(), n, 0) <= 0) _exit(0);
      }
      const u8 ack = 1;
      if (send(fds[1], &ack, 1, 0) != 1) _exit(1);
    }
  }
  close(fds[1]);
  std::vector<u8> record(n, 0x5A);
  bool ok = SendRecords(fds[0], record, batch);
  const double cpu_before = ReaderCpuNs(reader);
  for (auto _ : state) ok = ok && SendRecords(fds[0], record, kRecords);
  state.counters["reader_cpu_ns"] =
      (ReaderCpuNs(reader) - cpu_before) / (static_cast<double>(state.iterations()) * kRecords);
  close(fds[0]);
  waitpid(reader, nullptr, 0);
  if (!ok) state.SkipWithError("send/recv");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * static_cast<int64_t>(n));
}

// The writer's side of one batched run: `records` records, up to kBatch a sendmmsg, then the reader's
// one-byte word that it has received them all.
bool SendRecordsBatched(int fd, const std::vector<u8>& record, int records) {
  iovec iov[kBatch];
  mmsghdr msgs[kBatch] = {};
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {const_cast<u8*>(record.data()), record.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (int sent = 0; sent < records;) {
    const int want = std::min(kBatch, records - sent);
    const int r = sendmmsg(fd, msgs, static_cast<unsigned>(want), 0);
    if (r <= 0) return false;
    sent += r;
  }
  u8 ack = 0;
  return recv(fd, &ack, 1, 0) == 1;
}

void BM_SeqPacketBatched(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const int sndbuf = 4 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  const int batch = static_cast<int>(kRingBytes / lw::exchange::RecordTotal(static_cast<u32>(n))) + 1;
  const pid_t reader = fork();
  if (reader == 0) {
    close(fds[0]);
    // Each slot's own buffer, as a reader taking a batch keeps its records apart.
    std::vector<u8> bodies(n * kBatch);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch] = {};
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bodies.data() + n * static_cast<size_t>(i), n};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The warm-up batch, then kRecords a run, each answered with one byte; the writer's close ends it.
    for (int round = 0;; ++round) {
      const int records = round == 0 ? batch : kRecords;
      for (int got = 0; got < records;) {
        const int want = std::min(kBatch, records - got);
        const int r = recvmmsg(fds[1], msgs, static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
        if (r <= 0) _exit(0);
        for (int i = 0; i < r; ++i) {
          if (msgs[i].msg_len == 0) _exit(0);
        }
        got += r;
      }
      const u8 ack = 1;
      if (send(fds[1], &ack, 1, 0) != 1) _exit(1);
    }
  }
  close(fds[1]);
  std::vector<u8> record(n, 0x5A);
  bool ok = SendRecordsBatched(fds[0], record, batch);
  const double cpu_before = ReaderCpuNs(reader);
  for (auto _ : state) ok = ok && SendRecordsBatched(fds[0], record, kRecords);
  const double cpu = (ReaderCpuNs(reader) - cpu_before) / (static_cast<double>(state.iterations()) * kRecords);
  state.counters["reader_cpu_ns"] = cpu;
  close(fds[0]);
  waitpid(reader, nullptr, 0);
  if (!ok) state.SkipWithError("sendmmsg/recvmmsg");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * static_cast<int64_t>(n));
  auto ring = RingReaderCpu().find(static_cast<u32>(n));
  if (ok && ring != RingReaderCpu().end() && cpu > 0) {
    lw_bench::Headline("ring reader's processor time per " + SizeText(static_cast<u32>(n)) +
                           " record / batched SOCK_SEQPACKET reader's",
                       lw_bench::FormatNs(ring->second), lw_bench::FormatNs(cpu), ring->second / cpu,
                       lw_bench::kNoTarget);
  }
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<u8> from(n, 0x5A);
  std::vector<u8> to(kRingBytes);
  for (auto _ : state) {
    size_t at = 0;
    for (int i = 0; i < kRecords; ++i) {
      if (at + n > to.size()) at = 0;
      std::memcpy(to.data() + at, from.data(), n);
      at += n;
    }
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * static_cast<int64_t>(n));
}

BENCHMARK(BM_Ring)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_SeqPacket)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_SeqPacketBatched)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

int main(int argc, char** argv) {
  std::vector<lw_bench::RatioPair> pairs;
  for (const char* n : {"64", "1024", "16384"}) {
    const std::string size = SizeText(static_cast<u32>(std::stoul(n)));
    const std::string ring = std::string("BM_Ring/") + n + "/real_time";
    pairs.push_back({ring, std::string("BM_SeqPacketBatched/") + n + "/real_time",
                     "shared-memory ring, " + size + " records / SOCK_SEQPACKET, sendmmsg/recvmmsg 32 at a time", 0.5});
    // One send and one recv a record: for information.
    pairs.push_back({ring, std::string("BM_SeqPacket/") + n + "/real_time",
                     "shared-memory ring, " + size + " records / SOCK_SEQPACKET", lw_bench::kNoTarget});
  }
  return lw_bench::RunWithRatios(argc, argv, pairs);
}
