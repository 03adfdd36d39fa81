// Records from a writer process to a reader process through a shared-memory ring, against a
// SOCK_SEQPACKET socket pair carrying the same records (the ring should take at most half its time)
// and a plain memcpy of the bytes (the floor). The writer keeps at most half a ring ahead of the reader,
// so no record is lost and every run moves the same bytes.
// Fair: the SOCK_SEQPACKET pair carries the same records, one send and one blocking recv each, between the
// same two processes; memcpy is the floor. On both roads the reader process and the channel are set up
// once before the timing and have carried one ring's worth of records, as a channel in use has: a run times
// the records' way, not a fork, a fresh process's first touch of the ring's pages or a socket's creation.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "exchange/ring/ring_buffer.h"

namespace {

using lw::exchange::Ring;
using lw::exchange::RingHeader;

constexpr u32 kRingBytes = 16u << 20;
constexpr int kRecords = 20000;

struct Shared {
  RingHeader header;
  // On lines of their own: the writer reads the reader's cursor only when it may be held back.
  alignas(64) std::atomic<u32> reader_cursor;
  alignas(64) std::atomic<u32> quit;
};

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
  const pid_t reader = fork();
  if (reader == 0) {
    Ring mine(&shared->header, nullptr, base, base + bytes);
    u32 cursor = 0;
    std::vector<u8> body;
    while (shared->quit.load(std::memory_order_acquire) == 0) {
      if (mine.ReadNext(&cursor, &body, 0) == lw::exchange::kReadDelivered) {
        shared->reader_cursor.store(cursor, std::memory_order_release);
      }
    }
    _exit(0);
  }
  std::vector<u8> record(n, 0x5A);
  // One lap of the ring before the timing, so that both processes have touched every page.
  WriteRecords(ring, shared, record, static_cast<int>(kRingBytes / lw::exchange::RecordTotal(n)) + 1);
  for (auto _ : state) WriteRecords(ring, shared, record, kRecords);
  shared->quit.store(1, std::memory_order_release);
  waitpid(reader, nullptr, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * n);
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
  for (auto _ : state) ok = ok && SendRecords(fds[0], record, kRecords);
  close(fds[0]);
  waitpid(reader, nullptr, 0);
  if (!ok) state.SkipWithError("send/recv");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * static_cast<int64_t>(n));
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
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

int main(int argc, char** argv) {
  return lw_bench::RunWithRatios(argc, argv,
                                 {{"BM_Ring/64/real_time", "BM_SeqPacket/64/real_time",
                                   "shared-memory ring, 64 B records / SOCK_SEQPACKET", 0.5},
                                  {"BM_Ring/1024/real_time", "BM_SeqPacket/1024/real_time",
                                   "shared-memory ring, 1 KiB records / SOCK_SEQPACKET", 0.5},
                                  {"BM_Ring/16384/real_time", "BM_SeqPacket/16384/real_time",
                                   "shared-memory ring, 16 KiB records / SOCK_SEQPACKET", 0.5}});
}
