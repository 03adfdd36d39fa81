// The serving step's look at the request ring, apart from any waiting: one record at the cursor is
// examined in place (tag and retry count, under the ring lock) before its envelope is copied, so that
// records already claimed or done, and records load shedding passes over, cost no copy. These work on
// any ring (a private one in tests and the fuzz target) and never block.
#pragma once

#include <string>
#include <vector>

#include "exchange/ring/ring_buffer.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

// Load shedding: whether this server takes a record of retry count `level`. At or above `max_level`
// (when it is 1 or more) never; level 0 always; else the percentage of table[min(level, 9)] (the
// second table while `mode` is not 0), 100 or more always, else when (random & 0x0FFFFFFF) mod 100 is
// below it.
bool ShedTake(u32 level, i32 mode, i32 max_level, const i32 percent[2][10], u32 random);

struct SheddingView {
  i32 mode = 1;
  i32 max_level = 50;
  const i32 (*percent)[10] = nullptr;  // [2][10]
};

enum class Look {
  kNothing,       // the cursor is at the write position
  kTaken,         // an envelope to serve: its bytes and position are out, the cursor moved past it
  kPassedOver,    // done, shed or not a sound record: the cursor moved past it
  kClaimed,       // claimed by a server ("QERS", "QERW"): the cursor moved past it; a client puts it
                  // back at this position when that server ends, so the position is worth another look
  kOutside,       // the cursor left the live window: restart at the oldest record
  kBeingWritten,  // the record at the cursor is not finished: look again later
};

// Where the fields the serving step reads lie in a taken envelope, picked out by the walk that checked
// it: offsets from the envelope's start, -1 when it has none. `known` is false when they were not picked
// (then they are found by a plain walk).
struct EnvelopeFields {
  bool known = false;
  i32 length = 0;            // the envelope's
  i32 request_file_at = -1;  // field 127's value
  i32 request_file_len = 0;
};

// One look at the record at *cursor. `draw_random` is called only when a percentage decides.
Look LookAtNext(Ring& ring, u32* cursor, const SheddingView& shedding, u32 (*draw_random)(), std::vector<u8>* envelope,
                u32* pos);
// LookAtNext, and for kTaken where the envelope's fields lie (`fields` is reset on every look).
Look LookAtNext(Ring& ring, u32* cursor, const SheddingView& shedding, u32 (*draw_random)(), std::vector<u8>* envelope,
                u32* pos, EnvelopeFields* fields);

// LookAtNext that takes the envelope straight into `buffer` (its transmit data, the buffer cleared
// first), copied once from the ring; `spare` holds the bytes of a record that runs round the ring's
// end on their way. The buffer is cleared when a record it took turns out not to be sound or to have
// been lapped, and is left alone on every other look.
namespace internal {
// The envelope's n bytes as the buffer's transmit record (the buffer cleared first), in the room the
// buffer already has; a buffer that cannot grow to hold them is left empty.
void CopyEnvelopeInto(records::QornLibClient* buffer, const u8* data, i32 n);
Look LookAtNext(Ring& ring, u32* cursor, const SheddingView& shedding, u32 (*draw_random)(),
                records::QornLibClient* buffer, std::vector<u8>* spare, u32* pos, EnvelopeFields* fields);
}  // namespace internal

// What became of the request side file an envelope names (field 127).
enum class SideFileRead {
  kNone,        // the envelope names no file
  kInlined,     // the file's record was appended to the envelope
  kUnreadable,  // its requester has ended, or the file is gone or refused: the envelope is left as it was
};
// The request side file an envelope names, appended to the envelope as an embedded record. The path must
// name a request file directly in the spool folder (no link, a regular file of this user or the runtime
// group, at most the largest record), the process it is named after (its requester) must still run, and
// its bytes must be one sound record. *ring_len = the envelope's length before, 0 when nothing was
// inlined. The file stays: its writer removes it.
SideFileRead ReadRequestSideFile(records::QornLibClient* envelope, i32* ring_len);
// ReadRequestSideFile of an envelope as LookAtNext took it, whose fields it picked out: no walk to find
// field 127 again (an envelope of another length is walked).
SideFileRead ReadRequestSideFile(records::QornLibClient* envelope, i32* ring_len, const EnvelopeFields& fields);
// ReadRequestSideFile, true when a file was inlined.
bool InlineRequestSideFile(records::QornLibClient* envelope, i32* ring_len);

}  // namespace lw::exchange
