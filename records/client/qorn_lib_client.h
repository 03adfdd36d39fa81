// QornLibClient: the request/reply object every subsystem writes and reads records through.
//
// One object holds the transmit buffer (one or more tagged records written back to back), the receive
// buffer a transport installs the reply into, the reply-set table ("ARAY" rows or received records) and
// the bookkeeping the field writers need (open record, open sub-record, open '*' group).
//
// Thread safety: none inside. A client is used by one thread at a time; objects that embed one
// serialise access themselves. Not copyable.
//
// Record frame (little-endian, no alignment or padding anywhere):
//   offset 0  4 bytes  tag, four ASCII characters ("DATS", "ARAY", ...)
//   offset 4  u32      length of the whole record, the 8-byte header included
//   offset 8  ...      fields, back to back
// Field: type byte T, field number, value. Narrow form: T = letter, number = u8. Wide form: T = letter |
// 0x80, number = u32 (only letters with a wide form have one). See record_format.h for every letter.
//
// Reading is bounded: every walker is given the end of the bytes it may read, and a field whose header,
// length word or value would pass that end ends the walk exactly as a byte that is not a field type does
// (the cursor becomes null). Well-formed records decode byte for byte as written.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/codec/field_reader.h"
#include "records/codec/record_format.h"
#include "records/codec/foundation_names.h"
#include "records/client/client_attachment.h"
#include "records/client/reply_set_table.h"

namespace lw::foundation {
class FieldValue;
class RString;
struct RDecimal64;
struct RDecimal;
class RDateTime;
class RLongArray;
struct SystemTime;
}  // namespace lw::foundation
struct tm;

namespace lw::records {

class QornLibHostDescription;
class QornLibReplySet;
class QornLibColumnDef;
class QornLibClientDecoder;
class QornLibClientRecord;
class QEAppRule;

class QornLibClient {
 public:
  // ---- Buffer flags (member "buffer flags") ----
  static constexpr u32 kBufferExternal = 1u;  // transmit buffer belongs to somebody else; never freed
  static constexpr u32 kBufferHeap = 2u;      // buffers live on the heap (shared by both buffers)

  // ---- Write faults (sticky until Clear or ResetMembers; a client with one must not be sent) ----
  static constexpr u32 kFaultBuffer = 1u;     // the transmit buffer could not be grown
  static constexpr u32 kFaultBadField = 2u;   // a field was asked for that no reader could decode

  static constexpr i32 kInlineSize = 400;
  // The least room a transmit buffer grows by once it leaves the inline buffer; it grows by half its
  // capacity when that is more.
  static constexpr i32 kMinTxSlack = 8192;
  static constexpr i32 kIdentitySize = 36;
  static constexpr i32 kMaxDepth = kMaxFieldDepth;

  // ===================================================================================================
  // Construction and lifetime
  // ===================================================================================================
  QornLibClient();
  explicit QornLibClient(QornLibHostDescription* host);
  // identity: an identity record (environment word at byte 372, identity at bytes 8-43), or null;
  // request: a request object whose fields 107 / 110 give environment and identity, or null.
  QornLibClient(const u8* identity, QornLibClient* request);
  // Each source given overwrites the earlier: *environment, then the identity record, then the request.
  QornLibClient(const u32* environment, const u8* identity, QornLibClient* request);
  ~QornLibClient();
  QornLibClient(const QornLibClient&) = delete;
  QornLibClient& operator=(const QornLibClient&) = delete;

  // Members back to their constructed values without releasing anything (compact text kept): buffers,
  // replaced replies, reply sets, columns and the owned reply are forgotten, not freed.
  void ResetMembers();
  // Reset for reuse: reply sets, column chain, owned reply object and hit table go; buffers stay.
  void Clear();

