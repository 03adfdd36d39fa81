// The "QERQ" / "QERM" envelope of a request, written in one pass into a buffer of the caller's, field by
// field as the record writer would write them (compact texts, narrow field numbers) but without a record
// object: a request's envelope is a handful of short fields in a fixed order, and going through a
// growable record for them, then copying the record into the ring, cost a request more than the ring
// append itself. The carried request record is not copied here: the head ends with the embedding field's
// mark and its length word counts the record, so that the ring takes the head and the record as two
// pieces of one body.
#pragma once

#include <cstddef>

#include "exchange/request/request_header.h"
#include "platform/types.h"

namespace lw::exchange::internal {

struct EnvelopeContent {
  u32 envelope_tag = 0;     // the envelope's own tag word ("QERQ" or "QERM")
  u8 carried_tag[4] = {};   // the tag of the carried record, zero when it has none
  // The name text (field 106); without one (null) the field says "?".
  const char* name = nullptr;
  size_t name_length = 0;
  u32 environment = 0;
  const ExchangeAddress* address = nullptr;
  const ExchangeAddress* reply_to = nullptr;
  u32 flags = 0;
  // The caller's text, left out when empty.
  const char* text = nullptr;
  size_t text_length = 0;
  // The side file that holds the record, left out when empty.
  const char* request_file = nullptr;
  size_t request_file_length = 0;
  // The length of the record embedded after the head, 0 when none is.
  size_t embedded_length = 0;
};

// The most bytes WriteEnvelopeHead writes for `content` (the texts as given, the addresses present).
size_t EnvelopeHeadBound(const EnvelopeContent& content);
// Writes the envelope up to the embedded record into `out` (room for EnvelopeHeadBound bytes); returns
// the bytes written. The envelope's length word counts the embedded record as well.
size_t WriteEnvelopeHead(const EnvelopeContent& content, u8* out);

}  // namespace lw::exchange::internal
