// lw-exchange-peer: one member of the query exchange in a process of its own.
//
//   lw-exchange-peer [--shm-instance=P] --spool=DIR --startup=FILE client --count=N --seed=S
//                    [--mix=mixed|small|parts|files] [--request=BYTES --reply=BYTES] [--side=BYTES]
//                    [--part-wait-ms=MS] [--deadline-s=N] [--cancel-after-ms=MS] [--die-in-append] [--stay]
//   lw-exchange-peer [--shm-instance=P] --spool=DIR --startup=FILE server [--no-reply-files]
//                    [--hang-after-claim] [--hold-first-claim] [--stall-after-part=K] [--ack-wait-ms=MS]
//                    [--reply-after-ms=MS]
//
//   lw-exchange-peer --shm-instance=P --spool=DIR --startup=FILE chaos [--seconds=N] [--kills=N]
//                    [--clients=N] [--servers=N] [--seed=S] [--deadline-s=N] [--stall-ms=MS]
//                    [--mix=mixed|small|parts] [--paced] [--impatient=N] [--quiet-ms=MS] [--over-ms=MS]
//
// A later --spool wins: a server given a folder it cannot write to fails every reply file. A client with
// --count=0 runs until SIGUSR1; with --report-each it says "req <ok|fail|corrupt|unclean> <ms> <over>
// [reason]" for every request, <over> being how many milliseconds after its deadline (the moment the
// calendar was past the deadline's second) Execute returned, negative when before. --mix=parts asks
// for replies of more than a quarter of the reply ring (parts, paced when the server cannot write reply
// files); --mix=files for replies of 4 to 12 MB, each in a reply file where the server can write one.
// With --cancel-after-ms a client cancels each request that has no reply that long after it was sent.
// With --stay a client that is done waits for SIGUSR1 (or its death) before it ends, as a
// process whose request ended but which lives on. --reply-after-ms: a server works that long on each
// request it claimed before it replies. The chaos run is described in chaos_driver.h.
//
// Output, one line each: "ready <pid>"; a client "fail <i> <reason>" per failed request, then
// "done <ok> <failed>"; a server "claimed <n>", "part <k>/<parts>", "abandoned" (it took over the reply
// mutex of an ended holder), "reply-stopped" (its client ended or gave the request up before it had the
// whole reply), and "stopped <served>" once the run control stops it. --hold-first-claim: the server
// waits after its first claim until SIGUSR1 before it replies. Every wait is bounded but those of
// --hang-after-claim, --hold-first-claim and --stay, which the test ends; the exit code is 0 when all
// went well.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "chaos_driver.h"
#include "data/wiring/client_wiring.h"
#include "exchange/billboard/billboard.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/side_files.h"
#include "exchange/ring/ring_buffer.h"
#include "exchange/server/exchange_server.h"
#include "exchange/server/request_claims.h"
#include "exchange/server/server_settings.h"
#include "exchange/server/server_test_util.h"
#include "exchange/testing/exchange_test_access.h"
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "platform/clock.h"

namespace {

using namespace lw;
using namespace lw::exchange;

struct Options {
  std::string role;
  std::string spool;
  std::string startup;
  u32 count = 1;
  u32 seed = 1;
  std::string mix = "mixed";
  u32 request = 0;
  u32 reply = 0;
  u32 part_wait_ms = 0;
  u32 cancel_after_ms = 0;
  u32 reply_after_ms = 0;
  i32 side = -1;
  u32 deadline_s = 120;
  bool deadline_given = false;
  chaos::ChaosOptions chaos;
  bool report_each = false;
  u32 ack_wait_ms = 0;
  bool die_in_append = false;
  bool no_body_files = false;
  bool hang_after_claim = false;
  bool hold_first_claim = false;
  bool stay = false;
  i32 stall_after_part = -1;
};

void Say(const std::string& line) {
  const std::string out = line + "\n";
  if (write(1, out.data(), out.size()) < 0) _exit(3);
}

[[noreturn]] void SleepUntilKilled() {
  for (;;) pause();
}

// SIGUSR1 is held back from start-up on, so that one sent before the wait is not lost.
void HoldBackGoSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
void AwaitGoSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  int got = 0;
  while (sigwait(&set, &got) != 0) {
  }
}