  // ===================================================================================================
  // Buffers
  // ===================================================================================================
  // Room for n more bytes behind the write position. False when the buffer could not be grown (the
  // client then carries kFaultBuffer and every writer writes nothing).
  bool GrowTx(i32 n, i32 withSlack);
  // Room for n more bytes, asked for ahead of the writes that need it (one reservation for a long
  // document). Only a hint: when the buffer cannot grow, the client stays as it was, without a fault,
  // and the writes grow it step by step as usual.
  bool ReserveTxAhead(i32 n);
  // Room for n more bytes behind the receive end. False when no block could be had.
  bool GrowRx(i32 n);
  // length > 0: the reply becomes a heap copy of data; length <= 0: the reply is emptied.
  void SetReply(const u8* data, i32 length);
  // A new heap receive buffer of length (> 0) bytes that is the reply from now on, for a transport to
  // read the reply into in place (SetReply without the copy). Null, with the reply emptied and the call
  // marked failed, when no block could be had.
  u8* NewReplyBuffer(i32 length);
  void SetBufferFlags(u32 flags);

  // ===================================================================================================
  // Accessors
  // ===================================================================================================
  u8* GetTxBuffer() const { return txStart_; }
  i32 GetTxLength() const { return writePos_ ? static_cast<i32>(writePos_ - txStart_) : 0; }
  i32 GetTxRecordLength() const;
  u8* GetTxWritePos() const { return writePos_; }
  i32 GetTxCapacity() const { return txCapacity_; }
  u8* GetRxBuffer();
  u8* GetRxFields() const { return rxStart_ ? rxStart_ + 8 : nullptr; }
  i32 GetRxLength();
  i32 GetRxFieldsLength() const;
  u8* GetRxEnd() const { return rxEnd_; }
  i32 GetRxCapacity() const { return rxCapacity_; }
  u32 GetBufferFlags() const { return bufferFlags_; }
  bool TxIsInline() const { return txStart_ == inline_; }
  bool RxIsInline() const { return rxStart_ == inline_; }

  QornLibReplySet* GetReplySet(i32 index) const;
  i32 GetReplySetCount() const { return replySets_.Count(); }
  i32 IsFirstReplySetEmpty() const;

  u32 HasFailed() const { return status_ & 1u; }
  u32 GetStatus() const { return status_; }
  void SetStatus(u32 status) { status_ = status; }
  void SetMark() { mark_ |= 1u; }
  u32 GetMark() const { return mark_; }
  u32 GetWriteFault() const { return writeFault_; }
  // For writers that build a field elsewhere first: no memory could be had for it, so the record is cut
  // short as if the buffer could not grow.
  void NoteOutOfMemory() { writeFault_ |= kFaultBuffer; }

