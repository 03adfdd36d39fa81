// The fields of the envelopes that carry requests and replies through the exchange's rings. A request
// goes out as a "QERQ" record (a "QERM" when it gathers the answers of several servers) and its answer
// comes back as a "QERP" record. The request writes the envelope and the server reads it; the server
// writes the reply and the request reads it: both sides spell every number through these names.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// Fields of a "QERQ" / "QERM" request envelope.
enum EnvelopeField : u32 {
  kEnvelopeTag = 105,          // the tag of the carried record (4 bytes, zero when it has none)
  kEnvelopeName = 106,         // the request's name text; "?" when it has no name
  kEnvelopeEnvironment = 107,  // the number of the environment the request is for
  kEnvelopeAddress = 109,      // the request's own address (32 bytes): whom the reply answers
  kEnvelopeReplyTo = 110,      // the address replies go back to (32 bytes)
  kEnvelopeFlags = 111,        // the request's flags word
  kEnvelopeCallerText = 112,   // the caller's text, when it set one
  kEnvelopeRequestFile = 127,  // the side file holding the request record when it is too big to embed
};

// Fields of a "QERP" reply envelope.
enum ReplyField : u32 {
  kReplyRequestAddress = kEnvelopeAddress,  // the address of the request answered (copied from it)
  kReplyFilePath = 127,                     // the file holding the reply body when it is too big to embed
  kReplySideFilePath = 128,                 // the file holding the side record when it is too big to embed
  kReplyTotal = 130,                        // the length of a reply sent in parts
  kReplyPartSize = 131,                     // the size of every part but the last
  kReplyPartOffset = 132,                   // where this part's bytes lie in the reply
  kReplyPartNumber = 133,                   // this part's number, from 0
  kReplyPartBytes = 134,                    // this part's bytes
  kReplyPartLast = 135,                     // 1 on the last part
  kReplySideRecord = 211,                   // the side record, when embedded
  kReplyWantsAck = 212,                     // 1 when the server waits for the client's acknowledgement
};

}  // namespace lw::exchange
