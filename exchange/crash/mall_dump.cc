/*
 * Prints a mall image as text: header words, directory words, and the records of two rings. Fixed
 * words are read through bounds-checked copies, so a short image prints zeros instead of being
 * read past its end. Both ring dumps share one loop that follows a cursor, restarts it when it
 * falls outside the readable range, and renders each entry with its information record as masked
 * XML. Lock waits go through a helper that stops trying after its first timeout. The overloads
 * taking a Mall forward its base and size to the image forms.
 */
#include "exchange/crash/mall_dump.h"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <vector>

#include "exchange/crash/secret_mask.h"
#include "exchange/mall/mall.h"
#include "exchange/mall/mall_layout.h"
#include "exchange/ring/ring_layout.h"
#include "exchange/ring/ring_records.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/xml_render.h"

namespace lw::exchange {

namespace {

// Bounds the read loop, which could otherwise keep going while writers append. Restarts and
// passed-over records count too, not just printed entries.
constexpr u32 kMaxReads = 2000000;
constexpr u32 kShowQerd = 4;

// Gives 0 for a word that does not lie wholly inside the image. The offset is widened before
// adding 4, since in 32 bits 0xFFFFFFFE + 4 would wrap to 2 and pass the check. The copy also
// frees callers from alignment concerns.
u32 Word(const u8* mall, size_t bytes, u32 offset) {
  u32 v = 0;
  if (static_cast<size_t>(offset) + 4 <= bytes) std::memcpy(&v, mall + offset, 4);
  return v;
}

// A stored time: year, month, day of week, day, hour, minute, second, milliseconds (u16 each).
void TimeWords(const u8* mall, size_t bytes, u32 offset, u16 out[8]) {
  // Cleared first, so a time that does not fit in the image prints as zeros rather than as
  // uninitialized stack contents. 16 is the size in bytes of the eight words.
  std::memset(out, 0, 16);
  if (static_cast<size_t>(offset) + 16 <= bytes) std::memcpy(out, mall + offset, 16);
}

// The record as XML with its secrets masked (a copy is masked; the ring stays as it is).
std::string MaskedXml(const records::QornLibClient& record) {
  const u8* data = record.GetTxBuffer();
  const i32 length = record.GetTxLength();
  if (data == nullptr || length <= 0) return std::string();
  // Masking writes into the bytes it is given, so it must work on this copy and not on the live
  // ring. The copy is declared before the record attached to it and therefore outlives it.
  std::vector<u8> copy(data, data + length);
  MaskRecordSecrets(copy.data(), length);
  records::QornLibClient masked;
  masked.AttachTxBuffer(copy.data(), length, 1);
  return ToXmlIndented(masked).GetCStr();
}

// The lock-taking reads of a ring dump. The first time the lock cannot be had within the bound (another
// thread of the dying process, or another process, keeps it), the dump says so once and goes on without
// it: the restart position is found without the lock and the information records are left empty.
class RingLockWaits {
 public:
  RingLockWaits(FILE* file, Ring& ring) : file_(file), ring_(ring) {}

  // After one timeout unlocked_ stays set and later calls skip the wait, so a stuck lock costs one
  // bound per ring dump, not one per entry. The lock object lives only inside the block: it covers
  // the locked read up to the return, and is gone before the unlocked read starts.
  u32 OldestReadable() {
    if (!unlocked_) {
      Ring::BoundedLock lock(ring_, kCrashRingLockBoundMs);
      if (lock.held()) return ring_.OldestReadable();
      MarkUnlocked();
    }
    return ring_.OldestReadableUnlocked();
  }

  // False means either that the lock was not had or that ReadInfoAt did not return 1; info is then
  // not to be used as it stands, and the caller clears it.
  bool ReadInfo(u32 at, records::QornLibClient* info) {
    if (!unlocked_) {
      Ring::BoundedLock lock(ring_, kCrashRingLockBoundMs);
      if (lock.held()) return ReadInfoAt(ring_, at, info) == 1;
      MarkUnlocked();
    }
    return false;
  }

 private:
  // Reached only while unlocked_ is still false, which is what keeps the notice to one per object.
  void MarkUnlocked() {
    unlocked_ = true;
    std::fprintf(file_, "\n** Ring lock not had within %" PRIu32 " ms: read without it, no entry information\n",
                 kCrashRingLockBoundMs);
  }