  u32 GetTraceFlags() const { return traceFlags_; }
  void SetTraceFlags(u32 flags) { traceFlags_ = flags; }
  u32 GetTransportFlags() const { return transportFlags_; }
  void SetTransportFlags(u32 flags) { transportFlags_ = flags; }
  i32 GetReplyKind() const { return replyKind_; }
  void SetReplyKind(i32 kind) { replyKind_ = kind; }
  i32 GetResultWord() const { return resultWord_; }
  void SetResultWord(i32 word) { resultWord_ = word; }
  u32 GetEnvironment() const { return environment_; }
  void SetEnvironment(u32 environment) { environment_ = environment; }
  const u8* GetIdentity() const { return identity_; }
  void SetIdentity(const u8 identity[kIdentitySize]);
  i32 GetCompactText() const { return compactText_; }
  void SetCompactText(i32 on) { compactText_ = on; }
  i32 GetPlainNames() const { return plainNames_; }
  void SetPlainNames(i32 on) { plainNames_ = on; }
  u32 GetDuplicateCheck() const { return duplicateCheck_; }
  void SetDuplicateCheck(u32 on) { duplicateCheck_ = on; }
  u32 GetDuplicateSeen() const { return duplicateSeen_; }
  QornLibHostDescription* GetHost() const { return host_; }
  void SetHost(QornLibHostDescription* host) { host_ = host; }
  // Seconds a host transport waits for each part of a reply; negative: up to the transports' ceiling.
  i32 GetReceiveTimeout() const { return receiveTimeout_; }
  void SetReceiveTimeout(i32 seconds) { receiveTimeout_ = seconds; }
  // Set by a host transport when the server said the data ends ("QEOF", or field 11 of an "ARAY").
  static constexpr i32 kEndOfDataValueSize = 32;
  u32 GetEndOfData() const { return endOfData_ & 1u; }
  void SetEndOfData() { endOfData_ |= 1u; }
  // The end-of-data value the server sent (field 11), null when none came with the last reply.
  const u8* GetEndOfDataValue() const { return (endOfData_ & 2u) ? endOfDataValue_ : nullptr; }
  // Up to 32 bytes of value are kept (the rest zero); a negative length changes nothing.
  void SetEndOfDataValue(const u8* value, i32 length);
  // Forgets the end-of-data flag and value (done for each new request and by Clear).
  void ResetEndOfData();
  i32 GetOptionFlag() const { return optionFlag_; }
  void SetOptionFlag(i32 flag) { optionFlag_ = flag; }
  // A caller's label for the request (not owned, never freed here).
  const char* GetLabel() const { return label_; }
  void SetLabel(const char* label) { label_ = label; }
  // What a layer above keeps with this client (null: nothing). SetAttachment replaces (and deletes) the
  // one held before; ResetMembers and the destructor drop it.
  ClientAttachment* GetAttachment() const { return attachment_.get(); }
  void SetAttachment(std::unique_ptr<ClientAttachment> attachment) { attachment_ = std::move(attachment); }
  QEAppRule* GetAppRule() const { return appRule_; }
  // The first column of the "ARAY" reply; GetNext walks the rest in column order.
  QornLibColumnDef* GetColumnDefs() const { return columns_.empty() ? nullptr : columns_.front().get(); }
  // Takes ownership of reply (a heap object); the previous one is deleted.
  void AttachOwnedReply(QornLibClient* reply);
  QornLibClient* GetOwnedReply() const { return ownedReply_.get(); }
  i32 GetOpenGroupOffset() const { return openGroup_; }
  void SetOpenGroupOffset(i32 offset) { openGroup_ = offset; }
  // The open sub-record's tag position and the open record's / sub-record's length words (null: none).
  u8* GetOpenRecordLength() const { return openRecordLength_; }
  u8* GetOpenSubRecordLength() const { return openSubLength_; }
  u8* GetOpenSubRecordStart() const { return openSubStart_; }

  // ===================================================================================================
  // Record frame writers
  // ===================================================================================================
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
  // Writing a sub-record inside the open one (only one sub-record is open at a time): SaveOpenSubRecord
  // parks the open sub-record as offsets, so growth cannot leave it dangling; RestoreOpenSubRecord
  // reopens it and brings its length over everything written since. A mark of no open sub-record
  // closes whatever is open.
  struct SubRecordMark {
    i32 length = 0;  // offset + 1 of the length word; 0 = none
    i32 start = 0;   // offset + 1 of the tag
  };
  SubRecordMark SaveOpenSubRecord() const;
  void RestoreOpenSubRecord(SubRecordMark mark);
  void AddStreamMagic();

  // ===================================================================================================
  // Field writers
  // ===================================================================================================
  void AddString(u32 id, const u8* data, i32 length);
  void AddCString(u32 id, const char* text);
  void AddText(u32 id, const char* text);
  void AddRString(u32 id, const RString& text);
  void AddWideString(u32 id, const char16_t* text);
  void AddFileContents(u32 id, FILE* file);
  // Writes 's', the 1-byte id, u32 length and the text at *cursor without growing: the caller has made
  // room for 6 + strlen(text) bytes.
  static void PutTextField(u8** cursor, u8 id, const char* text);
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

  // ===================================================================================================
  // Field decoder (static; pure functions over caller memory)
  // ===================================================================================================
  // The codec's NextField (records/codec/field_reader.h); meta, when given, receives the items of a
  // '*' group as a "META" record (field 256 each wrapped field's number, field 1 the field, the named
  // texts under their kind bytes). span: the field's own bytes (see field_reader.h).
  static void NextField(const u8** cursor, const u8* end, u32* id, const u8** data, i32* length,
                        u8* type, FieldValue* value = nullptr, QornLibClient* meta = nullptr,
                        ByteRange* span = nullptr) {
    if (meta) {
      NextFieldWithMeta(cursor, end, id, data, length, type, value, meta, span);
    } else {
      records::NextField(cursor, end, id, data, length, type, value, nullptr, span);
    }
  }
  // NextField with a META record for the items of a '*' group.
  static void NextFieldWithMeta(const u8** cursor, const u8* end, u32* id, const u8** data, i32* length,
                                u8* type, FieldValue* value, QornLibClient* meta, ByteRange* span);
  // Reads one field from a file; the value goes into data[0..capacity). remaining is reduced by the
  // bytes consumed. Returns 1 after a field, -2 when the file ends inside a field (remaining = 0), -3
  // when the value does not fit the buffer (the value is skipped), 0 at a byte that is not a field type.
  static i32 NextFieldFromFile(FILE* file, i32* remaining, u32* id, u8* data, i32 capacity,
                               i32* length, u8* type, FieldValue* value);

