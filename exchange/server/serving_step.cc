#include "exchange/server/serving_step.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "exchange/diagnostics/flow_error.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/side_files.h"
#include "exchange/ring/ring_layout.h"
#include "exchange/server/server_settings.h"
#include "exchange/server/taken_envelope_internal.h"
#include "platform/process_alive.h"
#include "platform/runtime_folder.h"
#include "records/tools/record_checks.h"

namespace lw::exchange {
namespace {

constexpr u32 kQerd = TagWord("QERD");
constexpr u32 kQers = TagWord("QERS");
constexpr u32 kQerw = TagWord("QERW");
constexpr size_t kMaxPathChars = 259;

u32 Word(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// An envelope is served only when it is one sound record: its length word is its size and every field
// lies inside it. The same walk notes where the fields the serving step reads lie, and, given `address`,
// where the request's address lies (its value and length; null when the walk picked none).
bool SoundRecord(const u8* data, size_t n, EnvelopeFields* fields, records::FieldPick* address = nullptr) {
  *fields = EnvelopeFields();
  if (n < 8 || n > INT32_MAX || Word(data + 4) != n) return false;
  records::FieldPick picks[2];
  picks[0].id = kEnvelopeRequestFile;
  picks[1].id = kEnvelopeAddress;
  bool picked = false;
  if (!records::IsValidRecordPicking(data, static_cast<i64>(n), picks, address != nullptr ? 2 : 1, &picked)) {
    return false;
  }
  // A '*' group met before every pick was found leaves the picks behind it to a plain walk; a field found
  // before the group stands, so the request file's pick is known when the walk found it, whether or not
  // the address pick made it that far.
  if (!picked && !picks[0].found) return true;
  fields->known = true;
  fields->length = static_cast<i32>(n);
  if (picks[0].found && picks[0].data != nullptr) {
    fields->request_file_at = static_cast<i32>(picks[0].data - data);
    fields->request_file_len = picks[0].length;
  }
  if (address != nullptr) {
    address->data = picks[1].data;
    address->length = picks[1].length;
  }
  return true;
}

bool SoundRecord(const u8* data, size_t n) {
  EnvelopeFields unused;
  return SoundRecord(data, n, &unused);
}

}  // namespace

// Kept out of line: folded into the look at the ring, no debugger or coverage tool could say whether a
// request was ever put to the shedding tables.
[[gnu::noinline]] bool ShedTake(u32 level, i32 mode, i32 max_level, const i32 percent[2][10], u32 random) {
  if (max_level >= 1 && level >= static_cast<u32>(max_level)) return false;
  if (level == 0) return true;
  const i32 p = percent[mode != 0 ? 1 : 0][level < 9 ? level : 9];
  if (p >= 100) return true;
  return static_cast<i32>((random & 0x0FFFFFFFu) % 100) < p;
}

Look LookAtNext(Ring& ring, u32* cursor, const SheddingView& shedding, u32 (*draw_random)(), std::vector<u8>* envelope,
                u32* pos) {
  EnvelopeFields unused;
  return LookAtNext(ring, cursor, shedding, draw_random, envelope, pos, &unused);
}

namespace {

// The look up to the taking of the record: `take(info)` copies out the envelope of the sound record the
// peek described (its tag a request's, load shedding taking it) and says what became of it.
template <typename Take>
Look LookAt(Ring& ring, u32* cursor, const SheddingView& shedding, u32 (*draw_random)(), u32* pos, Take take) {
  static const i32 kAllTake[2][10] = {{100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
                                      {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}};
  *pos = *cursor;
  if (!ring.valid() || *cursor == ring.WritePos()) return Look::kNothing;
  Ring::RecordInfo info;
  if (ring.PeekInfoAt(*cursor, &info) != 1) {
    // Not a finished record in the window: the plain read says which (it copies nothing but what a
    // record finished meanwhile holds, and then the look is repeated on the next pass).
    u32 probe = *cursor;
    const i32 r = ring.ReadNext(&probe, nullptr, 0);
    if (r == kReadNothing) return Look::kNothing;
    if (r == kReadBeingWritten) {
      // Its writer may have died mid-append: then it is released now and passed over on the next look.
      ring.ReleaseIfWriterDead(*cursor);
      return Look::kBeingWritten;
    }
    if (r == kReadOutside) return Look::kOutside;
    return Look::kBeingWritten;  // finished just now: look again
  }
  const u32 next = *cursor + info.total;
  const u32 tag = info.body_len >= 4 ? Word(info.first_body_bytes) : 0;
  if (tag == kQers || tag == kQerw) {
    *cursor = next;
    return Look::kClaimed;
  }
  if (tag == kQerd || info.body_len < 8) {
    *cursor = next;
    return Look::kPassedOver;
  }
  const u32 level = info.header_word_count > kRetryCountAt / 4 ? (info.header_words[kRetryCountAt / 4] & 0xFF) : 0;
  const i32(*percent)[10] = shedding.percent != nullptr ? shedding.percent : kAllTake;
  const bool decided_by_draw = level != 0 && !(shedding.max_level >= 1 && level >= static_cast<u32>(shedding.max_level)) &&
                               percent[shedding.mode != 0 ? 1 : 0][level < 9 ? level : 9] < 100;
  const u32 draw = decided_by_draw && draw_random != nullptr ? draw_random() : 0;
  // A first try (level 0) is always taken: only a retry is put to the tables.
  if (level != 0 && !ShedTake(level, shedding.mode, shedding.max_level, percent, draw)) {
    *cursor = next;
    return Look::kPassedOver;
  }
  return take(info);
}

// The envelope of the record at *cursor read with the ring's plain read into `envelope`, and checked.
Look ReadAndCheck(Ring& ring, u32* cursor, std::vector<u8>* envelope, EnvelopeFields* fields) {
  u32 at = *cursor;
  const i32 r = ring.ReadNext(&at, envelope, 0);
  if (r == kReadOutside) return Look::kOutside;
  if (r != kReadDelivered) return r == kReadNothing ? Look::kNothing : Look::kBeingWritten;
  *cursor = at;
  if (!SoundRecord(envelope->data(), envelope->size(), fields)) {
    envelope->clear();
    return Look::kPassedOver;
  }
  return Look::kTaken;
}

}  // namespace

Look LookAtNext(Ring& ring, u32* cursor, const SheddingView& shedding, u32 (*draw_random)(), std::vector<u8>* envelope,
                u32* pos, EnvelopeFields* fields) {
  *fields = EnvelopeFields();
  envelope->clear();
  return LookAt(ring, cursor, shedding, draw_random, pos,
                [&](const Ring::RecordInfo&) { return ReadAndCheck(ring, cursor, envelope, fields); });
}

namespace internal {

__thread TakenEnvelopeAddress t_taken_envelope_address [[gnu::tls_model("initial-exec")]];

void CopyEnvelopeInto(records::QornLibClient* buffer, const u8* data, i32 n) {
  // A note of where an earlier envelope's address lay is void now.
  ForgetTakenEnvelopeAddress();
  if (data == nullptr || n < 8) [[unlikely]] {
    buffer->Clear();
    return;
  }
  // The copying attach clears the client and writes the record at the start of the room the buffer
  // already has (every request after the first), in one call: it keeps that room, and leaves the record
  // open as SetWrittenRecord would. A buffer that could not grow is left empty.
  buffer->AttachTxBuffer(const_cast<u8*>(data), n, 1);
}

Look LookAtNext(Ring& ring, u32* cursor, const SheddingView& shedding, u32 (*draw_random)(),
                records::QornLibClient* buffer, std::vector<u8>* spare, u32* pos, EnvelopeFields* fields) {
  *fields = EnvelopeFields();
  return LookAt(ring, cursor, shedding, draw_random, pos, [&](const Ring::RecordInfo& info) {
    if (info.body_wraps) {
      // Its bytes run round the end of the data area: the plain read puts them together.
      const Look look = ReadAndCheck(ring, cursor, spare, fields);
      if (look == Look::kTaken) CopyEnvelopeInto(buffer, spare->data(), static_cast<i32>(spare->size()));
      return look;
    }
    // The body lies in one piece where the peek found it: copied from there into the buffer, then, as
    // the plain read does, believed only when no writer lapped the record meanwhile (WritePos not more
    // than a ring past it, its length word the one the peek saw). The check walks the private copy.
    CopyEnvelopeInto(buffer, info.body_address, static_cast<i32>(info.body_len));
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const u32 length_word = __atomic_load_n(reinterpret_cast<const u32*>(info.record_address), __ATOMIC_ACQUIRE);
    if (static_cast<u32>(ring.WritePos() - *cursor) > ring.size() || length_word != info.header_words[kLengthWordAt / 4]) {
      buffer->Clear();
      return Look::kOutside;
    }
    if (buffer->GetTxLength() != static_cast<i32>(info.body_len)) {  // no room for it: look again later
      buffer->Clear();
      return Look::kBeingWritten;
    }
    *cursor += info.total;
    records::FieldPick address;
    if (!SoundRecord(buffer->GetTxBuffer(), info.body_len, fields, &address)) {
      buffer->Clear();
      return Look::kPassedOver;
    }
    NoteTakenEnvelopeAddress(buffer->GetTxBuffer(), static_cast<i32>(info.body_len), address.data, address.length);
    return Look::kTaken;
  });
}

}  // namespace internal

namespace {

// The request side file named by field 127, whose value is the n bytes at data inside the envelope. Out
// of line: most envelopes name none, and their look for one needs no frame for the file's reading.
[[gnu::noinline]] SideFileRead ReadNamedSideFile(records::QornLibClient* envelope, i32 length, const u8* data, i32 n, i32* ring_len) {
  const std::string path(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), std::min<size_t>(static_cast<size_t>(n), kMaxPathChars + 1)));
  auto refuse = [] {
    ReportFlowPoint(kFlowSideFileRefused);
    return SideFileRead::kUnreadable;
  };
  if (path.size() > kMaxPathChars || !IsSpoolRequestPath(path)) return refuse();
  // A request file is named after its requester ("QETfr_<pid>_..."): once that process has ended, nobody
  // waits for the answer and the sweep may take the file at any moment.
  const u64 requester = std::strtoull(SpoolFileName(path).c_str() + 6, nullptr, 10);
  if (requester == 0 || requester > 0xFFFFFFFFu || !plat::ProcessIsAlive(static_cast<plat::ProcessId>(requester))) {
    return SideFileRead::kUnreadable;
  }
  plat::UniqueFd dir;
  if (!OpenExchangeSpoolFolder(false, &dir).ok()) return refuse();
  const int fd = openat(dir.Get(), SpoolFileName(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse();
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && plat::RuntimeGroup() < 0) ||
      static_cast<u64>(st.st_size) > kMaxPartsTotal || st.st_size < 8) {
    close(fd);
    return refuse();
  }
  std::vector<u8> bytes;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    close(fd);
    return refuse();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = read(fd, bytes.data() + done, bytes.size() - done);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  close(fd);
  if (done != bytes.size() || !SoundRecord(bytes.data(), bytes.size())) return refuse();
  envelope->EmbedRecordBytes(bytes.data(), static_cast<i32>(bytes.size()));
  if (envelope->GetWriteFault() != 0) return refuse();
  *ring_len = length;
  return SideFileRead::kInlined;
}

}  // namespace

namespace {

// ReadRequestSideFile with field 127 found by a plain walk. Out of line, so that the look of an envelope
// whose fields the serving step picked out ends in a few instructions and calls.
[[gnu::noinline]] SideFileRead ReadRequestSideFileByWalk(records::QornLibClient* envelope, i32* ring_len) {
  *ring_len = 0;
  const i32 length = envelope->GetTxLength();
  if (length < 8) return SideFileRead::kNone;
  const u8* data = nullptr;
  i32 n = 0;
  if (!reply::Field(envelope->GetTxBuffer(), static_cast<size_t>(length), kEnvelopeRequestFile, &data, &n) || n <= 0) {
    return SideFileRead::kNone;
  }
  return ReadNamedSideFile(envelope, length, data, n, ring_len);
}

}  // namespace

SideFileRead ReadRequestSideFile(records::QornLibClient* envelope, i32* ring_len) {
  return ReadRequestSideFileByWalk(envelope, ring_len);
}

SideFileRead ReadRequestSideFile(records::QornLibClient* envelope, i32* ring_len, const EnvelopeFields& fields) {
  const i32 length = envelope->GetTxLength();
  if (!fields.known || fields.length != length) return ReadRequestSideFileByWalk(envelope, ring_len);
  *ring_len = 0;
  if (length < 8 || fields.request_file_at < 8 || fields.request_file_len <= 0 ||
      fields.request_file_len > length - fields.request_file_at) {
    return SideFileRead::kNone;
  }
  return ReadNamedSideFile(envelope, length, envelope->GetTxBuffer() + fields.request_file_at, fields.request_file_len,
                           ring_len);
}

bool InlineRequestSideFile(records::QornLibClient* envelope, i32* ring_len) {
  return ReadRequestSideFile(envelope, ring_len) == SideFileRead::kInlined;
}

}  // namespace lw::exchange
