// ClientWriter: the transmit side of a client. The transmit buffer (one or more tagged records written back
// to back), the write position, the open record's, sub-record's and '*' group's marks, the write fault,
// the writer options (compact texts, plain names, duplicate check) and every field writer. The client
// (qorn_lib_client.h) forwards its writers here in one line each; the record and field layouts are
// described there and in records/codec/record_format.h.
//
// The inline block. Small records (below kInlineSize bytes) live in a block inside the client, so that
// the common short request costs no allocation. The transmit buffer and the receive buffer may each start
// there, but never both at once. The block belongs to this side: nearly every client writes a request
// before any reply arrives, the buffer flags that say where buffers live are mostly the transmit
// buffer's (kBufferExternal), and the writers' hot path then reads only this object. The reply side
// (client_reply.h) borrows the block through InlineBlock() and tells this side through
// SetReplyHoldsInline whether it holds it, so that growth here never hands the block out twice.
//
// Writers' contract: every writer grows the buffer once, by exactly the bytes it writes, writes in place
// and brings the open record's and the open sub-record's length words up to the write position. After a
// write fault (kFaultBuffer: the buffer could not grow; kFaultBadField) every writer writes nothing
// until Clear. Not copyable.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/codec/foundation_names.h"
#include "records/codec/record_format.h"

namespace lw::foundation {
class FieldValue;
class RString;
struct RDecimal64;
struct RDecimal;
class RDateTime;
struct SystemTime;
}  // namespace lw::foundation
struct tm;

namespace lw::records {

class QornLibClient;
class QornLibClientDecoder;
class QornLibClientRecord;

namespace internal {

// Heap blocks of the record buffers come from wire::Alloc, where tests make allocation fail. retry: a
// short shortage is ridden out with a few jittered pauses.
u8* AllocRecordBlock(i32 size, bool retry);
struct RecordBlockFree {
  void operator()(u8* block) const;
};
using RecordBlock = std::unique_ptr<u8, RecordBlockFree>;

}  // namespace internal

class ClientWriter {
 public:
  // ---- Buffer flags ----
  static constexpr u32 kBufferExternal = 1u;  // transmit buffer belongs to somebody else; never freed
  static constexpr u32 kBufferHeap = 2u;      // buffers live on the heap (shared by both buffers)

  // ---- Write faults (sticky until Clear or ResetMembers; a client with one must not be sent) ----
  static constexpr u32 kFaultBuffer = 1u;     // the transmit buffer could not be grown
  static constexpr u32 kFaultBadField = 2u;   // a field was asked for that no reader could decode

  static constexpr i32 kInlineSize = 400;
  // The least room a transmit buffer grows by once it leaves the inline block; it grows by half its
  // capacity when that is more.
  static constexpr i32 kMinTxSlack = 8192;
  // Larger than any record the system builds; keeps every buffer size an i32 and out of overflow.
  static constexpr i64 kMaxBuffer = 0x4B000000;

  // Writing a sub-record inside the open one (only one sub-record is open at a time): SaveOpenSubRecord
  // parks the open sub-record as offsets, so growth cannot leave it dangling; RestoreOpenSubRecord
  // reopens it and brings its length over everything written since. A mark of no open sub-record
  // closes whatever is open.
  struct SubRecordMark {
    i32 length = 0;  // offset + 1 of the length word; 0 = none
    i32 start = 0;   // offset + 1 of the tag
  };

  ClientWriter() = default;
  ClientWriter(const ClientWriter&) = delete;
  ClientWriter& operator=(const ClientWriter&) = delete;

  // ---- Lifetime ----
  // Frees the transmit buffer when it is a heap block of its own (the client goes).
  void Release();
  // Back to the constructed values without releasing anything (compact text kept): the buffer is
  // forgotten, not freed.
  void ResetMembers();
  // For reuse: the buffer stays, empty, with no record, sub-record or group open and no write fault (the
  // record a failed growth left incomplete is gone, so the client may be written again).
  void Clear() {
    writePos_ = txStart_;
    openRecordLength_ = openSubLength_ = openSubStart_ = nullptr;
    openGroup_ = 0;
    writeFault_ = 0;
  }
  // Sets flags. True when kBufferExternal came to buffers that are neither heap nor external (the inline
  // block or none): the transmit buffer is then forgotten, and the receive buffer must be too.
  bool SetBufferFlags(u32 flags);
  // Attaches data as the transmit buffer: a copy (copy set) or the caller's bytes (external; at least a
  // header); the caller has cleared the client first where the buffer is copied or refused.
  void AttachTxBuffer(u8* data, i32 length, i32 copy);
  // The open record stays as written but later writes no longer count into its length word.
  void ForgetOpenRecord() { openRecordLength_ = nullptr; }

