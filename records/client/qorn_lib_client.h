// QornLibClient: the request/reply object every subsystem writes and reads records through.
//
// The class is a facade over three parts it holds by value, each with its own header:
//   tx_    ClientWriter (client_writer.h): the transmit buffer (one or more tagged records
//          written back to back), write position, open record / sub-record / '*' group, write fault,
//          growth, the writer options and every field writer; it owns the inline block.
//   rx_    ClientReply (client_reply.h): the receive buffer a transport installs the reply
//          into, the reply-set table ("ARAY" rows or received records), the column chain, replaced
//          receive buffers and GetSubRecord's remembered walk.
//   call_  ClientCallState (client_call_state.h): what a transport and the layers above set
//          for a call (status, flags, time-out, end of data, environment, identity, host, label, ...).
// Members forward to one part in one line. The getters, finders and lookups that read the reply or
// else the transmit record, the static field decoder and converters, and the few members that change
// more than one part (Clear, installing a reply, attaching a transmit buffer, in-place edits that must
// drop the remembered walk) are defined in the client's own files (qorn_lib_client*.cc).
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
#include "records/client/client_call_state.h"
#include "records/client/client_reply.h"
#include "records/client/client_writer.h"

// The foundation's value types are declared by client_writer.h; the list type only the facade names.
namespace lw::foundation {
class RLongArray;
}  // namespace lw::foundation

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
  static constexpr u32 kBufferExternal = ClientWriter::kBufferExternal;  // somebody else's; never freed
  static constexpr u32 kBufferHeap = ClientWriter::kBufferHeap;  // on the heap (both buffers)

  // ---- Write faults (sticky until Clear or ResetMembers; a client with one must not be sent) ----
  static constexpr u32 kFaultBuffer = ClientWriter::kFaultBuffer;      // buffer could not grow
  static constexpr u32 kFaultBadField = ClientWriter::kFaultBadField;  // a field no reader decodes

  static constexpr i32 kInlineSize = ClientWriter::kInlineSize;
  // The least room a transmit buffer grows by once it leaves the inline buffer; it grows by half its
  // capacity when that is more.
  static constexpr i32 kMinTxSlack = ClientWriter::kMinTxSlack;
  static constexpr i32 kIdentitySize = ClientCallState::kIdentitySize;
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
  // Buffers (growth: client_writer.h, client_reply.h)
  // ===================================================================================================
  bool GrowTx(i32 n, i32 withSlack) { return tx_.GrowTx(n, withSlack); }
  bool ReserveTxAhead(i32 n) { return tx_.ReserveTxAhead(n); }
  // Room for n more bytes behind the receive end. False when no block could be had.
  bool GrowRx(i32 n) { return rx_.Grow(n, tx_); }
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
  u8* GetTxBuffer() const { return tx_.GetTxBuffer(); }
  i32 GetTxLength() const { return tx_.GetTxLength(); }
  i32 GetTxRecordLength() const { return tx_.GetTxRecordLength(); }
  u8* GetTxWritePos() const { return tx_.GetTxWritePos(); }
  i32 GetTxCapacity() const { return tx_.GetTxCapacity(); }
  u8* GetRxBuffer() { return rx_.GetRxBuffer(); }
  u8* GetRxFields() const { return rx_.GetRxFields(); }
  i32 GetRxLength() { return rx_.GetRxLength(); }
  i32 GetRxFieldsLength() const { return rx_.GetRxFieldsLength(); }
  u8* GetRxEnd() const { return rx_.GetRxEnd(); }
  i32 GetRxCapacity() const { return rx_.GetRxCapacity(); }
  u32 GetBufferFlags() const { return tx_.GetBufferFlags(); }
  bool TxIsInline() const { return tx_.TxIsInline(); }
  bool RxIsInline() const { return rx_.StartsAt(tx_.InlineBlock()); }

  QornLibReplySet* GetReplySet(i32 index) const { return rx_.GetReplySet(index); }
  i32 GetReplySetCount() const { return rx_.GetReplySetCount(); }
  i32 IsFirstReplySetEmpty() const { return rx_.IsFirstReplySetEmpty(); }

  u32 HasFailed() const { return call_.HasFailed(); }
  u32 GetStatus() const { return call_.GetStatus(); }
  void SetStatus(u32 status) { call_.SetStatus(status); }
  void SetMark() { call_.SetMark(); }
  u32 GetMark() const { return call_.GetMark(); }
  u32 GetWriteFault() const { return tx_.GetWriteFault(); }
  void NoteOutOfMemory() { tx_.NoteOutOfMemory(); }

  u32 GetTraceFlags() const { return call_.GetTraceFlags(); }
  void SetTraceFlags(u32 flags) { call_.SetTraceFlags(flags); }
  u32 GetTransportFlags() const { return call_.GetTransportFlags(); }
  void SetTransportFlags(u32 flags) { call_.SetTransportFlags(flags); }
  i32 GetReplyKind() const { return rx_.GetReplyKind(); }
  void SetReplyKind(i32 kind) { rx_.SetReplyKind(kind); }
  i32 GetResultWord() const { return call_.GetResultWord(); }
  void SetResultWord(i32 word) { call_.SetResultWord(word); }
  u32 GetEnvironment() const { return call_.GetEnvironment(); }
  void SetEnvironment(u32 environment) { call_.SetEnvironment(environment); }
  const u8* GetIdentity() const { return call_.GetIdentity(); }
  void SetIdentity(const u8 identity[kIdentitySize]) { call_.SetIdentity(identity); }
  i32 GetCompactText() const { return tx_.GetCompactText(); }
  void SetCompactText(i32 on) { tx_.SetCompactText(on); }
  i32 GetPlainNames() const { return tx_.GetPlainNames(); }
  void SetPlainNames(i32 on) { tx_.SetPlainNames(on); }
  u32 GetDuplicateCheck() const { return tx_.GetDuplicateCheck(); }
  void SetDuplicateCheck(u32 on) { tx_.SetDuplicateCheck(on); }
  u32 GetDuplicateSeen() const { return tx_.GetDuplicateSeen(); }
  QornLibHostDescription* GetHost() const { return call_.GetHost(); }
  void SetHost(QornLibHostDescription* host) { call_.SetHost(host); }
  i32 GetReceiveTimeout() const { return call_.GetReceiveTimeout(); }
  void SetReceiveTimeout(i32 seconds) { call_.SetReceiveTimeout(seconds); }
  // Set by a host transport when the server said the data ends ("QEOF", or field 11 of an "ARAY").
  static constexpr i32 kEndOfDataValueSize = ClientCallState::kEndOfDataValueSize;
  u32 GetEndOfData() const { return call_.GetEndOfData(); }
  void SetEndOfData() { call_.SetEndOfData(); }
  const u8* GetEndOfDataValue() const { return call_.GetEndOfDataValue(); }
  void SetEndOfDataValue(const u8* value, i32 length) { call_.SetEndOfDataValue(value, length); }
  void ResetEndOfData() { call_.ResetEndOfData(); }
  i32 GetOptionFlag() const { return call_.GetOptionFlag(); }
  void SetOptionFlag(i32 flag) { call_.SetOptionFlag(flag); }
  const char* GetLabel() const { return call_.GetLabel(); }
  void SetLabel(const char* label) { call_.SetLabel(label); }
  ClientAttachment* GetAttachment() const { return call_.GetAttachment(); }
  void SetAttachment(std::unique_ptr<ClientAttachment> attachment) {
    call_.SetAttachment(std::move(attachment));
  }
  QEAppRule* GetAppRule() const { return call_.GetAppRule(); }
  QornLibColumnDef* GetColumnDefs() const { return rx_.GetColumnDefs(); }
  void AttachOwnedReply(QornLibClient* reply) { call_.AttachOwnedReply(reply); }
  QornLibClient* GetOwnedReply() const { return call_.GetOwnedReply(); }
  i32 GetOpenGroupOffset() const { return tx_.GetOpenGroupOffset(); }
  void SetOpenGroupOffset(i32 offset) { tx_.SetOpenGroupOffset(offset); }
  u8* GetOpenRecordLength() const { return tx_.GetOpenRecordLength(); }
  u8* GetOpenSubRecordLength() const { return tx_.GetOpenSubRecordLength(); }
  u8* GetOpenSubRecordStart() const { return tx_.GetOpenSubRecordStart(); }

  // ===================================================================================================
  // Record frame and field writers (client_writer.h documents each)
  // ===================================================================================================
  void StartRecord(const char* tag) { tx_.StartRecord(tag); }
  void StartRecordU32(u32 tag) { tx_.StartRecordU32(tag); }
  void OpenSubRecord(const char* tag) { tx_.OpenSubRecord(tag); }
  u8* OpenSubRecordU32(u32 tag) { return tx_.OpenSubRecordU32(tag); }
  void CloseSubRecord() { tx_.CloseSubRecord(); }
  // Writing a sub-record inside the open one (only one sub-record is open at a time): SaveOpenSubRecord
  // parks the open sub-record as offsets, so growth cannot leave it dangling; RestoreOpenSubRecord
  // reopens it and brings its length over everything written since. A mark of no open sub-record
  // closes whatever is open.
  using SubRecordMark = ClientWriter::SubRecordMark;
  SubRecordMark SaveOpenSubRecord() const { return tx_.SaveOpenSubRecord(); }
  void RestoreOpenSubRecord(SubRecordMark mark) { tx_.RestoreOpenSubRecord(mark); }
  void AddStreamMagic() { tx_.AddStreamMagic(); }

  void AddString(u32 id, const u8* data, i32 length) { tx_.AddString(id, data, length); }
  void AddCString(u32 id, const char* text) { tx_.AddCString(id, text); }
  void AddText(u32 id, const char* text) { tx_.AddText(id, text); }
  void AddRString(u32 id, const RString& text) { tx_.AddRString(id, text); }
  void AddWideString(u32 id, const char16_t* text) { tx_.AddWideString(id, text); }
  void AddFileContents(u32 id, FILE* file) { tx_.AddFileContents(id, file); }
  // Writes 's', the 1-byte id, u32 length and the text at *cursor without growing: the caller has made
  // room for 6 + strlen(text) bytes.
  static void PutTextField(u8** cursor, u8 id, const char* text) {
    ClientWriter::PutTextField(cursor, id, text);
  }
  void AddXmlText(u32 id, const u8* text, i32 length) { tx_.AddXmlText(id, text, length); }
  void AddXmlAttributeText(u32 id, const u8* text, i32 length) { tx_.AddXmlAttributeText(id, text, length); }

  void AddNull(u32 id) { tx_.AddNull(id); }
  void AddByte(u32 id, u8 value) { tx_.AddByte(id, value); }
  void AddLong(u32 id, u32 value) { tx_.AddLong(id, value); }
  void AddLongPair(u32 id, u32 low, u32 high) { tx_.AddLongPair(id, low, high); }
  void AddInt64(u32 id, u32 low, u32 high) { tx_.AddInt64(id, low, high); }
  void AddDouble(u32 id, f64 value) { tx_.AddDouble(id, value); }
  void AddFourLongs(i32 id, const void* data) { tx_.AddFourLongs(id, data); }
  void AddTwentyFourBytes(i32 id, const void* data) { tx_.AddTwentyFourBytes(id, data); }
  void AddEightLongs(u8 id, const void* data) { tx_.AddEightLongs(id, data); }
  void AddField3EightLongs(const void* data) { tx_.AddField3EightLongs(data); }
  void AddField15TwelveBytes(const void* data) { tx_.AddField15TwelveBytes(data); }

  void AddField(i32 id, u8 type, const void* data, i32 length) { tx_.AddField(id, type, data, length); }
  void AddFieldFromText(u32 id, u8 type, const char* text, i32 length) { tx_.AddFieldFromText(id, type, text, length); }
  void CopyField(u32 id, const u8* start, const u8* end) { tx_.CopyField(id, start, end); }

  void AddDecimalText(u32 id, const char* text) { tx_.AddDecimalText(id, text); }
  void AddDecimal(u32 id, f64 value) { tx_.AddDecimal(id, value); }
  void AddScaledDecimal(u32 id, i32 value, i32 scale) { tx_.AddScaledDecimal(id, value, scale); }
  void AddDateTime(u32 id, const SystemTime* time) { tx_.AddDateTime(id, time); }
  void AddDateTimeNow(u32 id) { tx_.AddDateTimeNow(id); }
  void AddTmDateTime(u32 id, const struct tm* time) { tx_.AddTmDateTime(id, time); }
  void AddTime(u32 id, const SystemTime* time) { tx_.AddTime(id, time); }
  void AddTimeNowUtc(u32 id) { tx_.AddTimeNowUtc(id); }
  void AddTimeValue(u32 id, FieldValue* value) { tx_.AddTimeValue(id, value); }
  void AddValue(u32 id, const FieldValue* value) { tx_.AddValue(id, value); }
  void AddValueChecked(u32 id, const FieldValue* value) { tx_.AddValueChecked(id, value); }
  void AddTypedValue(const FieldValue* value) { tx_.AddTypedValue(value); }
  void AddDecodedField(QornLibClientDecoder* decoder, i32 keepGroup) { tx_.AddDecodedField(decoder, keepGroup); }
  void AddDecodedFieldFrom(u32 id, u8 type, const u8* data, i32 length, ByteRange span,
                           const QornLibClient* meta, i32 keepGroup) {
    tx_.AddDecodedFieldFrom(id, type, data, length, span, meta, keepGroup);
  }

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
  // Embedded records (client_writer.h), field lookups, compact values and reply sets, transmit-buffer
  // routines, getters
  // ===================================================================================================
  // Embedding a client into itself writes nothing.
  void EmbedRecord(QornLibClient* other) { if (other != this) tx_.EmbedRecord(other); }
  void EmbedRecordAsDats(QornLibClient* other) { if (other != this) tx_.EmbedRecordAsDats(other); }
  void EmbedRecordRetagged(QornLibClient* other, const char* tag) {
    if (other != this) tx_.EmbedRecordRetagged(other, tag);
  }
  void EmbedRecordWithId(u32 id, QornLibClient* other) { if (other != this) tx_.EmbedRecordWithId(id, other); }
  void EmbedBytesWithId(u32 id, const u8* record, i32 length) { tx_.EmbedBytesWithId(id, record, length); }
  void EmbedRecordBytes(const u8* record, i32 length) { tx_.EmbedRecordBytes(record, length); }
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
  i32 CommitReply(i32 n) { return rx_.Commit(n); }
  i32 GetDeclaredRowCount() const { return rx_.GetDeclaredRowCount(); }
  void SetReplySet(i32 index, QornLibReplySet* set) { rx_.SetReplySet(index, set); }
  i32 AppendColumnDef(QornLibColumnDef* column) { return rx_.AppendColumnDef(column); }

  // Transmit-buffer routines and compact-value writers. AttachTxBuffer: data becomes the transmit
  // buffer, a copy (copy set) or the caller's bytes (at least a header; else the client is cleared).
  void AttachTxBuffer(u8* data, i32 length, i32 copy);
  void AppendRaw(const u8* data, i32 length) { tx_.AppendRaw(data, length); }
  u8* BeginStreamedText(u8 id) { return tx_.BeginStreamedText(id); }
  void EndStreamedText() { tx_.EndStreamedText(); }
  void AddMacAddress(u32 id, i32 compact) { tx_.AddMacAddress(id, compact); }
  void AddCompactLong(i32 value) { tx_.AddCompactLong(value); }
  void AddCompactText(const char* text) { tx_.AddCompactText(text); }
  void AddCompactValue(const FieldValue* value) { tx_.AddCompactValue(value); }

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
  u32 HasField(u32 id) const { return tx_.HasField(id); }
  u32 HasTag(const char* tag) const;
  u32 ReplyHasTag(const char* tag);
  static i32 CountRecords(const u8* data, i32 length, i32* bad);
  QornLibReplySet* FindReplySetByColumn(const char* name) { return rx_.FindReplySetByColumn(name); }
  void DropSubRecordCache() { rx_.DropSubRecordCache(); }
  void ParseArrayReply() { rx_.ParseArrayReply(); }

  // Mesh routing (object forms).
  void SetAppRule(QEAppRule* rule) { call_.SetAppRule(rule); }

  // ===================================================================================================
  // Named fields: '*' groups that carry a field's name beside it (client_writer.h; written in
  // qorn_lib_client_named.cc)
  // ===================================================================================================
  void BeginNamedField() { tx_.BeginNamedField(); }
  void AddGroupItem(u8 code, const u8* data, i32 length) { tx_.AddGroupItem(code, data, length); }
  void EndNamedField() { tx_.EndNamedField(); }
  void AbandonNamedField(i32 groupStart) { tx_.AbandonNamedField(groupStart); }
  void BeginNamedFieldWithName(const char* name, i32 length) { tx_.BeginNamedFieldWithName(name, length); }

  void AddNamedCString(u32 id, const char* name, const char* text) { tx_.AddNamedCString(id, name, text); }
  void AddNamedString(u32 id, const char* name, const u8* data, i32 length) {
    tx_.AddNamedString(id, name, data, length);
  }
  void AddNamedBoundedText(u32 id, const char* name, const char* text, size_t size) {
    tx_.AddNamedBoundedText(id, name, text, size);
  }
  void AddNamedRString(u32 id, const char* name, const RString* text) { tx_.AddNamedRString(id, name, text); }
  void AddNamedXmlText(u32 id, const char* name, const u8* data, i32 length) {
    tx_.AddNamedXmlText(id, name, data, length);
  }
  void AddNamedXmlAttributeText(u32 id, const char* name, const u8* data, i32 length) {
    tx_.AddNamedXmlAttributeText(id, name, data, length);
  }
  void AddNamedTime(u32 id, const char* name, const SystemTime* time) { tx_.AddNamedTime(id, name, time); }
  void AddNamedRDateTime(u32 id, const char* name, const RDateTime* time) { tx_.AddNamedRDateTime(id, name, time); }
  void AddNamedTimeValue(u32 id, const char* name, FieldValue* value) { tx_.AddNamedTimeValue(id, name, value); }
  void AddNamedByte(u32 id, const char* name, u8 value) { tx_.AddNamedByte(id, name, value); }
  void AddNamedLong(u32 id, const char* name, i32 value) { tx_.AddNamedLong(id, name, value); }
  void AddNamedStartAddress(u32 ignored, const char* ignored2, const u32* address) {
    tx_.AddNamedStartAddress(ignored, ignored2, address);
  }
  void AddNamedLongPair(u32 id, const char* name, u32 low, u32 high) { tx_.AddNamedLongPair(id, name, low, high); }
  void AddNamedInt64(u32 id, const char* name, u32 low, u32 high) { tx_.AddNamedInt64(id, name, low, high); }
  void AddNamedNull(u32 id, const char* name) { tx_.AddNamedNull(id, name); }
  void AddNamedField(u32 id, const char* name, u8 type, const u8* data, i32 length) {
    tx_.AddNamedField(id, name, type, data, length);
  }
  void AddNamedValue(u32 id, const char* name, const FieldValue* value) { tx_.AddNamedValue(id, name, value); }
  void AddNamedValueIfAny(u32 id, const char* name, const FieldValue* value) {
    tx_.AddNamedValueIfAny(id, name, value);
  }
  void AddNamedValueWithMark(u32 id, const char* name, const FieldValue* value) {
    tx_.AddNamedValueWithMark(id, name, value);
  }
  void AddNamedDecimal(u32 id, const char* name, const RDecimal* value) { tx_.AddNamedDecimal(id, name, value); }
  void AddNamedDecimal64(u32 id, const char* name, const RDecimal64* value) { tx_.AddNamedDecimal64(id, name, value); }
  void AddNamedDateTimeNow(u32 id, const char* name) { tx_.AddNamedDateTimeNow(id, name); }
  void AddNamedTimeNow(u32 id, const char* name) { tx_.AddNamedTimeNow(id, name); }
  void AddNamedDouble(u32 id, const char* name, f64 value) { tx_.AddNamedDouble(id, name, value); }
  void AddNamedLongWithCode(u32 id, const char* name, i32 value) { tx_.AddNamedLongWithCode(id, name, value); }
  void AddNamedNullWithCode(u32 id, const char* name) { tx_.AddNamedNullWithCode(id, name); }
  void AddNamedCString(u32 id, std::string_view name, const char* text) { tx_.AddNamedCString(id, name, text); }
  void AddNamedString(u32 id, std::string_view name, const u8* data, i32 length) {
    tx_.AddNamedString(id, name, data, length);
  }
  void AddNamedRString(u32 id, std::string_view name, const RString* text) { tx_.AddNamedRString(id, name, text); }
  void AddNamedLong(u32 id, std::string_view name, i32 value) { tx_.AddNamedLong(id, name, value); }
  void AddNamedNull(u32 id, std::string_view name) { tx_.AddNamedNull(id, name); }
  void AddNamedDouble(u32 id, std::string_view name, f64 value) { tx_.AddNamedDouble(id, name, value); }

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
  i32 OpenLengthField9() { return tx_.OpenLengthField9(); }
  // Writes value at transmit start + offset; offset, or -1 (nothing written) when the 4 bytes would not
  // lie inside the bytes written.
  i32 PatchTxWord(i32 offset, u32 value);
  // This client becomes a copy of other's transmit record and reply. After a reply was copied, the
  // copied record's length word is no longer kept up to date by later writes (as the peers expect).
  void CopyRecordFrom(const QornLibClient* other);
  i32 AppendRecordFile(FILE* file) { return tx_.AppendRecordFile(file); }
  void AddFixedBytes(u32 id, const u8* data, i32 length) { tx_.AddFixedBytes(id, data, length); }
  void AddRDecimalAsText(u32 id, const RDecimal* value) { tx_.AddRDecimalAsText(id, value); }
  void AddRDecimal64AsText(u32 id, const RDecimal64* value) { tx_.AddRDecimal64AsText(id, value); }
  void AddPairValue(const FieldValue* value) { tx_.AddPairValue(value); }
  // Numbers of this reply's fields that other's reply lacks or holds with a different value, each once.
  i32 ListChangedFields(const QornLibClient* other, RLongArray* out);

  // One record from the file's position into the transmit buffer. 1 read (short reads end the record
  // where the data ends), 0 fewer than 8 bytes available, -1 a length word below 8 or above what the
  // file holds (nothing read, file position unchanged).
  i32 ReadRecordFromFile(FILE* file);
  void AppendRecordFields(const u8* record, i32 length, u8 flags) { tx_.AppendRecordFields(record, length, flags); }
  void AppendFieldsWithNumber(const u8* record, i32 length, i32 keepGroups, i32 id) {
    tx_.AppendFieldsWithNumber(record, length, keepGroups, id);
  }
  void AppendRecordFields(const QornLibClientRecord* record, u8 flags) { tx_.AppendRecordFields(record, flags); }
  void AppendFieldsWithNumber(const QornLibClientRecord* record, i32 keepGroups, i32 id) {
    tx_.AppendFieldsWithNumber(record, keepGroups, id);
  }
  u32 FindFieldNumberByName(const char* name) { return tx_.FindFieldNumberByName(name); }
  void AddPrefixedLong(u32 id, i32 value) { tx_.AddPrefixedLong(id, value); }
  void AddPrefixedCString(u32 id, const char* text) { tx_.AddPrefixedCString(id, text); }
  // which 0: the write position becomes start + length (clamped to the buffer); others: nothing.
  void SetTxLength(i32 which, i32 length);
  // The first length bytes of the transmit buffer (length <= capacity) are one whole record written
  // in place: the write position follows it, it is the open record, no sub-record or group is open.
  void SetWrittenRecord(i32 length);
  i32 GetSubRecordHit(i32 which) const { return rx_.GetSubRecordHit(which); }

 private:
  // The getters' field range (client_getter_range_internal.h, inline for the getters' files).
  inline ByteRange GetterRange() const;

  // The client's state, part by part. tx_ owns the inline block the receive buffer may borrow
  // (client_writer.h says why); rx_'s calls that place the receive buffer are given tx_ for it.
  ClientWriter tx_;
  ClientReply rx_;
  ClientCallState call_;
};

}  // namespace lw::records
