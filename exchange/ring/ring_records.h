// The ring's operations on record buffers: a buffer's transmit data goes in as one ring record, and a
// ring record comes back as a buffer's transmit data. Rings of record mode 0 store records without
// their first 8 bytes (tag and length) and give the bytes back inside a new "DATS" record.
#pragma once

#include "exchange/ring/ring_buffer.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

// As Ring::Append with the buffer's transmit data (from its start to its write position).
i32 AppendRecord(Ring& ring, const records::QornLibClient& buffer, u32 key, u32* out_pos);

// As Ring::ReadNext; the buffer is cleared when a record is found. Record mode 1: the body becomes the
// buffer's transmit data; mode 0: a "DATS" record holding the body (empty for another reader's record).
i32 ReadNextRecord(const Ring& ring, u32* cursor, records::QornLibClient* buffer, u32 key);

// Clears `info` and fills it with a "DATS" record describing the record at `pos` (fields 200 + i: the
// header words; 110 position, 111 total, 112 pad, 113 body length, 120-122 the low 32 bits of the
// record, body and data-area addresses, 123 whether the body wraps, 124 its first 8 bytes).
// 1 when filled, 0 as for Ring::ReadAt.
i32 ReadInfoAt(Ring& ring, u32 pos, records::QornLibClient* info);

// Clears `buffer` and starts an "ARAY" record in it, then embeds the body of every record Ring::Collect
// selects (newest first; record mode 1 only). Returns 1 + the number embedded.
i32 CollectRecords(Ring& ring, u32 tag, bool exclude, records::QornLibClient* buffer);

// Embeds the body of every readable record, newest first, into the buffer's open record.
void CollectAll(Ring& ring, records::QornLibClient* buffer);

// The ring's self-test on a private 128-byte ring (mode 1; other modes do nothing). Returns 0.
i32 Exercise(i32 mode);

namespace internal {
// The self-test with `rounds` append-and-collect rounds: false when a collected or read record was not
// the one appended.
bool ExerciseRounds(u32 rounds);
}  // namespace internal

}  // namespace lw::exchange