  // ---- The inline block, shared with the reply side ----
  u8* InlineBlock() { return inline_; }
  const u8* InlineBlock() const { return inline_; }
  // True when the reply side may take the inline block: buffers are not on the heap yet and the transmit
  // buffer is elsewhere.
  bool InlineFreeForReply() const { return !(bufferFlags_ & kBufferHeap) && txStart_ != inline_; }
  void SetReplyHoldsInline(bool holds) { replyHoldsInline_ = holds; }
  bool HeapBuffers() const { return (bufferFlags_ & kBufferHeap) != 0; }
  void NoteHeapBuffers() { bufferFlags_ |= kBufferHeap; }

  // ---- Growth ----
  // Room for n more bytes behind the write position. False when the buffer could not be grown (the
  // client then carries kFaultBuffer and every writer writes nothing).
  bool GrowTx(i32 n, i32 withSlack);
  // Room for n more bytes, asked for ahead of the writes that need it (one reservation for a long
  // document). Only a hint: when the buffer cannot grow, the client stays as it was, without a fault,
  // and the writes grow it step by step as usual.
  bool ReserveTxAhead(i32 n);

  // ---- Accessors ----
  u8* GetTxBuffer() const { return txStart_; }
  i32 GetTxLength() const { return writePos_ ? static_cast<i32>(writePos_ - txStart_) : 0; }
  i32 GetTxRecordLength() const;
  u8* GetTxWritePos() const { return writePos_; }
  i32 GetTxCapacity() const { return txCapacity_; }
  u32 GetBufferFlags() const { return bufferFlags_; }
  bool TxIsInline() const { return txStart_ == inline_; }
  u32 GetWriteFault() const { return writeFault_; }
  // For writers that build a field elsewhere first: no memory could be had for it, so the record is cut
  // short as if the buffer could not grow.
  void NoteOutOfMemory() { writeFault_ |= kFaultBuffer; }
  i32 GetCompactText() const { return compactText_; }
  void SetCompactText(i32 on) { compactText_ = on; }
  i32 GetPlainNames() const { return plainNames_; }
  void SetPlainNames(i32 on) { plainNames_ = on; }
  u32 GetDuplicateCheck() const { return duplicateCheck_; }
  void SetDuplicateCheck(u32 on) { duplicateCheck_ = on; }
  u32 GetDuplicateSeen() const { return duplicateSeen_; }
  i32 GetOpenGroupOffset() const { return openGroup_; }
  void SetOpenGroupOffset(i32 offset) { openGroup_ = offset; }
  // The open sub-record's tag position and the open record's / sub-record's length words (null: none).
  u8* GetOpenRecordLength() const { return openRecordLength_; }
  u8* GetOpenSubRecordLength() const { return openSubLength_; }
  u8* GetOpenSubRecordStart() const { return openSubStart_; }

  // ---- Record frame ----
  // Tag arguments are read up to 4 characters or their NUL, whichever comes first (short tags padded
  // with zero bytes), so a short text is never read past its end.
  void StartRecord(const char* tag);
  void StartRecordU32(u32 tag);
  void OpenSubRecord(const char* tag);
  // The sub-record's length word holds 8 (its own header) from the start, and the record's length
  // counts it at once, so an empty sub-record is still a well-formed record.
  // Returns the sub-record's length word (4 unaligned bytes), or null when nothing could be written.
  u8* OpenSubRecordU32(u32 tag);
  void CloseSubRecord();
  SubRecordMark SaveOpenSubRecord() const;
  void RestoreOpenSubRecord(SubRecordMark mark);
  void AddStreamMagic();