  // Finders: the data of the first field with the number, or null; *length receives its length.
  const u8* FindRxField(u32 id, i32* length) const;
  const u8* FindTxField(u32 id, i32* length) const;
  const u8* FindField10(i32* length) const;
  static const u8* FindFieldInBuffer(const u8* fields, i32 length, u32 id, i32* outLength);
  // Over the fields of the record at record (record + 8 to record + its length word, never beyond
  // record + available). 1 found, 0 not.
  static i32 FindFieldInRecord(const u8* record, i32 available, u32 id, const u8** data, i32* length);

  // Converters (type = the narrow letter NextField reports).
  static i32 FieldToLong(const u8* data, i32 length, u8 type);
  static i32 FieldToBool(const u8* data, i32 length, u8 type);
  static u8 FieldToChar(const u8* data, i32 length, u8 type);
  static i64 FieldToInt64(const u8* data, i32 length, u8 type);
  static f64 FieldToDouble(const u8* data, i32 length, u8 type, f64 fallback);
  static i32 FieldToGlobalId(const u8* data, i32 length, u8 type, u8 out[32]);
  static void FieldToValue(const u8* data, i32 length, u8 type, FieldValue* value);
  static void FieldToValueAs(const u8* data, i32 length, u8 type, FieldValue* value, i32 subtype);
  static RString FieldToRString(const u8* data, i32 length, u8 type);
  // The decimal text of a '#' field (data = its flags byte, length as NextField reports), at most 64
  // digits; returns the text length (0 for a malformed field). buffer holds at least 68 bytes.
  static i32 DecimalFieldToText(const u8* data, i32 length, char* buffer, i32 size);

  // UTF-8 of one code point at *cursor (up to 4 bytes); nothing for 0, U+FFFD for surrogates and
  // values above 0x10FFFF.
  static void WriteUtf8Char(u8** cursor, i32 codePoint);

  // ===================================================================================================
  // Embedded records, field lookups, compact values and reply sets, transmit-buffer routines, getters
  // (declared here; implemented beside their own concerns)
  // ===================================================================================================
  // Embedded records. EmbedRecordBytes and HasField are implemented with the writers (AddField and the
  // duplicate check need them).
  void EmbedRecord(QornLibClient* other);
  void EmbedRecordAsDats(QornLibClient* other);
  void EmbedRecordRetagged(QornLibClient* other, const char* tag);
  void EmbedRecordWithId(u32 id, QornLibClient* other);
  void EmbedBytesWithId(u32 id, const u8* record, i32 length);
  void EmbedRecordBytes(const u8* record, i32 length);
  i32 GetFieldValue(u32 id, FieldValue* value, i32 occurrence);
  i32 ResetAndGetFieldValue(u32 id, FieldValue* value, i32 occurrence);
  i32 GetTxFieldValue(u32 id, FieldValue* value);
  i32 GetFieldValueInTaggedRecord(const char* tag, u32 id, FieldValue* value, i32 occurrence);
  i32 FindAllTxFields(u32 id, FieldValue* value);