i32 g_stall_after_part = -1;
void OnPart(u32 part, u32 parts) {
  Say("part " + std::to_string(part) + "/" + std::to_string(parts));
  if (g_stall_after_part >= 0 && part == static_cast<u32>(g_stall_after_part)) SleepUntilKilled();
}

void DieInAppend() { raise(SIGKILL); }

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

void RemoveOwnSlotTable() {
  char name[96];
  foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
}

std::unique_ptr<QueryExchangeBillboard> Join(const Options& o) {
  MallOptions mo;
  mo.startup_file = o.startup;
  mo.resources = [] { return MachineResources{16ull << 30, 100ull << 30}; };
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(mo);
  b->Publish(0, nullptr, 0, 0);
  if (b->mall() == nullptr) {
    Say("error no mall");
    std::exit(2);
  }
  return b;
}

// Sizes of request i: mostly small, some up to the side-file and part thresholds, a few up to 9 MB.
void DrawSizes(std::mt19937& rng, const Options& o, u32* request, u32* reply) {
  if (o.request != 0 || o.reply != 0) {
    *request = o.request != 0 ? o.request : 200;
    *reply = o.reply != 0 ? o.reply : 200;
    return;
  }
  if (o.mix == "files") {
    // Above an eighth of the 32 MiB reply ring: a reply file each.
    *request = 200 + rng() % 3800;
    *reply = (4u << 20) + 1 + rng() % (8u << 20);
    return;
  }
  if (o.mix == "parts") {
    // Above a quarter of the 32 MiB reply ring, at most three parts of an eighth.
    *request = 200 + rng() % 3800;
    *reply = (8u << 20) + 1 + rng() % (4u << 20);
    return;
  }
  auto one = [&](bool allow_big) -> u32 {
    const u32 d = rng() % 1000;
    if (o.mix == "small" || d < 800) return 200 + rng() % 3800;
    if (d < 950) return 4000 + rng() % 600000;
    if (d < 990 || !allow_big) return 600000 + rng() % 2400000;
    return 3000000 + rng() % 6000001;
  };
  *request = one(true);
  *reply = one(true);
}

int RunClient(const Options& o) {
  if (o.stay) HoldBackGoSignal();
  if (o.count == 0 && !o.stay) signal(SIGUSR1, OnStop);
  auto b = Join(o);
  if (o.part_wait_ms != 0) {
    RequestSettings rs = GetRequestSettings();
    rs.part_wait_ms = o.part_wait_ms;
    SetRequestSettings(rs);
  }
  if (o.die_in_append) lw::exchange::testing::SetRingAppendHook(DieInAppend);
  Say("ready " + std::to_string(getpid()));
  std::mt19937 rng(o.seed);
  u32 ok = 0, failed = 0;
  for (u32 i = 0; o.count == 0 ? g_stop == 0 : i < o.count; ++i) {
    u32 request_bytes = 0, reply_bytes = 0;
    DrawSizes(rng, o, &request_bytes, &reply_bytes);
    const u32 seed = o.seed * 100003u + i;
    u32 side_bytes = i % 7 == 3 ? 3000 + (i % 3) * 1000 : 0;  // inline and in a file
    if (o.side >= 0) side_bytes = static_cast<u32>(o.side);
    const u64 started = plat::MonotonicNs();
    auto r = QueryExchangeRequest::Acquire(b.get());
    if (!r) {
      ++failed;
      Say(o.report_each ? "req unclean 0 no request object" : "fail " + std::to_string(i) + " no request object");
      continue;
    }
    const std::vector<u8> req = testing::TestRequest(seed, request_bytes, reply_bytes, side_bytes);
    r->AttachTxBytes(req.data(), static_cast<i32>(req.size()));
    const time_t deadline = time(nullptr) + o.deadline_s;
    r->SetDeadline(0, deadline);
    if (o.cancel_after_ms != 0) {
      const u64 cancel_at = plat::MonotonicNs() + static_cast<u64>(o.cancel_after_ms) * 1000000ull;
      r->SetCancelCallback([cancel_at](QueryExchangeRequest&) { return plat::MonotonicNs() >= cancel_at ? 1 : 0; });
    }
    std::string why;
    const char* kind = "fail";  // a clean failure: Execute 0 with a "QERR" record
    const i32 executed = r->Execute(nullptr);
    const i64 over_ms = plat::WallClockMs() - (static_cast<i64>(deadline) + 1) * 1000;
    if (executed != 1) {
      const records::ByteRange m = r->MainReply();
      const u8* t = nullptr;
      i32 n = 0;
      why = "no reply";
      if (m.size() < 8 || std::memcmp(m.data(), "QERR", 4) != 0) kind = "unclean";
      if (reply::Field(m.data(), m.size(), 20, &t, &n)) why = std::string(reinterpret_cast<const char*>(t), strnlen(reinterpret_cast<const char*>(t), n));
    } else {
      const records::ByteRange m = r->MainReply();
      if (!testing::MatchesPatternRecord(m.data(), m.size(), "RPLY", seed, reply_bytes)) why = "reply differs";
      const records::ByteRange s = r->SideReply();
      if (side_bytes > 0 && !testing::MatchesPatternRecord(s.data(), s.size(), "SIDE", seed, side_bytes)) {
        why = "side reply differs";
      }
      kind = "corrupt";
    }
    const std::string ms = std::to_string((plat::MonotonicNs() - started) / 1000000) + " " + std::to_string(over_ms);
    if (why.empty()) {
      ++ok;
      if (o.report_each) Say("req ok " + ms);
    } else {
      ++failed;
      Say(o.report_each ? std::string("req ") + kind + " " + ms + " " + why : "fail " + std::to_string(i) + " " + why);
    }
  }
  Say("done " + std::to_string(ok) + " " + std::to_string(failed));
  b.reset();
  RemoveOwnSlotTable();
  if (o.stay) AwaitGoSignal();
  return failed == 0 ? 0 : 1;
}