  // ---- Fields ----
  void AddString(u32 id, const u8* data, i32 length);
  void AddCString(u32 id, const char* text);
  void AddText(u32 id, const char* text);
  void AddRString(u32 id, const RString& text);
  void AddWideString(u32 id, const char16_t* text);
  void AddFileContents(u32 id, FILE* file);
  void AddXmlText(u32 id, const u8* text, i32 length);
  void AddXmlAttributeText(u32 id, const u8* text, i32 length);
  void AddNull(u32 id);
  void AddByte(u32 id, u8 value);
  void AddLong(u32 id, u32 value);
  void AddLongPair(u32 id, u32 low, u32 high);
  void AddInt64(u32 id, u32 low, u32 high);
  void AddDouble(u32 id, f64 value);
  void AddFourLongs(i32 id, const void* data);
  void AddTwentyFourBytes(i32 id, const void* data);
  void AddEightLongs(u8 id, const void* data);
  void AddField3EightLongs(const void* data);
  void AddField15TwelveBytes(const void* data);
  // A field of a type from its raw value bytes: '!' (body), '+' with id -1 (whole record), the fixed
  // letters, 's', 'y', '.', 'i' in both forms and 'e', '1', '0', '2', '8', 'r', 't' in the narrow form
  // ('e' and 'r' also wide). Anything a reader could not decode is refused (kFaultBadField).
  void AddField(i32 id, u8 type, const void* data, i32 length);
  void AddFieldFromText(u32 id, u8 type, const char* text, i32 length);
  // Re-encodes the field whose own bytes are [start, end) (a span from NextField) under the number
  // id, byte for byte otherwise: the way to copy a decoded field of any type ('#', 'j', 'r', wide ones).
  void CopyField(u32 id, const u8* start, const u8* end);
  // Decimal, date-time and typed-value fields.
  void AddDecimalText(u32 id, const char* text);
  void AddDecimal(u32 id, f64 value);
  void AddScaledDecimal(u32 id, i32 value, i32 scale);
  void AddDateTime(u32 id, const SystemTime* time);
  void AddDateTimeNow(u32 id);
  void AddTmDateTime(u32 id, const struct tm* time);
  void AddTime(u32 id, const SystemTime* time);
  void AddTimeNowUtc(u32 id);
  void AddTimeValue(u32 id, FieldValue* value);
  void AddValue(u32 id, const FieldValue* value);
  void AddValueChecked(u32 id, const FieldValue* value);
  void AddTypedValue(const FieldValue* value);
  void AddDecodedField(QornLibClientDecoder* decoder, i32 keepGroup);
  // The body of AddDecodedField: the field (number, reported type, data, length, its own bytes) and,
  // when keepGroup is set and meta holds items, its '*' group rebuilt from the META record.
  void AddDecodedFieldFrom(u32 id, u8 type, const u8* data, i32 length, ByteRange span,
                           const QornLibClient* meta, i32 keepGroup);

  // ---- Embedded records, raw bytes, streamed texts, compact values ----
  // A client embedded into itself writes nothing (the client checks).
  void EmbedRecord(QornLibClient* other);
  void EmbedRecordAsDats(QornLibClient* other);
  void EmbedRecordRetagged(QornLibClient* other, const char* tag);
  void EmbedRecordWithId(u32 id, QornLibClient* other);
  void EmbedBytesWithId(u32 id, const u8* record, i32 length);
  void EmbedRecordBytes(const u8* record, i32 length);
  void AppendRaw(const u8* data, i32 length);
  u8* BeginStreamedText(u8 id);
  // Ends a streamed text and reopens the '+' sub-record that was open when it began (CloseSubRecord
  // ends the text too, but leaves the enclosing sub-record's length word behind).
  void EndStreamedText();
  void AddMacAddress(u32 id, i32 compact);
  void AddCompactLong(i32 value);
  void AddCompactText(const char* text);
  void AddCompactValue(const FieldValue* value);
  // 1 when the transmit record holds a field with the number (the duplicate check asks it).
  u32 HasField(u32 id) const;

