// Named segments for bookkeeping across processes: the process block, the process directory of a
// folder, named blocks, the system-wide table with its data blocks, and unnamed record arrays.
//
// Each named kind is kept in one process-wide view: a second call returns the first view. Segments
// are owner-only (see platform/shared_memory.h) and one left only by ended processes counts as absent.
// Words are little-endian 32-bit, word n at byte 4n; creation times are 64-bit seconds since 1970.
// The 663-byte directory entries leave their words unaligned: read them with LoadU32 / StoreU32.
#pragma once

#include "foundation/encoding/little_endian.h"
#include "platform/types.h"

namespace lw::foundation {

// Number of set bits.
u32 BitCount(u32 v);
// Low 32 bits of the current time in seconds since 1970.
u32 TimeNow32();

// The process block "Global\RSGDProcDir.<pid as 8 hex digits>" (47768 bytes, zero-filled when new).
constexpr u32 kProcessBlockBytes = 47768;
u8* RSProcessBlock();

// The process directory "Global\RSGD.<folder>" of a folder or of its nearest parent that has one.
class RSProcessDirectory {
 public:
  static constexpr u32 kBytes = 67036;
  static constexpr u32 kHeaderBytes = 736;
  static constexpr u32 kEntryCount = 100;
  static constexpr u32 kEntryBytes = 663;
  static_assert(kHeaderBytes + kEntryCount * kEntryBytes == kBytes);

  // Finds the directory for `path` (at most 259 characters) or, walking up, for a parent folder; without
  // one, creates it for `path` when `create` is not 0. -1: failure (or none and create = 0; nothing is
  // created then), 0: an existing directory is now the view, 1: a new one was laid out.
  static i32 Open(const char* path, i32 create);

  // The process-wide view (null before a successful Open) and its replacement.
  static u8* Get();
  static void Set(u8* view);

  // The entry whose word 1 is this process's id, else null.
  static u8* OwnEntry();
  // Entry k when 1 <= k < 100 and its word 0 is k, else the first entry whose word 0 is k, else null.
  static u8* EntryByNumber(const u32* number);
  // The first entry and the address after the last one (null without a view).
  static u8* FirstEntry();
  static u8* EndOfEntries();
};

// The named block "Global\RS.<name>.2200": 2200 bytes; when new, word 0 = 3, creation time at byte 8,
// word 4 = 1. With create = 0 only an existing block is opened (null otherwise).
constexpr u32 kNamedBlockBytes = 2200;
u8* RSNamedBlock(const char* name, i32 create);

// The system-wide table "RS.SystemWide.578112": 24 entries of 392 bytes from byte 40, each a 260-byte
// name and the 132-byte name of its data-block segment; word 4 counts creations and openings of data
// blocks; the 64-bit word at byte 24 is the cross-process lock of the entry walk.
constexpr u32 kSystemWideBytes = 578112;
constexpr u32 kSystemWideEntries = 24;
constexpr u32 kSystemWideFirstEntry = 40;
constexpr u32 kSystemWideEntryBytes = 392;
constexpr u32 kSystemWideNameBytes = 260;
constexpr u32 kSystemWideSegmentNameBytes = 132;
// A new table carries a fixed mark far behind its entries: word 21962 (byte 87848) holds 7288. No code of
// ours reads it; other modules that open the same table expect it, so a table we create carries it too.
constexpr u32 kSystemWideMarkWord = 21962;
constexpr u32 kSystemWideMarkValue = 7288;
constexpr u32 kSystemWideLockOffset = 24;
u8* RSSystemWideTable();

// The data block "RSdm.<name>.35840" registered under `name` in the system-wide table: 35840 bytes;
// when new, word 0 = 1, creation time at byte 8, word 4 = 1. Null for a null or empty name, a name of
// 260 bytes or more, a segment name longer than 131 characters, a full table, or on failure.
constexpr u32 kDataBlockBytes = 35840;
u8* RSDataBlock(const char* name);

// An unnamed record array: header {1, count, segment size, descriptor}, then `count` records 168 bytes
// apart from byte 16; the size is 16 + 172 x count + extra rounded up to the next multiple of 512 (a
// full 512 more when it already is one).
class SharedRecordArray {
 public:
  static constexpr u32 kHeaderBytes = 16;
  static constexpr u32 kRecordStride = 168;

  // A new array, zero-filled, with its header set; null on failure or for a size beyond 2 GiB.
  static u8* Create(u32 count, u32 extra);
  // The address of record i, or null when i is outside the array (or the array is not one of ours).
  static u8* Record(const u8* array, i32 i);
  // The address after the last record (null for an array that is not one of ours).
  static u8* End(const u8* array);
  // Unmaps an array made by Create.
  static void Destroy(u8* array);
  // The segment size for a count and an extra.
  static u64 SizeFor(u32 count, u32 extra);
};

// Shares the machine-wide segments (directory, named block, system-wide table, data blocks) with the
// other users of group `gid` (mode 0660) instead of keeping them owner-only; -1 goes back to owner-only.
// Set from configuration at start-up, before the segments are opened.
void SetSharedSegmentGroup(i64 gid);

}  // namespace lw::foundation