  FILE* file_;
  Ring& ring_;
  bool unlocked_ = false;
};

// offsetWord is the place of the header word that holds the ring's offset, not the ring's offset
// itself, so finding the ring takes two steps: read the word, then open the ring there.
void WriteRingRecords(FILE* file, u8* mall, size_t bytes, u32 offsetWord, bool skipQerd) {
  Ring ring = Mall::RingInImage(mall, bytes, Word(mall, bytes, offsetWord));
  if (!ring.valid()) return;
  RingLockWaits locked(file, ring);
  u32 cursor = 0;
  records::QornLibClient record;
  records::QornLibClient info;
  for (u32 n = 0; n < kMaxReads; ++n) {
    // The read is given the cursor to move, so the entry's own position is saved first; ReadInfo
    // needs it to find the matching information record.
    const u32 at = cursor;
    const i32 result = ReadNextRecord(ring, &cursor, &record, 0);
    if (result == kReadNothing) return;
    if (result == kReadOutside) {
      // Nothing was delivered in this round; the new position is printed and the next round reads
      // from there.
      cursor = locked.OldestReadable();
      std::fprintf(file, "\nOldestRO = %8.8" PRIx32, cursor);
    } else if (result == kReadDelivered) {
      const u8* body = record.GetTxBuffer();
      // The length is checked before the four tag bytes are compared. Skipping here, ahead of
      // ReadInfo, also means a passed-over record never waits for the lock.
      if (skipQerd && body != nullptr && record.GetTxLength() >= 4 && std::memcmp(body, "QERD", 4) == 0) continue;
      // info is reused from round to round; without the clear, a failed read could print the
      // previous entry's information under this one.
      if (!locked.ReadInfo(at, &info)) info.Clear();
      std::fprintf(file, "\n\n*** Entry \n%s\n%s", MaskedXml(info).c_str(), MaskedXml(record).c_str());
    }
  }
}

}  // namespace

void WriteMallHeader(FILE* file, const u8* m, size_t b) {
  if (file == nullptr || m == nullptr) return;
  using namespace mall;
  std::fprintf(file, "**********************************\nMall %p\n", static_cast<const void*>(m));
  std::fprintf(file,
               "Version=%" PRId32 " [%8.8" PRIx32 ",%8.8" PRIx32 "] Size=%" PRId32 " [%8.8" PRIx32 ",%8.8" PRIx32
               "] RequestPosted=%" PRId32 " LockSem=%8.8" PRIx32 " BoardChanged=%" PRId32 "\n",
               static_cast<i32>(Word(m, b, kVersion)), Word(m, b, kVersion + 4), Word(m, b, kVersion + 8),
               static_cast<i32>(Word(m, b, kSize)), Word(m, b, kSize + 4), Word(m, b, kSize + 8),
               static_cast<i32>(Word(m, b, kRequestPosted)), Word(m, b, kLockSem),
               static_cast<i32>(Word(m, b, kBoardChanged)));
  // Of the eight time words, index 2 (day of week) and index 7 (milliseconds) are left out of the
  // line below.
  u16 service[8], all[8];
  TimeWords(m, b, kServiceStopTime, service);
  TimeWords(m, b, kAllStopTime, all);
  std::fprintf(file,
               "RunControl=%8.8" PRIx32 " [%8.8" PRIx32 ",%8.8" PRIx32 "], MonitorFlagsDefault=%" PRId32
               " [%8.8" PRIx32 ",%8.8" PRIx32 "] ServiceStopTime=%d-%d-%d %d:%d:%d AllStopTime=%d-%d-%d %d:%d:%d\n",
               Word(m, b, kRunControl), Word(m, b, kRunControl + 4), Word(m, b, kRunControl + 8),
               static_cast<i32>(Word(m, b, kMonitorFlagsDefault)), Word(m, b, kMonitorFlagsDefault + 4),
               Word(m, b, kMonitorFlagsDefault + 8), service[0], service[1], service[3], service[4], service[5],
               service[6], all[0], all[1], all[3], all[4], all[5], all[6]);
  std::fprintf(file, "RunVersionCounter=%" PRId32 " DirectoryControl=%8.8" PRIx32 " CreatedDt=%" PRId32 " CloseStep=%" PRId32 "\n",
               static_cast<i32>(Word(m, b, kRunVersionCounter)), Word(m, b, kDirectoryControl),
               static_cast<i32>(Word(m, b, kCreatedDt)), static_cast<i32>(Word(m, b, kCloseStep)));
  i32 run[6];
  // Six consecutive 4-byte words: the first five print as signed decimals, the last as hex on a
  // line of its own.
  for (u32 i = 0; i < 6; ++i) run[i] = static_cast<i32>(Word(m, b, kRunParams + 4 * i));
  std::fprintf(file,
               "RunParams.OperatingMode=%" PRId32 " RunParams.h2=%" PRId32 " RunParams.h1=%" PRId32
               " RunParams.MsSleepLim=%" PRId32 " RunParams.MsSleepTime=%" PRId32 "\n",
               run[0], run[1], run[2], run[3], run[4]);
  std::fprintf(file, "RunParams.CpuFeatures=%8.8" PRIx32 "\n", static_cast<u32>(run[5]));
}

void WriteMallRings(FILE* file, const u8* m, size_t b) {
  if (file == nullptr || m == nullptr) return;
  const i32 offset = static_cast<i32>(Word(m, b, mall::kDirectoryOffset));
  std::fprintf(file, "\n\n**********************************\nMall Rings\n");
  std::fprintf(file, "Directory Offset: %" PRId32 "\n", offset);
  for (u32 i = 0; i < 128; ++i) {
    // Each word packs two 16-bit halves, printed high half first: 0x00030004 in slot 5 gives "5.
    // 3,4".
    const u32 w = Word(m, b, mall::kDirectoryWords + 4 * i);
    if (w != 0) std::fprintf(file, "%" PRIu32 ". %" PRIu32 ",%" PRIu32 "\n", i, w >> 16, w & 0xFFFFu);
  }
  std::fprintf(file, "Directory Offset End: %" PRId32 "\n", offset);
}

void WriteMemberRing(FILE* file, u8* m, size_t b) {
  if (file == nullptr || m == nullptr) return;
  std::fprintf(file, "\n\n**********************************\nMember Ring Dump\n");
  // The heading is already out at this point, so an image without a valid ring still shows an
  // empty section.
  WriteRingRecords(file, m, b, mall::kMemberRingOffset, false);
}

void WriteRequestRing(FILE* file, u8* m, size_t b, i32 selector, u32 flags) {
  if (file == nullptr || m == nullptr || selector != 1) return;
  std::fprintf(file, "\n\n**********************************\nRequest Ring Dump\n");
  Ring ring = Mall::RingInImage(m, b, Word(m, b, mall::kRequestRingOffset));
  if (!ring.valid()) return;
  const u32 at = Word(m, b, mall::kRequestRingOffset);
  // The reply counter is taken straight from the image, at the ring's offset plus the field's
  // place in RingHeader, while the other figures come from the Ring object.
  std::fprintf(file, "Size=%" PRId32 " Ticker=%" PRId32 " ReplyCounter=%" PRId32 " WrapCount=%" PRId32 "\n",
               static_cast<i32>(ring.size()), static_cast<i32>(ring.Ticker()),
               static_cast<i32>(Word(m, b, at + offsetof(RingHeader, reply_counter))), static_cast<i32>(ring.WrapCount()));
  // The flag asks to show these records while the parameter asks to skip them, hence the inverted
  // test: flags 0 skips, flags 4 shows.
  WriteRingRecords(file, m, b, mall::kRequestRingOffset, (flags & kShowQerd) == 0);
}

void WriteMallHeader(FILE* file, const Mall& mall) { WriteMallHeader(file, mall.base(), mall.bytes()); }
void WriteMallRings(FILE* file, const Mall& mall) { WriteMallRings(file, mall.base(), mall.bytes()); }
void WriteMemberRing(FILE* file, const Mall& mall) { WriteMemberRing(file, mall.base(), mall.bytes()); }
void WriteRequestRing(FILE* file, const Mall& mall, i32 selector, u32 flags) {
  WriteRequestRing(file, mall.base(), mall.bytes(), selector, flags);
}

}  // namespace lw::exchange
