/*
 * Writes error blocks and pipe handles as record fields and reads an affected-row count back from
 * a record. AddErrorBlock and PipeHandleDescribe give named, descriptive forms, while the
 * ErrorBlockWrite functions emit a compact form under plain field numbers. Both row-count readers
 * share ReadRows and expect the compact form. The remaining functions set single values on a pipe
 * handle, which PipeHandleDescribe later reports.
 */
#include "records/tools/object_forms.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_host_description.h"
#include "records/client/qorn_lib_pipe_handle.h"
#include "records/codec/field_iterator.h"

namespace lw::records {

namespace {

constexpr i32 kOsTextMax = 812;


// Keeps the low 32 bits of an address, so on a 64-bit platform two pointers can give the same
// number. It serves description and cannot be turned back into a pointer.
u32 Low32(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// Looks for the row count in field 110, where ErrorBlockWriteRowsAffected puts it. In
// AddErrorBlock's record 110 is the routine name and the count is 115, so that form does not
// belong here.
void ReadRows(QornLibErrorBlock* block, const u8* record, i32 length, bool wide) {
  if (!block) return;
  // Reset comes before the record is checked, so a null record or one of 8 bytes or fewer, which
  // has a header and no fields, still clears earlier contents.
  block->Reset();
  if (!record || length <= 8) return;
  // A later field 110 overrides an earlier one.
  FieldIterator it(FieldsAfterHeader(record, record + length));
  FieldView f;
  while (it.Next(&f)) {
    if (f.id != 110) continue;
    // The 64-bit load needs exactly 8 bytes of data; any other type or length goes through the
    // general conversion.
    if (wide && f.type == 'I' && f.length == 8) {
      block->RowsAffected = foundation::LoadI64(f.data);
    } else {
      block->RowsAffected = QornLibClient::FieldToLong(f.data, f.length, f.type);
    }
  }
}

}  // namespace

// Returns the length without the terminator and leaves out terminated whenever size is at least 1.
// With size 10, at most 9 characters are copied; code 0 gives an empty text.
i32 OsErrorText(i32 code, char* out, i32 size) {
  if (!out || size < 1) return 0;
  out[0] = 0;
  if (code == 0) return 0;
  char buffer[kOsTextMax];
  // The GNU form may return a static text instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (!text) return 0;
  i32 n = static_cast<i32>(strnlen(text, static_cast<size_t>(size - 1)));
  std::memcpy(out, text, static_cast<size_t>(n));
  out[n] = 0;
  return n;
}

void AddErrorBlock(QornLibClient& client, const QornLibErrorBlock* block) {
  if (!block) return;
  // A client with an open record gets the fields appended to it; one without a full header gets a
  // new QLEB record.
  if (client.GetTxLength() < 8) client.StartRecord("QLEB");
  client.AddNamedBoundedText(110, "Routine", block->Routine, sizeof block->Routine);
  client.AddNamedBoundedText(111, "Line", block->Line, sizeof block->Line);
  client.AddNamedBoundedText(112, "SqlState", block->SqlState, sizeof block->SqlState);
  client.AddNamedBoundedText(113, "ColumnName", block->ColumnName, sizeof block->ColumnName);
  if (block->DetailText) client.AddNamedCString(114, "DetailText", block->DetailText);
  // The count travels as two words, low one first: 4294967298 is sent as 2 and 1, and -1 as two
  // words of all ones.
  const u64 rows = static_cast<u64>(block->RowsAffected);
  client.AddNamedLongPair(115, "RowsAffected", static_cast<u32>(rows), static_cast<u32>(rows >> 32));
  client.AddNamedLong(116, "LogicalError", block->LogicalError);
  client.AddNamedLong(117, "BaseError", block->BaseError);
  client.AddNamedLong(118, "OsError", block->OsError);
  client.AddNamedLong(119, "ShmmemError", block->ShmmemError);
  char text[kOsTextMax];
  // The text is left out when there is no system error or no text for it.
  if (block->OsError != 0 && OsErrorText(block->OsError, text, sizeof text) > 0) {
    client.AddNamedCString(120, "OsErrorStr", text);
  }
}

void ErrorBlockWriteFields(const QornLibErrorBlock& block, QornLibClient* client) {
  if (!client) return;
  if (block.DetailText) client->AddCString(20, block.DetailText);
  // An empty column name writes no field, and strnlen keeps the length inside the array even if it
  // has no terminator.
  if (block.ColumnName[0]) {
    client->AddString(21, reinterpret_cast<const u8*>(block.ColumnName),
                      static_cast<i32>(strnlen(block.ColumnName, sizeof block.ColumnName)));
  }
  ErrorBlockWriteRowsAffected(block, client);
}

void ErrorBlockWriteRowsAffected(const QornLibErrorBlock& block, QornLibClient* client) {
  if (!client) return;
  const u64 rows = static_cast<u64>(block.RowsAffected);
  client->AddLongPair(110, static_cast<u32>(rows), static_cast<u32>(rows >> 32));
}

// Sends field 110 through FieldToLong whatever its width; the 64-bit variant below loads an 8-byte
// 'I' field directly.
void ErrorBlockReadRowsAffected(QornLibErrorBlock* block, const u8* record, i32 length) {
  ReadRows(block, record, length, false);
}

void ErrorBlockReadRowsAffected64(QornLibErrorBlock* block, const u8* record, i32 length) {
  ReadRows(block, record, length, true);
}

void PipeHandleDescribe(const QornLibPipeHandle& handle, QornLibClient* client) {
  if (!client) return;
  // Words the record layer's handle does not carry are described as 0.
  client->AddNamedLong(200, "pData", static_cast<i32>(Low32(handle.job)));
  client->AddNamedLong(201, "CbHWND", 0);
  client->AddNamedLong(202, "CbCode", handle.cbCode);
  client->AddNamedLong(203, "CbRequestSeq", 0);
  client->AddNamedLong(204, "CbThreadHndl", 0);
  client->AddNamedLong(205, "pMem", 0);
  client->AddNamedLong(206, "MemLen", 0);
  client->AddNamedLong(207, "DataType", handle.dataType);
  client->AddNamedLong(208, "ChangeHWND", 0);
  client->AddNamedLong(209, "ChangeMsg", 0);
  client->AddNamedLong(210, "WriteMask", 0);
  client->AddNamedLong(211, "PerfFlags", static_cast<i32>(handle.perfFlags));
  const QornLibPipeJob* job = handle.job;
  // Without a job the description ends here, with pData written as 0.
  if (!job) return;
  client->AddNamedLong(220, "dRefCnt", job->refCount);
  client->AddNamedCString(221, "dPinBuffer", "");
  client->AddNamedCString(222, "dPinName", job->GetName());
  client->AddNamedCString(223, "dInstance", "");
  client->AddNamedLong(224, "dCacheAdd", 0);
  // The host's fields go into a record of their own, embedded under the tag HOST, so their numbers
  // cannot collide with the handle's.
  if (job->host) {
    QornLibClient host;
    host.StartRecord("HOST");
    job->host->DescribeFields(&host);
    client->EmbedRecord(&host);
  }
}

void PipeHandleSetField33(QornLibPipeHandle* handle, i32 value) {
  if (!handle) return;
  // A value of 0 or less, or a handle without a job, adds no field, but the data type still
  // becomes 1.
  if (value > 0 && handle->job) handle->job->request.AddLong(33, static_cast<u32>(value));
  handle->dataType = 1;
}

void PipeHandleSetDataTypeOne(QornLibPipeHandle* handle) {
  if (handle) handle->dataType = 1;
}

void PipeHandleSetPerfFlags(QornLibPipeHandle* handle, u32 value) {
  // Replaces the whole set of flags; bits set earlier are not merged in.
  if (handle) handle->perfFlags = value;
}

}  // namespace lw::records