  // ---- Named fields: '*' groups that carry a field's name beside it ----
  // Group primitives. BeginNamedField writes '*' and a length placeholder and remembers it as the open
  // group; AddGroupItem appends one item (code 1: the code byte only, the caller writes the field next;
  // codes from 0x80 and items of 256 bytes or more carry a u32 length, others a u8 length) without
  // touching the length words; EndNamedField sets the open group's length and brings the record's and the
  // open sub-record's length words up to the write position.
  void BeginNamedField();
  void AddGroupItem(u8 code, const u8* data, i32 length);
  void EndNamedField();
  // Takes back the open group whose '*' byte stands at transmit offset groupStart, with everything
  // written behind it; nothing when no group is open there.
  void AbandonNamedField(i32 groupStart);
  // BeginNamedField, the name item and the field item's code in one step (the named writers' start).
  void BeginNamedFieldWithName(const char* name, i32 length);
  // Named writers: the field of the matching plain writer wrapped in a group with item 2 = the name
  // (never null). With the plain-names flag set they write the bare field, except the two "WithCode"
  // writers, which always group. A writer whose field comes out empty (a null argument) leaves no group.
  void AddNamedCString(u32 id, const char* name, const char* text);
  void AddNamedString(u32 id, const char* name, const u8* data, i32 length);
  // A fixed-size text member (a C struct's char array) up to its NUL, or its whole size without one.
  void AddNamedBoundedText(u32 id, const char* name, const char* text, size_t size);
  void AddNamedRString(u32 id, const char* name, const RString* text);
  void AddNamedXmlText(u32 id, const char* name, const u8* data, i32 length);
  void AddNamedXmlAttributeText(u32 id, const char* name, const u8* data, i32 length);
  void AddNamedTime(u32 id, const char* name, const SystemTime* time);
  void AddNamedRDateTime(u32 id, const char* name, const RDateTime* time);
  void AddNamedTimeValue(u32 id, const char* name, FieldValue* value);
  void AddNamedByte(u32 id, const char* name, u8 value);
  void AddNamedLong(u32 id, const char* name, i32 value);
  // Always field 200 named "StartAddress", type '0', the 4 bytes at address.
  void AddNamedStartAddress(u32 ignored, const char* ignored2, const u32* address);
  void AddNamedLongPair(u32 id, const char* name, u32 low, u32 high);
  void AddNamedInt64(u32 id, const char* name, u32 low, u32 high);
  void AddNamedNull(u32 id, const char* name);
  void AddNamedField(u32 id, const char* name, u8 type, const u8* data, i32 length);
  void AddNamedValue(u32 id, const char* name, const FieldValue* value);
  void AddNamedValueIfAny(u32 id, const char* name, const FieldValue* value);  // null: nothing
  void AddNamedValueWithMark(u32 id, const char* name, const FieldValue* value);  // + item 3 'O'
  void AddNamedDecimal(u32 id, const char* name, const RDecimal* value);
  void AddNamedDecimal64(u32 id, const char* name, const RDecimal64* value);
  void AddNamedDateTimeNow(u32 id, const char* name);  // local time, '.'
  void AddNamedTimeNow(u32 id, const char* name);      // UTC, 'y'
  void AddNamedDouble(u32 id, const char* name, f64 value);
  void AddNamedLongWithCode(u32 id, const char* name, i32 value);  // + item 4 = 4
  void AddNamedNullWithCode(u32 id, const char* name);             // + item 4 = 5
  // The same writers with the name's bytes given as they are (no NUL needed, none looked for): for
  // callers that know the length, sparing a strlen per field.
  void AddNamedCString(u32 id, std::string_view name, const char* text);
  void AddNamedString(u32 id, std::string_view name, const u8* data, i32 length);
  void AddNamedRString(u32 id, std::string_view name, const RString* text);
  void AddNamedLong(u32 id, std::string_view name, i32 value);
  void AddNamedNull(u32 id, std::string_view name);
  void AddNamedDouble(u32 id, std::string_view name, f64 value);
  // ---- Small writers, file records and field transfer ----
  // 's' field 9 with a zero length word; returns the length word's offset for PatchTxWord.
  i32 OpenLengthField9();
  // The whole file as an embedded '+' record; the file is closed in every case. 1, or -2 when no block
  // could be had or the file is larger than a record may be.
  i32 AppendRecordFile(FILE* file);
  // 'A' + length for small ids and lengths (4 bytes read back as 'E', 8 as 'I'), else AddString.
  void AddFixedBytes(u32 id, const u8* data, i32 length);
  void AddRDecimalAsText(u32 id, const RDecimal* value);
  void AddRDecimal64AsText(u32 id, const RDecimal64* value);
  // The value half of a name/value pair: 71 null (or other values), 73 'E', 75 money, 76 'i'.
  void AddPairValue(const FieldValue* value);
  // The fields of the record [record, record + length) re-encoded with their groups; '+' records as
  // they stand unless flags bit 2 (value 4) drops the "rve"/"rvel"/"rvv"/"rid"/"ridutc" templates.
  void AppendRecordFields(const u8* record, i32 length, u8 flags);
  void AppendFieldsWithNumber(const u8* record, i32 length, i32 keepGroups, i32 id);
  void AppendRecordFields(const QornLibClientRecord* record, u8 flags);
  void AppendFieldsWithNumber(const QornLibClientRecord* record, i32 keepGroups, i32 id);
  // Number of the first transmit field whose group name equals name ignoring case; 0 when none.
  u32 FindFieldNumberByName(const char* name);
  void AddPrefixedLong(u32 id, i32 value);
  void AddPrefixedCString(u32 id, const char* text);