int RunServer(const Options& o) {
  ServerSettings s = GetServerSettings();
  if (o.no_body_files) s.body_files = false;
  if (o.ack_wait_ms != 0) s.ack_wait_ms = o.ack_wait_ms;
  SetServerSettings(s);
  g_stall_after_part = o.stall_after_part;
  if (o.hold_first_claim) HoldBackGoSignal();
  lw::exchange::testing::SetReplyPartHook(OnPart);
  auto b = Join(o);
  ExchangeServer server(b.get());
  u32 cursor = server.StartCursor();
  records::QornLibClient envelope;
  u32 served = 0, claimed = 0;
  Say("ready " + std::to_string(getpid()));
  for (;;) {
    QueryExchangeRequestDesc desc(b.get());
    i32 stop = 0;
    if (server.GetNextRequest(&cursor, &envelope, &desc, &stop) == 0) continue;
    if (stop != 0) break;
    if (TakeS(&desc, 0, 0) != 1) continue;
    Say("claimed " + std::to_string(++claimed));
    if (o.hang_after_claim) SleepUntilKilled();
    if (o.hold_first_claim && claimed == 1) AwaitGoSignal();
    if (o.reply_after_ms != 0) plat::SleepMs(o.reply_after_ms);  // the work the request asks for
    const u8* data = nullptr;
    i32 n = 0;
    testing::TestAsk ask;
    if (reply::FirstEmbedded(envelope.GetTxBuffer(), static_cast<size_t>(envelope.GetTxLength()), &data, &n)) {
      ask = testing::ReadTestRequest(data, static_cast<size_t>(n));
    }
    records::QornLibClient reply, side;
    if (!ask.ok) {
      reply.StartRecord("QERR");
      reply.AddCString(20, "request differs");
    } else {
      const std::vector<u8> bytes = testing::PatternRecord("RPLY", ask.seed, ask.reply_bytes);
      reply.AttachTxBuffer(const_cast<u8*>(bytes.data()), static_cast<i32>(bytes.size()), 1);
      if (ask.side_bytes > 0) {
        const std::vector<u8> sb = testing::PatternRecord("SIDE", ask.seed, ask.side_bytes);
        side.AttachTxBuffer(const_cast<u8*>(sb.data()), static_cast<i32>(sb.size()), 1);
      }
    }
    ReplyOutcome out;
    server.ReplyToDesc(desc, &reply, ask.side_bytes > 0 ? &side : nullptr, &out);
    if (out.mutex_abandoned) Say("abandoned");
    if (out.stopped) Say("reply-stopped");
    ++served;
  }
  Say("stopped " + std::to_string(served));
  b.reset();
  RemoveOwnSlotTable();
  return 0;
}

