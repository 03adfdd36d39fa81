// The reply side of a pipe exchange: one record (tag, u32 length counting the 8-byte header, then
// length - 8 bytes) read whole from the peer, and the "QERR" record a client gets in place of a reply
// that did not come.
//
// A reply is taken only when its whole header arrived, its length word lies in 8..cap and every byte it
// announces arrived; otherwise the caller gets no bytes (and installs "QERR"), never a truncated record
// and never the reply the client held before.
//
// Thread-safe: no shared state.
#pragma once

#include <memory>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::transport {

// Where reply bytes come from: Read fills up to n bytes and answers how many arrived; fewer than n means
// the source ended (closed, failed or timed out) and later calls give nothing more.
class ReplySource {
 public:
  virtual size_t Read(u8* data, size_t n) = 0;

 protected:
  ~ReplySource() = default;
};

struct PipeReply {
  std::unique_ptr<u8[]> bytes;
  i32 length = 0;  // 0: no reply was taken
};

// Reads one reply record of at most cap bytes (cap is brought into 8..0x4B000000).
PipeReply ReadPipeReply(ReplySource* source, i32 cap);

// The reply of a failed exchange: the record "QERR" with length 8 and no fields. Readers go by its tag.
void SetQerrReply(records::QornLibClient* client);
// Whether the client's reply is a "QERR" record.
bool IsQerrReply(records::QornLibClient* client);

}  // namespace lw::transport
