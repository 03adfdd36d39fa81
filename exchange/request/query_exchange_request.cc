#include "exchange/request/query_exchange_request.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "exchange/billboard/address_tokens.h"
#include "exchange/billboard/billboard.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/mall/mall.h"
#include "exchange/mall/placed_ring_views_internal.h"
#include "exchange/ring/ring_records.h"
#include "exchange/request/plain_reply.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/request_desc.h"
#include "exchange/request/request_memory.h"
#include "exchange/request/request_segments.h"
#include "exchange/request/side_files.h"
#include "exchange/request/request_envelope.h"
#include "exchange/request/send_time.h"
#include "foundation/values/rdatetime_types.h"
#include "platform/futex.h"
#include "platform/named_event.h"
#include "platform/process_alive.h"
#include "platform/clock.h"

namespace lw::exchange {
namespace {

constexpr u32 kQerp = TagWord("QERP");
constexpr u32 kQerq = TagWord("QERQ");
constexpr u32 kQerm = TagWord("QERM");
constexpr u32 kQers = TagWord("QERS");
constexpr u32 kQerw = TagWord("QERW");
constexpr u32 kQerd = TagWord("QERD");
constexpr int kReplEvent = 12;  // MallNames::kBuckets index of "REPL"
constexpr u32 kMaxReplyFile = kMaxPartsTotal;
// A reply file whose server has ended is left this long for a client that may still take it.
constexpr u32 kReplyFileGraceMs = 5000;
// What a request whose caller's deadline passed says, wherever its wait was.
constexpr const char* kExpiredReason = "The request expired";

std::mutex g_settings_lock;
RequestSettings g_settings;
std::atomic<i32> g_active_workers{0};
// How often the parent descriptor is asked whether it still holds its request (it may compare a record
// of up to 2 MiB).
constexpr u64 kParentCheckNs = 10000000;

// Tuning of the wait for a reply. A pass reads the reply ring once; an idle pass (nothing for this
// request) also waits a short slice on the reply event, so replies are taken with no sleep between.
// Passes that read something are not counted.
// Idle passes before the first sleep: a local server usually answers within them.
constexpr i32 kIdlePassesBeforeSleep = 250;
// One wait on the reply event in an idle pass, and the sleep once the idle passes are used up (after
// which every idle pass sleeps).
constexpr u32 kReplyWaitSliceMs = 10;
constexpr u32 kIdleSleepMs = 10;
// Sleeps in which the request record is not found in the request ring before it counts as gone: a
// server may hold it briefly while it claims it.
constexpr i32 kMissesBeforeLost = 20;
// Sleeps between two checks that the claiming server still lives; the first check comes sooner, since
// a server that dies mostly does so right after the claim.
constexpr i32 kSleepsBetweenServerChecks = 10;
constexpr i32 kSleepsBeforeFirstServerCheck = 2;
// A record still being written is checked for a dead writer every this many passes (the check reads
// the process table).
constexpr u32 kPassesBetweenWriterChecks = 16;
// Replies for other requests a pass of the reply wait steps over before it looks at its stop reasons
// again.
constexpr u32 kOtherRepliesPerPass = 64;
// Records of the reply ring a failed request reads at most, looking for replies of its own whose files
// it will not take.
constexpr u32 kMaxReadsWhenDropping = 1u << 16;
// The spool is swept of what ended members left at a process's first request, then at most this often.
constexpr u64 kSpoolSweepEveryNs = 5000000000ull;
// Requests between two looks at the clock for that sweep.
constexpr u32 kRequestsBetweenSweepLooks = 64;
// A request gone from the ring without a reply waits a random 4 to 22 s (bounded by the lost-record
// wait) between looks, so that the many clients of a restarted server do not look all at once.
constexpr u32 kLostPauseMinMs = 4000;
constexpr u32 kLostPauseSpreadMs = 18000;
// While parts of a reply come: one wait on the reply event, and the claiming server's liveness is
// checked every this many idle passes.
constexpr u32 kPartWaitSliceMs = 1;
constexpr u32 kPartPassesBetweenServerChecks = 10;
// The longest file path a reply names.
constexpr size_t kMaxReplyPath = 260;
constexpr u64 kNsPerMs = 1000000;
constexpr u32 kMsPerSecond = 1000;
// A record starts with its 4-byte tag and its length; a request address is 32 bytes, the header's owner
// word 8.
constexpr size_t kTagBytes = 4;
constexpr size_t kRecordTagAndLength = 8;
constexpr i32 kAddressBytes = 32;
static_assert(sizeof(ExchangeAddress::words) == kAddressBytes);
constexpr size_t kOwnerBytes = 8;
// The envelope head of a request without a side file fits this buffer: the record's head, the tag, a
// name of at most 127 bytes, two addresses, two numbers, a caller's text of at most 99 bytes, the
// embedding mark.
constexpr size_t kEnvelopeHeadFixedBytes = 384;
constexpr size_t kCallerTextMost = 99;  // SetText keeps no more
static_assert(8 + (3 + 4) + (3 + 127) + 6 + 2 * (3 + 32) + 6 + (3 + kCallerTextMost) + 1 <= kEnvelopeHeadFixedBytes);
// A request record longer than this part of the request ring goes into a side file the envelope names.
constexpr u32 kSideFileRingFraction = 8;
// The bucket events requests are announced on (MallNames::kBuckets indexes).
constexpr int kBucketBuck = 0;
constexpr int kBucketDati = 4;
constexpr int kBucketOther = 8;  // "OTHR0"

int BucketOf(const u8 tag[kTagBytes]) {
  if (std::memcmp(tag, "BUCK", kTagBytes) == 0) return kBucketBuck;
  if (std::memcmp(tag, "DATI", kTagBytes) == 0) return kBucketDati;
  return kBucketOther;
}

u32 WholeSecondsUp(u32 ms) { return (ms + kMsPerSecond - 1) / kMsPerSecond; }

time_t Now() { return static_cast<time_t>(plat::WallClockSeconds()); }

u32 Word(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// A text field's value: its bytes up to the first zero, at most `max`.
std::string TextOf(const u8* data, i32 length, size_t max) {
  if (data == nullptr || length <= 0) return {};
  const size_t len = strnlen(reinterpret_cast<const char*>(data), std::min<size_t>(static_cast<size_t>(length), max));
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string FieldText(const u8* record, size_t n, u32 id, size_t max) {
  const u8* data = nullptr;
  i32 length = 0;
  return reply::Field(record, n, id, &data, &length) ? TextOf(data, length, max) : std::string();
}

i32 FieldLong(const u8* record, size_t n, u32 id) {
  i32 v = 0;
  return reply::Long(record, n, id, &v) ? v : 0;
}

// The record's tag as the word it forms, 0 for a record shorter than 8 bytes.
u32 TagOf(const std::vector<u8>& r) { return r.size() >= 8 ? Word(r.data()) : 0; }

}  // namespace

RequestSettings GetRequestSettings() {
  std::lock_guard<std::mutex> hold(g_settings_lock);
  return g_settings;
}
void SetRequestSettings(const RequestSettings& settings) {
  std::lock_guard<std::mutex> hold(g_settings_lock);
  g_settings = settings;
}

namespace {

// The name of a "TUBT", "TUBL" or "TUBS" record: its numbers, comma-separated.
[[gnu::noinline]] std::string NumbersName(const u8* record, size_t n, u32 tag) {
  char text[160];
  if (tag != TagWord("TUBS")) {
    std::snprintf(text, sizeof text, "%" PRId32 ",%" PRId32, FieldLong(record, n, 111), FieldLong(record, n, 110));
    return text;
  }
  i32 v[6];
  for (int i = 0; i < 6; ++i) v[i] = FieldLong(record, n, 101 + static_cast<u32>(i));
  std::snprintf(text, sizeof text, "%" PRId32 ",%" PRId32 ",%" PRId32 ",%" PRId32 ",%" PRId32 ",%" PRId32, v[0], v[1], v[2], v[3], v[4], v[5]);
  return text;
}

// RequestNameFor's name into *name; false, with nothing made, for a record whose tag names nothing (most
// requests carry none of the naming tags, and learn that in one switch, inline in the sender's road).
[[gnu::always_inline]] inline bool NameOfRecord(const u8* record, size_t n, std::string* name) {
  if (record == nullptr || n < 8) return false;
  const u32 tag = Word(record);
  u32 field = 0;
  switch (tag) {
    case TagWord("BUCK"): case TagWord("OQUE"): field = 3; break;
    case TagWord("DATI"): field = 8; break;
    case TagWord("DATG"): case TagWord("DATP"): field = 10; break;
    case TagWord("DATR"): field = 21; break;
    case TagWord("SQL2"): field = 101; break;
    case TagWord("PINR"): field = 19; break;
    case TagWord("CHPQ"): field = 110; break;
    case TagWord("TUBT"): case TagWord("TUBL"): case TagWord("TUBS"): *name = NumbersName(record, n, tag); return true;
    default: return false;
  }
  constexpr size_t kMax = 131;
  *name = FieldText(record, n, field, kMax);
  return true;
}

}  // namespace

std::string RequestNameFor(const u8* record, size_t n) {
  std::string name;
  (void)NameOfRecord(record, n, &name);
  return name;
}

u32 NameSummary(const char* name, size_t length) {
  u32 sum = 0;
  for (size_t i = 0; i < length; ++i) sum += static_cast<u32>(static_cast<i32>(static_cast<signed char>(name[i])));
  const u32 counted = static_cast<u32>(std::min<size_t>(length, 255));
  return (sum & 0xFFFFu) | counted << 16;
}

namespace {

constexpr u32 kFnvPrime = 16777619u;

// One FNV-1a step. The XOR reaches only the hash's low byte, so on x86 it takes the byte straight from
// memory into that byte of the register: two instructions a byte instead of a load, an XOR and the
// multiply (the hash runs on both sides of every request).
[[gnu::always_inline]] inline u32 FnvStep(u32 h, const u8* byte) {
#if defined(__x86_64__) || defined(__i386__)
  asm("xorb %1, %b0" : "+q"(h) : "m"(*byte));
#else
  h ^= *byte;
#endif
  return h * kFnvPrime;
}

// FNV-1a over the address's first 31 bytes: RequestKey's hash before its last step.
u32 HashBeforeLastByte(const ExchangeAddress& address) {
  u32 h = 2166136261u;
  const u8* p = reinterpret_cast<const u8*>(address.words);
  // Unrolled: each byte's step waits on the last, and a counted loop adds its own steps to each.
#pragma GCC unroll 32
  for (size_t i = 0; i + 1 < sizeof address.words; ++i) h = FnvStep(h, p + i);
  return h;
}

u8 LastByte(const ExchangeAddress& address) { return static_cast<u8>(address.words[7] >> 24); }

// A process's request addresses differ from one another only in the sequence (bytes 0-3), the header's
// token (bytes 16-19) and the steered last byte: the rest is its billboard's template and its own id. The
// hash's XOR reaches only its low byte, whose course through a run of bytes depends on nothing but its
// own value and those bytes, so over a run of n fixed bytes the hash h goes to h * p^n + add[h & 0xFF]
// (mod 2^32), p the prime: two steps in place of 2n. The runs of the first templates a process steers
// addresses of are kept in a few slots, each filled once and read without a lock from then on; addresses
// of any other template are hashed byte after byte.
constexpr size_t kFirstRunAt = 4, kFirstRunBytes = 12;    // process id, thread, billboard token
constexpr size_t kSecondRunAt = 20, kSecondRunBytes = 11;  // the template's words, but the last byte
static_assert(kFirstRunAt + kFirstRunBytes == 16 && kSecondRunAt == 20 && kSecondRunAt + kSecondRunBytes == 31);

struct FixedRun {
  u32 scale;
  u32 add[256];
  void Build(const u8* bytes, size_t n) {
    scale = 1;
    for (size_t i = 0; i < n; ++i) scale *= kFnvPrime;
    for (u32 low = 0; low < 256; ++low) {
      u32 h = low;
      for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * kFnvPrime;
      add[low] = h - low * scale;
    }
  }
  u32 Over(u32 h) const { return h * scale + add[h & 0xFFu]; }
};

struct AddressRuns {
  u8 first_bytes[kFirstRunBytes];
  u8 second_bytes[kSecondRunBytes];
  FixedRun first, second;
  bool Fits(const u8* address) const {
    return std::memcmp(address + kFirstRunAt, first_bytes, kFirstRunBytes) == 0 &&
           std::memcmp(address + kSecondRunAt, second_bytes, kSecondRunBytes) == 0;
  }
};

// Constant-initialised and trivially destructible, as the request headers' slots: usable from any static
// constructor or destructor. A slot is claimed once (g_runs_claimed) and read only once it is ready.
constexpr u32 kRunSlots = 4;
constinit AddressRuns g_runs[kRunSlots] = {};
constinit std::atomic<bool> g_runs_ready[kRunSlots] = {};
constinit std::atomic<u32> g_runs_claimed{0};

// The runs that fit the address, made now in a free slot when none does; null when every slot is taken.
[[gnu::noinline]] const AddressRuns* RunsOfAnySlotFor(const u8* address) {
  for (u32 i = 0; i < kRunSlots; ++i) {
    if (g_runs_ready[i].load(std::memory_order_acquire) && g_runs[i].Fits(address)) return &g_runs[i];
  }
  if (g_runs_claimed.load(std::memory_order_relaxed) >= kRunSlots) return nullptr;
  const u32 slot = g_runs_claimed.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kRunSlots) return nullptr;
  AddressRuns& runs = g_runs[slot];
  std::memcpy(runs.first_bytes, address + kFirstRunAt, kFirstRunBytes);
  std::memcpy(runs.second_bytes, address + kSecondRunAt, kSecondRunBytes);
  runs.first.Build(runs.first_bytes, kFirstRunBytes);
  runs.second.Build(runs.second_bytes, kSecondRunBytes);
  g_runs_ready[slot].store(true, std::memory_order_release);
  return &runs;
}

// The first slot is looked at in place: a process mostly steers addresses of one template.
inline const AddressRuns* RunsFor(const u8* address) {
  if (g_runs_ready[0].load(std::memory_order_acquire) && g_runs[0].Fits(address)) return &g_runs[0];
  return RunsOfAnySlotFor(address);
}

// HashBeforeLastByte, over the fixed runs of the address's template where they are kept.
u32 HashBeforeLastByteOfProcess(const ExchangeAddress& address) {
  const u8* p = reinterpret_cast<const u8*>(address.words);
  const AddressRuns* runs = RunsFor(p);
  if (runs == nullptr) [[unlikely]] return HashBeforeLastByte(address);
  u32 h = 2166136261u;
#pragma GCC unroll 4
  for (size_t i = 0; i < kFirstRunAt; ++i) h = FnvStep(h, p + i);
  h = runs->first.Over(h);
#pragma GCC unroll 4
  for (size_t i = kFirstRunAt + kFirstRunBytes; i < kSecondRunAt; ++i) h = FnvStep(h, p + i);
  return runs->second.Over(h);
}

u32 KeyAfterLastByte(u32 h, u8 last) {
  h = (h ^ last) * kFnvPrime;
  return h == 0 ? 1 : h;
}

}  // namespace

u32 RequestKey(const ExchangeAddress& address) {
  // FNV-1a over the 32 bytes; the pid is one of them, so keys of two processes' requests differ.
  return KeyAfterLastByte(HashBeforeLastByte(address), LastByte(address));
}

// A reply wakes its waiting client by one bit of the reply event's wake word, the key's low five bits.
// Clients whose waiting requests share a bit are all woken by each reply to any of them, and each one
// woken for nothing pays a context switch, a look at the reply ring and a sleep again: with hashed keys
// every other reply wakes such a client when 16 wait (15 others on 32 bits), nearly every reply when 32
// do. So request headers take their bits in turn from the mall's sequence counter, machine-wide, and
// requests that wait at the same time, mostly made close together, differ while fewer than 32 wait. The
// key stays the hash of the address, which servers of every build compute alike; only the low bits of
// the address's last byte, which nothing reads but as part of the address, are chosen. In the hash's
// last step the key's low five bits are (those of the hash so far XOR the last byte's) times the prime,
// whose low five bits are 19 (its inverse modulo 32 is 27): the byte's low bits that give the wanted key
// bits follow from the key the address has now.
void SteerKeyBits(ExchangeAddress* address, u32 bits) { (void)internal::SteerKeyBitsKeyed(address, bits); }

namespace internal {

u32 SteerKeyBitsKeyed(ExchangeAddress* address, u32 bits) {
  constexpr u32 kInversePrime = 27;  // 19 * 27 = 513 = 1 modulo 32
  // The first 31 bytes stay as they are: their hash serves the steering and the steered key alike.
  const u32 before = HashBeforeLastByteOfProcess(*address);
  const u32 now = (KeyAfterLastByte(before, LastByte(*address)) * kInversePrime) % 32;
  const u32 want = (bits * kInversePrime) % 32;
  address->words[7] ^= (now ^ want) << 24;  // the last byte of the 32 that the hash reads
  return KeyAfterLastByte(before, LastByte(*address));
}

}  // namespace internal

i32 IncrementActiveWorkerCount() { return g_active_workers.fetch_add(1) + 1; }
i32 DecrementActiveWorkerCount() { return g_active_workers.fetch_sub(1) - 1; }
i32 ActiveWorkerCount() { return g_active_workers.load(); }

namespace {

// Waits for the billboard's publication: first yields, then growing sleeps, in all no longer than the
// setting. Whether it was published. Apart, as most requests find their billboard published.
[[gnu::noinline]] bool AwaitPublication(const QueryExchangeBillboard* billboard) {
  const u64 until = plat::MonotonicNs() + static_cast<u64>(GetRequestSettings().publish_wait_ms) * kNsPerMs;
  for (u32 step = 0; !billboard->published(); ++step) {
    if (plat::MonotonicNs() >= until) return false;
    if (step < 2000) {
      sched_yield();
    } else {
      plat::SleepMs(std::min<u32>(step - 1999, 2000));
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<QueryExchangeRequest> QueryExchangeRequest::Acquire(QueryExchangeBillboard* billboard) {
  if (billboard == nullptr) return nullptr;
  if (!billboard->published() && !AwaitPublication(billboard)) return nullptr;
  if (billboard->mall() == nullptr) return nullptr;
  // The first request of a process clears the spool of what ended members left there, and so do later
  // ones now and then: a long-lived client sweeps up after a server that was killed.
  // The count is the thread's, so that requests of many threads share no counter.
  thread_local u32 requests = 0;
  static std::atomic<u64> next_sweep_ns{0};
  if (requests++ % kRequestsBetweenSweepLooks == 0) {
    const u64 now = plat::MonotonicNs();
    u64 due = next_sweep_ns.load(std::memory_order_relaxed);
    if (now >= due && next_sweep_ns.compare_exchange_strong(due, now + kSpoolSweepEveryNs)) {
      (void)RemoveSideFilesOfEndedProcesses(kReplyFileGraceMs);
    }
  }
  auto request = std::make_unique<QueryExchangeRequest>(billboard);
  if (request->header_ == nullptr) return nullptr;
  return request;
}

void* QueryExchangeRequest::operator new(size_t bytes) { return internal::TakeRequestObjectBlock(bytes); }

void QueryExchangeRequest::operator delete(void* block, size_t bytes) noexcept {
  internal::KeepRequestObjectBlock(block, bytes);
}

QueryExchangeRequest::QueryExchangeRequest(QueryExchangeBillboard* billboard) : billboard_(billboard) {
  if (billboard_ == nullptr) return;
  header_ = AllocateRequestHeader();
  if (header_ == nullptr) return;
  key_ = internal::PrepareRequestHeaderKeyed(billboard_, header_);
  std::memcpy(address_.words, header_ + request::kAddressAt, sizeof address_.words);
}

QueryExchangeRequest::~QueryExchangeRequest() {
  if (!request_file_.empty()) RemoveSpoolFile(request_file_);
  // After a reply the read buffer went to the main reply, and the one left in its place holds nothing.
  // Both keep their size for the thread's next request, whose reply then is copied straight in.
  if (read_buf_.capacity() != 0) internal::GiveBackReadBuffer(std::move(read_buf_));
  if (main_reply_.capacity() != 0) internal::GiveBackReadBuffer(std::move(main_reply_));
  DeleteRequestHeader(header_);
  if (segment_ != 0) RequestSegments::OfProcess().Release(segment_);
  if (collecting_) collected_.~QornLibClient();
}

void QueryExchangeRequest::AttachTx(const records::QornLibClient& client) {
  AttachTxBytes(client.GetTxBuffer(), client.GetTxLength());
}

void QueryExchangeRequest::AttachTxBytes(const u8* data, i32 length) {
  // A copying attach clears the record first itself.
  if (data != nullptr && length > 0) {
    own_.AttachTxBuffer(const_cast<u8*>(data), length, 1);
  } else {
    own_.Clear();
  }
}

void QueryExchangeRequest::SetText(const char* text) { text_ = text != nullptr ? std::string(text, strnlen(text, kCallerTextMost)) : ""; }

void QueryExchangeRequest::SetDeadline(int index, time_t utc) {
  if (index != 0 && index != 1) return;
  has_deadline_[index] = true;
  deadline_[index] = utc;
}

void QueryExchangeRequest::SetDeadlineIn(int index, i64 ms) {
  // Whole-second arithmetic on the calendar time carries through midnight, months and years alike.
  SetDeadline(index, Now() + static_cast<time_t>(ms / 1000));
}

void QueryExchangeRequest::SetQueueWord(u32 word) {
  if (header_ != nullptr) request::StoreWord(header_, request::kQueueWordAt, word);
}

void QueryExchangeRequest::SetFlags(u32 flags) {
  if (header_ != nullptr) request::StoreWord(header_, request::kFlagsAt, flags);
}

void QueryExchangeRequest::SetReplyAddress(const ExchangeAddress& address) {
  reply_address_ = address;
  has_reply_address_ = true;
}

void QueryExchangeRequest::SetCollecting() {
  // A request stays collecting once it is: its collection is made once, and ended with the request.
  if (!collecting_) new (&collected_) records::QornLibClient;
  collecting_ = true;
  SetDeadlineIn(0, 8000);
}

bool QueryExchangeRequest::CallerDeadline(time_t* at) const {
  bool any = false;
  if (has_deadline_[0]) {
    *at = deadline_[0];
    any = true;
  }
  if (has_deadline_[1]) {
    const u32 a = request::LoadWord(header_, request::kDeadline1GateAAt);
    const u32 b = request::LoadWord(header_, request::kDeadline1GateBAt);
    if (a == b && a > 0 && (!any || deadline_[1] < *at)) {
      *at = deadline_[1];
      any = true;
    }
  }
  return any;
}

bool QueryExchangeRequest::Expired(time_t now) const {
  // Equal seconds are not later: a deadline of the current second has not passed.
  time_t deadline = 0;
  return CallerDeadline(&deadline) && now > deadline;
}

void QueryExchangeRequest::Fail(const char* reason) {
  records::QornLibClient err;
  err.StartRecord("QERR");
  err.AddCString(20, reason);
  SetMainReplyCopy(err.GetTxBuffer(), static_cast<size_t>(err.GetTxLength()));
}

void QueryExchangeRequest::SetMainReply(std::vector<u8>&& storage, size_t at, size_t length) {
  main_reply_.swap(storage);
  main_at_ = at;
  main_len_ = length;
}

void QueryExchangeRequest::SetMainReplyCopy(const u8* data, size_t length) {
  main_reply_.assign(data, data + length);
  main_at_ = 0;
  main_len_ = length;
}

records::ByteRange QueryExchangeRequest::MainReply() const {
  return records::ByteRange(main_reply_.data() + main_at_, main_len_);
}
records::ByteRange QueryExchangeRequest::SideReply() const { return records::ByteRange(side_reply_.data(), side_reply_.size()); }

void QueryExchangeRequest::CopyReplyTo(records::QornLibClient* client) const {
  if (main_len_ > 0) client->SetReply(main_reply_.data() + main_at_, static_cast<i32>(main_len_));
}

i32 QueryExchangeRequest::HasQualifiedName() const {
  const u8* rec = own_.GetTxBuffer();
  const i32 length = own_.GetTxLength();
  if (rec == nullptr || length < 8) return 1;
  const bool bucket = std::memcmp(rec, "BUCK", 4) == 0 || std::memcmp(rec, "PINB", 4) == 0;
  const bool dati = std::memcmp(rec, "DATI", 4) == 0;
  if (!bucket && !dati) return 1;
  // The name the request was sent under, else the one it would be sent under.
  std::string name;
  if (header_ != nullptr && header_[request::kNameAt] != 0) {
    const char* at = reinterpret_cast<const char*>(header_ + request::kNameAt);
    name.assign(at, strnlen(at, request::kNameBytes));
  } else {
    name = RequestNameFor(rec, static_cast<size_t>(length));
  }
  if (name.empty()) return dati ? 1 : 0;
  return name.find('.') != std::string::npos ? 1 : 0;
}

void QueryExchangeRequest::ReleaseReplies() {
  GiveBackRequestBuffer(std::move(main_reply_));
  main_reply_.clear();
  main_at_ = main_len_ = 0;
  side_reply_.clear();
  if (billboard_ != nullptr && header_ != nullptr) {
    DeleteRequestHeader(header_);
    header_ = nullptr;
  }
}

void QueryExchangeRequest::MarkDone() {
  Ring ring = billboard_->mall()->RequestRing();
  const u32 was = ring.SwapTagFromAny(own_pos_, {collecting_ ? kQerm : kQerq, kQerq, kQers, kQerw}, kQerd);
  // A server holding the claim may be waiting for an acknowledgement (holding the machine's reply mutex):
  // woken, it finds the mark and lets go at once rather than at its own bound.
  if (was == kQers || was == kQerw) WakeReplyWaiters();
}

i32 QueryExchangeRequest::GiveUp(const char* reason) {
  MarkDone();
  if (collecting_ && collected_.GetTxLength() >= 8) {
    SetMainReplyCopy(collected_.GetTxBuffer(), static_cast<size_t>(collected_.GetTxLength()));
    return 1;
  }
  Fail(reason);
  return 0;
}

i32 QueryExchangeRequest::Expire() {
  // A claimed record is ended too (GiveUp marks it whoever holds it): its server learns from the mark that
  // nobody reads its reply any more and frees the reply road (its acknowledgement waits and the reply
  // mutex) at once.
  return GiveUp(kExpiredReason);
}

const char* QueryExchangeRequest::StopReason() {
  if (cancel_ && cancel_(*this) != 0) return "The request was cancelled";
  if (parent_ != nullptr) {
    const u64 now = plat::MonotonicNs();
    if (now >= next_parent_check_ns_) {
      next_parent_check_ns_ = now + kParentCheckNs;
      if (parent_->IsStillValid() == 0) return "The request this one serves is no longer held";
    }
  }
  return nullptr;
}

void QueryExchangeRequest::Collect(const u8* record, size_t n) {
  if (!AppendToCollection(&collected_, record, n)) ReportFlowPoint(kFlowEmptyReply);
}

void QueryExchangeRequest::Acknowledge() {
  Mall* mall = billboard_->mall();
  const u32 at = Word(mall->base() + mall::kReplyRingOffset);
  if (at % 4 == 0 && static_cast<size_t>(at) + sizeof(RingHeader) <= mall->bytes()) {
    u32* counter = reinterpret_cast<u32*>(mall->base() + at + offsetof(RingHeader, reply_counter));
    __atomic_fetch_add(counter, 1, __ATOMIC_ACQ_REL);
    plat::FutexWake(counter, 1 << 30);
  }
  // The mall keeps the event open: opening and mapping it for every acknowledgement cost a paced reply
  // more system calls than its copy.
  if (mall->reply_pacing().valid()) mall->reply_pacing().Set();
}

i32 QueryExchangeRequest::EndUnserved(u32 tag) {
  Ring ring = billboard_->mall()->RequestRing();
  if (ring.SwapTagFromAny(own_pos_, {kQerq}, kQerd) != 0) {
    Fail("No server took the request");
    return 0;
  }
  // Done without a claim: a server that answers without claiming posts its reply before it marks the
  // record, so the reply ring is read once more before the request ends; then no reply will come.
  if (tag == kQerd && done_unclaimed_seen_++ > 0) {
    Fail("The request was ended and no reply came");
    return 0;
  }
  return -1;
}

void QueryExchangeRequest::Requeue() {
  Mall* mall = billboard_->mall();
  mall->RequestRing().Requeue(own_pos_);
  server_ = 0;
  unserved_since_ns_ = plat::MonotonicNs();
  // The servers look at a record put back only on their idle passes unless one is woken.
  mall->bucket(bucket_).PulseOne();
}

namespace internal {

// One run of Execute: the steps that send the request and wait for its reply, on the request's state.
class RequestRun {
 public:
  RequestRun(QueryExchangeRequest& request, Mall* mall, const Ring& requests, const Ring& replies)
      : q_(request), mall_(mall), requests_(requests), replies_(replies) {}

  i32 Execute(const char* name) {
    StartAfresh();
    EnvelopeContent envelope;
    ExchangeAddress reply_to;
    std::string derived_name;
    PrepareEnvelope(name, &envelope, &reply_to, &derived_name);
    // Replies are read from where the ring stands before the request is in it.
    cursor_ = replies_.WritePos();
    if (!AppendEnvelope(&envelope)) return 0;
    Announce();
    const i32 result = AwaitReply();
    if (result == 0) DropUntakenReplyFiles();
    return result;
  }

 private:
  // The replies and the collection of the last run are cleared; a collecting request without an end
  // gets its deadline.
  void StartAfresh();
  // The content of the "QERQ" (or "QERM") envelope of the request record, with the header filled to
  // match; the envelope points into the header, the request, `reply_to` and `derived_name`.
  void PrepareEnvelope(const char* name, EnvelopeContent* envelope, ExchangeAddress* reply_to, std::string* derived_name);
  // The address the replies are said to go back to, written into *reply_to.
  void PutReplyTo(ExchangeAddress* reply_to) const;
  // The record goes into the envelope (or a side file) and the envelope into the request ring; false
  // (with "QERR") when the ring refuses it.
  bool AppendEnvelope(EnvelopeContent* envelope);
  // Wakes the servers of the request's bucket.
  void Announce();
  // Waits for the reply: what Execute returns.
  i32 AwaitReply();
  // After a failed wait: a server that had posted its whole reply before the request was given up (and
  // so marked the record done itself) leaves its reply files to this client, which will never read
  // them; they are removed now rather than when this process ends.
  void DropUntakenReplyFiles();
  // Whether a record read from the reply ring is a "QERP" to this request (its address field is ours).
  bool IsOwnReply(const std::vector<u8>& body) const;
  bool IsOwnReply(const ReplyFields& fields) const;
  // A record read from the reply ring: -1 when the wait goes on, else what Execute returns.
  i32 TakeDelivered(std::vector<u8>& body);
  // TakeDelivered's road for every reply but the plain one: apart, so that the plain one keeps no room
  // for its walk of the fields.
  [[gnu::noinline]] i32 TakeGeneralReply(std::vector<u8>& body);

 public:
  // QueryExchangeRequest::HandleReply on the reply's fields, walked once by the caller.
  static i32 HandleReply(QueryExchangeRequest& q, const ReplyFields& fields, std::vector<u8>& r, u32* cursor);

 private:
  // After an idle sleep: the claiming server's liveness, or whether the own record is still in the ring
  // and claimed. -1 when the wait goes on, else what Execute returns.
  i32 WatchAfterSleep();
  // The own record was not found in the request ring after a sleep: -1 when the wait goes on (after a
  // random pause once it counts as gone), else what Execute returns.
  i32 WaitWhileLost();
  // The exchange's own deadline for a request no server holds, in monotonic nanoseconds; false when it
  // does not apply: to a collecting request, or to one whose caller's deadline ends its wait (however
  // long that deadline is, the request waits to it).
  bool UnservedBound(u64* at);
  bool UnservedBoundPassed() {
    u64 at = 0;
    return UnservedBound(&at) && plat::MonotonicNs() >= at;
  }

  QueryExchangeRequest& q_;
  Mall* const mall_;
  Ring requests_;
  Ring replies_;
  // The bounds of the waits, read (under their lock) when a wait first needs one: most requests are
  // answered before any does.
  const RequestSettings& settings() {
    if (!settings_) settings_ = GetRequestSettings();
    return *settings_;
  }
  std::optional<RequestSettings> settings_;
  u32 cursor_ = 0;  // the next record of the reply ring to read
  // The wait between its passes.
  i32 budget_ = kIdlePassesBeforeSleep;  // idle passes left before the next sleep
  i32 misses_ = kMissesBeforeLost;       // sleeps left that may miss the own record before it counts as gone
  i32 countdown_ = 0;                    // sleeps left before the claiming server is checked
  u64 lost_since_ = 0;                   // when the own record was first taken as gone, 0 while it is not
  u32 unfinished_ = 0;                   // passes that met a record still being written
};

void RequestRun::StartAfresh() {
  q_.main_reply_.clear();
  q_.main_at_ = q_.main_len_ = 0;
  q_.side_reply_.clear();
  if (q_.read_buf_.capacity() == 0) TakeRequestBufferInto(&q_.read_buf_);
  // Only a collecting request gathers answers (and stays collecting once set), so only its gathering
  // has anything to clear.
  if (q_.collecting_) q_.collected_.Clear();
  q_.stopped_ = nullptr;
  if (q_.collecting_ && !q_.has_deadline_[0] && !q_.cancel_) {
    // Gathering answers has no natural end: without a deadline or a cancel callback it gets one.
    q_.SetDeadline(0, Now() + static_cast<time_t>(WholeSecondsUp(settings().collect_wait_ms)));
  }
}

inline void RequestRun::PutReplyTo(ExchangeAddress* reply_to) const {
  // Replies come back to the request's own address unless it is relayed for a caller: then to the set
  // reply address, or the bound client's caller address when it has one.
  *reply_to = q_.has_reply_address_ ? q_.reply_address_ : q_.address_;
  if (q_.bound_ != nullptr) {
    static const u8 kNone[kAddressBytes] = {};
    if (std::memcmp(q_.bound_->GetIdentity(), kNone, kAddressBytes) != 0) {
      std::memcpy(reply_to->words, q_.bound_->GetIdentity(), kAddressBytes);
    }
  }
}

void RequestRun::PrepareEnvelope(const char* name, EnvelopeContent* envelope, ExchangeAddress* reply_to,
                                 std::string* derived_name) {
  u8* const header = q_.header_;
  const u8* rec = q_.own_.GetTxBuffer();
  const size_t rec_len = static_cast<size_t>(std::max(q_.own_.GetTxLength(), 0));
  envelope->envelope_tag = q_.collecting_ ? kQerm : kQerq;
  internal::PutSendTime(plat::WallClockMs(), header + request::kSendTimeAt);
  if (rec_len >= kRecordTagAndLength) {
    std::memcpy(envelope->carried_tag, rec, kTagBytes);
    std::memcpy(header + request::kTagAt, rec, kTagBytes);
  }
  q_.bucket_ = BucketOf(envelope->carried_tag);

  const char* given = name;
  size_t given_len = name != nullptr ? std::strlen(name) : 0;
  if (given_len == 0 && NameOfRecord(rec, rec_len, derived_name)) {
    given = derived_name->data();
    given_len = derived_name->size();
  }
  if (given_len != 0) {
    request::StoreWord(header, request::kNameSummaryAt, NameSummary(given, given_len));
    std::memset(header + request::kNameAt, 0, request::kNameBytes);
    // A name too long for the header is sent empty, as the header holds it.
    const bool fits = given_len < request::kNameBytes;
    if (fits) std::memcpy(header + request::kNameAt, given, given_len);
    envelope->name = reinterpret_cast<const char*>(header + request::kNameAt);
    envelope->name_length = fits ? strnlen(envelope->name, given_len) : 0;
  }
  request::StoreWord(header, request::kEnvironmentAt, q_.environment_);
  envelope->environment = q_.environment_;
  envelope->address = &q_.address_;
  PutReplyTo(reply_to);
  std::memcpy(header + request::kReplyAddressAt, reply_to->words, kAddressBytes);
  envelope->reply_to = reply_to;
  envelope->flags = request::LoadWord(header, request::kFlagsAt);
  envelope->text = q_.text_.data();
  envelope->text_length = q_.text_.size();
  std::memset(header + request::kOwnerAt, 0, kOwnerBytes);
  request::StoreWord(header, request::kClearedWordAt, 0);
  q_.own_pos_ = 0;
}

bool RequestRun::AppendEnvelope(EnvelopeContent* envelope) {
  const u8* rec = q_.own_.GetTxBuffer();
  const size_t rec_len = static_cast<size_t>(std::max(q_.own_.GetTxLength(), 0));
  bool embedded = true;
  if (rec_len > requests_.size() / kSideFileRingFraction) {
    q_.request_file_ = WriteRequestSideFile(rec, rec_len);
    if (!q_.request_file_.empty()) {
      envelope->request_file = q_.request_file_.c_str();
      envelope->request_file_length = q_.request_file_.size();
      embedded = false;
    }
  }
  if (embedded && rec_len >= kRecordTagAndLength) envelope->embedded_length = rec_len;
  // The head is written into this frame's buffer, and the ring takes it and the request record as one
  // body: the record is copied once, into the ring. Only a side file's name (or a caller's text longer
  // than SetText keeps) can make the head outgrow the buffer, so only then is its bound worked out.
  u8 fixed[kEnvelopeHeadFixedBytes];
  std::vector<u8> larger;
  u8* head = fixed;
  if (envelope->request_file_length != 0 || envelope->text_length > kCallerTextMost) [[unlikely]] {
    if (const size_t bound = EnvelopeHeadBound(*envelope); bound > sizeof fixed) {
      larger.resize(bound);
      head = larger.data();
    }
  }
  const size_t head_len = WriteEnvelopeHead(*envelope, head);
  // A ring of record mode 0 keeps bodies without their record's tag and length.
  const size_t skip = requests_.RecordMode() == 0 ? kRecordTagAndLength : 0;
  const u32 rec_piece = static_cast<u32>(envelope->embedded_length);
  if (requests_.AppendPieces({{head + skip, static_cast<u32>(head_len - skip)}, {rec_piece != 0 ? rec : nullptr, rec_piece}},
                             q_.key_, &q_.own_pos_) != 1) {
    ReportFlowPoint(kFlowAppendRefused);
    q_.Fail("The request ring refused the request");
    return false;
  }
  q_.sent_ = true;
  return true;
}

void RequestRun::Announce() {
  // Any serving process takes any request: one is woken, not all of them to race for the claim. A
  // collecting request is for every server that cares, so all of them are woken.
  if (q_.collecting_) {
    mall_->bucket(q_.bucket_).Pulse();
  } else {
    mall_->bucket(q_.bucket_).PulseOne();
  }
  // The waits go by the reply event's generation, so the reset loses no other waiter's wake-up; it only
  // keeps a reply event left set from spinning every waiter.
  mall_->bucket(kReplEvent).Reset();
}

i32 RequestRun::AwaitReply() {
  plat::NamedEvent& repl = mall_->bucket(kReplEvent);
  q_.server_ = 0;
  // The stamp serves only the exchange's own deadline, which neither a request with deadline 0 nor a
  // collecting one has (UnservedBound; both stay so once set): they skip the clock.
  if (!q_.has_deadline_[0] && !q_.collecting_) q_.unserved_since_ns_ = plat::MonotonicNs();
  q_.done_unclaimed_seen_ = 0;
  std::vector<u8>& body = q_.read_buf_;
  // The last pass ended on a wake of the reply event without a look at the deadline: the wake mostly
  // brings the reply, taken then without a reading of the calendar; otherwise the deadline is looked at
  // before anything else waits, so no more than one wait passes between two looks.
  bool wake_unchecked = false;
  for (;;) {
    const i32 noted = budget_--;
    // Only a request with a cancel callback or a parent has a reason to stop.
    if (q_.cancel_ || q_.parent_ != nullptr) {
      if (const char* why = q_.StopReason()) return q_.GiveUp(why);
    }
    const u32 snapshot = repl.Snapshot();
    i32 r = replies_.ReadNext(&cursor_, &body, q_.key_);
    // Other requests' replies are passed in one go, a bounded run of them, without a new snapshot of
    // the reply event for each: the snapshot taken before the first read is older than every later
    // read, so a wait after them misses no pulse. At many clients most records in the way are others'.
    for (u32 passed = 1; r == kReadOtherKey && passed < kOtherRepliesPerPass; ++passed) {
      r = replies_.ReadNext(&cursor_, &body, q_.key_);
    }
    bool skip_liveness = false;
    bool woke = false;
    if (r == kReadNothing || r == kReadBeingWritten) {
      // A record still being written is waited for like an empty ring: its writer pulses the reply event
      // when it is done (spinning on it would use up the idle passes and end in a 10 ms sleep). A writer
      // that died mid-append never does: now and then the record is released when its writer is gone.
      if (r == kReadBeingWritten && ++unfinished_ % kPassesBetweenWriterChecks == 0) {
        replies_.ReleaseIfWriterDead(cursor_);
      }
      if (wake_unchecked && q_.HasCallerDeadline() && q_.Expired(Now())) return q_.Expire();
      woke = repl.WaitSinceFor(snapshot, kReplyWaitSliceMs, q_.key_);
    } else if (r == kReadDelivered) {
      budget_ = noted;
      if (const i32 taken = TakeDelivered(body); taken >= 0) return taken;
    } else if (r == kReadOtherKey) {
      budget_ = noted;
      skip_liveness = true;
    } else if (r == kReadOutside) {
      // Lapped by other replies: start again at the oldest record; when the own record is done and no
      // reply was seen, the reply is lost.
      cursor_ = replies_.OldestReadable();
      Ring::RecordInfo info;
      if (requests_.ReadInfoAt(q_.own_pos_, &info) != 1 || Word(info.first_body_bytes) == kQerd) {
        return q_.GiveUp("The reply was lost");
      }
    }
    const bool idle_spent = budget_ < 0 && !skip_liveness;
    // Every other pass looks at the deadline (a reading of the calendar) at its end: neither the idle
    // passes before the first sleep, nor a sleep, nor a stream of deliveries outlasts it.
    wake_unchecked = woke && !idle_spent;
    if (!wake_unchecked && q_.HasCallerDeadline() && q_.Expired(Now())) return q_.Expire();
    if (idle_spent) {
      plat::SleepMs(kIdleSleepMs);
      budget_ = 1;
      if (const i32 ended = WatchAfterSleep(); ended >= 0) return ended;
    }
  }
}

void RequestRun::DropUntakenReplyFiles() {
  if (q_.collecting_) return;
  std::vector<u8>& body = q_.read_buf_;
  // Bounded: each read moves the cursor on, and a ring that writers keep filling is not followed for ever.
  for (u32 reads = 0; reads < kMaxReadsWhenDropping; ++reads) {
    const i32 r = replies_.ReadNext(&cursor_, &body, q_.key_);
    if (r == kReadOtherKey) continue;
    if (r != kReadDelivered) break;
    if (!IsOwnReply(body)) continue;
    for (const u32 field : {kReplyFilePath, kReplySideFilePath}) {
      const std::string path = FieldText(body.data(), body.size(), field, kMaxReplyPath);
      if (!path.empty()) (void)RemoveUntakenReplyFile(path);
    }
  }
  body.clear();
}

bool RequestRun::IsOwnReply(const std::vector<u8>& body) const {
  if (body.size() < kRecordTagAndLength || TagOf(body) != kQerp) return false;
  const u8* addr = nullptr;
  i32 alen = 0;
  return reply::Field(body.data(), body.size(), kReplyRequestAddress, &addr, &alen) && alen == kAddressBytes &&
         std::memcmp(addr, q_.address_.words, kAddressBytes) == 0;
}

bool RequestRun::IsOwnReply(const ReplyFields& fields) const {
  const u8* addr = nullptr;
  i32 alen = 0;
  return fields.Field(kReplyRequestAddress, &addr, &alen) && alen == kAddressBytes &&
         std::memcmp(addr, q_.address_.words, kAddressBytes) == 0;
}

i32 RequestRun::TakeDelivered(std::vector<u8>& body) {
  // The usual reply (address and embedded record only) is checked and taken in one look; a collecting
  // request gathers its answers on the general road. (ReadPlainReply sets all three when it answers
  // true, and they are read only then.)
  const u8* address;
  const u8* record;
  i32 length;
  if (!q_.collecting_ && ReadPlainReply(body.data(), body.size(), &address, &record, &length)) {
    if (std::memcmp(address, q_.address_.words, kAddressBytes) != 0) return -1;
    q_.ack_wanted_ = false;
    q_.side_reply_.clear();
    const size_t at = static_cast<size_t>(record - body.data());
    q_.SetMainReply(std::move(body), at, static_cast<size_t>(length));
    return 1;
  }
  return TakeGeneralReply(body);
}

i32 RequestRun::TakeGeneralReply(std::vector<u8>& body) {
  if (body.size() < kRecordTagAndLength || TagOf(body) != kQerp) return -1;
  // One walk of the reply's fields answers both whose reply it is and what it carries.
  const ReplyFields fields(body.data(), body.size());
  if (!IsOwnReply(fields)) return -1;
  const i32 h = HandleReply(q_, fields, body, &cursor_);
  if (h == 0) {
    // A server still streaming this reply learns from "QERD" that nobody takes the rest.
    q_.MarkDone();
    if (q_.ack_wanted_) q_.WakeReplyWaiters();
  }
  if (h >= 0) return h;
  // A collecting request's ending is decided here, not by the answers.
  if (q_.stopped_ != nullptr) return q_.GiveUp(q_.stopped_);
  return -1;
}

i32 RequestRun::WatchAfterSleep() {
  if (q_.server_ != 0) {
    if (countdown_-- <= 0) {
      if (!plat::ProcessIsAlive(q_.server_)) q_.Requeue();
      countdown_ = kSleepsBetweenServerChecks;
    }
    return -1;
  }
  Ring::RecordInfo info;
  if (requests_.ReadInfoAt(q_.own_pos_, &info) != 1) return WaitWhileLost();
  q_.server_ = info.header_words[kClaimerPidAt / sizeof(u32)];
  misses_ = kMissesBeforeLost;
  countdown_ = kSleepsBeforeFirstServerCheck;
  lost_since_ = 0;
  if (q_.server_ == 0 && UnservedBoundPassed()) {
    if (q_.EndUnserved(Word(info.first_body_bytes)) == 0) return 0;
  }
  return -1;
}

bool RequestRun::UnservedBound(u64* at) {
  // Deadline 0 once set always answers CallerDeadline (AwaitReply leaves the stamp unread then).
  time_t deadline = 0;
  if (q_.collecting_ || q_.CallerDeadline(&deadline)) return false;
  *at = q_.unserved_since_ns_ + static_cast<u64>(settings().unserved_wait_ms) * kNsPerMs;
  return true;
}

i32 RequestRun::WaitWhileLost() {
  if (misses_ > 0) --misses_;
  if (misses_ != 0) return -1;
  if ((request::LoadWord(q_.header_, request::kFlagsAt) & request::kFlagGiveUpWhenLost) != 0) {
    return q_.GiveUp("The request left the ring");
  }
  // A record that left the ring before any server claimed it is as unserved as one still standing there:
  // it ends at the same bound, in the same words.
  if (UnservedBoundPassed()) return q_.GiveUp("No server took the request");
  const u64 now = plat::MonotonicNs();
  if (lost_since_ == 0) lost_since_ = now;
  // The lost-record bound ends only a wait the caller left open: a caller's deadline, however long,
  // ends it (as "The request expired", as for a record that stands).
  time_t deadline = 0;
  const bool caller_deadline = q_.CallerDeadline(&deadline);
  if (!caller_deadline && now - lost_since_ >= static_cast<u64>(settings().lost_record_wait_ms) * kNsPerMs) {
    return q_.GiveUp("The request left the ring and no reply came");
  }
  // The pause ends no later than the wait would: at the exchange's own deadline or at the caller's.
  u64 pause = kLostPauseMinMs + plat::RandomU32() % kLostPauseSpreadMs;
  pause = std::min<u64>(pause, settings().lost_record_wait_ms);
  u64 bound = 0;
  if (UnservedBound(&bound)) pause = std::min<u64>(pause, bound > now ? (bound - now + kNsPerMs - 1) / kNsPerMs : 0);
  if (caller_deadline) {
    // Expired once the calendar is past the deadline's second.
    const i64 left = (static_cast<i64>(deadline) + 1) * kMsPerSecond - plat::WallClockMs();
    pause = std::min<u64>(pause, static_cast<u64>(std::max<i64>(left, 0)));
  }
  plat::SleepMs(static_cast<u32>(pause));
  return -1;
}

}  // namespace internal

i32 QueryExchangeRequest::Execute(const char* name) {
  if (billboard_ == nullptr || header_ == nullptr || billboard_->mall() == nullptr) {
    Fail("No exchange mall");
    return 0;
  }
  Mall* mall = billboard_->mall();
  auto [requests, replies] = RequestAndReplyRingsOf(*mall);
  if (!requests.valid() || !replies.valid()) {
    Fail("No exchange rings");
    return 0;
  }
  internal::RequestRun run(*this, mall, requests, replies);
  return run.Execute(name);
}

i32 QueryExchangeRequest::HandleReply(std::vector<u8>& r, u32* cursor) {
  const internal::ReplyFields fields(r.data(), r.size());
  return internal::RequestRun::HandleReply(*this, fields, r, cursor);
}

namespace internal {

i32 RequestRun::HandleReply(QueryExchangeRequest& q, const ReplyFields& fields, std::vector<u8>& r, u32* cursor) {
  const u8* data = nullptr;
  i32 length = 0;
  i32 wants_ack = 0;
  q.ack_wanted_ = fields.Long(kReplyWantsAck, &wants_ack) && wants_ack != 0;
  if (q.collecting_) {
    // One answer among several: its record joins the collection and the wait goes on for more.
    if (fields.FirstEmbedded(&data, &length)) {
      q.Collect(data, static_cast<size_t>(length));
      if (q.ack_wanted_) q.Acknowledge();
      return -1;
    }
    return q.ReadParts(r, cursor);
  }
  // Every form the reply announces must arrive whole before the request succeeds: the side record
  // (inline or in a file) and the main record (embedded, in a file or in parts). A reply after a requeue
  // starts afresh.
  q.side_reply_.clear();
  auto refuse = [&](const char* reason) {
    // A main reply file goes unread: it is taken all the same, so that nothing stays in the spool.
    const std::string main_file = FieldText(r.data(), r.size(), kReplyFilePath, kMaxReplyPath);
    std::vector<u8> unread;
    if (!main_file.empty()) (void)TakeReplyFile(main_file, kMaxReplyFile, &unread);
    q.Fail(reason);
    if (q.ack_wanted_) q.Acknowledge();  // the server's wait for this reply ends; it learns the rest from "QERD"
    return 0;
  };
  if (fields.Field(kReplySideRecord, &data, &length) && length > 8) {
    q.side_reply_.assign(data, data + length);
  } else if (fields.Field(kReplySideFilePath, &data, &length)) {
    const std::string path = TextOf(data, length, kMaxReplyPath);
    // An empty path: the server could not write the side reply.
    if (path.empty()) return refuse("The side reply did not come");
    std::vector<u8> file;
    if (!TakeReplyFile(path, kMaxReplyFile, &file)) return refuse("The side reply file was refused");
    q.side_reply_ = std::move(file);
  }
  if (fields.FirstEmbedded(&data, &length)) {
    // The reply stays where the ring read put it.
    const size_t at = static_cast<size_t>(data - r.data());
    q.SetMainReply(std::move(r), at, static_cast<size_t>(length));
  } else if (fields.Field(kReplyFilePath, &data, &length)) {
    const std::string path = TextOf(data, length, kMaxReplyPath);
    std::vector<u8> file;
    if (path.empty() || !TakeReplyFile(path, kMaxReplyFile, &file)) return refuse("The reply file was refused");
    const size_t n = file.size();
    q.SetMainReply(std::move(file), 0, n);
  } else if (fields.Field(kReplyTotal, &data, &length) || q.side_reply_.empty()) {
    // Parts announced (or nothing at all, which the part reader reports).
    return q.ReadParts(r, cursor);
  }
  if (q.ack_wanted_) q.Acknowledge();
  return 1;
}

}  // namespace internal

void QueryExchangeRequest::WakeReplyWaiters() {
  Mall* mall = billboard_->mall();
  const u32 at = Word(mall->base() + mall::kReplyRingOffset);
  if (at % 4 == 0 && static_cast<size_t>(at) + sizeof(RingHeader) <= mall->bytes()) {
    plat::FutexWake(reinterpret_cast<u32*>(mall->base() + at + offsetof(RingHeader, reply_counter)), 1 << 30);
  }
}

namespace {

// Whether a reply record carries a part of its own: a server may announce the parts (total and part
// size) in a first record with none, which is then no part of the sequence.
bool CarriesPart(const std::vector<u8>& r) {
  i32 v = 0;
  return reply::Long(r.data(), r.size(), kReplyPartOffset, &v) || reply::Long(r.data(), r.size(), kReplyPartNumber, &v) ||
         reply::Long(r.data(), r.size(), kReplyPartLast, &v);
}

}  // namespace

i32 QueryExchangeRequest::ReadParts(const std::vector<u8>& first, u32* cursor) {
  Mall* mall = billboard_->mall();
  // A collecting request leaves out an answer that cannot be assembled and goes on gathering the others;
  // a single request fails.
  auto failed = [&](const char* reason) {
    if (collecting_) {
      ReportFlowPoint(kFlowEmptyReply);
      return -1;
    }
    Fail(reason);
    return 0;
  };
  PartAssembly parts;
  parts.bytes() = TakeRequestBuffer();
  if (!parts.Start(first.data(), first.size(), kMaxPartsTotal, mall->ReplyRing().size() / 8)) {
    if (FieldLong(first.data(), first.size(), kReplyTotal) == 0) ReportLastError();
    return failed("The reply carried nothing usable");
  }
  struct PartBuffer {
    std::vector<u8> bytes = TakeRequestBuffer();
    ~PartBuffer() { GiveBackRequestBuffer(std::move(bytes)); }
  } next;
  const std::vector<u8>* part = &first;
  std::string notice;
  for (;;) {
    // The part is out of the ring (in a buffer of this process): acknowledged before it is copied into
    // place, the server writes the next part meanwhile instead of waiting for that copy too.
    if (FieldLong(part->data(), part->size(), kReplyWantsAck) != 0) Acknowledge();
    // An announcement alone is not counted: the first part would look like a jump in the numbers, and
    // every reply in parts would report a sequence fault it does not have.
    const PartAssembly::Result r = part == &first && !CarriesPart(first) ? PartAssembly::kMore
                                                                         : parts.Add(part->data(), part->size(), &notice);
    if (!notice.empty()) {
      records::QornLibClient err;
      err.StartRecord("QERR");
      err.AddLong(4, 80001);
      err.AddCString(20, notice.c_str());
      mall->PostFixedRing(2, err);
    }
    if (r == PartAssembly::kDone) {
      if (collecting_) {
        Collect(parts.bytes().data(), parts.bytes().size());
        GiveBackRequestBuffer(std::move(parts.bytes()));
        return -1;
      }
      const size_t n = parts.bytes().size();
      SetMainReply(std::move(parts.bytes()), 0, n);
      return 1;
    }
    if (r == PartAssembly::kFailed) return failed("The reply parts were incomplete or out of bounds");
    const PartWait wait = NextReplyPart(cursor, &next.bytes);
    // Its server ended while the parts came: the request was put back, and the next server's reply is
    // awaited from its first part.
    if (wait == kPartRequeued) return -1;
    if (wait == kPartNone) {
      if (stopped_ != nullptr) {
        // Cancelled (or the parent let go) while the parts came: the request gives up as a whole (a
        // collecting one keeps what it gathered; the wait loop ends it).
        if (collecting_) return -1;
        Fail(stopped_);
        return 0;
      }
      return failed("A reply part did not come");
    }
    part = &next.bytes;
  }
}

QueryExchangeRequest::PartWait QueryExchangeRequest::NextReplyPart(u32* cursor, std::vector<u8>* out) {
  Mall* mall = billboard_->mall();
  Ring replies = mall->ReplyRing();
  Ring requests = mall->RequestRing();
  plat::NamedEvent& repl = mall->bucket(kReplEvent);
  const u64 until = plat::MonotonicNs() + static_cast<u64>(GetRequestSettings().part_wait_ms) * kNsPerMs;
  u32 idle = 0;
  while (plat::MonotonicNs() < until) {
    if (HasCallerDeadline() && Expired(Now())) {
      stopped_ = kExpiredReason;
      return kPartNone;
    }
    if ((stopped_ = StopReason()) != nullptr) return kPartNone;
    const u32 snapshot = repl.Snapshot();
    const i32 r = replies.ReadNext(cursor, out, key_);
    if (r == kReadOutside) return kPartNone;
    if (r == kReadNothing || r == kReadBeingWritten) {
      // Every part its server posted so far has been read: when the server has ended, the rest will
      // never come, and the request goes back for another server, which answers from the start.
      if (r == kReadBeingWritten && idle % kPassesBetweenWriterChecks == kPassesBetweenWriterChecks - 1) replies.ReleaseIfWriterDead(*cursor);
      if (++idle % kPartPassesBetweenServerChecks == 0) {
        Ring::RecordInfo info;
        if (requests.ReadInfoAt(own_pos_, &info) == 1) {
          const u32 claimer = info.header_words[kClaimerPidAt / 4];
          if (claimer != 0 && !plat::ProcessIsAlive(claimer)) {
            Requeue();
            return kPartRequeued;
          }
        }
      }
      repl.WaitSinceFor(snapshot, kPartWaitSliceMs, key_);
      continue;
    }
    if (r != kReadDelivered || TagOf(*out) != kQerp) continue;
    const u8* addr = nullptr;
    i32 alen = 0;
    if (reply::Field(out->data(), out->size(), kReplyRequestAddress, &addr, &alen) && alen == 32 &&
        std::memcmp(addr, address_.words, 32) == 0) {
      const u8* data = nullptr;
      i32 length = 0;
      if (collecting_ && !reply::Field(out->data(), out->size(), kReplyPartOffset, &data, &length)) {
        // Another server's answer among this one's parts: gathered on its own. (A second series of
        // parts cannot be assembled alongside; it is left out.)
        if (reply::FirstEmbedded(out->data(), out->size(), &data, &length)) {
          Collect(data, static_cast<size_t>(length));
          if (FieldLong(out->data(), out->size(), kReplyWantsAck) != 0) Acknowledge();
        } else {
          ReportFlowPoint(kFlowEmptyReply);
        }
        continue;
      }
      return kPartRead;
    }
  }
  return kPartNone;
}

}  // namespace lw::exchange
