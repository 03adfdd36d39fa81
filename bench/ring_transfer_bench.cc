// Records from a writer process to a reader process through a shared-memory ring, against a
// SOCK_SEQPACKET socket pair carrying the same records (the ring should take at most half its time)
// and a plain memcpy of the bytes (the floor). The writer keeps at most half a ring ahead of the reader,
// so no record is lost and every run moves the same bytes.
// Fair: the SOCK_SEQPACKET pair carries the same records between the same two processes; memcpy is the floor.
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
  std::atomic<u32> reader_cursor;
  std::atomic<u32> done;
};

void BM_Ring(benchmark::State& state) {
  const u32 n = static_cast<u32>(state.range(0));
  const size_t bytes = sizeof(Shared) + 64 + kRingBytes;
  // The ring's pages are entered here, before the timing, as those of a ring in use are after its first
  // lap: a run times the records' way through the ring, not the kernel handing out fresh pages.
  auto* base = static_cast<u8*>(
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_POPULATE, -1, 0));
  auto* shared = reinterpret_cast<Shared*>(base);
  u8* data = base + ((sizeof(Shared) + 63) / 64 * 64);
  Ring::Init(&shared->header, data, kRingBytes);
  Ring ring(&shared->header, nullptr, base, base + bytes);
  std::vector<u8> record(n, 0x5A);
  for (auto _ : state) {
    shared->reader_cursor = ring.WritePos();
    shared->done = 0;
    const pid_t reader = fork();
    if (reader == 0) {
      Ring mine(&shared->header, nullptr, base, base + bytes);
      u32 cursor = shared->reader_cursor;
      std::vector<u8> body;
      for (int got = 0; got < kRecords;) {
        if (mine.ReadNext(&cursor, &body, 0) == lw::exchange::kReadDelivered) {
          ++got;
          shared->reader_cursor.store(cursor, std::memory_order_release);
        }
      }
      _exit(0);
    }
    // The reader's cursor is read again only when the last value read holds the writer back, so the
    // flow control does not pull the reader's line over for every record.
    u32 seen = shared->reader_cursor.load(std::memory_order_acquire);
    for (int i = 0; i < kRecords; ++i) {
      while (ring.WritePos() - seen > kRingBytes / 2) seen = shared->reader_cursor.load(std::memory_order_acquire);
      ring.Append(record.data(), n, 0, nullptr);
    }
    waitpid(reader, nullptr, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * n);
  munmap(base, bytes);
}

void BM_SeqPacket(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<u8> record(n, 0x5A);
  for (auto _ : state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    const int sndbuf = 4 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    const pid_t reader = fork();
    if (reader == 0) {
      close(fds[0]);
      std::vector<u8> body(n);
      for (int got = 0; got < kRecords; ++got) {
        if (recv(fds[1], body.data(), n, 0) <= 0) _exit(1);
      }
      _exit(0);
    }
    close(fds[1]);
    for (int i = 0; i < kRecords; ++i) {
      if (send(fds[0], record.data(), n, 0) != static_cast<ssize_t>(n)) break;
    }
    waitpid(reader, nullptr, 0);
    close(fds[0]);
  }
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