  // Compact values and reply sets.
  static void ReadCompactValue(const u8** cursor, const u8* end, FieldValue* value);
  static i32 PeekCompactValue(const u8** cursor, const u8* end, const u8** data, i32* length, i32* kind);
  static i32 CompactValueToText(const u8** cursor, const u8* end, char* buffer, i32 size);
  static i32 CompactValueToPictureText(const u8** cursor, const u8* end, char* buffer, i32 size,
                                       const char* picture);
  // block: the received bytes as the transport describes them. 0 when there are none; else 1 (status
  // bit 1 set when the receive buffer could not hold them).
  i32 AppendReply(ByteRange block);
  // For a reader that receives a reply in place, piece by piece: room for n bytes (n > 0) at the end
  // of the received bytes, of which the first `written` were written at the room given before and are
  // kept; null when the buffer cannot grow (status bit 1 is then set). The buffer grows at least by its
  // own size, so the bytes already there are copied only a few times however many pieces come. Nothing
  // counts as received until CommitReply.
  u8* ReplyRoom(i32 n, i32 written = 0);
  // Takes the n bytes written at ReplyRoom's place as received, as AppendReply takes a block (0 when n
  // is 0 or more than the room, else 1).
  i32 CommitReply(i32 n);
  // The row count an "ARAY" reply declares (its field 2); the table holds only the rows really sent.
  i32 GetDeclaredRowCount() const;
  // Takes ownership of set (a heap object) at index >= 0, growing the table on demand; a different set
  // already there is deleted. A negative index stores and takes nothing.
  void SetReplySet(i32 index, QornLibReplySet* set);
  // Appends a column definition to the end of the chain (takes ownership); returns its index.
  i32 AppendColumnDef(QornLibColumnDef* column);

  // Transmit-buffer routines and compact-value writers. AttachTxBuffer is implemented with the buffers.
  void AttachTxBuffer(u8* data, i32 length, i32 copy);
  void AppendRaw(const u8* data, i32 length);
  u8* BeginStreamedText(u8 id);
  // Ends a streamed text and reopens the '+' sub-record that was open when it began (CloseSubRecord
  // ends the text too, but leaves the enclosing sub-record's length word behind).
  void EndStreamedText();
  void AddMacAddress(u32 id, i32 compact);
  void AddCompactLong(i32 value);
  void AddCompactText(const char* text);
  void AddCompactValue(const FieldValue* value);

  // Getters and lookups.
  i32 GetLong(u32 id, i32* out, i32 occurrence);
  i32 GetLongField615(i32 ignored, i32* out, i32 ignored2);
  i32 GetInt64(u32 id, i64* out, i32 occurrence);
  i32 GetDouble(u32 id, f64* out, i32 occurrence);
  i32 GetDecimal64(u32 id, RDecimal64* out, i32 occurrence);
  i32 GetByte(u32 id, u8* out);
  void GetLongs(i32 n, const u32* ids, i32** outs);
  const u8* GetFieldData(u32 id, i32* length, u8* type, i32 occurrence);
  i32 GetText(u32 id, char* buffer, i32 size, i32 convert);
  i32 GetTextN(u32 id, i32 occurrence, char* buffer, i32 size, i32 convert);
  i32 GetBytes(u32 id, i32 ignored, u8* buffer, i32 size, u8* type);
  i32 GetField2Text(i32 ignored, RString* out, i32 ignored2, i32 ignored3);
  u32 GetSubRecord(const char* tag, i32 index, QornLibClient* target, i32 copy);
  u32 GetSubRecordInto(const char* tag, i32 index, QornLibClientRecord* out);
  u32 GetFieldAsRecord(u32 id, QornLibClient* target, i32 copy, i32 occurrence);
  u32 GetNumberedSubRecord(u32 id, i32 ignored, QornLibClient* target);
  u32 GetValueByPath(const char** path, FieldValue* value);
  u32 HasField(u32 id) const;
  u32 HasTag(const char* tag) const;
  u32 ReplyHasTag(const char* tag);
  static i32 CountRecords(const u8* data, i32 length, i32* bad);
  QornLibReplySet* FindReplySetByColumn(const char* name);
  // Forgets GetSubRecord's remembered positions. Code that changes record bytes in place, without
  // changing the buffer's length, calls it (appends, new replies and Clear are noticed anyway).
  void DropSubRecordCache();
  // After received bytes were added at the buffer's end: an "ARAY" reply's columns and rows.
  void ParseArrayReply();

  // Mesh routing (object forms).
  void SetAppRule(QEAppRule* rule) { appRule_ = rule; }

  // ===================================================================================================
  // Named fields: '*' groups that carry a field's name beside it (qorn_lib_client_named.cc), and the
  // compound-key field writer (compound_key_field.cc)
  // ===================================================================================================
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