  // ---- Edits in place (the client drops the reply side's remembered walk when bytes changed) ----
  // Every 'E' field with the number gets value (place and size kept); returns how many changed.
  i32 SetAllLongs(u32 id, i32 value);
  // Removes the occurrence-th (0 = first) field with the number from the transmit record; 1, or 0 when
  // absent.
  u32 RemoveField(u32 id, i32 occurrence);
  // Removes the first '+' record equal in length and bytes to record's transmit record; true when one
  // was removed.
  bool RemoveEmbeddedRecord(const QornLibClient* record);
  // Writes value at transmit start + offset; offset, or -1 (nothing written) when the 4 bytes would not
  // lie inside the bytes written.
  i32 PatchTxWord(i32 offset, u32 value);
  // which 0: the write position becomes start + length (clamped to the buffer); true then, else nothing.
  bool SetTxLength(i32 which, i32 length);
  // The first length bytes of the buffer are one whole record written in place.
  void SetWrittenRecord(i32 length);
  // The record at the file's position, as ReadRecordFromFile reads it: 1 it may be read, 0 fewer than
  // 8 bytes available, -1 a damaged length word (the file position is unchanged in every case).
  static i32 CheckRecordInFile(FILE* file, u32* length);
  // Reads the record of length bytes that CheckRecordInFile accepted into the cleared buffer.
  void ReadRecord(FILE* file, u32 length);

  // Writes 's', the 1-byte id, u32 length and the text at *cursor without growing: the caller has made
  // room for 6 + strlen(text) bytes.
  static void PutTextField(u8** cursor, u8 id, const char* text);

 private:
  // The length-taking named writers' road in one step: the group's head, name and item code written with
  // room reserved for fieldRoom more bytes, which the caller writes next; EndNamedInPlace sets the
  // group's length. Null (nothing written) where the general road must be taken: plain names, a
  // duplicate check, a write fault or no room.
  u8* BeginNamedInPlace(std::string_view name, i64 fieldRoom);
  void EndNamedInPlace(u8* groupLength);

