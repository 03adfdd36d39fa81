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

// The same, read in place into the block that allocate(length) gives for the announced length (null:
// the reply is not taken). Answers the length taken, or 0; after 0, the block holds no reply.
template <typename Allocate>
i32 ReadPipeReplyInto(ReplySource* source, i32 cap, Allocate&& allocate);

// The reply of a failed exchange: the record "QERR" with length 8 and no fields. Readers go by its tag.
void SetQerrReply(records::QornLibClient* client);
// Whether the client's reply is a "QERR" record.
bool IsQerrReply(records::QornLibClient* client);

namespace internal {
i32 ClampReplyCap(i32 cap);
u32 LengthWord(const u8 header[8]);
}  // namespace internal

template <typename Allocate>
i32 ReadPipeReplyInto(ReplySource* source, i32 cap, Allocate&& allocate) {
  cap = internal::ClampReplyCap(cap);
  u8 header[8];
  if (source->Read(header, sizeof header) != sizeof header) return 0;
  const u32 length = internal::LengthWord(header);
  if (length < 8 || length > static_cast<u32>(cap)) return 0;
  u8* block = allocate(static_cast<i32>(length));
  if (!block) return 0;
  for (size_t i = 0; i < sizeof header; ++i) block[i] = header[i];
  const size_t rest = length - sizeof header;
  if (rest > 0 && source->Read(block + sizeof header, rest) != rest) return 0;
  return static_cast<i32>(length);
}

}  // namespace lw::transport