  // ===================================================================================================
  // Editing in place, copying, file reading and small writers (qorn_lib_client_edit.cc); field
  // transfer (field_transfer.cc). The record checks, merges, frames, text forms and readers built on
  // the client are free functions of records/tools and records/text.
  // ===================================================================================================
  // Every 'E' field with the number gets value (place and size kept); returns how many changed.
  i32 SetAllLongs(u32 id, i32 value);
  // Removes the occurrence-th (0 = first) field with the number from the transmit record; 1, or 0 when
  // absent. Only the transmit record is searched, whatever reply the client holds.
  u32 RemoveField(u32 id, i32 occurrence);
  // Removes the first '+' record equal in length and bytes to record's transmit record.
  void RemoveEmbeddedRecord(const QornLibClient* record);
  // 's' field 9 with a zero length word; returns the length word's offset for PatchTxWord.
  i32 OpenLengthField9();
  // Writes value at transmit start + offset; offset, or -1 (nothing written) when the 4 bytes would not
  // lie inside the bytes written.
  i32 PatchTxWord(i32 offset, u32 value);
  // This client becomes a copy of other's transmit record and reply. After a reply was copied, the
  // copied record's length word is no longer kept up to date by later writes (as the peers expect).
  void CopyRecordFrom(const QornLibClient* other);
  // The whole file as an embedded '+' record; the file is closed in every case. 1, or -2 when no block
  // could be had or the file is larger than a record may be.
  i32 AppendRecordFile(FILE* file);
  // 'A' + length for small ids and lengths (4 bytes read back as 'E', 8 as 'I'), else AddString.
  void AddFixedBytes(u32 id, const u8* data, i32 length);
  void AddRDecimalAsText(u32 id, const RDecimal* value);
  void AddRDecimal64AsText(u32 id, const RDecimal64* value);
  // The value half of a name/value pair: 71 null (or other values), 73 'E', 75 money, 76 'i'.
  void AddPairValue(const FieldValue* value);
  // Numbers of this reply's fields that other's reply lacks or holds with a different value, each once.
  i32 ListChangedFields(const QornLibClient* other, RLongArray* out);