bool Arg(const std::string& a, const char* name, std::string* value) {
  const std::string prefix = std::string("--") + name + "=";
  if (a.compare(0, prefix.size(), prefix) != 0) return false;
  *value = a.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The client library's process-wide registrations, as any program that uses it makes them.
  lw::data::WireClientLibrary();
  // Replies of megabytes come and go all the time: their blocks are kept for the next rather than given
  // back to the system and faulted in afresh, so that many members on few processors spend their time
  // in the exchange, not in the kernel.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    if (Arg(a, "shm-instance", &v)) {
      plat::SetShmInstancePrefix(v);
    } else if (Arg(a, "spool", &v)) {
      o.spool = v;
    } else if (Arg(a, "startup", &v)) {
      o.startup = v;
    } else if (Arg(a, "count", &v)) {
      o.count = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "seed", &v)) {
      o.seed = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "mix", &v)) {
      o.mix = v;
    } else if (Arg(a, "request", &v)) {
      o.request = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "reply", &v)) {
      o.reply = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "part-wait-ms", &v)) {
      o.part_wait_ms = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "cancel-after-ms", &v)) {
      o.cancel_after_ms = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "reply-after-ms", &v)) {
      o.reply_after_ms = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "side", &v)) {
      o.side = static_cast<i32>(std::strtol(v.c_str(), nullptr, 10));
    } else if (Arg(a, "deadline-s", &v)) {
      o.deadline_s = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
      o.deadline_given = true;
    } else if (Arg(a, "seconds", &v)) {
      o.chaos.seconds = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "kills", &v)) {
      o.chaos.kills = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "clients", &v)) {
      o.chaos.clients = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "servers", &v)) {
      o.chaos.servers = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "stall-ms", &v)) {
      o.chaos.stall_ms = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (a == "--report-each") {
      o.report_each = true;
    } else if (Arg(a, "ack-wait-ms", &v)) {
      o.ack_wait_ms = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "stall-after-part", &v)) {
      o.stall_after_part = static_cast<i32>(std::strtol(v.c_str(), nullptr, 10));
    } else if (a == "--die-in-append") {
      o.die_in_append = true;
    } else if (a == "--no-reply-files") {
      o.no_body_files = true;
    } else if (a == "--hang-after-claim") {
      o.hang_after_claim = true;
    } else if (a == "--hold-first-claim") {
      o.hold_first_claim = true;
    } else if (a == "--stay") {
      o.stay = true;
    } else if (a == "--paced") {
      o.chaos.paced = true;
    } else if (Arg(a, "impatient", &v)) {
      o.chaos.impatient = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "quiet-ms", &v)) {
      o.chaos.quiet_ms = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Arg(a, "over-ms", &v)) {
      o.chaos.over_ms = static_cast<i32>(std::strtol(v.c_str(), nullptr, 10));
    } else if (a == "client" || a == "server" || a == "chaos") {
      o.role = a;
    } else {
      Say("error unknown argument " + a);
      return 2;
    }
  }
  if (o.spool.empty() || o.startup.empty() || o.role.empty()) {
    Say("error usage");
    return 2;
  }
  SetExchangeSpoolFolder(o.spool);
  if (o.role == "chaos") {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0 || plat::ShmInstancePrefix().empty()) {
      Say("error chaos needs its own path and a --shm-instance");
      return 2;
    }
    o.chaos.self.assign(self, static_cast<size_t>(n));
    o.chaos.spool = o.spool;
    o.chaos.startup = o.startup;
    o.chaos.seed = o.seed;
    o.chaos.mix = o.mix;
    if (o.deadline_given) o.chaos.deadline_s = o.deadline_s;
    return chaos::RunChaos(o.chaos);
  }
  return o.role == "client" ? RunClient(o) : RunServer(o);
}