  // The writers' hot path lives here so that each writer compiles to one compare and a few stores.
  // Brings the open record's and the open sub-record's length words up to the write position.
  void UpdateLengths() {
    if (openRecordLength_) {
      foundation::StoreU32(openRecordLength_, static_cast<u32>(writePos_ - (openRecordLength_ - 4)));
    }
    if (openSubLength_) foundation::StoreU32(openSubLength_, static_cast<u32>(writePos_ - openSubStart_));
  }
  // Writers' common start: false (write nothing) once the client carries a write fault; else grows.
  // Whether n more bytes fit the buffer as it is (an own buffer already written to).
  bool HasRoom(i64 n) const {
    return writePos_ && !(bufferFlags_ & kBufferExternal) && (writePos_ - txStart_) + n < txCapacity_;
  }
  // A fresh client's first record below the inline block's size takes the block (what GrowTx would
  // choose, without its sums): false, with nothing changed, for every other client.
  bool TakeInlineBlockIfFresh(i64 need) {
    if (txStart_ || bufferFlags_ != 0 || replyHoldsInline_ || writeFault_ || need >= kInlineSize) return false;
    txStart_ = writePos_ = inline_;
    txCapacity_ = kInlineSize;
    return true;
  }
  bool Reserve(i64 n, i32 withSlack = 1) {
    if (writeFault_) return false;
    if (HasRoom(n)) return true;
    if (n > INT32_MAX) {
      writeFault_ |= kFaultBuffer;
      return false;
    }
    if (!GrowTx(static_cast<i32>(n), withSlack)) return false;
    if (!writePos_) writePos_ = txStart_;
    return true;
  }
  // Type byte and field number: narrow when wide is false, else T | 0x80 and a u32 number.
  void PutHeader(u8 type, u32 id, bool wide) {
    if (wide) {
      *writePos_++ = static_cast<u8>(type | wire::kWide);
      foundation::StoreU32(writePos_, id);
      writePos_ += 4;
    } else {
      *writePos_++ = type;
      *writePos_++ = static_cast<u8>(id);
    }
  }
  // n bytes of data (zeros when data is null).
  void PutBytes(const void* data, i32 n) {
    if (n <= 0) return;
    if (data) {
      std::memcpy(writePos_, data, static_cast<size_t>(n));
    } else {
      std::memset(writePos_, 0, static_cast<size_t>(n));
    }
    writePos_ += n;
  }
  void PutU32(u32 v) {
    foundation::StoreU32(writePos_, v);
    writePos_ += 4;
  }
  void CheckDuplicate(u32 id) {
    if ((duplicateCheck_ & 1u) && !(duplicateSeen_ & 1u)) MarkIfDuplicate(id);
  }
  void MarkIfDuplicate(u32 id);
  // The hot writers below fill a local cursor and store it once: a byte stored through writePos_ may
  // alias the members, so a writer that advanced writePos_ itself would reload it after every store.
  static u8* HeaderAt(u8* p, u8 type, u32 id, bool wide) {
    if (wide) {
      p[0] = static_cast<u8>(type | wire::kWide);
      foundation::StoreU32(p + 1, id);
      return p + 5;
    }
    p[0] = type;
    p[1] = static_cast<u8>(id);
    return p + 2;
  }
  // Sets the write position to end and brings the length words up to it (UpdateLengths).
  void EndFieldAt(u8* end) {
    u8* record = openRecordLength_;
    u8* sub = openSubLength_;
    const u8* subStart = openSubStart_;
    writePos_ = end;
    if (record) foundation::StoreU32(record, static_cast<u32>(end - (record - 4)));
    if (sub) foundation::StoreU32(sub, static_cast<u32>(end - subStart));
  }
  void FixedField(u8 type, u32 id, bool wide, const void* data, i32 n, bool dup) {
    if (writeFault_) return;
    if (dup) CheckDuplicate(id);
    if (!Reserve((wide ? 5 : 2) + n)) return;
    u8* p = HeaderAt(writePos_, type, id, wide);
    if (n > 0) {
      if (data) {
        std::memcpy(p, data, static_cast<size_t>(n));
      } else {
        std::memset(p, 0, static_cast<size_t>(n));
      }
      p += n;
    }
    EndFieldAt(p);
  }
  void AddXmlTextImpl(u32 id, const u8* text, i32 length, bool attribute);
  void PutDecimalText(u32 id, const char* text, i32 n);
  void PutDateWord(u32 id, u32 word);
  // Takes over another client's buffer fault (true when it had one).
  bool TakeBufferFaultOf(const QornLibClient* other);

  u8* writePos_ = nullptr;          // next free byte of the transmit buffer; null before the first write
  u8* openRecordLength_ = nullptr;  // length word of the record being written
  u8* openSubLength_ = nullptr;     // length word of the open '+' sub-record
  u8* openSubStart_ = nullptr;      // tag of the open sub-record (its length counts from here)
  // The transmit buffer: the inline block, a heap block (kBufferHeap) or bytes of somebody else
  // (kBufferExternal).
  u8* txStart_ = nullptr;
  i32 txCapacity_ = 0;
  u32 bufferFlags_ = 0;
  u32 writeFault_ = 0;
  i32 openGroup_ = 0;        // offset of the open '*' group's length word from txStart_, 0 = none
  u32 duplicateCheck_ = 0;   // bit 0: writers look for an earlier field with the same number
  u32 duplicateSeen_ = 0;
  i32 compactText_ = 1;      // texts up to 127 bytes as 't'
  i32 plainNames_ = 0;       // named writers write bare fields
  // The sub-record that was open when a streamed text began, as offsets + 1 from txStart_ (0 = none),
  // so that growth cannot leave them dangling.
  i32 streamedSubLength_ = 0;
  i32 streamedSubStart_ = 0;
  bool replyHoldsInline_ = false;  // the receive buffer starts in inline_
  alignas(8) u8 inline_[kInlineSize];
};

}  // namespace lw::records