  // One record from the file's position into the transmit buffer. 1 read (short reads end the record
  // where the data ends), 0 fewer than 8 bytes available, -1 a length word below 8 or above what the
  // file holds (nothing read, file position unchanged).
  i32 ReadRecordFromFile(FILE* file);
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
  // which 0: the write position becomes start + length (clamped to the buffer); others: nothing.
  void SetTxLength(i32 which, i32 length);
  // The first length bytes of the transmit buffer (length <= capacity) are one whole record written
  // in place: the write position follows it, it is the open record, no sub-record or group is open.
  void SetWrittenRecord(i32 length);
  // which 1: offset of GetSubRecord's last hit from the walked fields' start; 2: its index; else 0.
  i32 GetSubRecordHit(i32 which) const;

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
  bool Reserve(i64 n, i32 withSlack = 1) {
    if (writeFault_) return false;
    if (writePos_ && !(bufferFlags_ & kBufferExternal) && (writePos_ - txStart_) + n < txCapacity_) return true;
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
  void FixedField(u8 type, u32 id, bool wide, const void* data, i32 n, bool dup) {
    if (writeFault_) return;
    if (dup) CheckDuplicate(id);
    if (!Reserve((wide ? 5 : 2) + n)) return;
    PutHeader(type, id, wide);
    PutBytes(data, n);
    UpdateLengths();
  }
  void AddXmlTextImpl(u32 id, const u8* text, i32 length, bool attribute);
  void PutDecimalText(u32 id, const char* text, i32 n);
  void PutDateWord(u32 id, u32 word);
  void InitFromRequest(QornLibClient* request);
  void InitFromIdentityRecord(const u8* identity);
  u8* AllocBlock(i32 size, bool retry);
  // Takes over another client's buffer fault (true when it had one).
  bool TakeBufferFaultOf(const QornLibClient* other);

  // Frees a heap block of the record buffers (wire::Alloc) when its owner goes.
  struct BlockFree {
    void operator()(u8* block) const;
  };
  using HeapBlock = std::unique_ptr<u8, BlockFree>;

  // What GetSubRecord remembers of its last walk. It is valid only for the bytes it was made on, so it is
  // keyed by the walked range, the record header in front of it and the tag (qorn_lib_client_subrecord.cc).
  struct SubRecordCache {
    const u8* base = nullptr;
    i64 length = 0;
    u8 head[8] = {};
    u32 tag = 0;
    bool anyTag = false;
    bool tableBuilt = false;
    std::vector<i32> entries;  // offset of every 2000th match from base
  };

  const char* label_ = nullptr;  // the caller's label, not owned
  i32 receiveTimeout_ = -1;      // seconds; negative: the transports' ceiling
  u32 endOfData_ = 0;            // bit 0: the server said the data ends; bit 1: endOfDataValue_ holds its value
  u8 endOfDataValue_[kEndOfDataValueSize] = {};
  i32 optionFlag_ = 0;
  u8* rxEnd_ = nullptr;          // one past the last received byte; null without a receive buffer
  u8* writePos_ = nullptr;       // next free byte of the transmit buffer; null before the first write
  u8* openRecordLength_ = nullptr;  // length word of the record being written
  u8* openSubLength_ = nullptr;     // length word of the open '+' sub-record
  u8* openSubStart_ = nullptr;      // tag of the open sub-record (its length counts from here)
  // The "ARAY" column definitions in column order; each also links to the next for GetColumnDefs' walk.
  std::vector<std::unique_ptr<QornLibColumnDef>> columns_;
  std::unique_ptr<QornLibClient> ownedReply_;  // second reply object a transport may attach
  // The transmit and receive buffers: the inline buffer, a heap block (kBufferHeap) or, for the transmit
  // buffer, bytes of somebody else (kBufferExternal). Heap blocks come from wire::Alloc, where tests
  // make allocation fail.
  u8* txStart_ = nullptr;
  i32 txCapacity_ = 0;
  u8* rxStart_ = nullptr;
  i32 rxCapacity_ = 0;
  u32 traceFlags_ = 0;           // bit 0: transports trace the exchange
  i32 replyKind_ = 0;            // 2 after an "ARAY" reply was parsed
  i32 resultWord_ = 0;           // the word behind the reply kind ("BUCK" result)
  // Reply-set table: grows on demand (no fixed slot limit); slots below the count may be empty. "ARAY"
  // rows get their sets when first asked for, so the getters that make them stay const.
  mutable ReplySetTable replySets_;
  // Written by the transports: bit 0 a receive timed out, bit 1 the host could not be reached.
  u32 status_ = 0;
  u32 mark_ = 0;
  u32 transportFlags_ = 0;       // bit 0 set by the host transport; cleared by Clear
  u32 duplicateCheck_ = 0;       // bit 0: writers look for an earlier field with the same number
  u32 duplicateSeen_ = 0;
  u32 environment_ = 0;          // sent as field 107
  u8 identity_[kIdentitySize] = {};  // sent as field 110
  i32 compactText_ = 1;          // texts up to 127 bytes as 't'
  i32 plainNames_ = 0;           // named writers write bare fields
  std::unique_ptr<ClientAttachment> attachment_;  // a layer above's, never looked into here
  // The sub-record that was open when a streamed text began, as offsets + 1 from txStart_ (0 = none),
  // so that growth cannot leave them dangling.
  i32 streamedSubLength_ = 0;
  i32 streamedSubStart_ = 0;
  QornLibHostDescription* host_ = nullptr;
  QEAppRule* appRule_ = nullptr;  // mesh word
  u32 bufferFlags_ = 0;
  u32 writeFault_ = 0;
  i32 openGroup_ = 0;            // offset of the open '*' group's length word from txStart_, 0 = none
  // GetSubRecord's last hit, as offsets into the walked buffer so growth cannot leave it dangling.
  i32 hitIndex_ = 0;
  i32 hitOffset_ = 0;
  std::unique_ptr<SubRecordCache> hitCache_;
  // Receive buffers replaced by SetReply; "ARAY" rows may still borrow them, so they live to Clear.
  std::vector<HeapBlock> retired_;
  alignas(8) u8 inline_[kInlineSize];
};

}  // namespace lw::records
