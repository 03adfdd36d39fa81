// Library objects described as records of named fields (for diagnostics and dumps), and the plain
// fields of the error block. AddErrorBlock writes the error block's "QLEB" form;
// QornLibHostDescription describes itself (qorn_lib_host_description.h).
//
// Pointer-valued handle words are written as their low 32 bits: the fields are 32-bit and only serve
// to tell handles apart in a dump.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class QornLibClient;
class QornLibErrorBlock;
class QornLibPipeHandle;

// Error block as plain fields: 20 detail text (when set), 21 column name (when not empty), 110 rows
// affected ('I').
void ErrorBlockWriteFields(const QornLibErrorBlock& block, QornLibClient* client);
void ErrorBlockWriteRowsAffected(const QornLibErrorBlock& block, QornLibClient* client);
// Resets the block, then every field 110 of [record + 8, record + length) sets the rows affected: as a
// 32-bit number sign-extended, or (the 64-bit form) an 'I' field's whole value. Null only resets.
void ErrorBlockReadRowsAffected(QornLibErrorBlock* block, const u8* record, i32 length);
void ErrorBlockReadRowsAffected64(QornLibErrorBlock* block, const u8* record, i32 length);

// The system's message for an operating-system error code (at most size - 1 bytes); 0 when it has none.
i32 OsErrorText(i32 code, char* out, i32 size);

// Pipe request handle: its words as named fields 200-211, its job's 220-224, and a "HOST" record with
// the job's host description when it has one.
void PipeHandleDescribe(const QornLibPipeHandle& handle, QornLibClient* client);
// Field 33 = value into the job's request when value > 0; then the handle's data type becomes 1.
void PipeHandleSetField33(QornLibPipeHandle* handle, i32 value);
void PipeHandleSetDataTypeOne(QornLibPipeHandle* handle);
void PipeHandleSetPerfFlags(QornLibPipeHandle* handle, u32 value);

// The error block as named fields: a "QLEB" record when the client's transmit record is empty, else
// appended.
void AddErrorBlock(QornLibClient& client, const QornLibErrorBlock* block);

}  // namespace lw::records
